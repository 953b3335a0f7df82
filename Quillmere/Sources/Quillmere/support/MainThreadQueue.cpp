/*
 * Runs posted closures on whichever thread drains them, ordered by due time and then by posting
 * number. One mutex guards the map, the counter and the wake handler. Both `post` overloads end in
 * `enqueue`, which stores the closure, notifies a sleeping pump and calls the handler. `pump` and
 * `pumpUntil` alternate `runPending` with `waitForWork` on the calling thread.
 */
#include "support/MainThreadQueue.hpp"

#include <algorithm>
#include <cmath>

namespace qm {

namespace {

// Seconds as a clock duration, saturated so that absurd delays cannot overflow the clock's arithmetic.
MainThreadQueue::Clock::duration secondsToDuration(double seconds) {
    // Written as a negation so that NaN, for which `>` is false, also gives zero.
    if (!(seconds > 0)) return MainThreadQueue::Clock::duration::zero();
    constexpr double kMaxSeconds = 1e9; // about 31 years
    const std::chrono::duration<double> d(std::min(seconds, kMaxSeconds));
    return std::chrono::duration_cast<MainThreadQueue::Clock::duration>(d);
}

} // namespace

MainThreadQueue& MainThreadQueue::shared() {
    // Never destroyed: threads that finish after main returns may still post.
    static MainThreadQueue* const queue = new MainThreadQueue();
    return *queue;
}

void MainThreadQueue::post(Work work) {
    enqueue(Clock::now(), std::move(work));
}

void MainThreadQueue::post(Work work, double delaySeconds) {
    enqueue(Clock::now() + secondsToDuration(delaySeconds), std::move(work));
}

void MainThreadQueue::enqueue(Clock::time_point due, Work work) {
    if (!work) return;
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        queue_.emplace(Key{due, nextSequence_++}, std::move(work));
        // Copied under the lock and called after it, so the handler may use the queue without
        // deadlock.
        wake = wakeHandler_;
    }
    posted_.notify_all();
    if (wake) wake();
}

std::size_t MainThreadQueue::runPending() {
    const auto now = Clock::now();
    std::uint64_t cutoff;
    {
        std::lock_guard lock(mutex_);
        // Numbers from here on belong to later posts: with `nextSequence_` at 7, this drain runs
        // at most 0 to 6, so a closure that reposts itself cannot keep it going forever.
        cutoff = nextSequence_;
    }
    std::size_t ran = 0;
    while (true) {
        Work work;
        {
            std::lock_guard lock(mutex_);
            // The earliest due closure that was queued before this drain began.
            auto it = queue_.begin();
            while (it != queue_.end() && it->first.due <= now && it->first.sequence >= cutoff) ++it;
            if (it == queue_.end() || it->first.due > now) break;
            // Taken out before it runs, so a closure that throws is not run again.
            work = std::move(it->second);
            queue_.erase(it);
        }
        ++ran;
        work();
    }
    return ran;
}

void MainThreadQueue::waitForWork(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    const auto seen = nextSequence_;
    // A post that slipped in since the last drain is already counted in `seen`, but its due time
    // shortens the wait, so it is not slept through.
    const auto due = queue_.empty() ? until : std::min(until, queue_.begin()->first.due);
    posted_.wait_until(lock, due, [&] { return nextSequence_ != seen; });
}

void MainThreadQueue::pump(double seconds, double stepSeconds) {
    const auto deadline = Clock::now() + secondsToDuration(seconds);
    // The floor of 100 microseconds keeps a zero or negative step from turning the loop into a
    // busy spin.
    const auto step =
        std::max(secondsToDuration(stepSeconds), Clock::duration(std::chrono::microseconds(100)));
    while (true) {
        runPending();
        const auto now = Clock::now();
        if (now >= deadline) return;
        waitForWork(std::min(deadline, now + step));
    }
}

bool MainThreadQueue::pumpUntil(const std::function<bool()>& done, double timeoutSeconds,
                                double stepSeconds) {
    const auto deadline = Clock::now() + secondsToDuration(timeoutSeconds);
    const auto step =
        std::max(secondsToDuration(stepSeconds), Clock::duration(std::chrono::microseconds(100)));
    while (true) {
        runPending();
        // Tested before the deadline, so a condition met by the last drain counts even when time
        // is up.
        if (done()) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        waitForWork(std::min(deadline, now + step));
    }
}

std::size_t MainThreadQueue::pendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

std::optional<MainThreadQueue::Clock::time_point> MainThreadQueue::nextDueTime() const {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    return queue_.begin()->first.due;
}

void MainThreadQueue::setWakeHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    wakeHandler_ = std::move(handler);
}

} // namespace qm
