// Ordering, completion, errors and lifetimes of command buffers on the CPU device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#if !defined(__SANITIZE_THREAD__)
#include <tbb/info.h>
#include <tbb/task_arena.h>
#endif

#include "gpu/Atomics.hpp"
#include "gpu/BlitEncoder.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"

using namespace qm;
using namespace qm::gpu;

namespace {

// out[i] = out[i] * 2 + k, where k comes from inline bytes at 1: order-sensitive, so reordering shows.
void scaleAdd(const ArgumentTable& a, const ThreadPosition& t) {
    auto* out = a.buffer<std::uint32_t>(0);
    const std::uint32_t k = *a.constant<std::uint32_t>(1);
    const std::uint32_t i = t.threadPositionInGrid.x;
    // The guard keeps a grid larger than the buffer from writing past its end. From 0, k = 1 and
    // then 2 gives 1 and then 4, while the reverse order gives 5.
    if (i < a.count<std::uint32_t>(0)) out[i] = out[i] * 2 + k;
}

// Reads the value its left neighbour wrote in the previous dispatch.
void shiftRight(const ArgumentTable& a, const ThreadPosition& t) {
    // Input and output must be different buffers, as the threads of one dispatch may run in any
    // order and would otherwise read a neighbour already overwritten.
    const auto* in = a.buffer<std::uint32_t>(0);
    auto* out = a.buffer<std::uint32_t>(1);
    const std::uint32_t i = t.threadPositionInGrid.x;
    out[i] = i == 0 ? 1 : in[i - 1] + 1;
}

void throwAtSeven(const ArgumentTable& a, const ThreadPosition& t) {
    if (t.threadPositionInGrid.x == 7) throw std::runtime_error("kernel fault at thread 7");
    // Many threads add to the same element at once, so a plain increment could lose counts.
    atomicAdd(a.buffer<std::uint32_t>(0), 1u);
}

void sleepBriefly(const ArgumentTable&, const ThreadPosition&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

struct CommandQueueTests : ::testing::Test {
    std::shared_ptr<Device> device = Device::createSystemDefault();
    // Members are initialised in the order they are declared, so device has to stand before queue.
    std::shared_ptr<CommandQueue> queue = device->makeCommandQueue();
    std::shared_ptr<Library> library;
    std::shared_ptr<ComputePipelineState> scale, shift, faulty, sleeper;

    void SetUp() override {
        ProgramTable program;
        // The string is the key makeFunction() looks up below, so the two spellings must match.
        program.addKernel<&scaleAdd>("scaleAdd");
        program.addKernel<&shiftRight>("shiftRight");
        program.addKernel<&throwAtSeven>("throwAtSeven");
        program.addKernel<&sleepBriefly>("sleepBriefly");
        library = device->makeLibrary(program, {});
        scale = device->makeComputePipelineState(library->makeFunction("scaleAdd"));
        shift = device->makeComputePipelineState(library->makeFunction("shiftRight"));
        faulty = device->makeComputePipelineState(library->makeFunction("throwAtSeven"));
        sleeper = device->makeComputePipelineState(library->makeFunction("sleepBriefly"));
    }

    void encodeScaleAdd(CommandBuffer& cb, const std::shared_ptr<Buffer>& buf, std::uint32_t k) {
        auto enc = cb.makeComputeCommandEncoder();
        enc->setComputePipelineState(scale);
        enc->setBuffer(buf, 0, 0);
        // k is a parameter and gone before the kernel runs, so the encoder has to take the bytes
        // now and not keep the address.
        enc->setBytes(&k, sizeof k, 1);
        // One thread per 4-byte element: a buffer of 4000 bytes gives 1000 threads, or 15 full
        // groups of 64 and one of 40.
        enc->dispatchThreads({std::uint32_t(buf->length() / 4), 1, 1}, {64, 1, 1});
        enc->endEncoding();
    }
};

TEST_F(CommandQueueTests, BuffersRunInCommitOrderAndDispatchesInEncodeOrder) {
    auto buf = device->makeBuffer(1000 * 4);
    std::vector<std::shared_ptr<CommandBuffer>> cbs;
    std::uint32_t expected = 0;
    for (std::uint32_t i = 1; i <= 12; ++i) {
        auto cb = queue->makeCommandBuffer();
        // Two dispatches per buffer and two encoders in one buffer.
        encodeScaleAdd(*cb, buf, i);
        encodeScaleAdd(*cb, buf, i + 100);
        // Repeats the two dispatches on the CPU: i = 1 gives (0 * 2 + 1) * 2 + 101 = 103, and i =
        // 2 gives (103 * 2 + 2) * 2 + 102 = 518. A swapped pair changes the result.
        expected = (expected * 2 + i) * 2 + i + 100;
        // Nothing waits inside the loop, so buffers can pile up on the queue and their order is
        // really put to the test.
        cb->commit();
        cbs.push_back(cb);
    }
    // Waiting for the last buffer is enough, since the queue runs them in commit order.
    cbs.back()->waitUntilCompleted();
    for (auto& cb : cbs) EXPECT_EQ(cb->status(), CommandBufferStatus::completed);
    const auto* v = buf->contentsAs<std::uint32_t>();
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(v[i], expected) << i;
    // Each buffer starts after the one before it ended.
    for (std::size_t i = 1; i < cbs.size(); ++i) EXPECT_LE(cbs[i - 1]->gpuEndTime(), cbs[i]->gpuStartTime());
}

TEST_F(CommandQueueTests, LaterDispatchesSeeEarlierWrites) {
    const std::uint32_t n = 4096;
    auto a = device->makeBuffer(n * 4), b = device->makeBuffer(n * 4);
    auto cb = queue->makeCommandBuffer();
    auto enc = cb->makeComputeCommandEncoder();
    enc->setComputePipelineState(shift);
    // Ping-pong: after k dispatches, element i holds min(i, k - 1) + 1 for the k-th target.
    for (int k = 0; k < 8; ++k) {
        // Even k reads a and writes b, odd k the reverse. Both start filled with zeros, so the
        // first dispatch writes 1 everywhere.
        enc->setBuffer(k % 2 ? b : a, 0, 0);
        enc->setBuffer(k % 2 ? a : b, 0, 1);
        enc->dispatchThreads({n, 1, 1}, {32, 1, 1});
    }
    enc->endEncoding();
    cb->commit();
    cb->waitUntilCompleted();
    const auto* v = a->contentsAs<std::uint32_t>(); // the 8th dispatch wrote a
    // Elements 0 to 7 hold 1 to 8 and the rest stay at 8. A dispatch that started before the one
    // ahead of it had finished would leave smaller values.
    for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(v[i], std::min(i, 7u) + 1) << i;
}

TEST_F(CommandQueueTests, HandlersRunOffTheMainThreadWithOrderedTimes) {
    const auto mainThread = std::this_thread::get_id();
    std::promise<std::thread::id> handlerThread;
    std::atomic<int> calls{0};
    auto cb = queue->makeCommandBuffer();
    auto enc = cb->makeComputeCommandEncoder();
    enc->setComputePipelineState(sleeper);
    enc->dispatchThreads({1, 1, 1}, {1, 1, 1});
    enc->endEncoding();
    // A plain variable is enough: the handler writes it, and the test reads it only after
    // waitUntilCompleted() has returned.
    CommandBufferStatus seen = CommandBufferStatus::notEnqueued;
    cb->addCompletedHandler([&](CommandBuffer& done) {
        seen = done.status();
        handlerThread.set_value(std::this_thread::get_id());
        ++calls;
    });
    cb->addCompletedHandler([&](CommandBuffer& self) {
        self.waitUntilCompleted(); // its own buffer: returns at once
        ++calls;
    });
    EXPECT_EQ(cb->status(), CommandBufferStatus::notEnqueued);
    // Taken just before the commit and paired with the reading after the wait, so both device
    // times must fall between the two on the same clock.
    const double before = monotonicSeconds();
    cb->commit();
    cb->waitUntilCompleted();
    const double after = monotonicSeconds();
    EXPECT_EQ(calls.load(), 2); // handlers have run once waiting returns
    EXPECT_NE(handlerThread.get_future().get(), mainThread);
    EXPECT_EQ(seen, CommandBufferStatus::completed);
    EXPECT_LE(before, cb->gpuStartTime());
    // The kernel sleeps for 20 ms; the bound of 15 ms leaves room for timer error.
    EXPECT_GE(cb->gpuEndTime() - cb->gpuStartTime(), 0.015);
    EXPECT_LE(cb->gpuEndTime(), after);
    // A committed buffer takes no more handlers or work; adding either is misuse and throws.
    EXPECT_THROW(cb->addCompletedHandler([] {}), std::logic_error);
    EXPECT_THROW(cb->encodeWork([] {}), std::logic_error);
}

TEST_F(CommandQueueTests, WaitingFromOtherThreadsAndOnUncommittedBuffers) {
    auto idle = queue->makeCommandBuffer();
    idle->waitUntilCompleted(); // never committed: returns at once
    EXPECT_EQ(idle->status(), CommandBufferStatus::notEnqueued);

    auto cb = queue->makeCommandBuffer();
    auto enc = cb->makeComputeCommandEncoder();
    enc->setComputePipelineState(sleeper);
    enc->dispatchThreads({1, 1, 1}, {1, 1, 1});
    enc->endEncoding();
    cb->commit();
    std::vector<std::thread> waiters;
    std::atomic<int> completed{0};
    for (int i = 0; i < 4; ++i)
        waiters.emplace_back([&] {
            // Four threads wait on the same buffer, and its completion has to wake all of them,
            // not just one.
            cb->waitUntilCompleted();
            if (cb->status() == CommandBufferStatus::completed) ++completed;
        });
    for (auto& w : waiters) w.join();
    EXPECT_EQ(completed.load(), 4);
}

TEST_F(CommandQueueTests, KernelExceptionBecomesTheErrorAndSkipsTheRest) {
    auto counter = device->makeBuffer(4);
    auto later = device->makeBuffer(4 * 64);
    auto cb = queue->makeCommandBuffer();
    auto enc = cb->makeComputeCommandEncoder();
    enc->setComputePipelineState(faulty);
    enc->setBuffer(counter, 0, 0);
    enc->dispatchThreads({64, 1, 1}, {8, 1, 1});
    enc->endEncoding();
    // Encoded after the failing dispatch and in an encoder of its own, so the error has to stop
    // the whole command buffer and not just the encoder it came from.
    encodeScaleAdd(*cb, later, 5);
    bool handlerSawError = false;
    cb->addCompletedHandler(
        [&](CommandBuffer& b) { handlerSawError = b.status() == CommandBufferStatus::error; });
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBufferStatus::error);
    ASSERT_TRUE(cb->error().has_value());
    EXPECT_EQ(cb->error()->description, "kernel fault at thread 7");
    EXPECT_TRUE(handlerSawError);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(later->contentsAs<std::uint32_t>()[i], 0u);

    // The queue goes on with the next buffer.
    auto next = queue->makeCommandBuffer();
    encodeScaleAdd(*next, later, 3);
    next->commit();
    next->waitUntilCompleted();
    EXPECT_EQ(next->status(), CommandBufferStatus::completed);
    // 0 * 2 + 3 = 3 shows two things: the skipped dispatch with k = 5 never touched the buffer,
    // and the queue still works after an error.
    EXPECT_EQ(later->contentsAs<std::uint32_t>()[0], 3u);

    auto work = queue->makeCommandBuffer();
    int ran = 0;
    // An exception from plain encoded work is treated like one from a kernel: its text becomes the
    // error and the work behind it is skipped.
    work->encodeWork([] { throw std::runtime_error("work failed"); });
    work->encodeWork([&] { ++ran; });
    work->commit();
    work->waitUntilCompleted();
    EXPECT_EQ(work->error()->description, "work failed");
    EXPECT_EQ(ran, 0);
}

TEST_F(CommandQueueTests, BoundResourcesOutliveTheirOwnersWhileInFlight) {
    std::weak_ptr<Buffer> watch;
    auto gate = std::make_shared<std::promise<void>>();
    // A shared_future can be copied, so the lambda below can hold its own copy and be copied
    // itself.
    auto opened = gate->get_future().share();
    std::uint32_t seen = 0;
    auto cb = queue->makeCommandBuffer();
    // Hold the worker until the owner has let go of the buffer.
    cb->encodeWork([opened] { opened.wait(); });
    {
        auto buf = device->makeBuffer(256 * 4);
        watch = buf;
        encodeScaleAdd(*cb, buf, 9);
        // The handler still finds the buffer alive, holding the kernel's result.
        cb->addCompletedHandler([w = std::weak_ptr<Buffer>(buf), &seen](CommandBuffer&) {
            if (auto b = w.lock()) seen = b->contentsAs<std::uint32_t>()[0];
        });
        cb->commit();
    }
    // This check has to come before the gate opens: until then the command buffer cannot complete
    // and release what it holds.
    EXPECT_FALSE(watch.expired());
    gate->set_value();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBufferStatus::completed);
    EXPECT_EQ(seen, 9u);
    // cb still exists at this point, so the buffer was released by completion and not by the
    // destruction of the command buffer.
    EXPECT_TRUE(watch.expired()); // released once the buffer completed
}

