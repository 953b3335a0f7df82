/*
 * Collects work, retained objects and completion handlers under one mutex, hands itself to its
 * queue once, then runs the work in order and reports the outcome. Control passes from commit()
 * through submitToQueue() to run() on the worker, which ends in finish(); when the queue refuses
 * the buffer, a detached thread calls fail() and finish() instead. finish() fixes the status, runs
 * the handlers, frees work and resources and only then sets done_, which waitUntilCompleted()
 * waits for. Once commit() has changed the status, creating encoders, encoding work or adding
 * handlers throws.
 */
#include "gpu/CommandBuffer.hpp"

#include <stdexcept>
#include <thread>

#include "gpu/BlitEncoder.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/RenderEncoder.hpp"

namespace qm::gpu {

bool submitToQueue(QueueState& state, std::shared_ptr<CommandBuffer> buffer);

std::shared_ptr<CommandBuffer> CommandBuffer::make(std::shared_ptr<Device> device,
                                                   std::shared_ptr<QueueState> queue,
                                                   QueuePriority priority) {
    std::shared_ptr<CommandBuffer> buffer(new CommandBuffer());
    buffer->device_ = std::move(device);
    buffer->queue_ = std::move(queue);
    buffer->priority_ = priority;
    return buffer;
}

CommandBuffer::~CommandBuffer() = default;

namespace {
// Takes the status as a value and doesn't lock, because some callers already hold mutex_, which
// isn't recursive.
void requireNotCommitted(CommandBufferStatus status, const char* what) {
    if (status != CommandBufferStatus::notEnqueued)
        throw std::logic_error(std::string(what) + " on a command buffer that was already committed");
}
} // namespace

std::shared_ptr<ComputeEncoder> CommandBuffer::makeComputeCommandEncoder() {
    requireNotCommitted(status(), "makeComputeCommandEncoder");
    if (device_->faults().failComputeEncoder.load()) return nullptr;
    return ComputeEncoder::make(shared_from_this());
}

std::shared_ptr<BlitEncoder> CommandBuffer::makeBlitCommandEncoder() {
    requireNotCommitted(status(), "makeBlitCommandEncoder");
    if (device_->faults().failBlitEncoder.load()) return nullptr;
    return BlitEncoder::make(shared_from_this());
}

std::shared_ptr<RenderEncoder>
CommandBuffer::makeRenderCommandEncoder(const RenderPassDescriptor& descriptor) {
    requireNotCommitted(status(), "makeRenderCommandEncoder");
    if (device_->faults().failRenderEncoder.load()) return nullptr;
    return RenderEncoder::make(shared_from_this(), descriptor);
}

void CommandBuffer::encodeWork(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    requireNotCommitted(status_, "encodeWork");
    work_.push_back(std::move(work));
}

void CommandBuffer::retain(std::shared_ptr<const void> object) {
    if (!object) return;
    std::lock_guard lock(mutex_);
    // finish() has already emptied retained_ for the last time, so an object added now would stay
    // until the buffer itself is destroyed.
    if (done_) return;
    retained_.push_back(std::move(object));
}

void CommandBuffer::addHandler(CompletedHandler handler) {
    std::lock_guard lock(mutex_);
    requireNotCommitted(status_, "addCompletedHandler");
    handlers_.push_back(std::move(handler));
}

void CommandBuffer::commit() {
    {
        // The status changes under the lock, so of two commits just one goes on to submit. The
        // lock ends before submitToQueue(), as the worker may start run() at once and needs it.
        std::lock_guard lock(mutex_);
        if (status_ != CommandBufferStatus::notEnqueued) return;
        status_ = CommandBufferStatus::committed;
    }
    if (!submitToQueue(*queue_, shared_from_this())) {
        // The queue's worker has ended; finish on a thread of our own so handlers still never run on the
        // committing thread.
        std::thread([self = shared_from_this()] {
            self->fail("the command queue was released before the command buffer was committed");
            self->finish();
        }).detach();
    }
}

void CommandBuffer::waitUntilCompleted() {
    std::unique_lock lock(mutex_);
    if (status_ == CommandBufferStatus::notEnqueued) return;
    // A completion handler waiting on its own buffer: the buffer has completed already.
    if (finishingThread_ == std::this_thread::get_id()) return;
    // Waits for done_ rather than the status, which already reads completed or error while
    // handlers are still running.
    finished_.wait(lock, [&] { return done_; });
}

CommandBufferStatus CommandBuffer::status() const {
    std::lock_guard lock(mutex_);
    return status_;
}

std::optional<CommandBufferError> CommandBuffer::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

double CommandBuffer::gpuStartTime() const {
    std::lock_guard lock(mutex_);
    return startTime_;
}

double CommandBuffer::gpuEndTime() const {
    std::lock_guard lock(mutex_);
    return endTime_;
}

void CommandBuffer::fail(std::string description) {
    std::lock_guard lock(mutex_);
    // The first failure wins; later ones don't overwrite it.
    if (!error_) error_ = CommandBufferError{std::move(description)};
}

void CommandBuffer::run() {
    {
        std::lock_guard lock(mutex_);
        status_ = CommandBufferStatus::scheduled;
        startTime_ = monotonicSeconds();
    }
    // The work list is fixed at commit; the worker alone reads it from here on.
    for (auto& work : work_) {
        try {
            device_->execute(priority_, work);
        } catch (const std::exception& e) {
            fail(e.what());
            break;
        } catch (...) {
            fail("device work failed with an unknown exception");
            break;
        }
    }
    finish();
}

void CommandBuffer::finish() {
    std::vector<CompletedHandler> handlers;
    {
        std::lock_guard lock(mutex_);
        endTime_ = monotonicSeconds();
        // run() never set a start time if the queue refused the buffer; the two times then come
        // out equal.
        if (startTime_ == 0) startTime_ = endTime_;
        status_ = error_ ? CommandBufferStatus::error : CommandBufferStatus::completed;
        // Taken out so that they run without the mutex: a handler may call status() or error(),
        // which lock it.
        handlers.swap(handlers_);
        finishingThread_ = std::this_thread::get_id();
    }
    for (auto& handler : handlers) {
        try {
            handler(*this);
        } catch (...) {
            // A handler's failure belongs to the handler; the buffer's outcome is already fixed.
        }
    }
    handlers.clear();
    std::vector<std::function<void()>> work;
    std::vector<std::shared_ptr<const void>> retained;
    {
        std::lock_guard lock(mutex_);
        work.swap(work_);
        retained.swap(retained_);
    }
    // Resources are let go before waiters wake, outside the lock (a release may run arbitrary destructors).
    work.clear();
    // Cleared after the closures, since those may hold raw pointers to these objects.
    retained.clear();
    {
        // Set under the lock so that a waiter can't test done_, find it false and then miss the
        // notification before it sleeps.
        std::lock_guard lock(mutex_);
        done_ = true;
        finishingThread_ = std::thread::id();
    }
    finished_.notify_all();
}

} // namespace qm::gpu
