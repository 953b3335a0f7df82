/*
 * Turns one pixel of a weighted float4 image per thread into display-encoded sRGB, stored as four
 * bytes, an opaque texel or a texel with confidence in alpha. Each kernel fetches its bindings,
 * then takes its index from tonePixel, and returns without writing if either fails. The colour
 * then passes through toneSource, which divides by the weight, and toneMapColor. A thread writes
 * its own pixel only, so threads may run in any order.
 */
#include "shaders/ToneKernels.hpp"

#include <cstddef>
#include <cstdint>

#include "gpu/Texture.hpp"
#include "shaders/ToneMapping.hpp"

namespace qm {

namespace {

// The pixel index of the thread, or -1 when the thread lies outside the image or `source` is shorter than
// the image.
std::int64_t tonePixel(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t, const ToneParams& P) {
    const std::uint32_t x = t.threadPositionInGrid.x;
    const std::uint32_t y = t.threadPositionInGrid.y;
    const std::uint32_t w = P.opts.y;
    const std::uint32_t h = P.opts.z;
    if (x >= w || y >= h) return -1;
    // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits, and the length test
    // below would then pass for an empty buffer.
    const std::uint64_t pixels = std::uint64_t(w) * h;
    if (args.count<float4>(ToneBinding::source) < pixels) return -1;
    // Row-major: pixel (3, 2) at width 640 gives 2 * 640 + 3 = 1283.
    return std::int64_t(std::uint64_t(y) * w + x);
}

} // namespace

void tonemap(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    const ToneParams* P = args.constant<ToneParams>(ToneBinding::params);
    if (!P) return;
    const std::int64_t i = tonePixel(args, t, *P);
    if (i < 0) return;
    // The length is in bytes, four to a pixel; the division rounds down, so a partial last pixel
    // does not count.
    if (args.length(ToneBinding::destination) / 4 < std::uint64_t(P->opts.y) * P->opts.z) return;
    const float3 c = toneMapColor(toneSource(args.buffer<const float4>(ToneBinding::source)[i]), *P);
    std::uint8_t* out = args.buffer<std::uint8_t>(ToneBinding::destination) + std::size_t(i) * 4;
    // toneByte clamps and rounds: 0.5 gives floor(127.5 + 0.5) = 128, and NaN gives 0.
    out[0] = toneByte(c.x);
    out[1] = toneByte(c.y);
    out[2] = toneByte(c.z);
    out[3] = 255;
}

void tonemapTexture(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    const ToneParams* P = args.constant<ToneParams>(ToneBinding::params);
    gpu::Texture* target = args.texture(ToneBinding::texture);
    if (!P || !target) return;
    const std::int64_t i = tonePixel(args, t, *P);
    if (i < 0) return;
    const float3 c = toneMapColor(toneSource(args.buffer<const float4>(ToneBinding::source)[i]), *P);
    target->write(float4(c, 1.0f), uint2(t.threadPositionInGrid.x, t.threadPositionInGrid.y));
}

void tonemapConfidence(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    const ToneParams* P = args.constant<ToneParams>(ToneBinding::params);
    const float4* C = args.constant<float4>(ToneBinding::confidence);
    gpu::Texture* target = args.texture(ToneBinding::texture);
    if (!P || !C || !target) return;
    const std::int64_t i = tonePixel(args, t, *P);
    if (i < 0) return;
    const std::uint64_t pixels = std::uint64_t(P->opts.y) * P->opts.z;
    // toneConfidence reads a 5 x 5 neighbourhood clamped to the image edges, so both buffers must
    // cover the whole image, not just index i.
    if (args.count<float4>(ToneBinding::accum) < pixels || args.count<float4>(ToneBinding::guideB) < pixels)
        return;
    const float3 c = toneMapColor(toneSource(args.buffer<const float4>(ToneBinding::source)[i]), *P);
    // Alpha is 0 where accum has no weight at this pixel, whatever colour the source holds; the
    // colour is not multiplied by it.
    const float a = toneConfidence(args.buffer<const float4>(ToneBinding::accum),
                                   args.buffer<const float4>(ToneBinding::guideB), P->opts.y, P->opts.z,
                                   t.threadPositionInGrid.x, t.threadPositionInGrid.y, *C);
    target->write(float4(c, a), uint2(t.threadPositionInGrid.x, t.threadPositionInGrid.y));
}

namespace GPUProgram {

void addToneKernels(gpu::ProgramTable& table) {
    table.addKernel<&tonemap>("tonemap");
    table.addKernel<&tonemapTexture>("tonemapTexture");
    table.addKernel<&tonemapConfidence>("tonemapConfidence");
}

} // namespace GPUProgram

} // namespace qm