TEST_F(CommandQueueTests, QueueReleasedWithWorkInFlightFinishesIt) {
    auto buf = device->makeBuffer(64 * 4);
    auto cb = queue->makeCommandBuffer();
    encodeScaleAdd(*cb, buf, 4);
    cb->commit();
    // Drops the queue straight after the commit, when the work may not have started. The wait
    // below must still return, with the work done.
    queue.reset();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBufferStatus::completed);
    EXPECT_EQ(buf->contentsAs<std::uint32_t>()[63], 4u);
}

TEST_F(CommandQueueTests, CommitAfterTheQueueIsGoneFailsOffTheCommittingThread) {
    auto cb = queue->makeCommandBuffer();
    bool ran = false;
    cb->encodeWork([&] { ran = true; });
    std::promise<std::thread::id> handlerThread;
    cb->addCompletedHandler([&] { handlerThread.set_value(std::this_thread::get_id()); });
    // The command buffer does not keep its queue alive. A later commit does not throw but
    // completes with an error, skips the work and still calls the handlers.
    queue.reset();
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), CommandBufferStatus::error);
    ASSERT_TRUE(cb->error());
    EXPECT_NE(cb->error()->description.find("queue"), std::string::npos);
    EXPECT_FALSE(ran);
    // The handler must not run inside commit(), where it could block on a lock that the committing
    // thread already holds.
    EXPECT_NE(handlerThread.get_future().get(), std::this_thread::get_id());
}

