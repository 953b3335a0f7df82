#pragma once
// Records the draws of one render pass into a command buffer. Bindings and states persist across draws, as
// in Metal; each draw snapshots them. Draws run in encode order and each sees the results of the ones
// before; the pass as a whole takes its place in the command buffer's order with compute and blit work.
// Owner: the encoding thread, until endEncoding().
//
// A pass that cannot run (attachments of different sizes, a pipeline whose formats or sample count do not
// match the pass, an index range past its buffer) records the reason; the pass then draws nothing and its
// command buffer fails with that message. error() tells the encoding side at once.
//
// The rasterizer: triangles are clipped against 0 <= z <= w and a guard band, mapped to the whole target
// (y down, depth range [0, 1]), snapped to 1/256 pixel and filled with the top-left rule at the pixel
// centre (1 sample) or the four standard positions (4 samples). Depth is tested per sample before the
// fragment function runs; the fragment function runs once per pixel and triangle, and its colour is written
// or blended into each covered sample that passed. A discarded fragment writes neither colour nor depth.
// For draws that replace (no blending) with a fragment function that never discards, only the fragment that
// finally covers each sample is shaded, which changes no result: fragment functions must not count on
// being called for hidden fragments.
// Colours written to half-float targets saturate at the largest finite half, 65504, instead of becoming
// infinity. The image is tiled; tiles run in parallel on the device's loop and keep the draws' primitive
// order, so results are the same for any number of threads.
//
// Usage (a vertex and a fragment function registered in the program and drawn):
//
//     struct VOut { float4 position; float3 normal; };
//     VOut myVS(const gpu::ArgumentTable& a, std::uint32_t vid) {
//         const float4x4& viewProj = a.requireConstant<float4x4>(0);
//         const float3 p = a.element<const packed_float3>(1, vid);  // fails the draw past the end
//         return {viewProj * float4(p, 1.0f), a.element<const packed_float3>(2, vid)};
//     }
//     float4 myFS(const gpu::FragmentInput<VOut>& f, const gpu::ArgumentTable& a) {
//         const float3 dndx = f.dfdx(f.in.normal);     // screen-space derivative of a varying
//         if (f.primitiveId == 7) f.discardFragment();  // needs FragmentFunctionOptions{.discards = true}
//         return float4(glm::normalize(f.in.normal) * 0.5f + 0.5f, 1.0f);
//     }
//     table.addVertexFunction<&myVS>("myVS");
//     table.addFragmentFunction<&myFS>("myFS", {.discards = true});
//
//     gpu::RenderPipelineDescriptor pd;
//     pd.vertexFunction = library->makeFunction("myVS");
//     pd.fragmentFunction = library->makeFunction("myFS");
//     pd.colorAttachments[0].pixelFormat = gpu::PixelFormat::rgba16Float;
//     pd.depthAttachmentPixelFormat = gpu::PixelFormat::depth32Float;
//     pd.rasterSampleCount = 4;
//     auto pipeline = device->makeRenderPipelineState(pd);        // throws LibraryError
//     gpu::DepthStencilDescriptor dd;
//     dd.depthCompareFunction = gpu::CompareFunction::greater;  // reversed depth: nearer is greater
//     dd.depthWriteEnabled = true;
//     auto depthState = device->makeDepthStencilState(dd);
//     gpu::RenderPassDescriptor pass;
//     pass.colorAttachments[0] = {msaaColor, gpu::LoadAction::clear, gpu::StoreAction::store, {0, 0, 0, 1}};
//     pass.depthAttachment = {msaaDepth, gpu::LoadAction::clear, gpu::StoreAction::dontCare, 0.0};
//     auto enc = commandBuffer->makeRenderCommandEncoder(pass);  // null through the fault seam
//     enc->setRenderPipelineState(pipeline);
//     enc->setDepthStencilState(depthState);
//     enc->setVertexBytes(&viewProj, sizeof viewProj, 0);
//     enc->setVertexBuffer(positions, 0, 1);
//     enc->setVertexBuffer(normals, 0, 2);
//     enc->drawIndexedPrimitives(gpu::PrimitiveType::triangle, indexCount, gpu::IndexType::uint32, indices,
//     0); enc->endEncoding();
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "gpu/ArgumentBindings.hpp"
#include "gpu/RenderPass.hpp"
#include "gpu/RenderPipeline.hpp"

namespace qm::gpu {

class Buffer;
class CommandBuffer;
struct RenderPassWork;

class RenderEncoder final {
public:
    ~RenderEncoder();
    RenderEncoder(const RenderEncoder&) = delete;
    RenderEncoder& operator=(const RenderEncoder&) = delete;

    const std::string& label() const { return label_; }
    void setLabel(std::string label) { label_ = std::move(label); }

    void setRenderPipelineState(const std::shared_ptr<RenderPipelineState>& pipeline);
    // Without a depth state (or with null) the depth test always passes and nothing is written.
    void setDepthStencilState(const std::shared_ptr<DepthStencilState>& state);
    void setCullMode(CullMode mode);
    void setFrontFacingWinding(Winding winding);

