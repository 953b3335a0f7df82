#pragma once
// A queue of low-priority background work: closures run one after another on the queue's own worker
// thread, each once its delay has passed (the platform's global queue of utility priority). The worker runs
// at a lower scheduling priority than the process's other threads.
//
// Thread-safe: any thread may post or wait. Destroying the queue drops the closures not yet started and
// waits for the one running.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace qm {

class BackgroundQueue final {
public:
    using Clock = std::chrono::steady_clock;
    using Work = std::function<void()>;

    BackgroundQueue();
    ~BackgroundQueue();
    BackgroundQueue(const BackgroundQueue&) = delete;
    BackgroundQueue& operator=(const BackgroundQueue&) = delete;

    // The process-wide utility queue, made on first use.
    static BackgroundQueue& utility();

    // Runs `work` on the worker once `delaySeconds` have passed (not positive or not a number: as soon as
    // the worker is free). An exception thrown by `work` is dropped.
    void post(Work work, double delaySeconds = 0);

    // Blocks until nothing is queued or running (closures posted meanwhile are waited for too).
    void waitUntilIdle();

private:
    struct Key {
        Clock::time_point due;
        std::uint64_t sequence;
        bool operator<(const Key& other) const {
            return due != other.due ? due < other.due : sequence < other.sequence;
        }
    };

    void run();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::map<Key, Work> queue_;
    std::uint64_t nextSequence_ = 0;
    bool running_ = false;
    bool stopping_ = false;
    std::thread worker_;
};

} // namespace qm
