/*
 * Sets up the CPU device and makes the objects that run on it. Construction sizes the limits from
 * physical memory and prepares two task arenas, one per queue priority. Factory calls then pass
 * the device, its ledger or just the descriptor on to the type being made, and some first consult
 * the fault switches, returning null when one is set. Work comes back through `execute`, which
 * picks the arena, and render counts through `addRenderStatistics`. The ledger, the switches and
 * the counters are atomics, so these paths take no lock here.
 */
#include "gpu/Device.hpp"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include <tbb/info.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include "gpu/AccelerationStructure.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Library.hpp"
#include "gpu/RenderPipeline.hpp"
#include "gpu/Sampler.hpp"
#include "gpu/Texture.hpp"

namespace qm::gpu {

// The countdown is a compare-exchange loop so that concurrent allocations each take a different
// number and exactly one gets the failure. Armed with 3, the calls see 3, 2 and 1; the third
// returns true and leaves 0, which is disarmed. A failed exchange reloads `n`. While
// `failAllAllocations` is set the countdown does not move.
bool FaultInjection::shouldFailAllocation() {
    if (failAllAllocations.load()) return true;
    std::int64_t n = allocationCountdown.load();
    while (n > 0) {
        if (allocationCountdown.compare_exchange_weak(n, n - 1)) return n == 1;
    }
    return false;
}

// Clears the switches of this device only; the process-wide `failDeviceCreation` flag keeps its
// value.
void FaultInjection::reset() {
    failCommandQueue = false;
    failCommandBuffer = false;
    failComputeEncoder = false;
    failBlitEncoder = false;
    failRenderEncoder = false;
    failAccelerationStructureEncoder = false;
    failAccelerationStructureBuild = false;
    noRaytracing = false;
    failAllAllocations = false;
    allocationCountdown = 0;
}

// A static, not a member, because it is read before there is a device to hold it.
std::atomic<bool>& FaultInjection::failDeviceCreation() {
    static std::atomic<bool> flag{false};
    return flag;
}

// Both arenas have the full thread count, and the priority decides which one gets TBB's workers
// first when both have work.
struct Device::Arenas {
    tbb::task_arena normal;
    tbb::task_arena background;
    Arenas(int threads)
        : normal(threads, 1, tbb::task_arena::priority::normal),
          background(threads, 1, tbb::task_arena::priority::low) {}
};

namespace {

std::uint64_t physicalMemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // sysconf reports failure as -1; the limits are then derived from 8 GiB.
    if (pages <= 0 || pageSize <= 0) return std::uint64_t(8) << 30;
    return std::uint64_t(pages) * std::uint64_t(pageSize);
}

std::string processorName() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        // A line such as "model name : X" yields "X". With no such line, or no file to read, the
        // name is "CPU".
        if (line.rfind("model name", 0) == 0) {
            auto colon = line.find(':');
            if (colon != std::string::npos) {
                auto start = line.find_first_not_of(' ', colon + 1);
                if (start != std::string::npos) return line.substr(start);
            }
        }
    }
    return "CPU";
}

} // namespace

Device::Device() : ledger_(std::make_shared<Ledger>()) {
    const std::uint64_t memory = physicalMemory();
    maxBufferLength_ = memory / 2;
    // Divides before multiplying, so the product cannot overflow. With 16 GiB of memory the
    // working set is 12 GiB and the longest buffer 8 GiB.
    recommendedMaxWorkingSetSize_ = memory / 4 * 3;
    // Every core: the queue's worker that runs device work joins the arena (its one reserved slot) and
    // computes alongside the arena's other threads while the thread that committed the work waits.
    computeThreads_ = std::max(1, tbb::info::default_concurrency());
    name_ = processorName() + " (" + std::to_string(computeThreads_) + " device threads)";
    arenas_ = std::make_unique<Arenas>(computeThreads_);
}

// Defaulted here and not in the header, because the unique_ptr can delete `Arenas` only where that
// type is complete.
Device::~Device() = default;

