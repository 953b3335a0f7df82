/*
 * Turns the sampling loop's requests into GPU work on the renderer's own queue. A submit encodes
 * and commits one buffer and files it under a fresh ticket; the matching wait takes it out of the
 * map, blocks until it has completed and reports its error or its GPU time.
 */
#include "cli/RendererBackend.hpp"

#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "pathtracer/Renderer.hpp"

namespace qm {

RendererBackend::RendererBackend(Renderer& renderer, std::function<void(const std::string&)> print)
    : renderer_(renderer), print_(std::move(print)) {}

RendererBackend::~RendererBackend() = default;

double RendererBackend::now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
}

bool RendererBackend::submit(std::int64_t count, std::uint64_t& ticket) {
    std::shared_ptr<gpu::CommandBuffer> commandBuffer = renderer_.queue->makeCommandBuffer();
    if (!commandBuffer) return false;
    renderer_.encodeSamples(*commandBuffer, count);
    commandBuffer->commit();
    // Tickets start at 1, and a failed submit returns before this point, so it uses up no number.
    ticket = ++lastTicket_;
    inFlight_.emplace(ticket, std::move(commandBuffer));
    return true;
}

SamplingBackend::Retired RendererBackend::wait(std::uint64_t ticket) {
    const auto found = inFlight_.find(ticket);
    // An unknown ticket, or one already waited for, returns at once with no error and 0 s, a time
    // that adaptBatch ignores.
    if (found == inFlight_.end()) return {};
    const std::shared_ptr<gpu::CommandBuffer> commandBuffer = found->second;
    // The local shared pointer keeps the buffer alive once its map entry is gone.
    inFlight_.erase(found);
    commandBuffer->waitUntilCompleted();
    Retired retired;
    if (const auto error = commandBuffer->error()) {
        retired.error = error->description;
    } else {
        retired.gpuSeconds = commandBuffer->gpuEndTime() - commandBuffer->gpuStartTime();
    }
    return retired;
}

void RendererBackend::resetAccumulation(bool keepDenoiserHistory) {
    renderer_.resetAccumulation(keepDenoiserHistory);
}

double RendererBackend::denoiseNow() {
    return renderer_.denoiseNow();
}

void RendererBackend::setJitter(float2 fixedJitter, float2 reportedJitter) {
    renderer_.fixedJitter = fixedJitter;
    renderer_.temporal.mfxJitter = reportedJitter;
}

void RendererBackend::print(const std::string& line) {
    print_(line);
}

} // namespace qm
