#pragma once
// The CPU device: the factory of buffers, textures, samplers, queues, libraries and pipelines.
// Owner: shared by everything made from it; every member is safe to call from any thread.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "gpu/Types.hpp"

namespace qm::gpu {

class Buffer;
class Texture;
struct TextureDescriptor;
class Sampler;
struct SamplerDescriptor;
class CommandQueue;
class Library;
class ProgramTable;
struct CompileOptions;
class Function;
class ComputePipelineState;
struct RenderPipelineDescriptor;
class RenderPipelineState;
struct DepthStencilDescriptor;
class DepthStencilState;

// Counts of the rasterizer's work, summed over every render pass a device ran.
struct RenderStatistics {
    std::uint64_t trianglesSetUp = 0; // triangles after clipping that were binned
    std::uint64_t samplesTested = 0;  // covered samples that were depth-tested
    std::uint64_t fragmentCalls = 0;  // fragment-function calls
};

// Test seam: makes chosen operations fail the way the platform reports failure (a null object).
// Each switch is read at the moment of the operation; all members are atomics, safe from any thread.
struct FaultInjection {
    std::atomic<bool> failCommandQueue{false};
    std::atomic<bool> failCommandBuffer{false};
    std::atomic<bool> failComputeEncoder{false};
    std::atomic<bool> failBlitEncoder{false};
    std::atomic<bool> failRenderEncoder{false};
    std::atomic<bool> failAccelerationStructureEncoder{false};
    // A build of an acceleration structure reports an error through its command buffer.
    std::atomic<bool> failAccelerationStructureBuild{false};
    // The device claims no ray-tracing support.
    std::atomic<bool> noRaytracing{false};

    // Makes the allocation `n` allocations from now fail (1 = the next one); 0 disarms.
    void failAllocation(std::int64_t n) { allocationCountdown.store(n); }
    // Makes every allocation fail while set.
    std::atomic<bool> failAllAllocations{false};

    // Consumes one allocation; true when it must fail.
    bool shouldFailAllocation();

    void reset();

    // Process-wide: the next createSystemDefault() calls return null while set.
    static std::atomic<bool>& failDeviceCreation();

private:
    std::atomic<std::int64_t> allocationCountdown{0};
};

// How a queue's work shares the processor: normal work, or background work that yields to it.
enum class QueuePriority : std::uint32_t { normal = 0, background = 1 };

class Device final : public std::enable_shared_from_this<Device> {
public:
    // The system's device; null only through the test seam.
    static std::shared_ptr<Device> createSystemDefault();

    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    const std::string& name() const { return name_; }
    std::uint64_t maxBufferLength() const { return maxBufferLength_; }
    std::uint64_t recommendedMaxWorkingSetSize() const { return recommendedMaxWorkingSetSize_; }
    // Bytes held by live buffers and textures made by this device, and by acceleration structures.
    std::uint64_t currentAllocatedSize() const;
    // False when the ray-tracing library cannot make its device (or through the test seam).
    bool supportsRaytracing() const;
    bool supportsRaytracingFromRender() const { return supportsRaytracing(); }
    // Threads of the device's compute arena, the queue's worker among them: one per core.
    int computeThreads() const { return computeThreads_; }

    // Zero-filled buffers; null when the length exceeds the limit or memory cannot be had.
    std::shared_ptr<Buffer> makeBuffer(std::size_t length, StorageMode mode = StorageMode::shared);
    std::shared_ptr<Buffer> makeBuffer(const void* bytes, std::size_t length,
                                       StorageMode mode = StorageMode::shared);
    // Zero-filled textures; null on an invalid descriptor or when memory cannot be had.
    std::shared_ptr<Texture> makeTexture(const TextureDescriptor& descriptor);
    std::shared_ptr<Sampler> makeSamplerState(const SamplerDescriptor& descriptor);
    std::shared_ptr<CommandQueue> makeCommandQueue(QueuePriority priority = QueuePriority::normal);

    // The GPU program: a registry of named functions with the variants chosen by the macro definitions.
    std::shared_ptr<Library> makeLibrary(const ProgramTable& program, const CompileOptions& options);
    // Throws PipelineError when the function is not a kernel.
    std::shared_ptr<ComputePipelineState> makeComputePipelineState(const std::shared_ptr<Function>& function);
    // Throws LibraryError on a missing function, a function of the wrong kind, or formats, outputs or a
    // sample count that do not fit together.
    std::shared_ptr<RenderPipelineState> makeRenderPipelineState(const RenderPipelineDescriptor& descriptor);
    std::shared_ptr<DepthStencilState> makeDepthStencilState(const DepthStencilDescriptor& descriptor);

    RenderStatistics renderStatistics() const;
    // Internal: the rasterizer adds each pass's counts.
    void addRenderStatistics(const RenderStatistics& counts);

    FaultInjection& faults() { return faults_; }

    // Internal: runs `work` inside the device's task arena of that priority, so that its parallel loops use
    // the device's worker threads and never the caller's other work; returns when `work` has returned.
    void execute(QueuePriority priority, const std::function<void()>& work);
    // Internal: the allocation ledger of buffers and textures.
    struct Ledger {
        std::atomic<std::uint64_t> allocated{0};
    };
    const std::shared_ptr<Ledger>& ledger() const { return ledger_; }
    // Internal: checks the seam and the limits, then records the bytes; false when the allocation must fail.
    bool reserveAllocation(std::uint64_t bytes);

private:
    Device();

    std::string name_;
    std::uint64_t maxBufferLength_ = 0;
    std::uint64_t recommendedMaxWorkingSetSize_ = 0;
    int computeThreads_ = 1;
    std::shared_ptr<Ledger> ledger_;
    struct Arenas;
    std::unique_ptr<Arenas> arenas_;
    FaultInjection faults_;
    std::atomic<std::uint64_t> trianglesSetUp_{0}, samplesTested_{0}, fragmentCalls_{0};
};

} // namespace qm::gpu