TEST_F(CommandQueueTests, LastQueueReferenceDroppedInsideAHandler) {
    auto q = device->makeCommandQueue();
    auto cb = q->makeCommandBuffer();
    std::atomic<bool> ran{false};
    // The handler owns a copy of the queue pointer, and mutable lets it reset that copy. After the
    // reset outside, this is the last reference, so the queue is destroyed inside one of its own
    // handlers and must not wait there for that handler to end.
    cb->addCompletedHandler([q, &ran]() mutable {
        q.reset();
        ran = true;
    });
    q.reset();
    cb->commit();
    cb->waitUntilCompleted();
    EXPECT_TRUE(ran.load());
}

#if !defined(__SANITIZE_THREAD__)
// Device work runs in an arena with a thread for every core: the queue's worker computes too instead of
// leaving a core idle while it waits for the others.
TEST_F(CommandQueueTests, DeviceWorkUsesEveryCore) {
    EXPECT_EQ(device->computeThreads(), tbb::info::default_concurrency());
    for (const QueuePriority priority : {QueuePriority::normal, QueuePriority::background}) {
        auto q = device->makeCommandQueue(priority);
        auto cb = q->makeCommandBuffer();
        int concurrency = 0;
        // Read inside the work, because it reports the arena of the thread that calls it; on the
        // test's own thread it would describe another one.
        cb->encodeWork([&] { concurrency = tbb::this_task_arena::max_concurrency(); });
        cb->commit();
        cb->waitUntilCompleted();
        EXPECT_EQ(concurrency, tbb::info::default_concurrency());
    }
}
#endif

