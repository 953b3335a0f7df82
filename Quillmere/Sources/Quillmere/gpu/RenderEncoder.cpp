/*
 * Records a render pass as plain data and hands it to the command buffer as one piece of work.
 * Creating an encoder turns the descriptor into targets; the setters then change current state,
 * and each draw copies that state into a DrawCall, so later setters leave earlier draws alone.
 * Ending the encoding queues a call to executeRenderPass over the collected pass. Content errors
 * do not throw at the call that causes them: the first is kept, further draws are dropped, and the
 * queued work throws it in place of running the pass. Using an ended encoder, or asking for an
 * unsupported primitive or index type, throws at once.
 */
#include "gpu/RenderEncoder.hpp"

#include <algorithm>
#include <cstring>

#include <stdexcept>
#include <string>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/Rasterizer.hpp"

namespace qm::gpu {

namespace {

// A format with no bytes per pixel cannot be a colour target, and Depth32Float is turned away
// because it belongs in the depth attachment alone.
bool colorRenderable(PixelFormat f) {
    return bytesPerPixel(f) != 0 && f != PixelFormat::depth32Float;
}

// For error messages: the enum's number stands for the format, and "none" covers an absent
// attachment, which checkDraw represents as PixelFormat::invalid.
std::string formatName(PixelFormat f) {
    return f == PixelFormat::invalid ? std::string("none") : "format " + std::to_string(std::uint32_t(f));
}

// Checks the attachments of a pass and turns them into the rasterizer's targets; the reason when they do
// not fit together.
std::optional<std::string> describePass(const RenderPassDescriptor& d, RenderPassWork& pass) {
    // Stays false until one attachment has been accepted; that one sets the size and sample count
    // the rest must equal.
    bool sized = false;
    // The array and sample count tests come before the size is adopted, so the pass cannot take
    // its dimensions from a texture that is then rejected. If colour 0 is 640 x 480 with 4
    // samples, a depth texture of 640 x 480 with 1 sample passes those tests but fails the last
    // comparison.
    const auto fits = [&](const Texture& t, const std::string& what) -> std::optional<std::string> {
        if (t.textureType() == TextureType::type2DArray) return what + " is a texture array";
        if (t.sampleCount() != 1 && t.sampleCount() != 4)
            return what + " has " + std::to_string(t.sampleCount()) + " samples (1 or 4)";
        if (!sized) {
            pass.width = t.width();
            pass.height = t.height();
            pass.sampleCount = t.sampleCount();
            sized = true;
            return std::nullopt;
        }
        if (t.width() != pass.width || t.height() != pass.height)
            return what + " is " + std::to_string(t.width()) + " x " + std::to_string(t.height()) +
                   ", the pass's other attachments " + std::to_string(pass.width) + " x " +
                   std::to_string(pass.height);
        if (t.sampleCount() != pass.sampleCount)
            return what + " has " + std::to_string(t.sampleCount()) +
                   " samples, the pass's other attachments " + std::to_string(pass.sampleCount);
        return std::nullopt;
    };
    for (std::uint32_t i = 0; i < kMaxColorAttachments; ++i) {
        const auto& a = d.colorAttachments[i];
        // Empty slots are allowed between used ones. The target keeps its slot number, because
        // checkDraw compares slot i of the pass with slot i of the pipeline.
        if (!a.texture) continue;
        const std::string what = "colour attachment " + std::to_string(i);
        if (!colorRenderable(a.texture->pixelFormat()))
            return what + " has a format that cannot be rendered to";
        if (auto why = fits(*a.texture, what)) return why;
        RenderTarget& t = pass.color[i];
        // The pass holds a bare pointer; make passes the owning pointer to the command buffer's
        // retain before this runs.
        t.texture = a.texture.get();
        t.load = a.loadAction;
        t.store = a.storeAction;
        t.clearColor = float4(float(a.clearColor.red), float(a.clearColor.green), float(a.clearColor.blue),
                              float(a.clearColor.alpha));
    }
    if (const auto& a = d.depthAttachment; a.texture) {
        if (a.texture->pixelFormat() != PixelFormat::depth32Float)
            return std::string("the depth attachment is not a Depth32Float texture");
        if (auto why = fits(*a.texture, "the depth attachment")) return why;
        pass.depth.texture = a.texture.get();
        pass.depth.load = a.loadAction;
        pass.depth.store = a.storeAction;
        pass.depth.clearDepth = float(a.clearDepth);
    }
    // Without an attachment there is nothing to take a width, height or sample count from.
    if (!sized) return std::string("the pass has no attachments");
    return std::nullopt;
}

} // namespace

// Both bindings are built from *commandBuffer_, the member, since the parameter has been moved
// from by then. Members initialise in declaration order, so commandBuffer_ has to stay declared
// ahead of them, and the pointer passed in must not be null.
RenderEncoder::RenderEncoder(std::shared_ptr<CommandBuffer> commandBuffer)
    : commandBuffer_(std::move(commandBuffer)), pass_(std::make_shared<RenderPassWork>()),
      vertexBindings_(*commandBuffer_), fragmentBindings_(*commandBuffer_) {}

RenderEncoder::~RenderEncoder() = default;

// A descriptor that does not fit together still yields an encoder. Its error is already set, so
// draws on it record nothing and the reason comes out of the work queued by endEncoding.
std::shared_ptr<RenderEncoder> RenderEncoder::make(std::shared_ptr<CommandBuffer> commandBuffer,
                                                   const RenderPassDescriptor& descriptor) {
    std::shared_ptr<RenderEncoder> encoder(new RenderEncoder(std::move(commandBuffer)));
    for (const auto& a : descriptor.colorAttachments) encoder->commandBuffer_->retain(a.texture);
    encoder->commandBuffer_->retain(descriptor.depthAttachment.texture);
    if (auto why = describePass(descriptor, *encoder->pass_)) encoder->failPass(*why);
    return encoder;
}

void RenderEncoder::checkOpen() const {
    if (ended_) throw std::logic_error("render encoder used after endEncoding");
}

// Keeps the first reason, since later failures are often consequences of it. The label is read at
// the moment of failure, giving for example: render pass "shadow": a draw without a render
// pipeline.
void RenderEncoder::failPass(std::string why) {
    if (!error_)
        error_ = "render pass" + (label_.empty() ? std::string() : " \"" + label_ + "\"") + ": " + why;
}

void RenderEncoder::setRenderPipelineState(const std::shared_ptr<RenderPipelineState>& pipeline) {
    checkOpen();
    // Draws store the pipeline as a bare pointer, and pipeline_ may be replaced before the pass
    // runs, so the command buffer is given a reference too.
    commandBuffer_->retain(pipeline);
    pipeline_ = pipeline;
}

void RenderEncoder::setDepthStencilState(const std::shared_ptr<DepthStencilState>& state) {
    checkOpen();
    // Not retained by the command buffer, unlike the pipeline: addDraw copies the two values it
    // needs. A null state brings back DrawCall's defaults, compare always and no depth write.
    depthState_ = state;
}

void RenderEncoder::setCullMode(CullMode mode) {
    checkOpen();
    cullMode_ = mode;
}

void RenderEncoder::setFrontFacingWinding(Winding winding) {
    checkOpen();
    winding_ = winding;
}

void RenderEncoder::setVertexBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset,
                                    std::uint32_t index) {
    checkOpen();
    vertexBindings_.setBuffer(buffer, offset, index);
    // Bit i of vertexBytesSlots_ says that slot i holds inline bytes. It has to follow every
    // change of a slot's kind, because vertexSignature uses it to choose between recording a
    // pointer and recording the bytes.
    vertexBytesSlots_ &= ~(1u << index);
}
void RenderEncoder::setVertexBufferOffset(std::size_t offset, std::uint32_t index) {
    checkOpen();
    // Moving the offset does not change what kind of binding the slot has, so its bit is left as
    // it is.
    vertexBindings_.setBufferOffset(offset, index);
}
void RenderEncoder::setVertexBytes(const void* bytes, std::size_t length, std::uint32_t index) {
    checkOpen();
    vertexBindings_.setBytes(bytes, length, index);
    vertexBytesSlots_ |= 1u << index;
}
void RenderEncoder::setVertexTexture(const std::shared_ptr<Texture>& texture, std::uint32_t index) {
    checkOpen();
    vertexBindings_.setTexture(texture, index);
}
void RenderEncoder::setVertexSamplerState(const std::shared_ptr<Sampler>& sampler, std::uint32_t index) {
    checkOpen();
    vertexBindings_.setSamplerState(sampler, index);
}
void RenderEncoder::setVertexAccelerationStructure(const std::shared_ptr<AccelerationStructure>& structure,
                                                   std::uint32_t index) {
    checkOpen();
    vertexBindings_.setAccelerationStructure(structure, index);
    // Ends the slot's time as inline bytes, just as binding a buffer does.
    vertexBytesSlots_ &= ~(1u << index);
}

