/*
 * Drives a root task slice by slice: postResumption() gives the host a closure that owns the frame
 * and carries the current wake number, and resumeRoot() runs the innermost frame only if that
 * number still holds. Cancelling a pause raises the number and posts a new closure, so the old one
 * does nothing.
 */
#include "app/MainThreadTask.hpp"

namespace qm {

namespace taskdetail {

void resumeRoot(const std::shared_ptr<FrameOwner>& owner, const std::shared_ptr<TaskRoot>& root,
                std::uint64_t token) {
    if (root->wake != token || !owner->frame) return; // superseded by a cancellation's resumption
    ++root->wake;
    root->sleep.reset();
    std::shared_ptr<const void> held;
    if (root->guarded) {
        // Held until this function returns, so the guard outlives the slice and the frame's
        // destruction.
        held = root->guard.lock();
        if (!held) {
            root->done = true;
            root->abandoned = true;
            owner->destroy();
            if (auto abandoned = std::exchange(root->onAbandoned, {})) abandoned();
            return;
        }
    }
    root->leaf.resume();
    if (!owner->frame.done()) return; // paused: its resumption or callback holds the owner
    root->done = true;
    // Copied out first, because the promise lies inside the frame destroyed next.
    const std::exception_ptr failure = root->promise->failure;
    owner->destroy();
    if (failure) std::rethrow_exception(failure);
}

void postResumption(const std::shared_ptr<TaskRoot>& root, double seconds, bool isSleep) {
    std::shared_ptr<FrameOwner> owner = root->owner.lock();
    if (!owner) return;
    const std::uint64_t token = root->wake;
    const AppHost::TaskID id =
        root->host->schedule(seconds, [owner, root, token] { resumeRoot(owner, root, token); });
    if (isSleep) root->sleep = id;
}

} // namespace taskdetail

void MainThreadTaskHandle::cancel() {
    if (!root_ || root_->done) return;
    root_->cancelled = true;
    if (!root_->sleep) return;
    const std::shared_ptr<taskdetail::FrameOwner> owner = root_->owner.lock();
    if (!owner) return; // the host dropped the task
    const AppHost::TaskID superseded = *root_->sleep;
    // Must precede the posting, which reads it: from 4 to 5, the new closure carries 5 and the old
    // one fails the check.
    ++root_->wake;
    taskdetail::postResumption(root_, 0, true);
    root_->host->cancel(superseded);
}

} // namespace qm
