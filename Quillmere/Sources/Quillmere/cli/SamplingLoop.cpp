/*
 * Drives a still's sampling from the first batch to the last. Each round picks a batch that ends
 * exactly on the next stop, pass end or mark, submits it and retires the oldest buffer, whose GPU
 * time sets the size of later batches. Whatever needs the accumulated image, such as a denoise, a
 * reset or a dump, first drains the buffers in flight. Time spent in dumps is measured apart and
 * kept out of the time limit and the reported render time.
 */
#include "cli/SamplingLoop.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>

#include "cli/CLIError.hpp"

namespace qm::SamplingLoop {

namespace {

// Stands for "no pass end" and "no mark"; the count of samples done never gets there, so those
// branches stay idle.
constexpr std::int64_t kUnbounded = std::numeric_limits<std::int64_t>::max();

struct InFlight {
    std::uint64_t ticket = 0;
    std::int64_t samples = 0;
};

class Loop {
public:
    // Keeps references to the plan and the denoise total, so both must outlive the run. The dump
    // callback may add to the same total while the loop is running.
    Loop(SamplingBackend& backend, const SamplingPlan& plan, double& earlierDenoise)
        : backend_(backend), plan_(plan), earlierDenoise_(earlierDenoise) {}

    SamplingResult run() {
        const std::int64_t spp = std::max<std::int64_t>(plan_.spp, 1);
        // Without a fixed batch the loop starts at one sample per buffer and lets retire() grow it
        // from measured times.
        adaptive_ = !plan_.batch.has_value();
        batch_ =
            std::clamp<std::int64_t>(plan_.batch.value_or(1), 1, std::numeric_limits<std::int32_t>::max());
        std::deque<std::int64_t> stops(plan_.stops.begin(), plan_.stops.end());
        const std::int64_t passLength = plan_.passLength ? std::max<std::int64_t>(*plan_.passLength, 1) : 0;
        std::int64_t passStart = 0;
        std::int64_t passEnd = passLength > 0 ? passLength : kUnbounded;
        const std::int64_t markStep = plan_.markStep ? std::max<std::int64_t>(*plan_.markStep, 1) : 0;
        std::int64_t nextMark = markStep > 0 ? markStep : kUnbounded;

        const double loopStart = backend_.now();
        double lastProgress = loopStart;
        double dumpSeconds = 0;
        std::int64_t done = 0;

        // Stops at or past the count (the caller filters them) are never reached.
        while (!stops.empty() && stops.front() <= 0) stops.pop_front();

        while (done < spp) {
            // Checked before each submit, so a batch already committed is still finished and
            // counted after the limit is hit.
            if (plan_.maxSeconds && backend_.now() - loopStart - dumpSeconds >= *plan_.maxSeconds) {
                char line[128];
                std::snprintf(line, sizeof line, "  time limit %.0f s reached at %lld spp", *plan_.maxSeconds,
                              static_cast<long long>(done));
                backend_.print(line);
                break;
            }

            // The smallest distance to any boundary wins. With spp 100, a batch of 64 and a stop
            // at 50, the first buffer gets min(100, 64, 50) = 50 samples and the stop is hit
            // exactly.
            std::int64_t n = std::min(spp - done, batch_);
            if (!stops.empty()) n = std::min(n, stops.front() - done);
            if (passEnd != kUnbounded) n = std::min(n, passEnd - done);
            if (nextMark != kUnbounded) n = std::min(n, nextMark - done);
            n = std::max<std::int64_t>(n, 1);

            // A pass begins here. Passes after the first restart the accumulation but keep the
            // denoiser's history; the jitter must be set before the pass's first samples are
            // encoded.
            if (passLength > 0 && done == passStart) {
                if (passStart >= 1) {
                    drain();
                    backend_.resetAccumulation(true);
                }
                if (!plan_.tentJitter) {
                    const float2 jitter = passJitter(passStart / passLength);
                    backend_.setJitter(jitter, plan_.jitterSign * jitter);
                }
            }

            std::uint64_t ticket = 0;
            if (!backend_.submit(n, ticket)) throw CLIError("could not create command buffer");
            inFlight_.push_back({ticket, n});
            done += n;
            // One buffer stays queued while the next is encoded, so the GPU need not idle between
            // them. A new batch size therefore rests on the buffer before the latest one.
            if (inFlight_.size() > 1) {
                const InFlight oldest = inFlight_.front();
                inFlight_.pop_front();
                retire(oldest);
            }

            if (passLength > 0 && done >= passEnd) {
                drain();
                // The denoiser must see the whole pass, hence the drain before it.
                earlierDenoise_ += backend_.denoiseNow();
                passEnd = done + passLength;
                passStart = done;
            }
            if (done >= nextMark) {
                drain();
                earlierDenoise_ += backend_.denoiseNow();
                nextMark += markStep;
            }
            if (!stops.empty() && done >= stops.front()) {
                drain();
                // Taken after the drain, so waiting for the last samples counts as rendering and
                // only the dump callbacks are excluded.
                const double stopTime = backend_.now();
                const double stopSeconds = stopTime - loopStart - dumpSeconds;
                // A count listed twice writes its dumps twice.
                const std::int64_t stop = stops.front();
                while (!stops.empty() && stops.front() == stop) {
                    if (plan_.dumpStop) plan_.dumpStop(done, stopSeconds);
                    stops.pop_front();
                }
                dumpSeconds += backend_.now() - stopTime;
            }

            const double now = backend_.now();
            if (now - lastProgress > kProgressInterval) {
                char line[160];
                const double elapsed = now - loopStart;
                std::snprintf(line, sizeof line, "  %lld / %lld spp  (%.1f spp/s, %lld spp per buffer)",
                              static_cast<long long>(done), static_cast<long long>(spp),
                              elapsed > 0 ? double(done) / elapsed : 0.0, static_cast<long long>(batch_));
                backend_.print(line);
                lastProgress = now;
            }
        }

        drain();
        SamplingResult result;
        result.samples = done;
        result.renderSeconds = backend_.now() - loopStart - dumpSeconds;
        result.longestGPUSeconds = longest_;
        result.earlierDenoiseSeconds = earlierDenoise_;
        return result;
    }

private:
    // A failed buffer ends the run with an exception. A non-finite time changes neither the
    // longest time nor the batch size.
    void retire(const InFlight& entry) {
        const SamplingBackend::Retired retired = backend_.wait(entry.ticket);
        if (retired.error) throw CLIError("GPU error: " + *retired.error);
        const double g = retired.gpuSeconds;
        if (std::isfinite(g)) longest_ = std::max(longest_, g);
        if (adaptive_) batch_ = adaptBatch(batch_, g, entry.samples);
    }

