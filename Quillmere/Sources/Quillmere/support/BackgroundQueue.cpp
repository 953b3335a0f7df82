/*
 * Runs posted closures one at a time on a single worker thread, ordered by due time. post() adds
 * an entry under mutex_ and signals wake_; run() sleeps on wake_, takes the earliest due entry and
 * runs it with the mutex released. waitUntilIdle() sleeps on idle_, which run() signals when it
 * finds the queue empty.
 */
#include "support/BackgroundQueue.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qm {

namespace {

BackgroundQueue::Clock::duration secondsToDuration(double seconds) {
    // Written as a negation so that NaN, like zero and negative delays, becomes no delay.
    if (!(seconds > 0)) return BackgroundQueue::Clock::duration::zero();
    constexpr double kMaxSeconds = 1e9; // saturated, so that absurd delays cannot overflow the clock
    const std::chrono::duration<double> d(std::min(seconds, kMaxSeconds));
    return std::chrono::duration_cast<BackgroundQueue::Clock::duration>(d);
}

// Utility priority: the worker yields the processor to the process's normal threads.
void lowerThisThreadsPriority() {
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    (void)::setpriority(PRIO_PROCESS, tid, 10);
}

} // namespace

// worker_ is declared last in the class, so the mutex, conditions and queue exist before run()
// uses them.
BackgroundQueue::BackgroundQueue() : worker_([this] { run(); }) {}

BackgroundQueue::~BackgroundQueue() {
    std::map<Key, Work> dropped;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    wake_.notify_all();
    if (worker_.joinable()) worker_.join();
    idle_.notify_all();
    // `dropped` goes out of scope here, outside the lock.
}

BackgroundQueue& BackgroundQueue::utility() {
    static BackgroundQueue queue;
    return queue;
}

void BackgroundQueue::post(Work work, double delaySeconds) {
    if (!work) return;
    {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        // The sequence number keeps closures due at the same instant in posting order and their
        // map keys distinct.
        queue_.emplace(Key{Clock::now() + secondsToDuration(delaySeconds), nextSequence_++}, std::move(work));
    }
    wake_.notify_all();
}

void BackgroundQueue::waitUntilIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return stopping_ || (queue_.empty() && !running_); });
}

void BackgroundQueue::run() {
    lowerThisThreadsPriority();
    std::unique_lock lock(mutex_);
    for (;;) {
        if (stopping_) return;
        if (queue_.empty()) {
            idle_.notify_all();
            wake_.wait(lock);
            continue;
        }
        const auto it = queue_.begin();
        if (it->first.due > Clock::now()) {
            // A new post also ends this wait, so a closure due earlier can overtake this one.
            wake_.wait_until(lock, it->first.due);
            continue;
        }
        Work work = std::move(it->second);
        queue_.erase(it);
        running_ = true;
        // Unlocked while the closure runs, so that it can post to this queue itself.
        lock.unlock();
        try {
            work();
        } catch (...) {
        }
        work = nullptr; // released before the lock is taken again
        lock.lock();
        running_ = false;
    }
}

} // namespace qm
