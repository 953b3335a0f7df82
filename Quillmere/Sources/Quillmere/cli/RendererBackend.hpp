#pragma once
// The sampling loop's view of the path tracer: command buffers from the renderer's queue, committed in
// order, waited for by ticket. Main thread only, like the renderer it drives.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cli/SamplingLoop.hpp"

namespace qm {

class Renderer;
namespace gpu {
class CommandBuffer;
}

class RendererBackend final : public SamplingBackend {
public:
    RendererBackend(Renderer& renderer, std::function<void(const std::string&)> print);
    ~RendererBackend() override;

    double now() override;
    bool submit(std::int64_t count, std::uint64_t& ticket) override;
    Retired wait(std::uint64_t ticket) override;
    void resetAccumulation(bool keepDenoiserHistory) override;
    double denoiseNow() override;
    void setJitter(float2 fixedJitter, float2 reportedJitter) override;
    void print(const std::string& line) override;

private:
    Renderer& renderer_;
    std::function<void(const std::string&)> print_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::uint64_t lastTicket_ = 0;
    std::map<std::uint64_t, std::shared_ptr<gpu::CommandBuffer>> inFlight_;
};

} // namespace qm
