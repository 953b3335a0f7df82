/*
 * Runs the sampling loop against a scripted GPU and checks batch sizes, stops, passes, printed
 * lines and errors. A test fills a plan and hands it with a fake backend to runLoop; the loop then
 * calls back into the fake to submit, wait, reset, denoise and print. The fake records these
 * calls, and the tests compare the records with the returned result. Time is a plain number that
 * waiting and denoising move on, and that a test's dump callback may move too. The fake also
 * checks the order of calls: buffers are waited for oldest first, and none may be in flight at a
 * reset or a denoise.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "cli/CLIError.hpp"
#include "cli/SamplingLoop.hpp"

namespace qm {
namespace {

// A path tracer whose GPU runs one buffer after another at a scripted cost per sample. The clock moves only
// when the loop waits, so every figure is exact.
class FakeBackend final : public SamplingBackend {
public:
    // Cost in seconds of one buffer, by its index and sample count. Tests replace it to make
    // samples slower; the default is 5 ms per sample.
    std::function<double(std::int64_t index, std::int64_t samples)> gpuSeconds =
        [](std::int64_t, std::int64_t samples) { return 0.005 * double(samples); };
    std::optional<std::int64_t> failAt;     // buffer index whose wait reports an error
    std::optional<std::int64_t> noBufferAt; // submission index that gets no command buffer
    double denoiseCost = 0.25;

    double clock = 100;
    // Time at which the last committed buffer ends. It runs ahead of clock while buffers are in
    // flight.
    double gpuFree = 100;
    std::int64_t accumulated = 0; // samples since the last reset, counted when committed
    std::vector<std::int64_t> batches;
    std::size_t maxInFlight = 0;
    std::vector<std::string> lines;
    std::vector<std::int64_t> denoisedAt; // committed samples when the denoiser ran
    std::vector<std::int64_t> resets;     // committed samples at each reset (all keep history)
    std::vector<float2> fixedJitters, reportedJitters;
    // Never goes back to zero, unlike accumulated, so the positions noted in denoisedAt and resets
    // count from the start of the run.
    std::int64_t committedTotal = 0;

    double now() override { return clock; }

    // A buffer starts when the one before it ends, or now if the GPU is idle. Two one-sample
    // buffers committed at 100 s run from 100 to 100.005 and from there to 100.010. The clock
    // stays put, and the buffer's index serves as its ticket. A refused submission returns before
    // anything is recorded.
    bool submit(std::int64_t count, std::uint64_t& ticket) override {
        const std::int64_t index = std::int64_t(batches.size());
        if (noBufferAt && *noBufferAt == index) return false;
        batches.push_back(count);
        committedTotal += count;
        accumulated += count;
        const double start = std::max(clock, gpuFree);
        const double g = gpuSeconds(index, count);
        gpuFree = start + g;
        flights_[std::uint64_t(index)] = {start, g, index};
        maxInFlight = std::max(maxInFlight, flights_.size());
        ticket = std::uint64_t(index);
        return true;
    }

    // Moves the clock to the end of the buffer, or leaves it if that moment has passed. The flight
    // is copied before it is erased, and at() throws if a ticket is waited for twice. A failing
    // buffer still takes its time and leaves the map before its error is returned.
    Retired wait(std::uint64_t ticket) override {
        const Flight flight = flights_.at(ticket);
        // Buffers complete in commit order.
        EXPECT_EQ(flights_.begin()->first, ticket);
        flights_.erase(ticket);
        clock = std::max(clock, flight.start + flight.g);
        if (failAt && *failAt == flight.index) return {std::string("the kernel faulted"), 0};
        return {std::nullopt, flight.g};
    }

    void resetAccumulation(bool keep) override {
        EXPECT_TRUE(flights_.empty()) << "reset with buffers in flight";
        EXPECT_TRUE(keep);
        resets.push_back(committedTotal);
        accumulated = 0;
    }

    double denoiseNow() override {
        EXPECT_TRUE(flights_.empty()) << "denoise with buffers in flight";
        // Notes the position, then lets the denoiser's cost pass on the clock, so the loop sees
        // the same seconds in now() as in the returned value.
        denoisedAt.push_back(committedTotal);
        clock += denoiseCost;
        return denoiseCost;
    }

    void setJitter(float2 fixed, float2 reported) override {
        fixedJitters.push_back(fixed);
        reportedJitters.push_back(reported);
    }

    void print(const std::string& line) override { lines.push_back(line); }

    std::size_t inFlight() const { return flights_.size(); }

private:
    struct Flight {
        double start = 0, g = 0;
        std::int64_t index = 0;
    };
    // Ordered by ticket, and tickets rise with each commit, so begin() is the oldest buffer in
    // flight.
    std::map<std::uint64_t, Flight> flights_;
};

// The loop needs a variable for the denoise seconds; a test that does not look at them gets a
// local one.
SamplingResult runLoop(FakeBackend& backend, const SamplingPlan& plan, double* earlier = nullptr) {
    double local = 0;
    return SamplingLoop::run(backend, plan, earlier ? *earlier : local);
}

TEST(SamplingLoopBatch, AdaptsToTheMeasuredTimePerSample) {
    struct Case {
        double gpuSeconds;
        std::int64_t samples;
        std::int64_t expected;
    };
    // The batch aims at 0.15 s per buffer: 0.3 s for 30 samples is 10 ms each, hence 15. For 0.1 s
    // and 4 samples the quotient falls just below 6 in floating point and is cut to 5. Results
    // stay between 1 and 64, and the 1e-300 case gives a quotient far too large for an integer, so
    // it must be limited before it is converted.
    const Case cases[] = {
        {0.005, 1, 30}, {0.3, 30, 15}, {0.1, 4, 5}, {1e-9, 1, 64}, {1e-300, 1, 64}, {2.0, 1, 1}, {0.15, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SamplingLoop::adaptBatch(7, c.gpuSeconds, c.samples), c.expected)
            << c.gpuSeconds << " s for " << c.samples;
    }
    // No measurement keeps the batch.
    EXPECT_EQ(SamplingLoop::adaptBatch(7, 0.0, 3), 7);
    EXPECT_EQ(SamplingLoop::adaptBatch(7, -1.0, 3), 7);
    // A nan fails every ordered comparison, so a check for values of zero or less would not catch
    // it.
    EXPECT_EQ(SamplingLoop::adaptBatch(7, std::nan(""), 3), 7);
}

TEST(SamplingLoopBatch, AdaptiveScheduleKeepsTwoBuffersInFlightAndMeetsTheCount) {
    FakeBackend backend; // 5 ms per sample: the batch settles at 30
    SamplingPlan plan;
    plan.spp = 200;
    const SamplingResult result = runLoop(backend, plan);
    EXPECT_EQ(result.samples, 200);
    EXPECT_EQ(std::accumulate(backend.batches.begin(), backend.batches.end(), std::int64_t(0)), 200);
    EXPECT_EQ(backend.maxInFlight, 2u);
    EXPECT_EQ(backend.inFlight(), 0u);
    // The first two buffers go out before any measurement; then 0.15 s / 5 ms.
    ASSERT_GE(backend.batches.size(), 4u);
    EXPECT_EQ(backend.batches[0], 1);
    EXPECT_EQ(backend.batches[1], 1);
    EXPECT_EQ(backend.batches[2], 30);
    EXPECT_EQ(backend.batches[3], 30);
    // A full buffer is 30 samples of 5 ms. The total below is simply the sum of all samples,
    // because the GPU is never left idle between buffers.
    EXPECT_NEAR(result.longestGPUSeconds, 0.15, 1e-12);
    EXPECT_NEAR(result.renderSeconds, 200 * 0.005, 1e-9);
}

TEST(SamplingLoopBatch, FixedBatchIsNeverAdapted) {
    FakeBackend backend;
    SamplingPlan plan;
    plan.spp = 100;
    plan.batch = 8;
    runLoop(backend, plan);
    // Twelve buffers of 8 make 96 samples, and the last is cut to the 4 that remain.
    std::vector<std::int64_t> expected(12, 8);
    expected.push_back(4);
    EXPECT_EQ(backend.batches, expected);
    EXPECT_LE(backend.maxInFlight, 2u);
}

TEST(SamplingLoopStops, DumpStopsSeeDrainedPipelineAndExactCounts) {
    FakeBackend backend;
    std::vector<std::pair<std::int64_t, double>> stops;
    SamplingPlan plan;
    plan.spp = 100;
    // The repeated 16 must call the dump twice at the same count. Batches have to be cut to land
    // exactly on a stop, since the callback compares the count with everything committed.
    plan.stops = {16, 16, 64};
    plan.dumpStop = [&](std::int64_t samples, double seconds) {
        EXPECT_EQ(backend.inFlight(), 0u);
        EXPECT_EQ(backend.committedTotal, samples);
        stops.emplace_back(samples, seconds);
        backend.clock += 10; // a slow dump: excluded from the render time
    };
    const SamplingResult result = runLoop(backend, plan);
    ASSERT_EQ(stops.size(), 3u);
    EXPECT_EQ(stops[0].first, 16);
    EXPECT_EQ(stops[1].first, 16);
    EXPECT_EQ(stops[2].first, 64);
    EXPECT_NEAR(stops[0].second, 16 * 0.005, 1e-9);
    // The two earlier dumps moved the clock by 20 s, so counting them would give 20.32 s here
    // instead of 0.32 s.
    EXPECT_NEAR(stops[2].second, 64 * 0.005, 1e-9);
    EXPECT_EQ(result.samples, 100);
    EXPECT_NEAR(result.renderSeconds, 100 * 0.005, 1e-9);
}

TEST(SamplingLoopStops, TimeLimitExcludesDumpTimeAndRetiresCommittedBuffers) {
    FakeBackend backend;
    backend.gpuSeconds = [](std::int64_t, std::int64_t samples) { return 0.5 * double(samples); };
    SamplingPlan plan;
    plan.spp = 1000;
    plan.maxSeconds = 3.0;
    plan.stops = {2};
    plan.dumpStop = [&](std::int64_t, double) { backend.clock += 100; };
    const SamplingResult result = runLoop(backend, plan);
    EXPECT_EQ(backend.inFlight(), 0u);
    EXPECT_LT(result.samples, 1000);
    // The first two samples take 1 s and the dump 100 s. If the dump counted towards the limit of
    // 3 s, the loop would end at 2 samples.
    EXPECT_GT(result.samples, 2);
    const auto limit = std::find_if(backend.lines.begin(), backend.lines.end(),
                                    [](const std::string& l) { return l.rfind("  time limit ", 0) == 0; });
    ASSERT_NE(limit, backend.lines.end());
    // The printed count equals the result's, so it covers buffers that were still in flight when
    // the limit was reached. Waiting for them is also why the render time may pass 3 s.
    EXPECT_EQ(*limit, "  time limit 3 s reached at " + std::to_string(result.samples) + " spp");
    EXPECT_GE(result.renderSeconds, 3.0);
    EXPECT_LT(result.renderSeconds, 4.5);
}

TEST(SamplingLoopStops, DenoiseMarksEveryKSamples) {
    FakeBackend backend;
    SamplingPlan plan;
    plan.spp = 100;
    plan.markStep = 32;
    double earlier = 0;
    const SamplingResult result = runLoop(backend, plan, &earlier);
    // Marks fall on multiples of 32, so the end at 100 samples adds none. Three runs at 0.25 s
    // give the 0.75 s below, both in the result and in the caller's variable.
    EXPECT_EQ(backend.denoisedAt, (std::vector<std::int64_t>{32, 64, 96}));
    EXPECT_DOUBLE_EQ(result.earlierDenoiseSeconds, 0.75);
    EXPECT_DOUBLE_EQ(earlier, 0.75);
}

TEST(SamplingLoopPasses, TemporalPassesResetKeepHistoryAndJitterPerPass) {
    FakeBackend backend;
    SamplingPlan plan;
    plan.spp = 64;
    plan.passLength = 16;
    plan.jitterSign = -1;
    runLoop(backend, plan);
    // Four passes of 16 samples are denoised four times but reset only three times, as nothing
    // follows the last pass.
    EXPECT_EQ(backend.resets, (std::vector<std::int64_t>{16, 32, 48}));
    EXPECT_EQ(backend.denoisedAt, (std::vector<std::int64_t>{16, 32, 48, 64}));
    ASSERT_EQ(backend.fixedJitters.size(), 4u);
    for (std::size_t p = 0; p < 4; ++p) {
        const float2 expected = SamplingLoop::passJitter(std::int64_t(p));
        EXPECT_EQ(backend.fixedJitters[p], expected);
        // The sign applies only to the jitter reported, not to the one the samples are drawn with.
        EXPECT_EQ(backend.reportedJitters[p], -expected);
    }
    // Sequence indices 2, 3, 4, 5.
    EXPECT_FLOAT_EQ(backend.fixedJitters[0].x, 0.25f - 0.5f);
    EXPECT_FLOAT_EQ(backend.fixedJitters[0].y, 2.0f / 3.0f - 0.5f);
    EXPECT_FLOAT_EQ(backend.fixedJitters[1].x, 0.75f - 0.5f);
    EXPECT_FLOAT_EQ(backend.fixedJitters[1].y, 1.0f / 9.0f - 0.5f);
}

TEST(SamplingLoopPasses, PartialLastPassIsNotDenoisedAndTentLeavesJitter) {
    FakeBackend backend;
    SamplingPlan plan;
    plan.spp = 40;
    plan.passLength = 16;
    plan.tentJitter = true;
    runLoop(backend, plan);
    EXPECT_EQ(backend.resets, (std::vector<std::int64_t>{16, 32}));
    EXPECT_EQ(backend.denoisedAt, (std::vector<std::int64_t>{16, 32}));
    EXPECT_TRUE(backend.fixedJitters.empty());
    // 40 samples are two passes of 16 and a rest of 8. The reset at 32 comes before that rest,
    // which stays in the accumulation.
    EXPECT_EQ(backend.accumulated, 8);
}

TEST(SamplingLoopPasses, HaltonIndexWrapsAfterSixtyFourPasses) {
    // Pass 63 uses index 1, pass 64 index 2 again.
    EXPECT_EQ(SamplingLoop::passJitter(63), float2(0.0f, 1.0f / 3.0f - 0.5f));
    EXPECT_EQ(SamplingLoop::passJitter(64), SamplingLoop::passJitter(0));
    // 6 is 110 in binary and mirrors to 0.011, or 1/4 + 1/8. In base 3, 5 is 12 and mirrors to
    // 0.21, the sum below.
    EXPECT_FLOAT_EQ(SamplingLoop::radicalInverse(6, 2), 0.375f);
    EXPECT_FLOAT_EQ(SamplingLoop::radicalInverse(5, 3), 2.0f / 3.0f + 1.0f / 9.0f);
}

TEST(SamplingLoopOutput, ProgressLinesAtMostEveryTwoSeconds) {
    FakeBackend backend;
    backend.gpuSeconds = [](std::int64_t, std::int64_t samples) { return 0.9 * double(samples); };
    SamplingPlan plan;
    plan.spp = 10;
    plan.batch = 1;
    runLoop(backend, plan);
    std::vector<std::string> progress;
    for (const std::string& line : backend.lines) {
        // Picks progress lines by their ending, so other lines the loop prints do not count
        // against the limit.
        if (line.find(" spp per buffer)") != std::string::npos) progress.push_back(line);
    }
    ASSERT_FALSE(progress.empty());
    EXPECT_LE(progress.size(), 4u); // 9 s of waiting, a line after more than 2 s each
    EXPECT_EQ(progress.front().rfind("  ", 0), 0u);
    EXPECT_NE(progress.front().find(" / 10 spp  ("), std::string::npos);
    EXPECT_NE(progress.front().find(", 1 spp per buffer)"), std::string::npos);
}

TEST(SamplingLoopErrors, FailedBufferAndMissingBufferAreCLIErrors) {
    {
        FakeBackend backend;
        // Index 1 is the second buffer, so the first one succeeds before the error. The fake gives
        // only the bare message; the "GPU error: " in front is added by the loop.
        backend.failAt = 1;
        SamplingPlan plan;
        plan.spp = 50;
        try {
            runLoop(backend, plan);
            FAIL() << "no error";
        } catch (const CLIError& error) {
            EXPECT_STREQ(error.what(), "GPU error: the kernel faulted");
        }
    }
    {
        FakeBackend backend;
        // The third submission is refused, after two buffers have already been committed. This
        // message carries no prefix.
        backend.noBufferAt = 2;
        SamplingPlan plan;
        plan.spp = 50;
        try {
            runLoop(backend, plan);
            FAIL() << "no error";
        } catch (const CLIError& error) {
            EXPECT_STREQ(error.what(), "could not create command buffer");
        }
    }
}

} // namespace
} // namespace qm
