#pragma once
// A list of device work, committed to a queue and run on that queue's worker thread in commit order.
// Owner: shared; encode and commit on one thread; status(), error(), the GPU times and
// waitUntilCompleted() are safe from any thread.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "gpu/Device.hpp"

namespace qm::gpu {

class CommandQueue;
class ComputeEncoder;
class BlitEncoder;
class Drawable;
class RenderEncoder;
struct RenderPassDescriptor;
struct QueueState;

enum class CommandBufferStatus : std::uint32_t {
    notEnqueued = 0,
    enqueued = 1,
    committed = 2,
    scheduled = 3,
    completed = 4,
    error = 5,
};

inline std::optional<CommandBufferStatus> commandBufferStatusFromRaw(std::uint32_t raw) {
    if (raw > 5) return std::nullopt;
    return static_cast<CommandBufferStatus>(raw);
}

// The failure a command buffer ended with.
struct CommandBufferError {
    std::string description;
};

class CommandBuffer final : public std::enable_shared_from_this<CommandBuffer> {
public:
    using CompletedHandler = std::function<void(CommandBuffer&)>;

    ~CommandBuffer();
    CommandBuffer(const CommandBuffer&) = delete;
    CommandBuffer& operator=(const CommandBuffer&) = delete;

    // Encoders; null through the device's fault seam. Throws std::logic_error after commit().
    std::shared_ptr<ComputeEncoder> makeComputeCommandEncoder();
    std::shared_ptr<BlitEncoder> makeBlitCommandEncoder();
    // A pass whose attachments do not fit together still gives an encoder; see RenderEncoder::error().
    std::shared_ptr<RenderEncoder> makeRenderCommandEncoder(const RenderPassDescriptor& descriptor);

    // The generic hook encoders build on: `work` runs on the queue's worker, inside the device's task arena,
    // in encode order. An exception it throws becomes the buffer's error and the rest is skipped.
    // Throws std::logic_error after commit().
    void encodeWork(std::function<void()> work);
    // Keeps `object` alive until the buffer has completed (after its completion handlers).
    void retain(std::shared_ptr<const void> object);

    // Runs on the queue's worker after the work (or the failure), never on the committing thread's call.
    // Handlers must be added before commit(); adding one later throws std::logic_error.
    template <class F>
    void addCompletedHandler(F&& handler) {
        if constexpr (std::is_invocable_v<F&, CommandBuffer&>) {
            addHandler(CompletedHandler(std::forward<F>(handler)));
        } else {
            addHandler(CompletedHandler([h = std::forward<F>(handler)](CommandBuffer&) mutable { h(); }));
        }
    }

    // Makes `drawable` its layer's front once this buffer's work has succeeded (a failed buffer presents
    // nothing), in commit order, before the handlers added after this call. Must be called before commit().
    void present(std::shared_ptr<Drawable> drawable);

    // Hands the buffer to its queue; a second commit is ignored.
    void commit();
    // Blocks until the buffer has completed or failed and its handlers have run; returns at once when it
    // was never committed, or when called from one of its own completion handlers.
    void waitUntilCompleted();

    CommandBufferStatus status() const;
    // Set when status() is error.
    std::optional<CommandBufferError> error() const;
    // Seconds of the monotonic clock when the worker began and finished the buffer's work (0 before).
    double gpuStartTime() const;
    double gpuEndTime() const;

    const std::shared_ptr<Device>& device() const { return device_; }
    const std::string& label() const { return label_; }
    void setLabel(std::string label) { label_ = std::move(label); }

    // Internal: made by CommandQueue::makeCommandBuffer; run by the queue's worker.
    static std::shared_ptr<CommandBuffer> make(std::shared_ptr<Device> device,
                                               std::shared_ptr<QueueState> queue, QueuePriority priority);
    void run();
    void fail(std::string description);

private:
    CommandBuffer() = default;
    void addHandler(CompletedHandler handler);
    void finish();

    std::shared_ptr<Device> device_;
    std::shared_ptr<QueueState> queue_;
    QueuePriority priority_ = QueuePriority::normal;
    std::string label_;

    // Filled on the encoding thread before commit; read by the worker after commit (ordered by the queue).
    std::vector<std::function<void()>> work_;
    std::vector<std::shared_ptr<const void>> retained_;
    std::vector<CompletedHandler> handlers_;

    mutable std::mutex mutex_;
    std::condition_variable finished_;
    CommandBufferStatus status_ = CommandBufferStatus::notEnqueued;
    bool done_ = false;
    std::thread::id finishingThread_;
    std::optional<CommandBufferError> error_;
    double startTime_ = 0, endTime_ = 0;
};

} // namespace qm::gpu