std::shared_ptr<Device> Device::createSystemDefault() {
    if (FaultInjection::failDeviceCreation().load()) return nullptr;
    // The constructor is private, which rules out make_shared. The device must be owned by a
    // shared_ptr for shared_from_this in `makeCommandQueue` to work.
    return std::shared_ptr<Device>(new Device());
}

std::uint64_t Device::currentAllocatedSize() const {
    return ledger_->allocated.load();
}

bool Device::supportsRaytracing() const {
    return !faults_.noRaytracing.load();
}

bool Device::reserveAllocation(std::uint64_t bytes) {
    // The seam comes first, so a request that is too long still uses up one step of the countdown.
    if (faults_.shouldFailAllocation()) return false;
    return bytes <= maxBufferLength_;
}

std::shared_ptr<Buffer> Device::makeBuffer(std::size_t length, StorageMode mode) {
    if (!reserveAllocation(length)) return nullptr;
    return Buffer::make(ledger_, length, mode);
}

std::shared_ptr<Buffer> Device::makeBuffer(const void* bytes, std::size_t length, StorageMode mode) {
    auto buffer = makeBuffer(length, mode);
    // A null source or a zero length skips the copy, and the buffer is returned as it was made.
    if (buffer && bytes && length) std::memcpy(buffer->contents(), bytes, length);
    return buffer;
}

std::shared_ptr<Texture> Device::makeTexture(const TextureDescriptor& descriptor) {
    return Texture::make(*this, descriptor);
}

std::shared_ptr<Sampler> Device::makeSamplerState(const SamplerDescriptor& descriptor) {
    return std::make_shared<Sampler>(descriptor);
}

std::shared_ptr<CommandQueue> Device::makeCommandQueue(QueuePriority priority) {
    if (faults_.failCommandQueue.load()) return nullptr;
    return CommandQueue::make(shared_from_this(), priority);
}

std::shared_ptr<Library> Device::makeLibrary(const ProgramTable& program, const CompileOptions& options) {
    return std::make_shared<Library>(program, options);
}

std::shared_ptr<ComputePipelineState>
Device::makeComputePipelineState(const std::shared_ptr<Function>& function) {
    return std::make_shared<ComputePipelineState>(function);
}

std::shared_ptr<RenderPipelineState>
Device::makeRenderPipelineState(const RenderPipelineDescriptor& descriptor) {
    return std::make_shared<RenderPipelineState>(descriptor);
}

std::shared_ptr<DepthStencilState> Device::makeDepthStencilState(const DepthStencilDescriptor& descriptor) {
    return std::make_shared<DepthStencilState>(descriptor);
}

RenderStatistics Device::renderStatistics() const {
    // Three separate loads: a read during a concurrent add may see some of that pass's counts and
    // not the others.
    return RenderStatistics{trianglesSetUp_.load(), samplesTested_.load(), fragmentCalls_.load()};
}

void Device::addRenderStatistics(const RenderStatistics& counts) {
    // Relaxed order is enough for plain sums, since no other data is published through them.
    trianglesSetUp_.fetch_add(counts.trianglesSetUp, std::memory_order_relaxed);
    samplesTested_.fetch_add(counts.samplesTested, std::memory_order_relaxed);
    fragmentCalls_.fetch_add(counts.fragmentCalls, std::memory_order_relaxed);
}

void Device::execute(QueuePriority priority, const std::function<void()>& work) {
#if defined(__SANITIZE_THREAD__)
    // See Parallel.hpp: under ThreadSanitizer device work runs on the queue's worker and plain threads.
    (void)priority;
    work();
#else
    tbb::task_arena& arena = priority == QueuePriority::background ? arenas_->background : arenas_->normal;
    // Blocks until `work` has returned, and an exception thrown by it is rethrown here to the
    // caller.
    arena.execute(work);
#endif
}

} // namespace qm::gpu
