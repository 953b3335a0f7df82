#pragma once
// A queue of command buffers, run one after another in commit order on the queue's own worker thread.
// Owner: shared; makeCommandBuffer() is safe from any thread. Destroying the queue finishes the buffers
// already committed to it.
#include <memory>

#include "gpu/Device.hpp"

namespace qm::gpu {

class CommandBuffer;
struct QueueState;

class CommandQueue final {
public:
    ~CommandQueue();
    CommandQueue(const CommandQueue&) = delete;
    CommandQueue& operator=(const CommandQueue&) = delete;

    // Null through the device's fault seam.
    std::shared_ptr<CommandBuffer> makeCommandBuffer();

    const std::shared_ptr<Device>& device() const { return device_; }
    QueuePriority priority() const { return priority_; }

    // Internal: made by Device::makeCommandQueue.
    static std::shared_ptr<CommandQueue> make(std::shared_ptr<Device> device, QueuePriority priority);

private:
    CommandQueue() = default;

    std::shared_ptr<Device> device_;
    QueuePriority priority_ = QueuePriority::normal;
    std::shared_ptr<QueueState> state_;
};

} // namespace qm::gpu
