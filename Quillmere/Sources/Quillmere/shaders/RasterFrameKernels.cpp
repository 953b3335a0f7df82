#include "shaders/RasterFrameKernels.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "gpu/Sampler.hpp"
#include "gpu/Texture.hpp"
#include "shaders/LibmLanes.hpp"
#include "shaders/RasterResolve.hpp"
#include "shaders/RasterTypes.hpp"

namespace qm {

namespace {

const gpu::Sampler& linearClamp() {
    static const gpu::Sampler sampler([] {
        gpu::SamplerDescriptor d;
        d.minFilter = gpu::SamplerMinMagFilter::linear;
        d.magFilter = gpu::SamplerMinMagFilter::linear;
        d.mipFilter = gpu::SamplerMipFilter::linear;
        return d;
    }());
    return sampler;
}

// The blur's Gaussian weight of tap k in -4 .. 4, exp(-k^2 / 8), computed once.
const std::array<float, 9>& aoBlurTapWeights() {
    static const std::array<float, 9> weights = [] {
        std::array<float, 9> w{};
        for (int k = -4; k <= 4; ++k) w[std::size_t(k + 4)] = std::exp(-static_cast<float>(k * k) / 8.0f);
        return w;
    }();
    return weights;
}

// The resolve and the blur run rows of pixels as lanes: eight where the build has vectors.
constexpr int kRunLanes = simd::kWidth >= 8 ? 8 : 1;

// Runs `run(x0, y, count)` over the group's rows of a W x H grid in runs of up to kRunLanes pixels.
template <class Run>
void forGroupRuns(const gpu::ThreadgroupContext& group, std::uint32_t W, std::uint32_t H, Run&& run) {
    const uint3 base = group.threadgroupPositionInGrid * group.threadsPerThreadgroup;
    for (std::uint32_t ty = 0; ty < group.threadsInThreadgroup.y; ++ty) {
        const std::uint32_t y = base.y + ty;
        if (y >= H) break;
        for (std::uint32_t tx = 0; tx < group.threadsInThreadgroup.x; tx += kRunLanes) {
            const std::uint32_t x0 = base.x + tx;
            if (x0 >= W) break;
            run(x0, y, std::min({std::uint32_t(kRunLanes), group.threadsInThreadgroup.x - tx, W - x0}));
        }
    }
}

// The occlusion blur of pixels x0 .. x0 + count - 1 of row y along `dir` as lanes: nine taps weighted by
// distance along the line, depth difference and normal agreement, summed in tap order as the one-pixel
// blur sums them; lanes past `count` repeat the last pixel.
template <class L>
void aoBlurRun(const gpu::Texture& src, const gpu::Texture& gbuf, gpu::Texture& dst, int2 dir, int W, int H,
               int x0, int y, int count) {
    using F = typename L::F;
    constexpr int N = L::size;
    alignas(64) float c[4][N];
    bool surface[N];
    for (int i = 0; i < N; ++i) {
        const float4 g0 = gbuf.read(uint2(std::uint32_t(x0 + std::min(i, count - 1)), std::uint32_t(y)));
        for (int k = 0; k < 4; ++k) c[k][i] = g0[k];
        surface[i] = g0.w > 0.0f;
    }
    const F n0x = L::load(c[0]), n0y = L::load(c[1]), n0z = L::load(c[2]), d0 = L::load(c[3]);
    const F depthScale = 0.03f * d0 + 0.01f;
    const std::array<float, 9>& tapWeight = aoBlurTapWeights();
    F sum = L::splat(0.0f), ws = L::splat(0.0f);
    for (int k = -4; k <= 4; ++k) {
        alignas(64) float g[4][N], s[N];
        for (int i = 0; i < N; ++i) {
            const int2 p(x0 + std::min(i, count - 1), y);
            const uint2 q(glm::clamp(p + dir * k, int2(0), int2(W - 1, H - 1)));
            const float4 t = gbuf.read(q);
            for (int j = 0; j < 4; ++j) g[j][i] = t[j];
            s[i] = t.w > 0.0f ? src.read(q).x : 0.0f;
        }
        const F gw = L::load(g[3]);
        const auto used = gw > 0.0f;
        const F dot = L::load(g[0]) * n0x + L::load(g[1]) * n0y + L::load(g[2]) * n0z;
        const F nd = L::select(dot > 0.0f, dot, L::splat(0.0f));
        const F nd2 = nd * nd, nd4 = nd2 * nd2;
        const F w =
            tapWeight[std::size_t(k + 4)] * simd::expLanes<L>(-L::abs(gw - d0) / depthScale) * (nd4 * nd4);
        sum = L::select(used, sum + L::load(s) * w, sum);
        ws = L::select(used, ws + w, ws);
    }
    const F blurred = L::select(ws > 0.0f, sum / ws, L::splat(1.0f));
    alignas(64) float out[N];
    L::store(out, blurred);
    for (int i = 0; i < count; ++i)
        dst.write(float4(surface[i] ? out[i] : 1.0f), uint2(std::uint32_t(x0 + i), std::uint32_t(y)));
}

// Whether the composite's plain upscale can read the raster image's and write the display's bytes itself:
// an 8-bit raster image of another size into an 8-bit BGRA display, one sample each.
bool upscalesAsBytes(const gpu::Texture& raster, const gpu::Texture& out) {
    return raster.pixelFormat() == gpu::PixelFormat::rgba8Unorm &&
           out.pixelFormat() == gpu::PixelFormat::bgra8Unorm && raster.sampleCount() == 1 &&
           out.sampleCount() == 1 && raster.width() > 0 && raster.height() > 0 &&
           (raster.width() != out.width() || raster.height() != out.height());
}

// The upscale of pixels x0 .. x0 + count - 1 of display row y: the clamped bilinear filter of level 0 as the
// sampler computes it (texel-space coordinates, floor, weights, the same sums in the same order), as lanes,
// and the display's bytes rounded as the texture rounds them, alpha opaque. The coordinates stay finite and
// small, so the sampler's guard against huge or NaN ones changes nothing; lanes past `count` repeat the last
// pixel.
template <class L>
void upscaleRun(const gpu::Texture& raster, gpu::Texture& out, std::uint32_t x0, std::uint32_t y,
                std::uint32_t count) {
    using F = typename L::F;
    using I = typename L::I;
    using U = typename L::U;
    constexpr int N = L::size;
    const std::uint32_t W = out.width(), H = out.height(), w = raster.width(), h = raster.height();
    const auto* src = reinterpret_cast<const std::uint8_t*>(raster.levelData(0, 0));
    const float fv = (float(y) + 0.5f) / float(H) * float(h) - 0.5f;
    const float y0f = std::floor(fv);
    const float ay = fv - y0f;
    const int y0 = int(y0f);
    const std::size_t rows[2] = {std::size_t(std::clamp(y0, 0, int(h) - 1)) * w,
                                 std::size_t(std::clamp(y0 + 1, 0, int(h) - 1)) * w};
    alignas(64) float xs[N];
    for (int i = 0; i < N; ++i) xs[i] = float(x0 + std::min(std::uint32_t(i), count - 1));
    const F fu = (L::load(xs) + 0.5f) / float(W) * float(w) - 0.5f;
    // floor(fu) for fu >= -0.5: the truncation, one less where it lies above.
    const I t = L::truncate(fu);
    const I xi = L::select(L::toFloat(t) > fu, t - 1, t);
    const F ax = fu - L::toFloat(xi);
    const I last = I{} + int(w) - 1, zero = I{};
    const I c0 = L::select(xi < 0, zero, L::select(xi > last, last, xi));
    const I c1 = L::select(xi + 1 > last, last, xi + 1);
    alignas(64) std::int32_t cols[2][N];
    std::memcpy(cols[0], &c0, sizeof c0);
    std::memcpy(cols[1], &c1, sizeof c1);
    // The four texels' RGBA words.
    alignas(64) std::uint32_t texel[4][N];
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < N; ++i)
            std::memcpy(&texel[k][i], src + 4 * (rows[k >> 1] + std::size_t(cols[k & 1][i])), 4);
    U word[4];
    for (int k = 0; k < 4; ++k) std::memcpy(&word[k], texel[k], sizeof word[k]);
    const F gx = 1.0f - ax;
    const float gy = 1.0f - ay;
    U display = U{} + 0xFF000000u;
    for (int ch = 0; ch < 3; ++ch) {
        // unorm8ToFloat of each texel's channel.
        const auto channel = [&](int k) {
            return L::toFloat(__builtin_bit_cast(I, (word[k] >> (8 * ch)) & 0xFFu)) * (1.0f / 255.0f);
        };
        const F t00 = channel(0), t10 = channel(1), t01 = channel(2), t11 = channel(3);
        F v = (t00 * gx + t10 * ax) * gy + (t01 * gx + t11 * ax) * ay;
        // floatToUnorm8: NaN and below 0 give 0, 1 and above 255, else rounded to nearest.
        v = L::select(v > 0.0f, v, L::splat(0.0f));
        v = L::select(v >= 1.0f, L::splat(1.0f), v);
        const U q = __builtin_bit_cast(U, L::truncate(v * 255.0f + 0.5f));
        display |= q << (8 * (2 - ch)); // BGRA bytes: red third
    }
    alignas(64) std::uint32_t words[N];
    std::memcpy(words, &display, sizeof display);
    auto* dst = reinterpret_cast<std::uint8_t*>(out.levelData(0, 0)) + 4 * (std::size_t(y) * W + x0);
    std::memcpy(dst, words, 4 * std::size_t(count));
}

} // namespace

