#include "app/MainQueueScheduler.hpp"

#include <utility>

namespace qm {

MainQueueScheduler::MainQueueScheduler(MainThreadQueue& queue) : queue_(queue) {}

MainQueueScheduler::TaskID MainQueueScheduler::schedule(double delaySeconds, std::function<void()> work) {
    const TaskID id = state_->next++;
    state_->waiting.insert(id);
    // The closure holds the state weakly: a scheduler gone before the drain runs nothing.
    std::weak_ptr<State> weak = state_;
    queue_.post(
        [weak, id, work = std::move(work)] {
            const auto state = weak.lock();
            if (!state || state->waiting.erase(id) == 0) return;
            work();
        },
        delaySeconds);
    return id;
}

void MainQueueScheduler::cancel(TaskID task) {
    state_->waiting.erase(task);
}

} // namespace qm
