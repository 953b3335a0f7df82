/*
 * Exercises a queue that takes closures from several threads and runs them on the thread that
 * drains it. Work enters through post, with an optional delay in seconds, and leaves through
 * runPending, which runs what is due, or pumpUntil, which keeps draining until a predicate holds
 * or the timeout passes. The tests fix the order of execution, what a drain does with work posted
 * during it or with an exception, and when the wake handler is called.
 */
#include "support/MainThreadQueue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qm {
namespace {

TEST(MainThreadQueue, RunsClosuresFromManyThreadsOnTheDrainingThreadInPostingOrderPerThread) {
    MainThreadQueue queue;
    constexpr int kThreads = 8;
    constexpr int kPerThread = 500;
    const auto owner = std::this_thread::get_id();
    std::vector<std::vector<int>> seen(kThreads); // touched only by the owner thread
    std::atomic<int> wrongThread{0};

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads run; the rest is
        // shared by reference and outlives them through the joins below.
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                queue.post([&, t, i] {
                    if (std::this_thread::get_id() != owner) ++wrongThread;
                    seen[t].push_back(i);
                });
            }
        });
    }
    // Drain while the posters are still running.
    std::size_t total = 0;
    const bool finished = queue.pumpUntil(
        [&] {
            // The predicate may run many times, so the sum starts afresh on each call. It reads
            // seen without a lock because it runs on the thread that also runs the closures.
            total = 0;
            for (const auto& s : seen) total += s.size();
            return total == kThreads * kPerThread;
        },
        30.0, 0.001);
    for (auto& p : posters) p.join();
    // Empties the queue if the pump timed out early, after the joins guarantee that no further
    // posts can come.
    queue.runPending();

    EXPECT_TRUE(finished);
    EXPECT_EQ(wrongThread.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(kPerThread));
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(seen[t][i], i);
    }
    EXPECT_EQ(queue.pendingCount(), 0u);
}

TEST(MainThreadQueue, DelayedWorkWaitsUntilDueAndRunsInDueOrder) {
    MainThreadQueue queue;
    std::vector<int> order;
    queue.post([&] { order.push_back(3); }, 0.06);
    queue.post([&] { order.push_back(2); }, 0.03);
    queue.post([&] { order.push_back(1); });
    queue.post([&] { order.push_back(0); }, -5.0); // a past delay is due now, after earlier posts
    // The two undelayed closures run and the 0.03 s and 0.06 s ones stay queued.
    EXPECT_EQ(queue.runPending(), 2u);
    EXPECT_EQ(order, (std::vector<int>{1, 0}));
    ASSERT_TRUE(queue.nextDueTime().has_value());
    EXPECT_GT(*queue.nextDueTime(), MainThreadQueue::Clock::now());

    EXPECT_TRUE(queue.pumpUntil([&] { return order.size() == 4; }, 5.0));
    EXPECT_EQ(order, (std::vector<int>{1, 0, 2, 3}));
    EXPECT_FALSE(queue.nextDueTime().has_value());
}

TEST(MainThreadQueue, ClosurePostedDuringADrainRunsOnTheNextOne) {
    MainThreadQueue queue;
    int runs = 0;
    // The closure captures its own std::function by reference, so that variable has to outlive
    // each drain that runs it.
    std::function<void()> again = [&] {
        ++runs;
        queue.post(again); // would never end if the same drain picked it up
    };
    queue.post(again);
    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(queue.pendingCount(), 1u);
}

TEST(MainThreadQueue, ThrowingClosureLeavesTheRestQueued) {
    MainThreadQueue queue;
    int after = 0;
    queue.post([] { throw std::runtime_error("boom"); });
    queue.post([&] { ++after; });
    EXPECT_THROW(queue.runPending(), std::runtime_error);
    EXPECT_EQ(after, 0);
    // The count of 1 shows that the throwing closure had already left the queue; otherwise it
    // would throw again here.
    EXPECT_EQ(queue.runPending(), 1u);
    EXPECT_EQ(after, 1);
}

TEST(MainThreadQueue, PumpUntilGivesUpAtTheTimeout) {
    MainThreadQueue queue;
    int checks = 0;
    const auto start = MainThreadQueue::Clock::now();
    // checks rises from 0, so the predicate stays false and the pump can end by timeout alone.
    EXPECT_FALSE(queue.pumpUntil([&] { return ++checks < 0; }, 0.05, 0.01));
    const double elapsed = std::chrono::duration<double>(MainThreadQueue::Clock::now() - start).count();
    EXPECT_GE(elapsed, 0.05);
    EXPECT_GE(checks, 2);
}

TEST(MainThreadQueue, PumpWakesForWorkPostedFromAnotherThread) {
    MainThreadQueue queue;
    std::atomic<bool> ran{false};
    std::thread poster([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        queue.post([&] { ran = true; });
    });
    // A long step: the post must wake the pump rather than wait for the step to end.
    EXPECT_TRUE(queue.pumpUntil([&] { return ran.load(); }, 20.0, 10.0));
    // A joinable std::thread calls std::terminate when destroyed, so the join has to come before
    // the test returns.
    poster.join();
}

TEST(MainThreadQueue, WakeHandlerIsCalledOutsideTheLockForEveryPost) {
    MainThreadQueue queue;
    int wakes = 0;
    queue.setWakeHandler([&] {
        ++wakes;
        // Each closure, delayed or not, is already counted when its handler call arrives: the
        // first wake sees 1 pending, the second sees 2.
        EXPECT_EQ(queue.pendingCount(), size_t(wakes)); // would deadlock under the lock
    });
    queue.post([] {});
    queue.post([] {}, 1.0);
    EXPECT_EQ(wakes, 2);
    queue.post(nullptr); // an empty closure is ignored
    EXPECT_EQ(wakes, 2);
}

TEST(MainThreadQueue, SharedInstanceIsOneQueue) {
    EXPECT_EQ(&MainThreadQueue::shared(), &MainThreadQueue::shared());
    bool ran = false;
    MainThreadQueue::shared().post([&] { ran = true; });
    // The closure refers to a local variable and the shared queue outlives this test, so it must
    // be drained before returning.
    MainThreadQueue::shared().runPending();
    EXPECT_TRUE(ran);
}

} // namespace
} // namespace qm