void RenderEncoder::setFragmentBuffer(const std::shared_ptr<Buffer>& buffer, std::size_t offset,
                                      std::uint32_t index) {
    checkOpen();
    // Fragment slots need no such mask, since the reuse signature covers vertex bindings only.
    fragmentBindings_.setBuffer(buffer, offset, index);
}
void RenderEncoder::setFragmentBufferOffset(std::size_t offset, std::uint32_t index) {
    checkOpen();
    fragmentBindings_.setBufferOffset(offset, index);
}
void RenderEncoder::setFragmentBytes(const void* bytes, std::size_t length, std::uint32_t index) {
    checkOpen();
    fragmentBindings_.setBytes(bytes, length, index);
}
void RenderEncoder::setFragmentTexture(const std::shared_ptr<Texture>& texture, std::uint32_t index) {
    checkOpen();
    fragmentBindings_.setTexture(texture, index);
}
void RenderEncoder::setFragmentSamplerState(const std::shared_ptr<Sampler>& sampler, std::uint32_t index) {
    checkOpen();
    fragmentBindings_.setSamplerState(sampler, index);
}
void RenderEncoder::setFragmentAccelerationStructure(const std::shared_ptr<AccelerationStructure>& structure,
                                                     std::uint32_t index) {
    checkOpen();
    fragmentBindings_.setAccelerationStructure(structure, index);
}

