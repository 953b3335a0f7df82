#pragma once
// Acceleration structures on Embree: one bounding-volume hierarchy per structure over a prefix of a
// triangle buffer, built as encoded work (AccelerationStructureEncoder.hpp) and queried from kernels
// (RayQuery.hpp).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <embree3/rtcore.h>

#include "support/Error.hpp"

namespace qm::gpu {

class Buffer;

// A failed acceleration-structure build: an Embree error, a descriptor that does not fit its buffers, or an
// injected failure. It travels as the command buffer's error; what() is the description.
class AccelerationStructureError : public Error {
public:
    using Error::Error;
};

// One triangle geometry over a prefix of a buffer of vertex positions (three packed 32-bit floats at the
// start of each element). With an index buffer, triangle k uses the vertices named by the uint32 triple at
// indexBufferOffset + 12 k; without one, it uses vertices 3k, 3k + 1 and 3k + 2.
struct AccelerationStructureTriangleGeometryDescriptor {
    std::shared_ptr<Buffer> vertexBuffer;
    std::size_t vertexBufferOffset = 0;
    std::size_t vertexStride = 12;
    std::shared_ptr<Buffer> indexBuffer;
    std::size_t indexBufferOffset = 0;
    std::size_t triangleCount = 0;
};

// The description of one build: a single opaque triangle geometry (no intersection functions).
struct PrimitiveAccelerationStructureDescriptor {
    AccelerationStructureTriangleGeometryDescriptor geometry;
};

// The same geometry as raw memory; what a build reads once the buffers are resolved.
struct TriangleGeometryView {
    const std::byte* vertices = nullptr;
    std::size_t vertexBytes = 0; // bytes readable from `vertices`
    std::size_t vertexStride = 12;
    const std::byte* indices = nullptr; // null: non-indexed
    std::size_t indexBytes = 0;         // bytes readable from `indices`
    std::size_t triangleCount = 0;
};

// The process's one Embree device, made on first use.
namespace RaytracingDevice {
// The device, or null when Embree could not make one (then `failureReason` says why).
RTCDevice shared() noexcept;
bool available() noexcept;
std::string failureReason();
// Bytes Embree holds for every structure of the process (their hierarchies and geometry copies).
std::uint64_t allocatedSize() noexcept;
} // namespace RaytracingDevice

// What a build of the descriptor needs, as Metal reports it before making the structure. Here the structure
// allocates its own memory, so the figures are estimates and no scratch memory is used.
struct AccelerationStructureSizes {
    std::size_t accelerationStructureSize = 0;
    std::size_t buildScratchBufferSize = 0;
    std::size_t refitScratchBufferSize = 0;
};

AccelerationStructureSizes
accelerationStructureSizes(const PrimitiveAccelerationStructureDescriptor& descriptor);

// A bounding-volume hierarchy over a triangle prefix, owned through shared_ptr by whoever binds it.
// Queries (RayQuery.hpp) may run on any number of threads at once. A build replaces the whole structure and
// must not overlap queries on the same object: encode both on a queue, which orders them. After a build the
// structure holds its own copy of the geometry; the source buffers may change or go away.
class AccelerationStructure final {
    struct Token {};

public:
    explicit AccelerationStructure(Token) {}
    ~AccelerationStructure();
    AccelerationStructure(const AccelerationStructure&) = delete;
    AccelerationStructure& operator=(const AccelerationStructure&) = delete;

    static std::shared_ptr<AccelerationStructure> make() {
        return std::make_shared<AccelerationStructure>(Token{});
    }

    // Builds from the descriptor's buffers, replacing what was built before. Throws
    // AccelerationStructureError; a structure whose build failed is empty. Called by the encoder's work on
    // the queue's worker; a direct call must not overlap queries or other builds of this structure.
    void build(const PrimitiveAccelerationStructureDescriptor& descriptor);
    void build(const TriangleGeometryView& geometry);

    // Triangles of the last successful build (0 when empty or never built), and the builds run so far,
    // successful or not; both safe to read from any thread.
    std::size_t triangleCount() const noexcept { return triangleCount_.load(std::memory_order_acquire); }
    std::uint64_t buildCount() const noexcept { return buildCount_.load(std::memory_order_acquire); }

    // The committed Embree scene, or null when the structure is empty.
    RTCScene scene() const noexcept { return scene_; }

    const std::string& label() const { return label_; }
    void setLabel(std::string label) { label_ = std::move(label); }

private:
    void clear() noexcept;

    std::string label_;
    RTCScene scene_ = nullptr;
    std::atomic<std::size_t> triangleCount_{0};
    std::atomic<std::uint64_t> buildCount_{0};
};

} // namespace qm::gpu