    // The vertex stage's argument table (the same slot spaces as compute). Throw std::out_of_range for an
    // index past the table or an offset past the buffer.
    void setVertexBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, std::uint32_t index);
    void setVertexBufferOffset(std::size_t offset, std::uint32_t index);
    void setVertexBytes(const void* bytes, std::size_t length, std::uint32_t index);
    void setVertexTexture(const std::shared_ptr<Texture>& texture, std::uint32_t index);
    void setVertexSamplerState(const std::shared_ptr<Sampler>& sampler, std::uint32_t index);
    void setVertexAccelerationStructure(const std::shared_ptr<AccelerationStructure>& structure,
                                        std::uint32_t index);
    // The fragment stage's argument table.
    void setFragmentBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset, std::uint32_t index);
    void setFragmentBufferOffset(std::size_t offset, std::uint32_t index);
    void setFragmentBytes(const void* bytes, std::size_t length, std::uint32_t index);
    void setFragmentTexture(const std::shared_ptr<Texture>& texture, std::uint32_t index);
    void setFragmentSamplerState(const std::shared_ptr<Sampler>& sampler, std::uint32_t index);
    void setFragmentAccelerationStructure(const std::shared_ptr<AccelerationStructure>& structure,
                                          std::uint32_t index);

    // Triangles of vertex ids vertexStart, vertexStart + 1, ...; primitive ids count from 0. A count that is
    // not a multiple of 3 drops the last partial triangle.
    void drawPrimitives(PrimitiveType type, std::uint32_t vertexStart, std::uint32_t vertexCount);
    // Triangles of 32-bit index values read from `indexBuffer` at byte `indexBufferOffset` (a multiple of 4);
    // the vertex function is called once per distinct index value.
    void drawIndexedPrimitives(PrimitiveType type, std::uint32_t indexCount, IndexType indexType,
                               const std::shared_ptr<Buffer>& indexBuffer, std::size_t indexBufferOffset);
    // Several ranges of one index buffer drawn as one draw, in the order given: each distinct index value
    // among them is shaded once, and a triangle's primitive id is its place in the buffer counted from
    // `indexBufferOffset` (firstIndex / 3 + k), as in a draw of the whole buffer, so records indexed by
    // primitive id stay valid when a caller leaves out triangles it knows to be invisible. A range whose
    // firstIndex is not a multiple of 3, or that runs past the buffer, fails the pass.
    void drawIndexedPrimitiveRanges(PrimitiveType type, std::span<const IndexRange> ranges,
                                    IndexType indexType, const std::shared_ptr<Buffer>& indexBuffer,
                                    std::size_t indexBufferOffset);

    // Lets draws share their shaded vertices across passes. An indexed draw made while a key is set keeps
    // its shaded vertices under the key; a later draw under the same key (in a later pass, of this or a
    // later command buffer) with the same vertex function, vertex bindings and index ranges uses them
    // instead of calling the vertex function again. The caller promises that what the bound buffers and
    // textures hold did not change in between: the device compares the bindings (and the bytes of inline
    // constants), not the buffers' contents. 0, the default, shares nothing.
    void setVertexReuseKey(std::uint64_t key);

    void endEncoding();

    // Why the pass cannot run; none while it can.
    const std::optional<std::string>& error() const { return error_; }

    // Internal: made by CommandBuffer::makeRenderCommandEncoder.
    static std::shared_ptr<RenderEncoder> make(std::shared_ptr<CommandBuffer> commandBuffer,
                                               const RenderPassDescriptor& descriptor);

private:
    explicit RenderEncoder(std::shared_ptr<CommandBuffer> commandBuffer);
    void checkOpen() const;
    void failPass(std::string why);
    bool checkDraw();
    void addDraw(const std::uint32_t* indices, std::uint32_t first, std::uint32_t count,
                 std::span<const IndexRange> ranges = {});
    // The vertex bindings as words: buffers, structures, textures and samplers by address and length, inline
    // bytes by content.
    std::vector<std::uint64_t> vertexSignature() const;
    bool checkIndexBuffer(const std::shared_ptr<Buffer>& indexBuffer, std::size_t indexBufferOffset,
                          std::uint64_t firstIndex, std::uint64_t indexCount);

    std::shared_ptr<CommandBuffer> commandBuffer_;
    std::string label_;
    std::shared_ptr<RenderPassWork> pass_;
    std::shared_ptr<RenderPipelineState> pipeline_;
    std::shared_ptr<DepthStencilState> depthState_;
    CullMode cullMode_ = CullMode::none;
    Winding winding_ = Winding::clockwise;
    ArgumentBindings vertexBindings_;
    ArgumentBindings fragmentBindings_;
    std::optional<std::string> error_;
    bool ended_ = false;
    std::uint64_t vertexReuseKey_ = 0;
    // Vertex buffer slots holding inline bytes (setVertexBytes), whose contents a reuse compares.
    std::uint32_t vertexBytesSlots_ = 0;
};

} // namespace qm::gpu