// Decides whether a draw may be recorded. Formats must be equal in both directions: a pipeline
// that expects an attachment the pass lacks fails, and so does one that declares none where the
// pass has a texture.
bool RenderEncoder::checkDraw() {
    if (error_) return false;
    if (!pipeline_) {
        failPass("a draw without a render pipeline");
        return false;
    }
    const RenderPipelineState& p = *pipeline_;
    const std::string pipelineName =
        p.label().empty() ? std::string("the render pipeline") : "render pipeline \"" + p.label() + "\"";
    for (std::uint32_t i = 0; i < kMaxColorAttachments; ++i) {
        const PixelFormat want = p.descriptor().colorAttachments[i].pixelFormat;
        const Texture* t = pass_->color[i].texture;
        const PixelFormat have = t ? t->pixelFormat() : PixelFormat::invalid;
        if (want != have) {
            failPass(pipelineName + " has " + formatName(want) + " for colour attachment " +
                     std::to_string(i) + ", the pass " + formatName(have));
            return false;
        }
    }
    // The format needs no query, as describePass accepts no depth texture other than Depth32Float.
    const PixelFormat depthHave = pass_->depth.texture ? PixelFormat::depth32Float : PixelFormat::invalid;
    if (p.descriptor().depthAttachmentPixelFormat != depthHave) {
        failPass(pipelineName + " has " + formatName(p.descriptor().depthAttachmentPixelFormat) +
                 " for the depth attachment, the pass " + formatName(depthHave));
        return false;
    }
    if (p.sampleCount() != pass_->sampleCount) {
        failPass(pipelineName + " has " + std::to_string(p.sampleCount()) +
                 " samples, the pass's attachments " + std::to_string(pass_->sampleCount));
        return false;
    }
    return true;
}

