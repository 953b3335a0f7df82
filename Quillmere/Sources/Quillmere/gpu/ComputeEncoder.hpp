#pragma once
// Records compute dispatches into a command buffer. Bindings persist across dispatches of one encoder, as
// in Metal; each dispatch snapshots them. Owner: the encoding thread, until endEncoding().
#include <cstddef>
#include <cstdint>
#include <memory>

#include "gpu/ArgumentBindings.hpp"
#include "gpu/Kernel.hpp"
#include "gpu/Types.hpp"

namespace qm::gpu {

class Buffer;
class Texture;
class Sampler;
class AccelerationStructure;
class CommandBuffer;
class ComputePipelineState;

class ComputeEncoder final {
public:
    ~ComputeEncoder();
    ComputeEncoder(const ComputeEncoder&) = delete;
    ComputeEncoder& operator=(const ComputeEncoder&) = delete;

    void setComputePipelineState(const std::shared_ptr<ComputePipelineState>& pipeline);

    // A null buffer clears the slot. The command buffer keeps every bound resource alive until it completes.
    // Throws std::out_of_range for an index past the table or an offset past the buffer.
    void setBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, std::uint32_t index);
    void setBufferOffset(std::size_t offset, std::uint32_t index);
    // Copies `length` bytes now; the kernel sees the copy.
    void setBytes(const void* bytes, std::size_t length, std::uint32_t index);
    void setTexture(const std::shared_ptr<Texture>& texture, std::uint32_t index);
    void setSamplerState(const std::shared_ptr<Sampler>& sampler, std::uint32_t index);
    void setAccelerationStructure(const std::shared_ptr<AccelerationStructure>& structure,
                                  std::uint32_t index);

    // Runs the pipeline's kernel for every thread of `threadsPerGrid`, in threadgroups of
    // `threadsPerThreadgroup`; edge threadgroups are cut to the grid. Dispatches run in encode order and each
    // sees the writes of the ones before. Throws std::logic_error without a pipeline or with an empty
    // threadgroup.
    void dispatchThreads(Size threadsPerGrid, Size threadsPerThreadgroup);
    // Whole threadgroups: the grid is threadgroupsPerGrid x threadsPerThreadgroup.
    void dispatchThreadgroups(Size threadgroupsPerGrid, Size threadsPerThreadgroup);

    void endEncoding();

    // Internal: made by CommandBuffer::makeComputeCommandEncoder.
    static std::shared_ptr<ComputeEncoder> make(std::shared_ptr<CommandBuffer> commandBuffer);

private:
    explicit ComputeEncoder(std::shared_ptr<CommandBuffer> commandBuffer);
    void checkOpen() const;

    std::shared_ptr<CommandBuffer> commandBuffer_;
    std::shared_ptr<ComputePipelineState> pipeline_;
    ArgumentBindings bindings_;
    bool ended_ = false;
};

} // namespace qm::gpu
