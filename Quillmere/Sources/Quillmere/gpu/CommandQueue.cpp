#include "gpu/CommandQueue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "gpu/CommandBuffer.hpp"

namespace qm::gpu {

// The queue's shared state: its pending buffers and its worker. Held by the queue, its command buffers and
// the worker thread, so a buffer can be committed and run after the queue object is gone.
struct QueueState {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<CommandBuffer>> pending;
    bool stopping = false;
    std::thread worker;

    // False when the worker has stopped; the caller then finishes the buffer itself.
    bool submit(std::shared_ptr<CommandBuffer> buffer) {
        {
            std::lock_guard lock(mutex);
            if (stopping) return false;
            pending.push_back(std::move(buffer));
        }
        wake.notify_one();
        return true;
    }

    static void run(std::shared_ptr<QueueState> state) {
        for (;;) {
            std::shared_ptr<CommandBuffer> next;
            {
                std::unique_lock lock(state->mutex);
                state->wake.wait(lock, [&] { return state->stopping || !state->pending.empty(); });
                if (state->pending.empty()) return;
                next = std::move(state->pending.front());
                state->pending.pop_front();
            }
            next->run();
        }
    }
};

bool submitToQueue(QueueState& state, std::shared_ptr<CommandBuffer> buffer) {
    return state.submit(std::move(buffer));
}

std::shared_ptr<CommandQueue> CommandQueue::make(std::shared_ptr<Device> device, QueuePriority priority) {
    std::shared_ptr<CommandQueue> queue(new CommandQueue());
    queue->device_ = std::move(device);
    queue->priority_ = priority;
    queue->state_ = std::make_shared<QueueState>();
    queue->state_->worker = std::thread(&QueueState::run, queue->state_);
    return queue;
}

CommandQueue::~CommandQueue() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->wake.notify_one();
    // The last owner may let go from a completion handler, on the worker itself: the worker then ends on its
    // own once the buffers already committed are done.
    if (state_->worker.get_id() == std::this_thread::get_id()) {
        state_->worker.detach();
    } else if (state_->worker.joinable()) {
        state_->worker.join();
    }
}

std::shared_ptr<CommandBuffer> CommandQueue::makeCommandBuffer() {
    if (device_->faults().failCommandBuffer.load()) return nullptr;
    return CommandBuffer::make(device_, state_, priority_);
}

} // namespace qm::gpu
