// What the drivers take out of a realtime frame: the composite into the display image, the white-balance
// read-back and the read-backs of the display, the linear frame and any texture.
#include <cstring>

#include "gpu/BlitEncoder.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Texture.hpp"
#include "raster/RasterRenderer.hpp"
#include "shaders/RasterFrameKernels.hpp"
#include "shaders/RasterResolve.hpp"

namespace qm {

// Combines the raster image with a tone-mapped image obtained through pt, weighted by ptWeight,
// into displayTex. It only encodes; the caller commits. On bad sizes or a failed allocation of
// displayTex it returns without encoding anything, and the earlier display image stays.
void RasterRenderer::encodeComposite(const std::shared_ptr<gpu::CommandBuffer>& commandBuffer,
                                     std::int64_t displayWidth, std::int64_t displayHeight, float ptWeight,
                                     float ptFloor, bool ptDenoise) {
    if (!ldrTex || !commandBuffer || displayWidth < 1 || displayHeight < 1) return;
    // Tested before the sizes are cast to 32 bits, which could otherwise turn a huge value into a
    // small, plausible one.
    if (displayWidth > gpu::Texture::kMaxDimension || displayHeight > gpu::Texture::kMaxDimension) return;
    if (!displayTex || displayW != displayWidth || displayH != displayHeight) {
        gpu::TextureDescriptor d = gpu::TextureDescriptor::texture2D(
            gpu::PixelFormat::bgra8Unorm, std::uint32_t(displayWidth), std::uint32_t(displayHeight), false);
        d.usage = gpu::textureUsageShaderRead | gpu::textureUsageShaderWrite;
        d.storageMode = gpu::StorageMode::private_;
        std::shared_ptr<gpu::Texture> made = device->makeTexture(d);
        if (!made) return;
        // Texture and recorded size change together and only after success. If the allocation
        // fails, the old pair remains and the next call tries again.
        displayTex = std::move(made);
        displayW = displayWidth;
        displayH = displayHeight;
    }

    // The weight starts at 0 and is raised only when the second image has really been encoded, so
    // a failure on that path leaves a composite with weight 0.
    float4 P(0.0f, ptFloor, 0.0f, 0.0f);
    // Needs something to show: at least one finished sample or one finished row of the first. A
    // sampleCount of 0 with bandRow 3 qualifies, with bandRow 0 it doesn't.
    if (ptWeight > 0.0f && !(pt->sampleCount == 0 && pt->bandRow < 1) && pt->width > 0 && pt->height > 0) {
        if (!ptLDR || std::int64_t(ptLDR->width()) != pt->width ||
            std::int64_t(ptLDR->height()) != pt->height) {
            // Has the size of pt's image, not the display's. The last argument asks for mip
            // levels, which the blit below fills from level 0 before the composite reads the
            // texture.
            gpu::TextureDescriptor d = gpu::TextureDescriptor::texture2D(
                gpu::PixelFormat::rgba8Unorm, std::uint32_t(pt->width), std::uint32_t(pt->height), true);
            d.usage = gpu::textureUsageShaderRead | gpu::textureUsageShaderWrite;
            d.storageMode = gpu::StorageMode::private_;
            ptLDR = device->makeTexture(d);
        }
        if (ptLDR && pt->encodeToneMapConfidence(*commandBuffer, ptLDR, ptDenoise)) {
            if (std::shared_ptr<gpu::BlitEncoder> blit = commandBuffer->makeBlitCommandEncoder()) {
                blit->generateMipmaps(ptLDR);
                blit->endEncoding();
            }
            P = float4(ptWeight, ptFloor,
                       detailTransferWanted(pt->width, width, detailTransfer) ? 1.0f : 0.0f, 0.0f);
        }
    }

    std::shared_ptr<gpu::ComputeEncoder> e = commandBuffer->makeComputeCommandEncoder();
    if (!e) return;
    e->setComputePipelineState(compositePSO);
    e->setTexture(ldrTex, RasterCompositeBinding::rasterTex);
    // The slot gets a texture even when there is no second image: ldrTex fills it, with the weight
    // in P at 0.
    e->setTexture(ptLDR ? ptLDR : ldrTex, RasterCompositeBinding::ptTex);
    e->setTexture(displayTex, RasterCompositeBinding::outTex);
    e->setBytes(&P, sizeof P, RasterCompositeBinding::params);
    e->dispatchThreads({std::uint32_t(displayWidth), std::uint32_t(displayHeight), 1}, {8, 8, 1});
    e->endEncoding();
}

// Call it after the GPU has finished the frame that made the capture, as it reads the buffers
// directly and doesn't wait. No capture, no groups or no usable sum gives nullopt.
std::optional<float3> RasterRenderer::readWhiteBalance() {
    const std::shared_ptr<const WhiteBalanceCapture> capture = lastWhiteBalanceCapture();
    if (!capture || !capture->partA || !capture->partB || capture->groups == 0) return std::nullopt;
    // Limits the count to what the shorter buffer holds: 4096 bytes at 16 per float4 are 256
    // groups, even if the capture claims more.
    const std::size_t groups = std::min<std::size_t>(
        capture->groups, std::min(capture->partA->length(), capture->partB->length()) / sizeof(float4));
    const std::optional<WhiteBalanceSum> sum = sumWhiteBalance(
        capture->partA->contentsAs<const float4>(), capture->partB->contentsAs<const float4>(), groups);
    if (!sum) return std::nullopt;
    // Feeds the cap of the next measurement in encodeFrame. A failed sum returns before this and
    // leaves the earlier mean in force.
    lastWBMean.store(sum->meanLuminance);
    return sum->colour;
}

// Copies a texture into memory through its own command buffer and blocks until that is done.
// Commands that write the texture must have been committed beforehand. bytesPerPixel has to match
// the texture's format; any failure gives an empty vector.
std::vector<std::uint8_t> RasterRenderer::readBack(const std::shared_ptr<gpu::Texture>& texture,
                                                   std::size_t bytesPerPixel) {
    if (!texture || bytesPerPixel == 0) return {};
    const std::size_t w = texture->width(), h = texture->height();
    // Rows are packed without padding, w x bytesPerPixel apart: 1920 x 1080 at 4 bytes is 8294400
    // bytes.
    const std::size_t size = w * h * bytesPerPixel;
    std::shared_ptr<gpu::Buffer> buffer = device->makeBuffer(size);
    if (!buffer) return {};
    std::shared_ptr<gpu::CommandBuffer> commandBuffer = pt->queue->makeCommandBuffer();
    if (!commandBuffer) return {};
    std::shared_ptr<gpu::BlitEncoder> blit = commandBuffer->makeBlitCommandEncoder();
    if (!blit) return {};
    blit->copy(texture, 0, 0, {0, 0, 0}, {std::uint32_t(w), std::uint32_t(h), 1}, buffer, 0,
               w * bytesPerPixel);
    blit->endEncoding();
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    if (commandBuffer->error()) return {};
    const auto* bytes = buffer->contentsAs<const std::uint8_t>();
    return std::vector<std::uint8_t>(bytes, bytes + size);
}

std::vector<std::uint8_t> RasterRenderer::readDisplay() {
    std::vector<std::uint8_t> bytes = readBack(displayTex, 4);
    // displayTex is stored as BGRA, so the caller gets RGBA. An empty read-back passes through
    // unchanged.
    swapRedBlue(bytes);
    return bytes;
}

std::vector<float3> RasterRenderer::readRadiance() {
    // Eight bytes a pixel are four half floats, of which the loop takes three and drops alpha. A
    // failed read-back gives an empty result.
    const std::vector<std::uint8_t> bytes = readBack(hdrTex, 8);
    std::vector<float3> out(bytes.size() / 8);
    // The exposure of the frame that made hdrTex, not the current settings.
    const float Lw = hdrWhiteLuminance;
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::uint16_t h[3];
        std::memcpy(h, bytes.data() + i * 8, sizeof h);
        // Multiplying by the white luminance undoes the frame's scaling: a stored 0.5 with Lw =
        // 200 comes back as 100.
        out[i] = float3(halfToFloat(h[0]), halfToFloat(h[1]), halfToFloat(h[2])) * Lw;
    }
    return out;
}

void RasterRenderer::swapRedBlue(std::vector<std::uint8_t>& bgra) {
    // The bound i + 3 leaves an incomplete pixel at the end untouched. Bytes 10, 20, 30, 255
    // become 30, 20, 10, 255.
    for (std::size_t i = 0; i + 3 < bgra.size(); i += 4) std::swap(bgra[i], bgra[i + 2]);
}

} // namespace qm