void RenderEncoder::addDraw(const std::uint32_t* indices, std::uint32_t first, std::uint32_t count,
                            std::span<const IndexRange> ranges) {
    DrawCall d;
    d.pipeline = pipeline_.get();
    if (depthState_) {
        d.depthCompare = depthState_->depthCompareFunction();
        d.depthWrite = depthState_->depthWriteEnabled();
    }
    d.cullMode = cullMode_;
    d.winding = winding_;
    // The argument tables are copied whole, which is what lets the caller rebind slots between
    // draws.
    d.vertexArguments = vertexBindings_.table();
    d.fragmentArguments = fragmentBindings_.table();
    // A key of 0 means no sharing, and draws without indices do not take part, so neither pays for
    // building a signature.
    if (vertexReuseKey_ && indices) {
        d.vertexReuseKey = vertexReuseKey_;
        d.vertexSignature = vertexSignature();
    }
    d.indices = indices;
    d.first = first;
    // A trailing partial triangle is dropped: 7 vertices become 6, and 2 become 0, which records
    // no draw.
    d.count = count - count % 3;
    if (!ranges.empty()) {
        // With ranges given, the count is rebuilt from them so that it equals their sum. Counts of
        // 7 and 2 give one range of 6 and a total of 6. The sum fits 32 bits because
        // drawIndexedPrimitiveRanges has already tested it with the same rounding.
        d.count = 0;
        for (const IndexRange& r : ranges) {
            const std::uint32_t n = r.indexCount - r.indexCount % 3;
            if (n == 0) continue;
            d.ranges.push_back({r.firstIndex, n});
            d.count += n;
        }
    }
    if (d.count > 0) pass_->draws.push_back(std::move(d));
}

void RenderEncoder::drawPrimitives(PrimitiveType type, std::uint32_t vertexStart, std::uint32_t vertexCount) {
    checkOpen();
    if (type != PrimitiveType::triangle) throw std::invalid_argument("only triangle lists are drawn");
    if (!checkDraw()) return;
    // The sum is taken in 64 bits so it cannot wrap. Exactly 2^32 is allowed: start 0xFFFFFFFD
    // with 3 vertices ends at id 0xFFFFFFFF, the last one that fits.
    if (std::uint64_t(vertexStart) + vertexCount > 0x100000000ull) {
        failPass("vertex ids of the draw pass 2^32");
        return;
    }
    addDraw(nullptr, vertexStart, vertexCount);
}

bool RenderEncoder::checkIndexBuffer(const std::shared_ptr<Buffer>& indexBuffer,
                                     std::size_t indexBufferOffset, std::uint64_t firstIndex,
                                     std::uint64_t indexCount) {
    if (!indexBuffer) {
        failPass("an indexed draw without an index buffer");
        return false;
    }
    // The address is later read as 32-bit indices, so it must fall on a 4-byte step.
    if (indexBufferOffset % 4 != 0) {
        failPass("index buffer offset " + std::to_string(indexBufferOffset) + " is not a multiple of 4");
        return false;
    }
    // Indices are counted from the offset. Offset 8, first index 3 and 6 indices begin at byte 20
    // and end at 44, so the buffer needs at least 44 bytes. The full count must fit, including a
    // remainder that addDraw will drop.
    const std::uint64_t begin = std::uint64_t(indexBufferOffset) + firstIndex * 4;
    if (begin + indexCount * 4 > indexBuffer->length()) {
        failPass(std::to_string(indexCount) + " indices at byte " + std::to_string(begin) +
                 " run past the index buffer's " + std::to_string(indexBuffer->length()) + " bytes");
        return false;
    }
    return true;
}

void RenderEncoder::drawIndexedPrimitives(PrimitiveType type, std::uint32_t indexCount, IndexType indexType,
                                          const std::shared_ptr<Buffer>& indexBuffer,
                                          std::size_t indexBufferOffset) {
    checkOpen();
    if (type != PrimitiveType::triangle) throw std::invalid_argument("only triangle lists are drawn");
    if (indexType != IndexType::uint32) throw std::invalid_argument("only 32-bit indices are drawn");
    if (!checkDraw() || !checkIndexBuffer(indexBuffer, indexBufferOffset, 0, indexCount)) return;
    // The draw points into the buffer's contents and does not copy the indices, so the buffer is
    // retained for the pass.
    commandBuffer_->retain(indexBuffer);
    const auto* indices = reinterpret_cast<const std::uint32_t*>(
        static_cast<const std::byte*>(indexBuffer->contents()) + indexBufferOffset);
    addDraw(indices, 0, indexCount);
}

