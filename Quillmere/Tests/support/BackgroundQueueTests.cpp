// The background queue: delayed work in due order on one worker, waiting for it, and what destruction drops.
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/BackgroundQueue.hpp"

using namespace qm;

namespace {

TEST(BackgroundQueue, RunsWorkInDueOrderOffTheCallersThread) {
    BackgroundQueue queue;
    std::mutex mutex;
    std::vector<int> order;
    std::vector<std::thread::id> threads;
    const auto record = [&](int k) {
        // k is copied because the parameter is gone once record returns; the rest are references
        // to the test's locals, so the jobs must finish before the test ends.
        return [&, k] {
            std::lock_guard lock(mutex);
            order.push_back(k);
            threads.push_back(std::this_thread::get_id());
        };
    };
    const auto start = std::chrono::steady_clock::now();
    queue.post(record(3), 0.06);
    queue.post(record(1), 0);
    queue.post([] { throw std::runtime_error("dropped"); }); // does not stop the queue
    queue.post(record(2), 0.03);
    // A NaN delay counts as due at once, so job 4 runs after job 1, posted earlier, and before the
    // delayed jobs 2 and 3.
    queue.post(record(4), std::nan(""));
    queue.waitUntilIdle();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60));
    EXPECT_EQ(order, (std::vector<int>{1, 4, 2, 3}));
    for (const auto& id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST(BackgroundQueue, DestructionDropsWorkNotYetDue) {
    std::atomic<int> ran{0};
    auto held = std::make_shared<int>(1);
    std::weak_ptr<int> weak = held;
    {
        BackgroundQueue queue;
        queue.post([&ran, held] { ran += 1; }, 60.0);
        // The closure now holds the only reference, so the weak pointer expires exactly when the
        // queue destroys the closure. The delay is 60 seconds, so a destructor that waited for the
        // job would be noticed.
        held.reset();
    }
    EXPECT_EQ(ran.load(), 0);
    EXPECT_TRUE(weak.expired()) << "the dropped closure released what it held";
}

} // namespace