void rasterAOBlur(const gpu::ArgumentTable& a, const gpu::ThreadgroupContext& group) {
    const RasterUniforms* U = a.constant<RasterUniforms>(RasterAOBlurBinding::U);
    const int2* dir = a.constant<int2>(RasterAOBlurBinding::direction);
    const gpu::Texture* src = a.texture(RasterAOBlurBinding::srcTex);
    const gpu::Texture* gbuf = a.texture(RasterAOBlurBinding::gbufTex);
    gpu::Texture* dst = a.texture(RasterAOBlurBinding::dstTex);
    if (!U || !dir || !src || !gbuf || !dst) return;
    const int W = static_cast<int>(U->viewport.z), H = static_cast<int>(U->viewport.w);
    forGroupRuns(group, std::uint32_t(std::max(W, 0)), std::uint32_t(std::max(H, 0)),
                 [&](std::uint32_t x0, std::uint32_t y, std::uint32_t count) {
                     aoBlurRun<simd::Lanes<kRunLanes>>(*src, *gbuf, *dst, *dir, W, H, int(x0), int(y),
                                                       int(count));
                 });
}

void rasterResolve(const gpu::ArgumentTable& a, const gpu::ThreadgroupContext& group) {
    const ToneParams* P = a.constant<ToneParams>(RasterResolveBinding::tone);
    const gpu::Texture* color = a.texture(RasterResolveBinding::msaaTex);
    gpu::Texture* ldr = a.texture(RasterResolveBinding::ldrTex);
    gpu::Texture* hdr = a.texture(RasterResolveBinding::hdrTex);
    if (!P || !color || !ldr || !hdr) return;
    // Runs of up to eight pixels of a row, tone-mapped as lanes.
    using L = simd::Lanes<kRunLanes>;
    const std::uint32_t n = std::min<std::uint32_t>(color->sampleCount(), 4u);
    forGroupRuns(group, color->width(), color->height(),
                 [&](std::uint32_t x0, std::uint32_t y, std::uint32_t count) {
                     float4 samples[4 * kRunLanes];
                     for (std::uint32_t i = 0; i < count; ++i)
                         for (std::uint32_t k = 0; k < n; ++k)
                             samples[4 * i + k] = color->readSample(uint2(x0 + i, y), k);
                     ResolvedPixel r[kRunLanes];
                     resolvePixels<L>(samples, n, count, *P, r);
                     for (std::uint32_t i = 0; i < count; ++i) {
                         ldr->write(r[i].ldr, uint2(x0 + i, y));
                         hdr->write(r[i].hdr, uint2(x0 + i, y));
                     }
                 });
}