    void drain() {
        while (!inFlight_.empty()) {
            const InFlight oldest = inFlight_.front();
            inFlight_.pop_front();
            retire(oldest);
        }
    }

    SamplingBackend& backend_;
    const SamplingPlan& plan_;
    double& earlierDenoise_;
    std::deque<InFlight> inFlight_;
    bool adaptive_ = true;
    std::int64_t batch_ = 1;
    double longest_ = 0;
};

} // namespace

// Two samples in 0.016 s are 0.008 s each; 0.15 / 0.008 = 18.75, so the next batch is 18.
std::int64_t adaptBatch(std::int64_t current, double gpuSeconds, std::int64_t samples) {
    if (!(gpuSeconds > 0) || !std::isfinite(gpuSeconds) || samples < 1) return current;
    const double perSample = gpuSeconds / double(samples);
    const double target = kTargetBufferSeconds / perSample;
    // Range-check before the conversion: a vanishing GPU time gives a huge (or infinite) quotient.
    if (!(target < double(kMaxBatch))) return kMaxBatch;
    return std::clamp<std::int64_t>(static_cast<std::int64_t>(target), 1, kMaxBatch);
}

// Mirrors the digits of the index about the point: 6 is 110 in base 2, which gives 0 x 0.5 + 1 x
// 0.25 + 1 x 0.125 = 0.375. Index 0 gives 0.
float radicalInverse(std::uint32_t index, std::uint32_t base) {
    const float inverseBase = 1.0f / float(base);
    float factor = inverseBase;
    float value = 0;
    while (index > 0) {
        value += float(index % base) * factor;
        index /= base;
        factor *= inverseBase;
    }
    return value;
}

float2 passJitter(std::int64_t pass) {
    // The double modulo keeps a negative pass in range too, and the final + 1 avoids index 0. Pass
    // 0 gives k = 2 and the offset (0.25 - 0.5, 0.667 - 0.5) = (-0.25, 0.167); pass 63 wraps to k
    // = 1.
    const std::uint32_t k = static_cast<std::uint32_t>(((pass + 1) % 64 + 64) % 64) + 1;
    return float2(radicalInverse(k, 2) - 0.5f, radicalInverse(k, 3) - 0.5f);
}

SamplingResult run(SamplingBackend& backend, const SamplingPlan& plan, double& earlierDenoiseSeconds) {
    return Loop(backend, plan, earlierDenoiseSeconds).run();
}

} // namespace qm::SamplingLoop
