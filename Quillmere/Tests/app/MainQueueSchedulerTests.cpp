// Delayed, cancellable work over a main-thread queue: order by due time, cancellation, and a scheduler gone
// before the drain.
#include <gtest/gtest.h>

#include <vector>

#include "app/MainQueueScheduler.hpp"

namespace qm {
namespace {

TEST(MainQueueScheduler, RunsDueWorkInOrderAndSkipsCancelledWork) {
    MainThreadQueue queue;
    MainQueueScheduler scheduler(queue);
    std::vector<int> ran;
    scheduler.schedule(0.05, [&] { ran.push_back(2); });
    const auto cancelled = scheduler.schedule(0.0, [&] { ran.push_back(99); });
    scheduler.schedule(0.0, [&] { ran.push_back(1); });
    scheduler.cancel(cancelled);
    scheduler.cancel(12345); // unknown ids are ignored
    EXPECT_EQ(scheduler.waitingCount(), 2u);
    queue.runPending();
    EXPECT_EQ(ran, std::vector<int>{1});
    ASSERT_TRUE(queue.pumpUntil([&] { return ran.size() == 2; }, 2.0));
    EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    EXPECT_EQ(scheduler.waitingCount(), 0u);
}

TEST(MainQueueScheduler, WorkOfASchedulerGoneBeforeTheDrainDoesNotRun) {
    MainThreadQueue queue;
    bool ran = false;
    {
        MainQueueScheduler scheduler(queue);
        scheduler.schedule(0.0, [&] { ran = true; });
    }
    queue.runPending();
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace qm
