#pragma once
// Delayed, cancellable work over a MainThreadQueue, for hosts whose event loop drains that queue. Main
// thread only (the queue itself may be posted to from any thread).
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_set>

#include "support/MainThreadQueue.hpp"

namespace qm {

class MainQueueScheduler final {
public:
    using TaskID = std::uint64_t;

    explicit MainQueueScheduler(MainThreadQueue& queue = MainThreadQueue::shared());

    // Runs `work` on the queue's next drain after `delaySeconds`, unless cancelled first.
    TaskID schedule(double delaySeconds, std::function<void()> work);
    void cancel(TaskID task);
    // Tasks scheduled and neither run nor cancelled.
    std::size_t waitingCount() const { return state_->waiting.size(); }

private:
    struct State {
        std::unordered_set<TaskID> waiting;
        TaskID next = 1;
    };
    MainThreadQueue& queue_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace qm
