#pragma once
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace qm {

// Work handed to the thread that owns the renderers. Any thread may post a closure, optionally to run after
// a delay; the owner thread runs what is due, either when it drains the queue (`runPending`, the app's event
// loop) or while it pumps it for a while (`pump`, `pumpUntil`, the headless face).
//
// Thread-safe: posting from any thread; draining is meant for the owner thread. No closure runs while the
// queue's lock is held, so a closure may post again (it runs on a later drain, never in the same one).
class MainThreadQueue final {
public:
    using Clock = std::chrono::steady_clock;
    using Work = std::function<void()>;

    MainThreadQueue() = default;
    MainThreadQueue(const MainThreadQueue&) = delete;
    MainThreadQueue& operator=(const MainThreadQueue&) = delete;

    // The process-wide queue of the main thread.
    static MainThreadQueue& shared();

    // Run `work` on the owner thread as soon as it drains the queue.
    void post(Work work);
    // Run `work` on the owner thread once `delaySeconds` have passed (a delay that is not positive, or not a
    // number, runs it on the next drain).
    void post(Work work, double delaySeconds);

    // Run every closure that is due now, in the order of their due times (posting order among equal ones).
    // Closures posted while it runs wait for the next drain. Returns the number run. A closure that throws
    // ends the drain with its exception; the closures not yet run stay queued.
    std::size_t runPending();

    // Drain repeatedly for `seconds`, sleeping in steps of at most `stepSeconds` between drains and waking
    // early when work is posted.
    void pump(double seconds, double stepSeconds = 0.01);
    // Drain until `done()` holds (tested after each drain) or `timeoutSeconds` have passed; true when it
    // held.
    bool pumpUntil(const std::function<bool()>& done, double timeoutSeconds, double stepSeconds = 0.01);

    // Number of closures queued, due or not.
    std::size_t pendingCount() const;
    // The earliest due time of the queued closures, when there are any.
    std::optional<Clock::time_point> nextDueTime() const;

    // Called (on the posting thread, outside the lock) after every post, so that an event loop can schedule a
    // drain. Set it before other threads post.
    void setWakeHandler(std::function<void()> handler);

private:
    struct Key {
        Clock::time_point due;
        std::uint64_t sequence;
        bool operator<(const Key& other) const {
            return due != other.due ? due < other.due : sequence < other.sequence;
        }
    };

    void enqueue(Clock::time_point due, Work work);
    void waitForWork(Clock::time_point until);

    mutable std::mutex mutex_;
    std::condition_variable posted_;
    std::map<Key, Work> queue_;
    std::uint64_t nextSequence_ = 0;
    std::function<void()> wakeHandler_;
};

} // namespace qm