void rasterWhiteBalance(const gpu::ArgumentTable& a, const gpu::ThreadgroupContext& group) {
    constexpr std::uint32_t G = RasterWhiteBalanceBinding::group, N = G * G;
    const float* capPtr = a.constant<float>(RasterWhiteBalanceBinding::cap);
    const gpu::Texture* hdr = a.texture(RasterWhiteBalanceBinding::hdrTex);
    const gpu::Texture* gbuf = a.texture(RasterWhiteBalanceBinding::gbufTex);
    const gpu::Texture* albedo = a.texture(RasterWhiteBalanceBinding::albedoTex);
    float4* partA = a.buffer<float4>(RasterWhiteBalanceBinding::partA);
    float4* partB = a.buffer<float4>(RasterWhiteBalanceBinding::partB);
    if (!hdr || !gbuf || !albedo || !partA || !partB) return;
    const float cap = capPtr ? *capPtr : 0.0f;

    // Threadgroup memory: one slot per thread of the full 16 x 16 group; threads outside the geometry
    // buffer (and those an edge group does not run) add zero.
    float4 sa[N], sb[N];
    for (std::uint32_t i = 0; i < N; ++i) sa[i] = sb[i] = float4(0.0f);
    const std::uint32_t W = gbuf->width(), H = gbuf->height();
    const std::uint32_t fullW = hdr->width(), fullH = hdr->height();
    group.forEachThread([&](const gpu::ThreadPosition& t) {
        const uint2 p(t.threadPositionInGrid.x, t.threadPositionInGrid.y);
        if (p.x >= W || p.y >= H || fullW == 0 || fullH == 0) return;
        if (!(gbuf->read(p).w > 0.0f)) return;
        const uint2 q(std::min(p.x * 2u, fullW - 1u), std::min(p.y * 2u, fullH - 1u));
        const WhiteBalanceTerm term = whiteBalanceTerm(float3(hdr->read(q)), float3(albedo->read(p)), cap);
        const std::uint32_t slot = t.threadPositionInThreadgroup.y * G + t.threadPositionInThreadgroup.x;
        sa[slot] = term.a;
        sb[slot] = term.b;
    });
    // The tree reduction, halving the stride after each barrier.
    for (std::uint32_t stride = N / 2; stride >= 1; stride /= 2) {
        for (std::uint32_t i = 0; i < stride; ++i) {
            sa[i] += sa[i + stride];
            sb[i] += sb[i + stride];
        }
    }
    const std::size_t index = std::size_t(group.threadgroupPositionInGrid.y) * group.threadgroupsPerGrid.x +
                              group.threadgroupPositionInGrid.x;
    if (index < a.count<float4>(RasterWhiteBalanceBinding::partA) &&
        index < a.count<float4>(RasterWhiteBalanceBinding::partB)) {
        partA[index] = sa[0];
        partB[index] = sb[0];
    }
}

