#pragma once
// The kernel model: the argument table a kernel sees, the positions of a thread, and the wrappers that turn a
// per-thread function into the per-threadgroup entry the dispatcher calls.
#include <array>
#include <cstddef>
#include <cstdint>

#include "gpu/VectorTypes.hpp"

namespace qm::gpu {

class Texture;
class Sampler;
class AccelerationStructure;

// The bindings of one dispatch, as the kernel reads them. Slots not bound are null (length 0).
struct ArgumentTable {
    static constexpr std::uint32_t kBufferSlots = 31;
    static constexpr std::uint32_t kTextureSlots = 31;
    static constexpr std::uint32_t kSamplerSlots = 16;

    // Buffer slots hold device buffers (already advanced by their offset), inline bytes, or nothing.
    std::array<std::byte*, kBufferSlots> bufferData{};
    std::array<std::size_t, kBufferSlots> bufferLength{};
    // Acceleration structures share the buffer slot space.
    std::array<const AccelerationStructure*, kBufferSlots> accelerationStructures{};
    std::array<Texture*, kTextureSlots> textures{};
    std::array<const Sampler*, kSamplerSlots> samplers{};

    template <class T>
    T* buffer(std::uint32_t index) const {
        return reinterpret_cast<T*>(bufferData[index]);
    }
    // Bytes available at the slot (past the offset); for inline bytes, their length.
    std::size_t length(std::uint32_t index) const { return bufferLength[index]; }
    // Elements of T that fit in the slot.
    template <class T>
    std::size_t count(std::uint32_t index) const {
        return bufferLength[index] / sizeof(T);
    }
    // A constant record set with setBytes (or a buffer); null when the slot is too short for T.
    template <class T>
    const T* constant(std::uint32_t index) const {
        return bufferLength[index] >= sizeof(T) ? reinterpret_cast<const T*>(bufferData[index]) : nullptr;
    }
    Texture* texture(std::uint32_t index) const { return textures[index]; }
    const Sampler* sampler(std::uint32_t index) const { return samplers[index]; }
    const AccelerationStructure* accelerationStructure(std::uint32_t index) const {
        return accelerationStructures[index];
    }
};

// Where one thread stands, in Metal's attribute names.
struct ThreadPosition {
    uint3 threadPositionInGrid;
    uint3 threadPositionInThreadgroup;
    uint3 threadgroupPositionInGrid;
    std::uint32_t threadIndexInThreadgroup = 0;
};

// One threadgroup of a dispatch. Edge threadgroups of a ragged grid have fewer threads than
// threadsPerThreadgroup: `threadsInThreadgroup` counts those that run, and thread indices in the group are
// dense over them (0 to threadCount() - 1), as with Metal's non-uniform threadgroups.
struct ThreadgroupContext {
    uint3 threadgroupPositionInGrid;
    uint3 threadgroupsPerGrid;
    uint3 threadsPerThreadgroup;
    uint3 threadsInThreadgroup;
    uint3 threadsPerGrid;

    std::uint32_t threadCount() const {
        return threadsInThreadgroup.x * threadsInThreadgroup.y * threadsInThreadgroup.z;
    }

    // Runs one phase of the group: `f(const ThreadPosition&)` for every thread of the group in order. The
    // return is the barrier; a group kernel's threadgroup memory is its own local storage.
    template <class F>
    void forEachThread(F&& f) const {
        ThreadPosition t;
        t.threadgroupPositionInGrid = threadgroupPositionInGrid;
        const uint3 base = threadgroupPositionInGrid * threadsPerThreadgroup;
        for (std::uint32_t z = 0; z < threadsInThreadgroup.z; ++z) {
            for (std::uint32_t y = 0; y < threadsInThreadgroup.y; ++y) {
                std::uint32_t index = (z * threadsInThreadgroup.y + y) * threadsInThreadgroup.x;
                for (std::uint32_t x = 0; x < threadsInThreadgroup.x; ++x, ++index) {
                    t.threadPositionInThreadgroup = uint3(x, y, z);
                    t.threadPositionInGrid = base + t.threadPositionInThreadgroup;
                    t.threadIndexInThreadgroup = index;
                    f(static_cast<const ThreadPosition&>(t));
                }
            }
        }
    }
};

// The entry the dispatcher calls once per threadgroup.
using KernelGroupFunction = void (*)(const ArgumentTable&, const ThreadgroupContext&);

// A per-thread kernel `void fn(const ArgumentTable&, const ThreadPosition&)` as a group entry; the call is
// direct, so the compiler may inline the kernel into the group loop.
template <auto PerThread>
void runPerThread(const ArgumentTable& args, const ThreadgroupContext& group) {
    group.forEachThread([&](const ThreadPosition& t) { PerThread(args, t); });
}

template <auto PerThread>
constexpr KernelGroupFunction perThreadKernel() {
    return &runPerThread<PerThread>;
}

// A group kernel `void fn(const ArgumentTable&, const ThreadgroupContext&)` that runs its threads in
// barrier-separated phases with ThreadgroupContext::forEachThread.
template <auto Group>
constexpr KernelGroupFunction groupKernel() {
    return Group;
}

} // namespace qm::gpu
