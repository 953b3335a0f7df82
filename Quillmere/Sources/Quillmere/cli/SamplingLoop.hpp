#pragma once
// The headless still's sampling loop: whole-frame sample batches with at most two command buffers in
// flight, the batch sized from the measured GPU time, exact stops for temporal passes, denoise marks and
// intermediate dumps, a wall-clock limit and a progress line every 2 s.
//
// The loop talks to the GPU through SamplingBackend, so that a test can drive it with scripted GPU times.
// Main thread only.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gpu/VectorTypes.hpp"

namespace qm {

// What the loop needs of the path tracer and the clock.
class SamplingBackend {
public:
    // A committed command buffer as the loop retires it.
    struct Retired {
        std::optional<std::string> error; // the buffer's error description, when it failed
        double gpuSeconds = 0;            // GPU end minus GPU start
    };

    virtual ~SamplingBackend() = default;
    // Seconds of a monotonic clock.
    virtual double now() = 0;
    // Takes a command buffer from the queue, encodes `count` samples, commits it and returns its ticket.
    // False when no command buffer could be made (nothing is committed then).
    virtual bool submit(std::int64_t count, std::uint64_t& ticket) = 0;
    // Waits until the buffer of `ticket` has completed.
    virtual Retired wait(std::uint64_t ticket) = 0;
    virtual void resetAccumulation(bool keepDenoiserHistory) = 0;
    // Runs the denoiser on its own command buffer, waits, returns its GPU seconds.
    virtual double denoiseNow() = 0;
    virtual void setJitter(float2 fixedJitter, float2 reportedJitter) = 0;
    virtual void print(const std::string& line) = 0;
};

struct SamplingPlan {
    std::int64_t spp = 1;
    std::optional<std::int64_t> batch;      // fixed samples per buffer; adaptive when absent
    std::optional<double> maxSeconds;       // wall-clock limit of rendering (dumps excluded)
    std::vector<std::int64_t> stops;        // intermediate dump counts below spp, ascending, duplicates kept
    std::optional<std::int64_t> passLength; // samples per temporal pass, when those passes are active
    std::optional<std::int64_t> markStep;   // a denoiser run every this many samples, when active
    bool tentJitter = false;                // leave the jitter properties alone in temporal passes
    float jitterSign = 1;                   // sign of the jitter reported to the temporal denoiser

    // Called at a dump stop after the pipeline drained, with the stop's sample count and seconds. Its own
    // denoiser seconds are added to the earlier-denoise total by the callee.
    std::function<void(std::int64_t samples, double seconds)> dumpStop;
};

struct SamplingResult {
    std::int64_t samples = 0;
    double renderSeconds = 0;
    double longestGPUSeconds = 0;
    double earlierDenoiseSeconds = 0;
};

namespace SamplingLoop {

inline constexpr double kTargetBufferSeconds = 0.15;
inline constexpr std::int64_t kMaxBatch = 64;
inline constexpr double kProgressInterval = 2.0;

// The next batch after a buffer of `samples` samples took `gpuSeconds`: 0.15 s per buffer at the measured
// rate, truncated, within 1...64. A non-positive or non-finite time keeps `current`.
std::int64_t adaptBatch(std::int64_t current, double gpuSeconds, std::int64_t samples);

// The radical inverse of `index` in `base`, digits from the least significant end, in 32-bit floats.
float radicalInverse(std::uint32_t index, std::uint32_t base);
// The sub-pixel offset of temporal pass `pass` (0 for the first): the Halton point of index
// ((pass + 1) mod 64) + 1 in bases 2 and 3, each minus 0.5.
float2 passJitter(std::int64_t pass);

// Runs the loop. `earlierDenoiseSeconds` is the run's shared total (the dump stops add to it too); the
// result carries its value at the end. Throws CLIError for a missing command buffer or a failed buffer, and
// whatever the dump stop throws.
SamplingResult run(SamplingBackend& backend, const SamplingPlan& plan, double& earlierDenoiseSeconds);

} // namespace SamplingLoop
} // namespace qm