void RenderEncoder::drawIndexedPrimitiveRanges(PrimitiveType type, std::span<const IndexRange> ranges,
                                               IndexType indexType,
                                               const std::shared_ptr<Buffer>& indexBuffer,
                                               std::size_t indexBufferOffset) {
    checkOpen();
    if (type != PrimitiveType::triangle) throw std::invalid_argument("only triangle lists are drawn");
    if (indexType != IndexType::uint32) throw std::invalid_argument("only 32-bit indices are drawn");
    if (!checkDraw()) return;
    // Ranges may overlap or repeat, so each can fit the buffer while their sum passes 32 bits;
    // hence the 64-bit total. Every range is checked before anything is recorded, so a bad one
    // leaves no partial draw behind.
    std::uint64_t total = 0;
    for (const IndexRange& r : ranges) {
        // Together with the rounded counts this keeps each range on whole triangles of the list: 6
        // starts the third triangle, 4 would start inside the second.
        if (r.firstIndex % 3 != 0) {
            failPass("index range at " + std::to_string(r.firstIndex) + " does not start a triangle");
            return;
        }
        if (!checkIndexBuffer(indexBuffer, indexBufferOffset, r.firstIndex, r.indexCount)) return;
        total += r.indexCount - r.indexCount % 3;
    }
    if (total > 0xFFFFFFFFull) {
        failPass("the ranges of the draw hold more than 2^32 indices");
        return;
    }
    if (total == 0) return;
    commandBuffer_->retain(indexBuffer);
    const auto* indices = reinterpret_cast<const std::uint32_t*>(
        static_cast<const std::byte*>(indexBuffer->contents()) + indexBufferOffset);
    addDraw(indices, 0, std::uint32_t(total), ranges);
}

void RenderEncoder::setVertexReuseKey(std::uint64_t key) {
    checkOpen();
    // Applies to the indexed draws that follow until it is set again; 0 turns sharing off.
    vertexReuseKey_ = key;
}

// Flattens the vertex bindings into words, so two draws with equal bindings give equal lists.
// Buffers, textures, samplers and structures count by address, not by content.
std::vector<std::uint64_t> RenderEncoder::vertexSignature() const {
    const ArgumentTable& t = vertexBindings_.table();
    std::vector<std::uint64_t> out;
    const auto word = [&out](const void* p) {
        out.push_back(std::uint64_t(reinterpret_cast<std::uintptr_t>(p)));
    };
    for (std::uint32_t i = 0; i < ArgumentTable::kBufferSlots; ++i) {
        // The length goes in first, so it also fixes how many words an inline slot adds: 10 bytes
        // add two, one of 8 bytes and one of 2.
        out.push_back(t.bufferLength[i]);
        word(t.accelerationStructures[i]);
        if (!(vertexBytesSlots_ & (1u << i))) {
            word(t.bufferData[i]);
            continue;
        }
        // Inline bytes: their copy is new with every call, so the bytes themselves are compared.
        for (std::size_t k = 0; k < t.bufferLength[i]; k += 8) {
            // Zeroed first so that the unused bytes of a short last word are the same each time;
            // otherwise equal bindings could compare as different.
            std::uint64_t w = 0;
            std::memcpy(&w, t.bufferData[i] + k, std::min<std::size_t>(8, t.bufferLength[i] - k));
            out.push_back(w);
        }
    }
    for (const Texture* texture : t.textures) word(texture);
    for (const Sampler* sampler : t.samplers) word(sampler);
    return out;
}

void RenderEncoder::endEncoding() {
    checkOpen();
    // Set before the work is queued, so a second call throws from checkOpen and cannot queue the
    // pass twice.
    ended_ = true;
    if (error_) {
        // One error discards the whole pass, including draws recorded before it and the targets'
        // load actions. The message is copied into the closure, which may outlive the encoder.
        commandBuffer_->encodeWork([why = *error_] { throw std::runtime_error(why); });
        return;
    }
    // The closure shares ownership of the pass, so the encoder may be destroyed first. The device
    // is captured as a plain pointer and must still exist when the work runs.
    commandBuffer_->encodeWork(
        [device = commandBuffer_->device().get(), pass = pass_] { executeRenderPass(*device, *pass); });
}

} // namespace qm::gpu