// The parameter is the priority of the second queue; the first is the fixture's default queue.
class TwoQueues : public CommandQueueTests, public ::testing::WithParamInterface<QueuePriority> {};

TEST_P(TwoQueues, RunConcurrently) {
    // With a single device thread the two buffers could not overlap, and both waits would time
    // out.
    if (device->computeThreads() < 2) GTEST_SKIP() << "one device thread";
    auto other = device->makeCommandQueue(GetParam());
    ASSERT_TRUE(other);
    // Each buffer waits for the other queue's buffer to start: only concurrent queues finish.
    std::promise<void> aStarted, bStarted;
    // The futures are crossed on purpose: the work of a waits for the promise that b sets, and the
    // other way round.
    auto aSeen = bStarted.get_future();
    auto bSeen = aStarted.get_future();
    auto a = queue->makeCommandBuffer();
    auto b = other->makeCommandBuffer();
    bool aOk = false, bOk = false;
    a->encodeWork([&] {
        // Each side signals before it waits; in the opposite order both would wait for a signal
        // that neither had sent.
        aStarted.set_value();
        // The time limit turns queues that run one after the other into a failed check instead of
        // a hang.
        aOk = aSeen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    b->encodeWork([&] {
        bStarted.set_value();
        bOk = bSeen.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    a->commit();
    b->commit();
    a->waitUntilCompleted();
    b->waitUntilCompleted();
    EXPECT_TRUE(aOk);
    EXPECT_TRUE(bOk);
}

INSTANTIATE_TEST_SUITE_P(Priorities, TwoQueues,
                         ::testing::Values(QueuePriority::normal, QueuePriority::background));

TEST(DeviceTests, ReportsLimitsAndTracksAllocations) {
    auto device = Device::createSystemDefault();
    ASSERT_TRUE(device);
    EXPECT_FALSE(device->name().empty());
    EXPECT_TRUE(device->supportsRaytracing());
    EXPECT_TRUE(device->supportsRaytracingFromRender());
    EXPECT_GT(device->maxBufferLength(), std::uint64_t(1) << 28);
    EXPECT_GE(device->recommendedMaxWorkingSetSize(), device->maxBufferLength());
    EXPECT_GE(device->computeThreads(), 1);

    // Sizes below are compared with this starting value, so memory the device already counts does
    // not matter.
    const auto base = device->currentAllocatedSize();
    {
        auto a = device->makeBuffer(1000);
        const std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
        auto b = device->makeBuffer(bytes, 5, StorageMode::private_);
        ASSERT_TRUE(a && b);
        // The count rises by the requested lengths, 1000 + 5, without the tail padding or any
        // rounding for alignment.
        EXPECT_EQ(device->currentAllocatedSize(), base + 1005);
        EXPECT_EQ(b->storageMode(), StorageMode::private_);
        EXPECT_EQ(b->contentsAs<std::uint8_t>()[4], 5);
        // Zero-filled, including the tail padding past the length.
        const auto* p = a->contentsAs<std::uint8_t>();
        for (std::size_t i = 0; i < 1000 + Buffer::kTailPadding; ++i) ASSERT_EQ(p[i], 0) << i;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % Buffer::kAlignment, 0u);
    }
    EXPECT_EQ(device->currentAllocatedSize(), base);
    // A block past the huge-page size takes its own allocation path: zero-filled and aligned alike.
    {
        // 3 MiB plus one byte, so the length is no multiple of a page and a size rounded up would
        // show in the checks below.
        const std::size_t n = (std::size_t(3) << 20) + 1;
        auto big = device->makeBuffer(n);
        ASSERT_TRUE(big);
        EXPECT_EQ(big->length(), n);
        const auto* p = big->contentsAs<std::uint8_t>();
        EXPECT_TRUE(std::all_of(p, p + n + Buffer::kTailPadding, [](std::uint8_t v) { return v == 0; }));
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % Buffer::kAlignment, 0u);
        EXPECT_EQ(device->currentAllocatedSize(), base + n);
    }
    EXPECT_EQ(device->currentAllocatedSize(), base);
    EXPECT_EQ(device->makeBuffer(device->maxBufferLength() + 1), nullptr);
    // Adding the padding to SIZE_MAX would wrap round to a small number, so the limit must be
    // tested on the length as it was asked for.
    EXPECT_EQ(device->makeBuffer(SIZE_MAX), nullptr);
    auto empty = device->makeBuffer(0);
    // A length of zero gives a real, empty buffer; null is kept for failure.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->length(), 0u);
}

TEST(DeviceTests, FaultSeamFailsEachOperation) {
    // This switch is reached without a device, as none exists yet. It must be turned off again, or
    // creating the next device fails too.
    FaultInjection::failDeviceCreation() = true;
    EXPECT_EQ(Device::createSystemDefault(), nullptr);
    FaultInjection::failDeviceCreation() = false;
    auto device = Device::createSystemDefault();
    ASSERT_TRUE(device);
    auto& faults = device->faults();

    // The count runs down once: the third allocation fails and the fourth succeeds without a
    // reset. The flags below stay on until they are cleared.
    faults.failAllocation(3); // the third allocation from now
    EXPECT_TRUE(device->makeBuffer(16));
    EXPECT_TRUE(device->makeBuffer(16));
    EXPECT_EQ(device->makeBuffer(16), nullptr);
    EXPECT_TRUE(device->makeBuffer(16));
    faults.failAllAllocations = true;
    EXPECT_EQ(device->makeBuffer(16), nullptr);
    faults.failAllAllocations = false;

    faults.failCommandQueue = true;
    EXPECT_EQ(device->makeCommandQueue(), nullptr);
    faults.failCommandQueue = false;
    auto queue = device->makeCommandQueue();
    ASSERT_TRUE(queue);

    faults.failCommandBuffer = true;
    EXPECT_EQ(queue->makeCommandBuffer(), nullptr);
    faults.failCommandBuffer = false;
    auto cb = queue->makeCommandBuffer();
    ASSERT_TRUE(cb);
    faults.failComputeEncoder = true;
    EXPECT_EQ(cb->makeComputeCommandEncoder(), nullptr);
    faults.failBlitEncoder = true;
    EXPECT_EQ(cb->makeBlitCommandEncoder(), nullptr);
    faults.noRaytracing = true;
    EXPECT_FALSE(device->supportsRaytracing());
    // Clears the three flags still set, for both encoders and ray tracing, and the next three
    // checks show that the same command buffer and device work again.
    faults.reset();
    EXPECT_TRUE(cb->makeComputeCommandEncoder());
    EXPECT_TRUE(cb->makeBlitCommandEncoder());
    EXPECT_TRUE(device->supportsRaytracing());
}

} // namespace
