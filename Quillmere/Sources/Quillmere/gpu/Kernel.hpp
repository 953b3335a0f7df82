#pragma once
// The kernel model: the argument table a kernel sees, the positions of a thread, and the wrappers that turn a
// per-thread function into the per-threadgroup entry the dispatcher calls.
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "gpu/VectorTypes.hpp"

namespace qm::gpu {

class Texture;
class Sampler;
class AccelerationStructure;

// A function read a slot that is empty, too short, or an element past its end. Thrown by the checked
// accessors below; the device turns it into the command buffer's error, naming the function.
class ArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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

    // Checked reads: an empty slot, a slot too short, or an element past the end throws ArgumentError
    // instead of reading out of bounds. Vertex and fragment functions read their slots this way.
    template <class T>
    const T& requireConstant(std::uint32_t index) const {
        if (index >= kBufferSlots || bufferLength[index] < sizeof(T))
            throw ArgumentError(slotMessage(index, sizeof(T)));
        return *reinterpret_cast<const T*>(bufferData[index]);
    }
    // Element `i` of the array of T at buffer slot `index`.
    template <class T>
    T& element(std::uint32_t index, std::size_t i) const {
        if (index >= kBufferSlots || i >= bufferLength[index] / sizeof(T))
            throw ArgumentError(elementMessage(index, i, sizeof(T)));
        return reinterpret_cast<T*>(bufferData[index])[i];
    }
    // The array of T at buffer slot `index`, which must hold at least `count` elements.
    template <class T>
    T* requireBuffer(std::uint32_t index, std::size_t count) const {
        if (index >= kBufferSlots || !bufferData[index] || count > bufferLength[index] / sizeof(T))
            throw ArgumentError(slotMessage(index, count * sizeof(T)));
        return reinterpret_cast<T*>(bufferData[index]);
    }
    Texture& requireTexture(std::uint32_t index) const {
        if (index >= kTextureSlots || !textures[index]) throw ArgumentError(emptyMessage("texture", index));
        return *textures[index];
    }
    const Sampler& requireSampler(std::uint32_t index) const {
        if (index >= kSamplerSlots || !samplers[index]) throw ArgumentError(emptyMessage("sampler", index));
        return *samplers[index];
    }
    const AccelerationStructure& requireAccelerationStructure(std::uint32_t index) const {
        if (index >= kBufferSlots || !accelerationStructures[index])
            throw ArgumentError(emptyMessage("acceleration structure", index));
        return *accelerationStructures[index];
    }

private:
    static std::string emptyMessage(const char* what, std::uint32_t index) {
        return std::string(what) + " slot " + std::to_string(index) + " is empty";
    }
    std::string slotMessage(std::uint32_t index, std::size_t bytes) const {
        if (index >= kBufferSlots || !bufferData[index]) return emptyMessage("buffer", index);
        return "buffer slot " + std::to_string(index) + " holds " + std::to_string(bufferLength[index]) +
               " bytes, fewer than the " + std::to_string(bytes) + " read";
    }
    std::string elementMessage(std::uint32_t index, std::size_t i, std::size_t size) const {
        if (index >= kBufferSlots || !bufferData[index]) return emptyMessage("buffer", index);
        return "element " + std::to_string(i) + " of buffer slot " + std::to_string(index) +
               " is past its end (" + std::to_string(bufferLength[index] / size) + " elements)";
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