void rasterComposite(const gpu::ArgumentTable& a, const gpu::ThreadgroupContext& group) {
    const float4* Pp = a.constant<float4>(RasterCompositeBinding::params);
    const gpu::Texture* raster = a.texture(RasterCompositeBinding::rasterTex);
    const gpu::Texture* pt = a.texture(RasterCompositeBinding::ptTex);
    gpu::Texture* out = a.texture(RasterCompositeBinding::outTex);
    if (!Pp || !raster || !out) return;
    const float4 P = *Pp;
    const std::uint32_t W = out->width(), H = out->height();
    const bool mixed = P.x > 0.0f && pt;
    if (!mixed && upscalesAsBytes(*raster, *out)) {
        forGroupRuns(group, W, H, [&](std::uint32_t x0, std::uint32_t y, std::uint32_t count) {
            upscaleRun<simd::Lanes<kRunLanes>>(*raster, *out, x0, y, count);
        });
        return;
    }
    const gpu::Sampler& s = linearClamp();
    const bool sameSize = raster->width() == W && raster->height() == H;
    group.forEachThread([&](const gpu::ThreadPosition& t) {
        const uint2 p(t.threadPositionInGrid.x, t.threadPositionInGrid.y);
        if (p.x >= W || p.y >= H) return;
        const float2 uv = (float2(p) + 0.5f) / float2(W, H);
        float3 colour(sameSize ? raster->read(p) : s.sampleLevel(*raster, uv, 0, 0.0f));
        if (mixed) {
            float3 b(s.sampleLevel(*pt, uv, 0, 0.0f));
            // The confidence averaged over 8 x 8 path-traced pixels: a per-pixel mix of two images that
            // differ a little reads as blotches.
            const float confidence = s.sampleLevel(*pt, uv, 0, 3.0f).w;
            if (P.z > 0.5f) {
                const float2 size(pt->width(), pt->height());
                const float2 q = uv * size - 0.5f;
                const float2 base = glm::floor(q);
                const float2 f = q - base;
                float rl = 0.0f;
                for (int k = 0; k < 4; ++k) {
                    const float2 o(k & 1, k >> 1);
                    const float2 c = glm::clamp((base + o + 0.5f) / size, float2(0.0f), float2(1.0f));
                    const float w = (o.x > 0.0f ? f.x : 1.0f - f.x) * (o.y > 0.0f ? f.y : 1.0f - f.y);
                    rl += luminance(float3(s.sampleLevel(*raster, c, 0, 0.0f))) * w;
                }
                b = transferDetail(colour, b, rl);
            }
            colour = compositeMix(colour, b, confidence, P);
        }
        out->write(float4(colour, 1.0f), p);
    });
}

void addRasterFrameKernels(gpu::ProgramTable& table) {
    table.addKernel("rasterAOBlur", gpu::groupKernel<&rasterAOBlur>());
    table.addKernel("rasterResolve", gpu::groupKernel<&rasterResolve>());
    table.addKernel("rasterWhiteBalance", gpu::groupKernel<&rasterWhiteBalance>());
    table.addKernel("rasterComposite", gpu::groupKernel<&rasterComposite>());
}

} // namespace qm
