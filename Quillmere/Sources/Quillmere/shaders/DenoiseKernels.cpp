#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#if defined(__F16C__)
#include <immintrin.h>
#endif

#include "gpu/Atomics.hpp"
#include "gpu/Texture.hpp"
#include "shaders/Denoise.hpp"
#include "shaders/SimdLanes.hpp"
#include "shaders/Utility.hpp"

namespace qm {

namespace {

struct Pixel {
    int x = 0, y = 0, w = 0, h = 0;
    std::size_t i = 0;
};

// The thread's pixel of a w x h image; false outside it (or for an image too large to index).
bool pixelOf(const gpu::ThreadPosition& t, std::uint32_t w, std::uint32_t h, Pixel& p) {
    if (w == 0 || h == 0 || w > 1u << 30 || h > 1u << 30) return false;
    if (t.threadPositionInGrid.x >= w || t.threadPositionInGrid.y >= h) return false;
    p.x = int(t.threadPositionInGrid.x);
    p.y = int(t.threadPositionInGrid.y);
    p.w = int(w);
    p.h = int(h);
    p.i = std::size_t(p.y) * std::size_t(w) + std::size_t(p.x);
    return true;
}

std::size_t pixelCount(const Pixel& p) {
    return std::size_t(p.w) * std::size_t(p.h);
}

// True when every slot holds at least `elements` float4 values.
template <class... Slots>
bool fits(const gpu::ArgumentTable& args, std::size_t elements, Slots... slots) {
    return ((args.count<float4>(slots) >= elements && args.buffer<float4>(slots) != nullptr) && ...);
}

std::size_t at(const Pixel& p, int x, int y) {
    return std::size_t(y) * std::size_t(p.w) + std::size_t(x);
}

int clampi(int v, int lo, int hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

float3 rgb(const float4& v) {
    return float3(v.x, v.y, v.z);
}

// smoothstep that also holds for equal edges (a step at the edge).
float smoothStep(float e0, float e1, float x) {
    if (!(e1 > e0)) return x < e0 ? 0.0f : 1.0f;
    const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return t * t * (3.0f - 2.0f * t);
}

// denoiseFinish's pixel: the filtered irradiance times the albedo.
float4 finishedPixel(const float4& irradiance, const float4& albedo) {
    return float4(rgb(irradiance) * rgb(albedo), 1.0f);
}

float3 finiteOrZero(float3 c) {
    return badVec(c) ? float3(0.0f) : c;
}

constexpr float kSpline[3] = {3.0f / 8.0f, 1.0f / 4.0f, 1.0f / 16.0f};

} // namespace

namespace {

// The filter's per-tap arithmetic over lanes of pixels (shaders/SimdLanes.hpp): the same operations in the
// same order in every width, so that the vector kernel and its one-pixel scalar twin agree bit for bit.
template <class L>
using LaneF = typename L::F;

template <class L>
LaneF<L> largest3(LaneF<L> a, LaneF<L> b, LaneF<L> c) {
    const LaneF<L> m = L::select(a > b, a, b);
    return L::select(m > c, m, c);
}

// log(x) for x in [1e-30, 1]: exponent and mantissa split, then 2 atanh(s) with s = f / (2 + f).
template <class L>
LaneF<L> logUnit(LaneF<L> x) {
    x = L::select(x >= 1e-30f, x, L::splat(1e-30f));
    x = L::select(x <= 1.0f, x, L::splat(1.0f));
    const auto bits = L::ubitsOf(x);
    auto e = L::bitsOf(L::fromBits((bits >> 23) & 0xFFu)) - 127;
    LaneF<L> m = L::fromBits((bits & 0x7FFFFFu) | 0x3F800000u);
    const auto high = m > 1.41421356f;
    m = L::select(high, m * 0.5f, m);
    e = L::select(high, e + 1, e);
    const LaneF<L> f = m - 1.0f;
    const LaneF<L> s = f / (2.0f + f);
    const LaneF<L> s2 = s * s;
    const LaneF<L> series =
        s * (2.0f + s2 * (2.0f / 3.0f + s2 * (2.0f / 5.0f + s2 * (2.0f / 7.0f + s2 * (2.0f / 9.0f)))));
    return L::toFloat(e) * 0.693147182f + series;
}

// 1 / sqrt(x) for x > 0, refined three times from the classic bit-level first guess (0 gives a huge value).
template <class L>
LaneF<L> rsqrtPositive(LaneF<L> x) {
    LaneF<L> y = L::fromBits(0x5F3759DFu - (L::ubitsOf(x) >> 1));
    y = y * (1.5f - 0.5f * x * y * y);
    y = y * (1.5f - 0.5f * x * y * y);
    y = y * (1.5f - 0.5f * x * y * y);
    return y;
}

// A pixel's tap terms (shaders/Denoise.hpp) of colour (r, g, b): its luminance and the reciprocal.
template <class L>
void colourTapTerms(LaneF<L> r, LaneF<L> g, LaneF<L> b, LaneF<L>& lum, LaneF<L>& invLum) {
    lum = r * 0.2126f + g * 0.7152f + b * 0.0722f;
    invLum = 1.0f / L::select(lum > 1e-6f, lum, L::splat(1e-6f));
}

// A pixel's tap terms of guide normal (x, y, z): the cosine's normalising factor and the capped length.
template <class L>
void guideTapTerms(LaneF<L> x, LaneF<L> y, LaneF<L> z, LaneF<L>& cosScale, LaneF<L>& capped) {
    const LaneF<L> len2 = x * x + y * y + z * z;
    const LaneF<L> invLen = rsqrtPositive<L>(len2);
    const LaneF<L> glen = len2 * invLen;
    cosScale = L::select(glen > 1e-6f, invLen, L::splat(1e6f));
    capped = L::select(glen < 1.0f, glen, L::splat(1.0f));
}

// A pixel's coherence: the length of its guide normal (a mean of unit normals) clamped to [0, 1].
template <class L>
LaneF<L> coherenceOf(LaneF<L> x, LaneF<L> y, LaneF<L> z) {
    const LaneF<L> len = L::sqrt(x * x + y * y + z * z);
    return L::select(len < 0.0f, L::splat(0.0f), L::select(1.0f < len, L::splat(1.0f), len));
}

} // namespace

void denoisePrep(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace DenoiseBinding::Prep;
    using L1 = simd::Lanes<1>;
    const DenoiseParams* P = args.constant<DenoiseParams>(params);
    Pixel p;
    if (!P || !pixelOf(t, P->dims.x, P->dims.y, p)) return;
    if (!fits(args, pixelCount(p), accum, guideA, guideB, color, guide, albedo, noise, taps)) return;
    const float4 a = args.buffer<const float4>(accum)[p.i];
    const float4 gA = args.buffer<const float4>(guideA)[p.i];
    const float4 gB = args.buffer<const float4>(guideB)[p.i];
    const float n = std::max(a.w, 1.0f);
    const float3 c = rgb(a) / n;
    const float3 alb = glm::max(rgb(gA) / n, float3(0.02f));
    const float depth = gA.w / n;
    float3 nr = rgb(gB);
    nr = glm::length(nr) > 1e-6f ? nr / n : float3(0.0f, 0.0f, 1.0f);
    const float m1 = luminance(c);
    const float m2 = gB.w / n;
    const float var = std::max(m2 - m1 * m1, 0.0f) / n;
    const float la = luminance(alb);
    const float demodVar = var / std::max(la * la, 1e-4f);
    const float4 colour(c / alb, demodVar);
    float4 tap;
    colourTapTerms<L1>(colour.x, colour.y, colour.z, tap.x, tap.y);
    guideTapTerms<L1>(nr.x, nr.y, nr.z, tap.z, tap.w);
    const float npow = P->sigmas.y * std::pow(coherenceOf<L1>(nr.x, nr.y, nr.z), 16.0f);
    args.buffer<float4>(color)[p.i] = colour;
    args.buffer<float4>(noise)[p.i] = float4(demodVar, 0.0f, npow, 0.0f);
    args.buffer<float4>(guide)[p.i] = float4(nr, depth);
    args.buffer<float4>(albedo)[p.i] = float4(alb, 1.0f);
    args.buffer<float4>(taps)[p.i] = tap;
}

namespace {

// The threadgroup's pixels of a w x h image row by row: `block(i)` for each run of simd::kWidth pixels from
// index i (none with one lane), `pixel(t)` with the thread of each pixel left at the row's end.
template <class Block, class OnePixel>
void forGroupBlocks(const gpu::ThreadgroupContext& group, std::uint32_t w, std::uint32_t h, Block&& block,
                    OnePixel&& pixel) {
    constexpr std::uint32_t N = simd::kWidth;
    const uint3 base = group.threadgroupPositionInGrid * group.threadsPerThreadgroup;
    const std::uint32_t xEnd = std::min(base.x + group.threadsInThreadgroup.x, w);
    for (std::uint32_t ty = 0; ty < group.threadsInThreadgroup.y; ++ty) {
        const std::uint32_t y = base.y + ty;
        if (y >= h) break;
        std::uint32_t x = base.x;
        for (; N > 1 && x + N <= xEnd; x += N) block(std::size_t(y) * w + x);
        for (; x < xEnd; ++x) {
            gpu::ThreadPosition t;
            t.threadPositionInGrid = uint3(x, y, 0);
            pixel(static_cast<const gpu::ThreadPosition&>(t));
        }
    }
}

struct PrepPass {
    const float4* accum;
    const float4* guideA;
    const float4* guideB;
    float4* color;
    float4* guide;
    float4* albedo;
    float4* noise;
    float4* taps;
    float normalPower;
};

// denoisePrep's pixels p0 .. p0 + N - 1 side by side in N lanes, each with denoisePrep's arithmetic (std::max
// and glm::max as the selects they are, glm::length as the root of x x + y y + z z); the power stays the
// library's, lane by lane.
template <class L>
void prepBlock(const PrepPass& q, std::size_t p0) {
    using F = typename L::F;
    constexpr int N = L::size;
    F ar, ag, ab, aw, gr, gg, gb, gw, nx, ny, nz, sq;
    L::texels(reinterpret_cast<const float*>(q.accum + p0), ar, ag, ab, aw);
    L::texels(reinterpret_cast<const float*>(q.guideA + p0), gr, gg, gb, gw);
    L::texels(reinterpret_cast<const float*>(q.guideB + p0), nx, ny, nz, sq);
    const F n = L::select(aw < 1.0f, L::splat(1.0f), aw);
    const F cr = ar / n, cg = ag / n, cb = ab / n;
    const auto albedoFloor = [](F v) { return L::select(v < 0.02f, L::splat(0.02f), v); };
    const F albR = albedoFloor(gr / n), albG = albedoFloor(gg / n), albB = albedoFloor(gb / n);
    const F depth = gw / n;
    const auto hasNormal = L::sqrt(nx * nx + ny * ny + nz * nz) > 1e-6f;
    nx = L::select(hasNormal, nx / n, L::splat(0.0f));
    ny = L::select(hasNormal, ny / n, L::splat(0.0f));
    nz = L::select(hasNormal, nz / n, L::splat(1.0f));
    const F m1 = cr * 0.2126f + cg * 0.7152f + cb * 0.0722f;
    const F m2 = sq / n;
    const F spread = m2 - m1 * m1;
    const F var = L::select(spread < 0.0f, L::splat(0.0f), spread) / n;
    const F la = albR * 0.2126f + albG * 0.7152f + albB * 0.0722f;
    const F la2 = la * la;
    const F demodVar = var / L::select(la2 < 1e-4f, L::splat(1e-4f), la2);
    const F Cr = cr / albR, Cg = cg / albG, Cb = cb / albB;
    F lum, invLum, cosScale, capped;
    colourTapTerms<L>(Cr, Cg, Cb, lum, invLum);
    guideTapTerms<L>(nx, ny, nz, cosScale, capped);
    float o[16][N];
    const F outs[16] = {Cr,   Cg,   Cb,   demodVar, nx,     ny,       nz,     depth,
                        albR, albG, albB, lum,      invLum, cosScale, capped, coherenceOf<L>(nx, ny, nz)};
    for (int k = 0; k < 16; ++k) L::store(o[k], outs[k]);
    for (int i = 0; i < N; ++i) {
        const std::size_t p = p0 + std::size_t(i);
        const float npow = q.normalPower * std::pow(o[15][i], 16.0f);
        q.color[p] = float4(o[0][i], o[1][i], o[2][i], o[3][i]);
        q.noise[p] = float4(o[3][i], 0.0f, npow, 0.0f);
        q.guide[p] = float4(o[4][i], o[5][i], o[6][i], o[7][i]);
        q.albedo[p] = float4(o[8][i], o[9][i], o[10][i], 1.0f);
        q.taps[p] = float4(o[11][i], o[12][i], o[13][i], o[14][i]);
    }
}

} // namespace

void denoisePrepGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group) {
    using namespace DenoiseBinding::Prep;
    const DenoiseParams* P = args.constant<DenoiseParams>(params);
    if (!P || P->dims.x == 0 || P->dims.y == 0 || P->dims.x > 1u << 30 || P->dims.y > 1u << 30) return;
    if (!fits(args, std::size_t(P->dims.x) * P->dims.y, accum, guideA, guideB, color, guide, albedo, noise,
              taps))
        return;
    const PrepPass q{args.buffer<const float4>(accum),
                     args.buffer<const float4>(guideA),
                     args.buffer<const float4>(guideB),
                     args.buffer<float4>(color),
                     args.buffer<float4>(guide),
                     args.buffer<float4>(albedo),
                     args.buffer<float4>(noise),
                     args.buffer<float4>(taps),
                     P->sigmas.y};
    forGroupBlocks(
        group, P->dims.x, P->dims.y,
        [&](std::size_t first) { prepBlock<simd::Lanes<simd::kWidth>>(q, first); },
        [&](const gpu::ThreadPosition& t) { denoisePrep(args, t); });
}

namespace {

struct AtrousPass {
    const float4* src;
    const float4* gd;
    float4* dst;
    const float4* tapSrc; // the tap terms of src and of dst
    float4* tapDst;
    const float4* albedo; // with `finished`, both bound or both null: the pass also finishes its pixels
    float4* finished;
    float* nz; // four floats per pixel
    int w, h, step;
    std::size_t rd, wr;
    float4 sigmas, chroma;
};

// One pass over pixels x0 .. x0 + count - 1 of row y (count <= N), the pixels side by side in N lanes:
// consecutive pixels of a row, so that their taps are consecutive too.
template <int N>
void atrousRow(const AtrousPass& v, int x0, int y, int count) {
    using L = simd::Lanes<N>;
    using F = typename L::F;
    const bool chromaStop = v.chroma.y > 0.0f;
    const bool cohStop = v.sigmas.w > 0.0f;
    const float invSigW = cohStop ? 1.0f / v.sigmas.w : 0.0f;

    // The lanes' own pixels and the variances of their 3 x 3 neighbourhoods (clamped at the edges); lanes
    // past `count` repeat the last pixel and are not written.
    F C0r, C0g, C0b, C0w, G0x, G0y, G0z, G0w, Npow, var3[9];
    const std::size_t p0 = std::size_t(y) * std::size_t(v.w) + std::size_t(x0);
    if (N > 1 && count == N && x0 >= 1 && x0 + N + 1 <= v.w) {
        // A block inside the row reads its pixels and their neighbours' variances as vectors.
        L::texels(reinterpret_cast<const float*>(v.src + p0), C0r, C0g, C0b, C0w);
        L::texels(reinterpret_cast<const float*>(v.gd + p0), G0x, G0y, G0z, G0w);
        Npow = L::template channel<2>(v.nz + 4 * p0);
        for (int dy = -1, k = 0; dy <= 1; ++dy) {
            const std::size_t yy = std::size_t(clampi(y + dy, 0, v.h - 1));
            const float* row =
                reinterpret_cast<const float*>(v.src + yy * std::size_t(v.w) + std::size_t(x0));
            for (int dx = -1; dx <= 1; ++dx, ++k) var3[k] = L::template channel<3>(row + 4 * dx);
        }
    } else {
        float own[8][N], var[9][N], npow[N];
        for (int i = 0; i < N; ++i) {
            const int x = x0 + std::min(i, count - 1);
            const std::size_t p = std::size_t(y) * std::size_t(v.w) + std::size_t(x);
            for (int ch = 0; ch < 4; ++ch) {
                own[ch][i] = v.src[p][ch];
                own[4 + ch][i] = v.gd[p][ch];
            }
            npow[i] = v.nz[4 * p + 2];
            for (int dy = -1, k = 0; dy <= 1; ++dy) {
                const std::size_t yy = std::size_t(clampi(y + dy, 0, v.h - 1));
                for (int dx = -1; dx <= 1; ++dx, ++k)
                    var[k][i] = v.src[yy * std::size_t(v.w) + clampi(x + dx, 0, v.w - 1)].w;
            }
        }
        C0r = L::load(own[0]), C0g = L::load(own[1]), C0b = L::load(own[2]), C0w = L::load(own[3]);
        G0x = L::load(own[4]), G0y = L::load(own[5]), G0z = L::load(own[6]), G0w = L::load(own[7]);
        Npow = L::load(npow);
        for (int k = 0; k < 9; ++k) var3[k] = L::load(var[k]);
    }
    const F L0 = C0r * 0.2126f + C0g * 0.7152f + C0b * 0.0722f;
    // Coherence: a pixel straddling a crease matches neither side's normal, so its normal stop relaxes.
    const F Coh = coherenceOf<L>(G0x, G0y, G0z);
    const F cohFloor = L::select(Coh < 1e-6f, L::splat(1e-6f), Coh);
    const F N0x = G0x / cohFloor, N0y = G0y / cohFloor, N0z = G0z / cohFloor;
    // Local noise: a 3 x 3 binomial mean of the variance.
    F meanVar = L::splat(0.0f);
    for (int k = 0; k < 9; ++k) {
        const float wy = k / 3 == 1 ? 0.5f : 0.25f;
        meanVar += (k % 3 == 1 ? 0.5f : 0.25f) * wy * var3[k];
    }
    const F sd = L::sqrt(L::select(meanVar < 0.0f, L::splat(0.0f), meanVar));
    const F invL0 = 1.0f / L::select(L0 < 1e-6f, L::splat(1e-6f), L0);
    const F InvSigL = 1.0f / (v.sigmas.x * sd + 0.02f * L0 + 1e-4f);
    const F U0r = C0r * invL0, U0g = C0g * invL0, U0b = C0b * invL0;
    const F InvSigU = chromaStop ? 1.0f / (v.chroma.y + v.chroma.z * sd * invL0) : L::splat(0.0f);
    const F DepthScale =
        1.0f / (v.sigmas.z * L::select(G0w < 0.1f, L::splat(0.1f), G0w) * float(v.step) + 1e-4f);
    const auto npowOff = Npow == 0.0f;

    F sr = L::splat(0.0f), sg = sr, sb = sr, varSum = sr, pvSum = sr, wsum = sr;
    const float chromaX = v.chroma.x;
    for (int dy = -2; dy <= 2; ++dy) {
        const int ty = y + dy * v.step;
        if (ty < 0 || ty >= v.h) continue;
        const std::size_t row = std::size_t(ty) * std::size_t(v.w);
        const float* srcRow = reinterpret_cast<const float*>(v.src + row);
        const float* guideRow = reinterpret_cast<const float*>(v.gd + row);
        const float* noiseRow = v.nz + 4 * row;
        const float* tapRow = reinterpret_cast<const float*>(v.tapSrc + row);
        const float ky = kSpline[std::abs(dy)];
        for (int dx = -2; dx <= 2; ++dx) {
            const float k = kSpline[std::abs(dx)] * ky;
            const int offset = x0 + dx * v.step;
            F cx, cy, cz, cw, gx, gy, gz, gw, pv, lq, il, cosScale, capped;
            typename L::M inside;
            if (count == N && offset >= 0 && offset + N <= v.w) {
                // Interior blocks read N consecutive pixels.
                L::texels(srcRow + 4 * offset, cx, cy, cz, cw);
                L::texels(guideRow + 4 * offset, gx, gy, gz, gw);
                L::texels(tapRow + 4 * offset, lq, il, cosScale, capped);
                // The neighbours' noise is read one component at a time: their threads write the other.
                pv = v.rd == 0 ? L::template channelOnly<0>(noiseRow + 4 * offset)
                               : L::template channelOnly<1>(noiseRow + 4 * offset);
                inside = L::allLanes();
            } else {
                // Blocks at the edges: taps outside the image read a clamped pixel and weigh 0.
                float t[13][N];
                bool in[N];
                for (int i = 0; i < N; ++i) {
                    const int tx = offset + i;
                    in[i] = tx >= 0 && tx < v.w && i < count;
                    const int cxi = tx < 0 ? 0 : (tx >= v.w ? v.w - 1 : tx);
                    for (int ch = 0; ch < 4; ++ch) {
                        t[ch][i] = srcRow[4 * cxi + ch];
                        t[4 + ch][i] = guideRow[4 * cxi + ch];
                    }
                    t[8][i] = noiseRow[4 * cxi + v.rd];
                    for (int ch = 0; ch < 4; ++ch) t[9 + ch][i] = tapRow[4 * cxi + ch];
                }
                cx = L::load(t[0]), cy = L::load(t[1]), cz = L::load(t[2]), cw = L::load(t[3]);
                gx = L::load(t[4]), gy = L::load(t[5]), gz = L::load(t[6]), gw = L::load(t[7]);
                pv = L::load(t[8]);
                lq = L::load(t[9]), il = L::load(t[10]), cosScale = L::load(t[11]), capped = L::load(t[12]);
                inside = L::maskOf(in);
            }

            // Depth, colour, chromaticity, coherence and normal stops, summed in one exponent; a stop that
            // is switched off multiplies by 0.
            F expo = L::abs(G0w - gw) * DepthScale;
            const F dlum = L0 - lq;
            const F dch =
                largest3<L>(L::abs(C0r - cx - dlum), L::abs(C0g - cy - dlum), L::abs(C0b - cz - dlum));
            expo += (L::abs(dlum) + chromaX * dch) * InvSigL;
            const F du = largest3<L>(L::abs(U0r - cx * il), L::abs(U0g - cy * il), L::abs(U0b - cz * il));
            expo += du * InvSigU;
            const F gap = Coh - capped;
            expo += L::select(gap > 0.0f, gap, L::splat(0.0f)) * invSigW;
            // max(cos, 0)^npow as the exponent term -npow log(cos).
            const F cosN = (N0x * gx + N0y * gy + N0z * gz) * cosScale;
            expo -= Npow * logUnit<L>(cosN);
            const auto kept = inside & (npowOff | (cosN > 0.0f));

            const F wt = L::select(kept, L::splat(k), L::splat(0.0f)) * simd::expNonPositive<L>(-expo);
            sr += cx * wt;
            sg += cy * wt;
            sb += cz * wt;
            varSum += cw * wt * wt;
            pvSum += pv * wt;
            wsum += wt;
        }
    }

    if (N > 1 && count == N) {
        // The block's outputs as vectors; a pixel without weight keeps its source (below, one by one).
        const auto weighed = wsum > 0.0f;
        const F inv = 1.0f / wsum;
        F Tx, Ty, Tz, Tw;
        L::texels(reinterpret_cast<const float*>(v.tapSrc + p0), Tx, Ty, Tz, Tw);
        const F Or = L::select(weighed, sr * inv, C0r), Og = L::select(weighed, sg * inv, C0g),
                Ob = L::select(weighed, sb * inv, C0b), Ow = L::select(weighed, varSum * inv * inv, C0w);
        const F pvOld =
            v.rd == 0 ? L::template channel<0>(v.nz + 4 * p0) : L::template channel<1>(v.nz + 4 * p0);
        const F Opv = L::select(weighed, pvSum * inv, pvOld);
        F lum, invLum;
        colourTapTerms<L>(Or, Og, Ob, lum, invLum);
        float o[4][N], t[2][N], pv[N];
        L::store(o[0], Or), L::store(o[1], Og), L::store(o[2], Ob), L::store(o[3], Ow);
        L::store(t[0], L::select(weighed, lum, Tx)), L::store(t[1], L::select(weighed, invLum, Ty));
        L::store(pv, Opv);
        float tz[N], tw[N];
        L::store(tz, Tz), L::store(tw, Tw);
        for (int i = 0; i < N; ++i) {
            const std::size_t p = p0 + std::size_t(i);
            v.dst[p] = float4(o[0][i], o[1][i], o[2][i], o[3][i]);
            v.nz[4 * p + v.wr] = pv[i];
            v.tapDst[p] = float4(t[0][i], t[1][i], tz[i], tw[i]);
            if (v.finished) v.finished[p] = finishedPixel(v.dst[p], v.albedo[p]);
        }
        return;
    }
    float osr[N], osg[N], osb[N], ovar[N], opv[N], ow[N];
    L::store(osr, sr), L::store(osg, sg), L::store(osb, sb);
    L::store(ovar, varSum), L::store(opv, pvSum), L::store(ow, wsum);
    for (int i = 0; i < count; ++i) {
        const std::size_t p = p0 + std::size_t(i);
        // Only component `wr` of this pixel's noise is written; neighbours read component `rd`.
        if (ow[i] > 0.0f) {
            const float inv = 1.0f / ow[i];
            const float4 out(osr[i] * inv, osg[i] * inv, osb[i] * inv, ovar[i] * inv * inv);
            v.dst[p] = out;
            v.nz[4 * p + v.wr] = opv[i] * inv;
            float4 tap = v.tapSrc[p];
            colourTapTerms<simd::Lanes<1>>(out.x, out.y, out.z, tap.x, tap.y);
            v.tapDst[p] = tap;
        } else {
            v.dst[p] = v.src[p];
            v.nz[4 * p + v.wr] = v.nz[4 * p + v.rd];
            v.tapDst[p] = v.tapSrc[p];
        }
        if (v.finished) v.finished[p] = finishedPixel(v.dst[p], v.albedo[p]);
    }
}

bool atrousPassOf(const gpu::ArgumentTable& args, AtrousPass& v) {
    using namespace DenoiseBinding::Atrous;
    const DenoiseParams* P = args.constant<DenoiseParams>(params);
    if (!P || P->dims.x == 0 || P->dims.y == 0 || P->dims.x > 1u << 24 || P->dims.y > 1u << 24) return false;
    if (!fits(args, std::size_t(P->dims.x) * P->dims.y, source, guide, destination, noise, sourceTaps,
              destinationTaps))
        return false;
    v.src = args.buffer<const float4>(source);
    v.tapSrc = args.buffer<const float4>(sourceTaps);
    v.tapDst = args.buffer<float4>(destinationTaps);
    v.albedo = nullptr;
    v.finished = nullptr;
    if (args.buffer<float4>(albedo) || args.buffer<float4>(finished)) {
        if (!fits(args, std::size_t(P->dims.x) * P->dims.y, albedo, finished)) return false;
        v.albedo = args.buffer<const float4>(albedo);
        v.finished = args.buffer<float4>(finished);
    }
    v.gd = args.buffer<const float4>(guide);
    v.dst = args.buffer<float4>(destination);
    v.nz = reinterpret_cast<float*>(args.buffer<float4>(noise));
    v.w = int(P->dims.x);
    v.h = int(P->dims.y);
    v.step = int(std::min<std::uint32_t>(std::max<std::uint32_t>(P->dims.z, 1u), 1u << 20));
    v.rd = P->dims.w % 2u;
    v.wr = 1 - v.rd;
    v.sigmas = P->sigmas;
    v.chroma = P->chroma;
    return true;
}

} // namespace

void denoiseAtrous(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    AtrousPass v;
    if (!atrousPassOf(args, v)) return;
    if (t.threadPositionInGrid.x >= std::uint32_t(v.w) || t.threadPositionInGrid.y >= std::uint32_t(v.h))
        return;
    atrousRow<1>(v, int(t.threadPositionInGrid.x), int(t.threadPositionInGrid.y), 1);
}

void denoiseAtrousGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group) {
    AtrousPass v;
    if (!atrousPassOf(args, v)) return;
    const uint3 base = group.threadgroupPositionInGrid * group.threadsPerThreadgroup;
    for (std::uint32_t ty = 0; ty < group.threadsInThreadgroup.y; ++ty) {
        const std::uint32_t y = base.y + ty;
        if (y >= std::uint32_t(v.h)) break;
        for (std::uint32_t tx = 0; tx < group.threadsInThreadgroup.x; tx += simd::kWidth) {
            const std::uint32_t x = base.x + tx;
            if (x >= std::uint32_t(v.w)) break;
            const std::uint32_t count = std::min(
                {std::uint32_t(simd::kWidth), group.threadsInThreadgroup.x - tx, std::uint32_t(v.w) - x});
            atrousRow<simd::kWidth>(v, int(x), int(y), int(count));
        }
    }
}

void denoiseFinish(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace DenoiseBinding::Finish;
    const DenoiseParams* P = args.constant<DenoiseParams>(params);
    Pixel p;
    if (!P || !pixelOf(t, P->dims.x, P->dims.y, p)) return;
    if (!fits(args, pixelCount(p), irradiance, albedo, destination)) return;
    args.buffer<float4>(destination)[p.i] =
        finishedPixel(args.buffer<const float4>(irradiance)[p.i], args.buffer<const float4>(albedo)[p.i]);
}

void denoiseResid(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace DenoiseBinding::Resid;
    const uint4* D = args.constant<uint4>(dims);
    Pixel p;
    if (!D || !pixelOf(t, D->x, D->y, p)) return;
    if (!fits(args, pixelCount(p), accum, guideB, denoised, albedo, residual, noise)) return;
    const float4 a = args.buffer<const float4>(accum)[p.i];
    const float4 den = args.buffer<const float4>(denoised)[p.i];
    float4* nzOut = args.buffer<float4>(noise);
    float4* R = args.buffer<float4>(residual);
    const float n = a.w;
    const float3 d = rgb(den) / std::max(den.w, 1e-6f);
    const float ld = std::max(luminance(d), 1e-6f);
    const float4 nz = nzOut[p.i];
    const float pvl = D->z == 0 ? nz.x : nz.y;
    if (!(n > 0.0f)) {
        R[p.i] = float4(-d, ld);
        nzOut[p.i] = float4(kNoSampleNoise);
        return;
    }
    const float3 x = rgb(a) / n;
    const float lx = luminance(x);
    const float s2 = std::max(args.buffer<const float4>(guideB)[p.i].w / n - lx * lx, 0.0f) / n;
    const float la = luminance(rgb(args.buffer<const float4>(albedo)[p.i]));
    const float nl = std::max(pvl * la * la, s2);
    // Spread over the channels by chromaticity, whichever gives more: a coloured outlier must not read as
    // chroma detail.
    const float3 qd = glm::max(d, float3(0.0f)) / ld;
    const float3 qx = glm::max(x, float3(0.0f)) / std::max(lx, 1e-6f);
    const float3 q = glm::max(qd * qd, qx * qx);
    R[p.i] = float4(x - d, ld);
    nzOut[p.i] = float4(nl * q, s2);
}

namespace {

struct ResidPass {
    const float4* accum;
    const float4* guideB;
    const float4* denoised;
    const float4* albedo;
    float4* residual;
    float4* noise;
    bool levelInY; // the filter's final level in the noise's y (else x)
};

// denoiseResid's pixels p0 .. p0 + N - 1 side by side in N lanes, each with denoiseResid's arithmetic (its
// std::max and glm::max as selects; a pixel without samples takes the other branch's values by select).
template <class L>
void residBlock(const ResidPass& r, std::size_t p0) {
    using F = typename L::F;
    constexpr int N = L::size;
    const auto atLeast = [](F v, float floor) { return L::select(v < floor, L::splat(floor), v); };
    const auto lumOf = [](F x, F y, F z) { return x * 0.2126f + y * 0.7152f + z * 0.0722f; };
    F ar, ag, ab, aw, er, eg, eb, ew, nzx, nzy, nzz, nzw, br, bg, bb, bw, al, am, an, ao;
    L::texels(reinterpret_cast<const float*>(r.accum + p0), ar, ag, ab, aw);
    L::texels(reinterpret_cast<const float*>(r.denoised + p0), er, eg, eb, ew);
    L::texels(reinterpret_cast<const float*>(r.noise + p0), nzx, nzy, nzz, nzw);
    L::texels(reinterpret_cast<const float*>(r.guideB + p0), br, bg, bb, bw);
    L::texels(reinterpret_cast<const float*>(r.albedo + p0), al, am, an, ao);
    const F n = aw;
    const F dw = atLeast(ew, 1e-6f);
    const F dr = er / dw, dg = eg / dw, db = eb / dw;
    const F ld = atLeast(lumOf(dr, dg, db), 1e-6f);
    const F pvl = r.levelInY ? nzy : nzx;
    const auto sampled = n > 0.0f;
    const F xr = ar / n, xg = ag / n, xb = ab / n;
    const F lx = lumOf(xr, xg, xb);
    const F spread = bw / n - lx * lx;
    const F s2 = L::select(spread < 0.0f, L::splat(0.0f), spread) / n;
    const F la = lumOf(al, am, an);
    const F level = pvl * la * la;
    const F nl = L::select(level < s2, s2, level);
    const F lxFloor = atLeast(lx, 1e-6f);
    const auto spreadOf = [&](F d, F x) {
        const F qd = L::select(d < 0.0f, L::splat(0.0f), d) / ld;
        const F qx = L::select(x < 0.0f, L::splat(0.0f), x) / lxFloor;
        const F qd2 = qd * qd, qx2 = qx * qx;
        return nl * L::select(qd2 < qx2, qx2, qd2);
    };
    const F none = L::splat(kNoSampleNoise);
    const F outs[8] = {L::select(sampled, xr - dr, -dr),           L::select(sampled, xg - dg, -dg),
                       L::select(sampled, xb - db, -db),           ld,
                       L::select(sampled, spreadOf(dr, xr), none), L::select(sampled, spreadOf(dg, xg), none),
                       L::select(sampled, spreadOf(db, xb), none), L::select(sampled, s2, none)};
    float o[8][N];
    for (int k = 0; k < 8; ++k) L::store(o[k], outs[k]);
    for (int i = 0; i < N; ++i) {
        r.residual[p0 + std::size_t(i)] = float4(o[0][i], o[1][i], o[2][i], o[3][i]);
        r.noise[p0 + std::size_t(i)] = float4(o[4][i], o[5][i], o[6][i], o[7][i]);
    }
}

} // namespace

void denoiseResidGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group) {
    using namespace DenoiseBinding::Resid;
    const uint4* D = args.constant<uint4>(dims);
    if (!D || D->x == 0 || D->y == 0 || D->x > 1u << 30 || D->y > 1u << 30) return;
    if (!fits(args, std::size_t(D->x) * D->y, accum, guideB, denoised, albedo, residual, noise)) return;
    const ResidPass r{args.buffer<const float4>(accum),
                      args.buffer<const float4>(guideB),
                      args.buffer<const float4>(denoised),
                      args.buffer<const float4>(albedo),
                      args.buffer<float4>(residual),
                      args.buffer<float4>(noise),
                      D->z != 0};
    forGroupBlocks(
        group, D->x, D->y, [&](std::size_t first) { residBlock<simd::Lanes<simd::kWidth>>(r, first); },
        [&](const gpu::ThreadPosition& t) { denoiseResid(args, t); });
}

void denoiseCrease(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace DenoiseBinding::Crease;
    const uint4* D = args.constant<uint4>(dims);
    const float4* Cp = args.constant<float4>(params);
    Pixel p;
    if (!D || !Cp || !pixelOf(t, D->x, D->y, p)) return;
    if (!fits(args, pixelCount(p), residual, noise, guide, destination)) return;
    const float4 C = *Cp;
    const float4* R = args.buffer<const float4>(residual);
    const float4* V = args.buffer<const float4>(noise);
    const float4* G = args.buffer<const float4>(guide);
    float4* out = args.buffer<float4>(destination);
    const float4 r0 = R[p.i];
    const float4 g0 = G[p.i];
    const float coh = glm::length(rgb(g0));
    if (coh >= C.x) {
        out[p.i] = r0;
        return;
    }
    const float depthTol = 0.05f * std::max(g0.w, 0.1f);
    float3 S = rgb(r0), Vs = rgb(V[p.i]);
    int m = 1;
    for (int dy = -3; dy <= 3; ++dy) {
        const int y = p.y + dy;
        if (y < 0 || y >= p.h) continue;
        for (int dx = -3; dx <= 3; ++dx) {
            const int x = p.x + dx;
            if (x < 0 || x >= p.w || (dx == 0 && dy == 0)) continue;
            const std::size_t j = at(p, x, y);
            const float4 g = G[j];
            const float cq = glm::length(rgb(g));
            if (!(cq < C.x) || !(std::fabs(cq - coh) < C.y)) continue;
            const float reach = float(std::max({std::abs(dx), std::abs(dy), 1}));
            if (!(std::fabs(g.w - g0.w) < depthTol * reach)) continue;
            const float4 r = R[j];
            if (!(r.w < 2.0f * r0.w && 2.0f * r.w > r0.w)) continue;
            S += rgb(r);
            Vs += rgb(V[j]);
            ++m;
        }
    }
    if (m < 3) {
        out[p.i] = r0;
        return;
    }
    const float fm = float(m);
    const float3 mres = S / fm;
    const float3 vm = Vs / (fm * fm);
    const float3 b2 = glm::max(mres * mres - C.z * vm, float3(0.0f));
    const float3 corr = b2 / glm::max(b2 + vm, float3(1e-30f)) * mres;
    out[p.i] = float4(rgb(r0) - corr, r0.w);
}

namespace {

struct Restore2Pass {
    const float4* A;
    const float4* R;
    const float4* V;
    float4* out;
    float k;
    int w, h;
};

bool restore2PassOf(const gpu::ArgumentTable& args, Restore2Pass& r) {
    using namespace DenoiseBinding::Restore2;
    const uint4* D = args.constant<uint4>(dims);
    const float4* Cp = args.constant<float4>(params);
    if (!D || !Cp || D->x == 0 || D->y == 0 || D->x > 1u << 30 || D->y > 1u << 30) return false;
    if (!fits(args, std::size_t(D->x) * D->y, accum, residual, noise, destination)) return false;
    r.A = args.buffer<const float4>(accum);
    r.R = args.buffer<const float4>(residual);
    r.V = args.buffer<const float4>(noise);
    r.out = args.buffer<float4>(destination);
    r.k = Cp->x;
    r.w = int(D->x);
    r.h = int(D->y);
    return true;
}

// Pixels x0 .. x0 + N - 1 of row y side by side in N lanes. With N > 1 every tap of the block must lie
// inside the row (x0 >= 2, x0 + N + 2 <= w); one lane clamps its taps at the edges.
template <int N>
void restore2Row(const Restore2Pass& r, int x0, int y) {
    using L = simd::Lanes<N>;
    using F = typename L::F;
    const auto texelsAt = [&](const float4* plane, int tx, int ty, F& cx, F& cy, F& cz, F& cw) {
        const std::size_t i = std::size_t(clampi(ty, 0, r.h - 1)) * std::size_t(r.w) + clampi(tx, 0, r.w - 1);
        L::texels(reinterpret_cast<const float*>(plane + i), cx, cy, cz, cw);
    };

    // Per window and channel: the residual energy and noise, less the tap with the largest normalised term
    // (a lone outlier sample).
    F wmax = L::splat(0.0f);
    const auto window = [&](int taps, auto&& tapAt) {
        F E[3], Nv[3], bestE[3], bestV[3];
        for (int ch = 0; ch < 3; ++ch)
            E[ch] = Nv[ch] = bestE[ch] = L::splat(0.0f), bestV[ch] = L::splat(1.0f);
        for (int s = 0; s < taps; ++s) {
            int tx, ty;
            tapAt(s, tx, ty);
            F rr[4], vv[4];
            texelsAt(r.R, tx, ty, rr[0], rr[1], rr[2], rr[3]);
            texelsAt(r.V, tx, ty, vv[0], vv[1], vv[2], vv[3]);
            for (int ch = 0; ch < 3; ++ch) {
                const F e = rr[ch] * rr[ch];
                E[ch] += e;
                Nv[ch] += vv[ch];
                const auto better = e * bestV[ch] > bestE[ch] * vv[ch];
                bestE[ch] = L::select(better, e, bestE[ch]);
                bestV[ch] = L::select(better, vv[ch], bestV[ch]);
            }
        }
        for (int ch = 0; ch < 3; ++ch) {
            const F e = E[ch] - bestE[ch];
            const F nv = Nv[ch] - L::select(bestE[ch] > 0.0f, bestV[ch], L::splat(0.0f));
            F t = (e - r.k * nv) / e;
            t = L::select(t < 0.0f, L::splat(0.0f), L::select(1.0f < t, L::splat(1.0f), t));
            wmax = L::select(e > 0.0f, L::select(wmax < t, t, wmax), wmax);
        }
    };
    window(25, [&](int s, int& tx, int& ty) {
        tx = x0 + s % 5 - 2;
        ty = y + s / 5 - 2;
    });
    // Thin lines: a line's residual is coherent along it, and a square window dilutes it below the noise.
    constexpr int kLines[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    for (const auto& dir : kLines) {
        window(5, [&](int s, int& tx, int& ty) {
            tx = x0 + (s - 2) * dir[0];
            ty = y + (s - 2) * dir[1];
        });
    }

    F ax, ay, az, aw, r0x, r0y, r0z, r0w;
    texelsAt(r.A, x0, y, ax, ay, az, aw);
    texelsAt(r.R, x0, y, r0x, r0y, r0z, r0w);
    const F keep = 1.0f - wmax;
    const auto sampled = aw > 0.0f;
    float o[3][N];
    L::store(o[0], L::select(sampled, ax / aw - keep * r0x, -r0x));
    L::store(o[1], L::select(sampled, ay / aw - keep * r0y, -r0y));
    L::store(o[2], L::select(sampled, az / aw - keep * r0z, -r0z));
    for (int i = 0; i < N; ++i)
        r.out[std::size_t(y) * std::size_t(r.w) + std::size_t(x0 + i)] =
            float4(o[0][i], o[1][i], o[2][i], 1.0f);
}

} // namespace

void denoiseRestore2(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    Restore2Pass r;
    if (!restore2PassOf(args, r)) return;
    if (t.threadPositionInGrid.x >= std::uint32_t(r.w) || t.threadPositionInGrid.y >= std::uint32_t(r.h))
        return;
    restore2Row<1>(r, int(t.threadPositionInGrid.x), int(t.threadPositionInGrid.y));
}

void denoiseRestore2Group(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group) {
    Restore2Pass r;
    if (!restore2PassOf(args, r)) return;
    constexpr int N = simd::kWidth;
    const uint3 base = group.threadgroupPositionInGrid * group.threadsPerThreadgroup;
    const int xEnd = std::min(int(base.x + group.threadsInThreadgroup.x), r.w);
    for (std::uint32_t ty = 0; ty < group.threadsInThreadgroup.y; ++ty) {
        const int y = int(base.y + ty);
        if (y >= r.h) break;
        int x = int(base.x);
        for (; N > 1 && x + N <= xEnd; x += N) {
            if (x >= 2 && x + N + 2 <= r.w) {
                restore2Row<N>(r, x, y);
            } else {
                for (int i = 0; i < N; ++i) restore2Row<1>(r, x + i, y);
            }
        }
        for (; x < xEnd; ++x) restore2Row<1>(r, x, y);
    }
}

void denoiseRestore(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    using namespace DenoiseBinding::Restore;
    const float4* Cp = args.constant<float4>(params);
    if (!Cp) return;
    const float4 C = *Cp;
    // Width and height travel as floats: range-check before converting.
    if (!(C.y >= 1.0f && C.y <= float(1 << 24) && C.z >= 1.0f && C.z <= float(1 << 24))) return;
    Pixel p;
    if (!pixelOf(t, std::uint32_t(C.y), std::uint32_t(C.z), p)) return;
    if (!fits(args, pixelCount(p), accum, guideB, denoised, destination)) return;
    const float4* A = args.buffer<const float4>(accum);
    const float4* GB = args.buffer<const float4>(guideB);
    const float4* Dn = args.buffer<const float4>(denoised);
    const float4 a = A[p.i];
    const float4 d0 = Dn[p.i];
    float4* out = args.buffer<float4>(destination);
    if (!(a.w > 0.0f)) {
        out[p.i] = d0;
        return;
    }
    float R = 0.0f, N = 0.0f;
    for (int dy = -2; dy <= 2; ++dy) {
        const int y = clampi(p.y + dy, 0, p.h - 1);
        for (int dx = -2; dx <= 2; ++dx) {
            const std::size_t j = at(p, clampi(p.x + dx, 0, p.w - 1), y);
            const float n = A[j].w;
            if (!(n > 0.0f)) continue;
            const float mx = luminance(rgb(A[j]) / n);
            const float md = luminance(rgb(Dn[j]) / std::max(Dn[j].w, 1e-6f));
            R += (mx - md) * (mx - md);
            N += std::max(GB[j].w / n - mx * mx, 0.0f) / n;
        }
    }
    const float w = R > 0.0f ? std::clamp((R - C.x * N) / R, 0.0f, 1.0f) : 0.0f;
    const float3 x = rgb(a) / a.w;
    const float3 d = rgb(d0) / std::max(d0.w, 1e-6f);
    out[p.i] = float4(d + w * (x - d), 1.0f);
}

namespace {

// Blends one thread's pixel and adds its rounded weight to `weighted`; false, with nothing done, outside the
// image or when a binding is missing or short.
bool blendPixel(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t, std::uint64_t& weighted) {
    using namespace DenoiseBinding::Blend;
    const uint4* D = args.constant<uint4>(dims);
    const float4* Cp = args.constant<float4>(params);
    Pixel p;
    if (!D || !Cp || !pixelOf(t, D->x, D->y, p)) return false;
    if (!fits(args, pixelCount(p), accum, guideB, temporal, inout)) return false;
    if (args.length(stat) < sizeof(BlendCounters) || !args.buffer<BlendCounters>(stat)) return false;
    const float4 C = *Cp;
    const float4* A = args.buffer<const float4>(accum);
    const float4* GB = args.buffer<const float4>(guideB);
    const float floor = 0.004f * C.z;

    // Relative error of the pixel's mean from a spread 9 x 9 neighbourhood, so the mix varies smoothly.
    float vs = 0.0f, ms = 0.0f;
    int count = 0;
    for (int dy = -2; dy <= 2; ++dy) {
        const int y = clampi(p.y + 2 * dy, 0, p.h - 1);
        for (int dx = -2; dx <= 2; ++dx) {
            const std::size_t j = at(p, clampi(p.x + 2 * dx, 0, p.w - 1), y);
            const float n = A[j].w;
            if (!(n > 0.0f)) continue;
            const float m = luminance(rgb(A[j]) / n);
            vs += std::max(GB[j].w / n - m * m, 0.0f) / n;
            ms += m;
            ++count;
        }
    }
    const float e = count > 0 ? std::sqrt(vs / float(count)) / (ms / float(count) + floor) : 1e10f;
    float wm = smoothStep(C.x, C.y, e) * C.w;

    // Bright-edge guard: the temporal denoiser turns a thin bright edge into a row of dots.
    if (wm > 0.0f) {
        const float4 a = A[p.i];
        const float l0 = luminance(rgb(a) / std::max(a.w, 1.0f));
        float lmax = l0;
        for (int dy = -2; dy <= 2; ++dy) {
            const int y = clampi(p.y + dy, 0, p.h - 1);
            for (int dx = -2; dx <= 2; ++dx) {
                const std::size_t j = at(p, clampi(p.x + dx, 0, p.w - 1), y);
                const float n = A[j].w;
                if (n > 0.0f) lmax = std::max(lmax, luminance(rgb(A[j]) / n));
            }
        }
        wm *= 1.0f - smoothStep(2.0f, 4.0f, lmax / (l0 + floor));
    }
    if (!(wm >= 0.0f)) wm = 0.0f;
    wm = std::min(wm, 1.0f);

    float4* io = args.buffer<float4>(inout);
    const float4 at = io[p.i];
    const float4 tm = args.buffer<const float4>(temporal)[p.i];
    const float3 ca = rgb(at) / std::max(at.w, 1e-6f);
    const float3 ct = rgb(tm) / std::max(tm.w, 1e-6f);
    io[p.i] = float4(glm::mix(ca, ct, wm), 1.0f);
    weighted += std::uint64_t(wm * kBlendScale + 0.5f);
    return true;
}

void addBlendCounts(const gpu::ArgumentTable& args, std::uint64_t weighted, std::uint32_t pixels) {
    if (pixels == 0) return;
    BlendCounters* counters = args.buffer<BlendCounters>(DenoiseBinding::Blend::stat);
    gpu::atomicAdd(&counters->weighted, weighted);
    gpu::atomicAdd(&counters->pixels, pixels);
}

} // namespace

void denoiseBlendGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group) {
    std::uint64_t weighted = 0;
    std::uint32_t pixels = 0;
    group.forEachThread(
        [&](const gpu::ThreadPosition& t) { pixels += blendPixel(args, t, weighted) ? 1u : 0u; });
    addBlendCounts(args, weighted, pixels);
}

namespace {

int guideModeOf(const MfxParams& P) {
    const float m = P.camFwd.w;
    if (!(m >= 0.0f && m <= 3.0f)) return 0;
    const int mode = int(m);
    return float(mode) == m ? mode : 0;
}

} // namespace

namespace {

// Texel stores and loads of the temporal denoiser's planes. Where the texture covers the image they go
// straight to its memory in its format (half floats converted as the texture itself converts them, by
// floatToHalf / halfToFloat); otherwise through the texture's checked access.
struct TexelPlane {
    gpu::Texture* texture = nullptr;
    std::byte* data = nullptr; // null: the texture's own access
    std::size_t rowTexels = 0, stride = 0;
    gpu::PixelFormat format = gpu::PixelFormat::invalid;

    TexelPlane(gpu::Texture* t, int w, int h) : texture(t) {
        if (!t || t->width() < std::uint32_t(w) || t->height() < std::uint32_t(h)) return;
        format = t->pixelFormat();
        if (format != gpu::PixelFormat::rgba16Float && format != gpu::PixelFormat::rg16Float &&
            format != gpu::PixelFormat::r16Float && format != gpu::PixelFormat::r32Float)
            return;
        data = t->levelData(0, 0);
        rowTexels = t->levelWidth(0);
        stride = t->texelStride();
    }
    std::byte* address(int x, int y) const {
        return data + (std::size_t(y) * rowTexels + std::size_t(x)) * stride;
    }
    void write(const float4& v, int x, int y) const {
        if (!data) {
            texture->write(v, uint2(std::uint32_t(x), std::uint32_t(y)));
            return;
        }
        std::byte* a = address(x, y);
        switch (format) {
        case gpu::PixelFormat::rgba16Float: {
#if defined(__F16C__)
            // The four at once, rounded as floatToHalf rounds each.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(a), _mm_cvtps_ph(_mm_loadu_ps(&v.x), 0));
#else
            const std::uint16_t h[4] = {floatToHalf(v.x), floatToHalf(v.y), floatToHalf(v.z),
                                        floatToHalf(v.w)};
            std::memcpy(a, h, 8);
#endif
            break;
        }
        case gpu::PixelFormat::rg16Float: {
            const std::uint16_t h[2] = {floatToHalf(v.x), floatToHalf(v.y)};
            std::memcpy(a, h, 4);
            break;
        }
        case gpu::PixelFormat::r16Float: {
            const std::uint16_t h = floatToHalf(v.x);
            std::memcpy(a, &h, 2);
            break;
        }
        default:
            std::memcpy(a, &v.x, 4);
            break;
        }
    }
    float4 read(int x, int y) const {
        if (!data || format != gpu::PixelFormat::rgba16Float)
            return texture->read(uint2(std::uint32_t(x), std::uint32_t(y)));
        std::uint16_t h[4];
        std::memcpy(h, address(x, y), 8);
        return float4(halfToFloat(h[0]), halfToFloat(h[1]), halfToFloat(h[2]), halfToFloat(h[3]));
    }
};

// mfxPrep's bindings, checked once per threadgroup.
struct MfxPrepPass {
    const MfxParams* P = nullptr;
    const float4 *accum = nullptr, *guideA = nullptr, *guideB = nullptr, *guideX = nullptr;
    std::uint32_t w = 0, h = 0;
    TexelPlane color{nullptr, 0, 0}, depth = color, diffuse = color, specular = color, normal = color,
                                     roughness = color, motion = color;
};

bool mfxPrepPassOf(const gpu::ArgumentTable& args, MfxPrepPass& v) {
    using namespace DenoiseBinding::MfxPrep;
    v.P = args.constant<MfxParams>(params);
    if (!v.P) return false;
    const std::uint32_t w = v.P->dims.x, h = v.P->dims.y;
    if (w == 0 || h == 0 || w > 1u << 30 || h > 1u << 30) return false;
    const std::size_t pixels = std::size_t(w) * std::size_t(h);
    if (!fits(args, pixels, accum, guideA, guideB) || args.count<float4>(guideX) < 3 * pixels) return false;
    gpu::Texture* t[7] = {args.texture(color),    args.texture(depth),  args.texture(diffuse),
                          args.texture(specular), args.texture(normal), args.texture(roughness),
                          args.texture(motion)};
    for (gpu::Texture* texture : t)
        if (!texture) return false;
    v.w = w;
    v.h = h;
    v.accum = args.buffer<const float4>(accum);
    v.guideA = args.buffer<const float4>(guideA);
    v.guideB = args.buffer<const float4>(guideB);
    v.guideX = args.buffer<const float4>(guideX);
    v.color = TexelPlane(t[0], int(w), int(h));
    v.depth = TexelPlane(t[1], int(w), int(h));
    v.diffuse = TexelPlane(t[2], int(w), int(h));
    v.specular = TexelPlane(t[3], int(w), int(h));
    v.normal = TexelPlane(t[4], int(w), int(h));
    v.roughness = TexelPlane(t[5], int(w), int(h));
    v.motion = TexelPlane(t[6], int(w), int(h));
    return true;
}

// A pixel no sample reached: black, no guides, a normal facing the camera, full roughness (its motion is
// written by the caller).
void writeEmptyPrepPixel(const MfxPrepPass& v, int x, int y) {
    v.color.write(float4(0.0f, 0.0f, 0.0f, 1.0f), x, y);
    v.depth.write(float4(0.0f), x, y);
    v.diffuse.write(float4(0.0f), x, y);
    v.specular.write(float4(0.0f), x, y);
    v.normal.write(float4(0.0f, 0.0f, 1.0f, 0.0f), x, y);
    v.roughness.write(float4(1.0f), x, y);
}

void mfxPrepPixel(const MfxPrepPass& v, int x, int y) {
    const MfxParams& P = *v.P;
    const std::size_t i = std::size_t(y) * std::size_t(v.w) + std::size_t(x);
    const float4 a = v.accum[i];
    const float4 gA = v.guideA[i];
    const float4 gB = v.guideB[i];
    const float4* GX = v.guideX;
    const float n = a.w;
    const bool panorama = P.camPos.w > 0.0f;
    const float W = float(v.w), H = float(v.h);
    const float2 pc(float(x) + 0.5f, float(y) + 0.5f);

    // View ray of the pixel centre.
    float3 d;
    if (panorama) {
        d = equirectDir(pc, W, H, P.camPos.w, rgb(P.camFwd), glm::normalize(rgb(P.camRight)),
                        glm::normalize(rgb(P.camUp)));
    } else {
        const float2 ndc = pc / float2(W, H) * 2.0f - 1.0f;
        d = glm::normalize(rgb(P.camFwd) + ndc.x * rgb(P.camRight) - ndc.y * rgb(P.camUp));
    }

    // Motion toward the previous frame's pixel, from the mean first-hit point.
    float2 mv(0.0f);
    if (P.prevPos.w != 0.0f && n > 0.0f && !panorama) {
        const float dist = gA.w / n;
        const float3 point = rgb(P.camPos) + d * (dist > 0.0f ? dist : 1e4f);
        const float3 vp = point - rgb(P.prevPos);
        const float z = glm::dot(vp, rgb(P.prevFwd));
        if (z > 1e-4f) {
            const float3 pr = rgb(P.prevRight), pu = rgb(P.prevUp);
            const float2 prevNdc(glm::dot(vp, pr) / (z * glm::dot(pr, pr)),
                                 -glm::dot(vp, pu) / (z * glm::dot(pu, pu)));
            const float2 prevPixel = (prevNdc + 1.0f) * 0.5f * float2(W, H);
            mv = (prevPixel - pc) * P.prevPos.w;
            if (badFloat(mv.x) || badFloat(mv.y)) mv = float2(0.0f);
        }
    }
    v.motion.write(float4(mv, 0.0f, 0.0f), x, y);

    if (!(n > 0.0f)) {
        writeEmptyPrepPixel(v, x, y);
        return;
    }
    const int mode = guideModeOf(P);
    float3 L = rgb(a) / n;
    if (P.dims.w != 0) L -= rgb(GX[3 * i + 2]) / n;
    float3 da = glm::clamp(rgb(GX[3 * i]) / n, 0.0f, 1.0f);
    float3 sa = glm::clamp(rgb(GX[3 * i + 1]) / n, 0.0f, 1.0f);
    if (mode == 2 || mode == 3) L /= glm::max(da + sa, float3(0.02f));
    float3 col = glm::clamp(L * rgb(P.gain), 0.0f, 30000.0f);
    col = finiteOrZero(col);
    v.color.write(float4(col, 1.0f), x, y);
    if (mode == 1) {
        da = float3(0.5f);
        sa = float3(0.04f);
    } else if (mode == 3) {
        da = float3(1.0f);
        sa = float3(0.0f);
    }
    v.diffuse.write(float4(da, 1.0f), x, y);
    v.specular.write(float4(sa, 1.0f), x, y);
    v.roughness.write(float4(std::clamp(GX[3 * i].w / n, 0.0f, 1.0f)), x, y);

    const float zv = std::max(gA.w / n * (panorama ? 1.0f : glm::dot(d, rgb(P.camFwd))), P.gain.w);
    const float dv = P.gain.w / zv;
    v.depth.write(float4(badFloat(dv) ? 0.0f : dv), x, y);

    float3 nr = rgb(gB);
    const float len = glm::length(nr);
    nr = len > 1e-6f ? nr / len : -d;
    if (P.dims.z != 0) {
        const float4 vn = P.worldToView * float4(nr, 0.0f);
        const float vl = glm::length(rgb(vn));
        nr = vl > 0.0f ? rgb(vn) / vl : nr;
    }
    v.normal.write(float4(finiteOrZero(nr), 0.0f), x, y);
}

// mfxPrep over pixels x0 .. x0 + count - 1 of row y of a perspective view, simd::kWidth pixels side by side
// as lanes (shaders/SimdLanes.hpp): the arithmetic of mfxPrepPixel, written over lanes.
// (GCC 12's AVX-512 header seeds the square root's result from an undefined register and warns about it
// where the kernel inlines it.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <int N>
void mfxPrepRow(const MfxPrepPass& v, int x0, int y, int count) {
    using L = simd::Lanes<N>;
    using F = typename L::F;
    using M = typename L::M;
    const MfxParams& P = *v.P;
    const F zero = L::splat(0.0f), one = L::splat(1.0f);
    const auto clamp01 = [&](F a) { return L::min(L::max(a, zero), one); };
    const auto finite = [](F a) { return L::abs(a) < INFINITY; };

    // The inputs, channel by channel: accum, guideA, guideB and the three guideX records.
    float in[6][4][N], column[N];
    for (int i = 0; i < N; ++i) {
        const int x = x0 + std::min(i, count - 1);
        column[i] = float(x) + 0.5f;
        const std::size_t p = std::size_t(y) * std::size_t(v.w) + std::size_t(x);
        const float4 rec[6] = {v.accum[p],      v.guideA[p],         v.guideB[p],
                               v.guideX[3 * p], v.guideX[3 * p + 1], v.guideX[3 * p + 2]};
        for (int r = 0; r < 6; ++r)
            for (int c = 0; c < 4; ++c) in[r][c][i] = rec[r][c];
    }
    const auto at = [&](int r, int c) { return L::load(in[r][c]); };
    const F n = at(0, 3);
    const M sampled = n > 0.0f;
    const float W = float(v.w), H = float(v.h);
    const F pcx = L::load(column);
    const float pcy = float(y) + 0.5f;

    // View ray of the pixel centre.
    const F ndcX = pcx / W * 2.0f - 1.0f;
    const float ndcY = pcy / H * 2.0f - 1.0f;
    F d[3];
    for (int c = 0; c < 3; ++c) d[c] = (P.camFwd[c] + ndcX * P.camRight[c]) - ndcY * P.camUp[c];
    const F invLength = 1.0f / L::sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
    for (F& c : d) c = c * invLength;

    // Motion toward the previous frame's pixel, from the mean first-hit point.
    F mvx = zero, mvy = zero;
    if (P.prevPos.w != 0.0f) {
        const F dist = at(1, 3) / n;
        const F t = L::select(dist > 0.0f, dist, L::splat(1e4f));
        F vp[3];
        for (int c = 0; c < 3; ++c) vp[c] = (P.camPos[c] + d[c] * t) - P.prevPos[c];
        const auto dot = [&](const float4& u) { return (vp[0] * u.x + vp[1] * u.y) + vp[2] * u.z; };
        const F z = dot(P.prevFwd);
        const float rr = glm::dot(rgb(P.prevRight), rgb(P.prevRight)),
                    uu = glm::dot(rgb(P.prevUp), rgb(P.prevUp));
        const F prevNdcX = dot(P.prevRight) / (z * rr), prevNdcY = -dot(P.prevUp) / (z * uu);
        mvx = ((prevNdcX + 1.0f) * 0.5f * W - pcx) * P.prevPos.w;
        mvy = ((prevNdcY + 1.0f) * 0.5f * H - pcy) * P.prevPos.w;
        const M ok = sampled & (z > 1e-4f) & finite(mvx) & finite(mvy);
        mvx = L::select(ok, mvx, zero);
        mvy = L::select(ok, mvy, zero);
    }

    const int mode = guideModeOf(P);
    F col[3], da[3], sa[3];
    for (int c = 0; c < 3; ++c) {
        F lc = at(0, c) / n;
        if (P.dims.w != 0) lc = lc - at(5, c) / n;
        da[c] = clamp01(at(3, c) / n);
        sa[c] = clamp01(at(4, c) / n);
        if (mode == 2 || mode == 3) lc = lc / L::max(da[c] + sa[c], L::splat(0.02f));
        col[c] = L::min(L::max(lc * P.gain[c], zero), L::splat(30000.0f));
    }
    const M colFinite = finite(col[0]) & finite(col[1]) & finite(col[2]);
    for (F& c : col) c = L::select(colFinite, c, zero);
    for (int c = 0; c < 3; ++c) {
        if (mode == 1) da[c] = L::splat(0.5f), sa[c] = L::splat(0.04f);
        if (mode == 3) da[c] = one, sa[c] = zero;
    }
    const F rough = clamp01(at(3, 3) / n);
    const F zv = L::max(at(1, 3) / n * ((d[0] * P.camFwd.x + d[1] * P.camFwd.y) + d[2] * P.camFwd.z),
                        L::splat(P.gain.w));
    F dv = P.gain.w / zv;
    dv = L::select(finite(dv), dv, zero);

    F nr[3] = {at(2, 0), at(2, 1), at(2, 2)};
    const F len = L::sqrt((nr[0] * nr[0] + nr[1] * nr[1]) + nr[2] * nr[2]);
    for (int c = 0; c < 3; ++c) nr[c] = L::select(len > 1e-6f, nr[c] / len, -d[c]);
    if (P.dims.z != 0) {
        const float4x4& m = P.worldToView;
        F vn[3];
        for (int c = 0; c < 3; ++c)
            vn[c] = (m[0][c] * nr[0] + m[1][c] * nr[1]) + (m[2][c] * nr[2] + m[3][c] * 0.0f);
        const F vl = L::sqrt((vn[0] * vn[0] + vn[1] * vn[1]) + vn[2] * vn[2]);
        for (int c = 0; c < 3; ++c) nr[c] = L::select(vl > 0.0f, vn[c] / vl, nr[c]);
    }
    const M normalFinite = finite(nr[0]) & finite(nr[1]) & finite(nr[2]);
    for (F& c : nr) c = L::select(normalFinite, c, zero);

    // The textures' texels, lane by lane; pixels without samples get the defaults.
    float o[16][N];
    const F outs[16] = {mvx,   mvy,   col[0], col[1], col[2], da[0], da[1], da[2],
                        sa[0], sa[1], sa[2],  rough,  dv,     nr[0], nr[1], nr[2]};
    for (int k = 0; k < 16; ++k) L::store(o[k], outs[k]);
    float ns[N];
    L::store(ns, n);
    for (int i = 0; i < count; ++i) {
        const int x = x0 + i;
        v.motion.write(float4(o[0][i], o[1][i], 0.0f, 0.0f), x, y);
        if (!(ns[i] > 0.0f)) {
            writeEmptyPrepPixel(v, x, y);
            continue;
        }
        v.color.write(float4(o[2][i], o[3][i], o[4][i], 1.0f), x, y);
        v.diffuse.write(float4(o[5][i], o[6][i], o[7][i], 1.0f), x, y);
        v.specular.write(float4(o[8][i], o[9][i], o[10][i], 1.0f), x, y);
        v.roughness.write(float4(o[11][i]), x, y);
        v.depth.write(float4(o[12][i]), x, y);
        v.normal.write(float4(o[13][i], o[14][i], o[15][i], 0.0f), x, y);
    }
}
#pragma GCC diagnostic pop

// mfxFinish's bindings, checked once per threadgroup.
struct MfxFinishPass {
    const MfxParams* P = nullptr;
    const float4 *accum = nullptr, *guideX = nullptr;
    float4* destination = nullptr;
    std::uint32_t w = 0, h = 0;
    TexelPlane output{nullptr, 0, 0};
};

bool mfxFinishPassOf(const gpu::ArgumentTable& args, MfxFinishPass& v) {
    using namespace DenoiseBinding::MfxFinish;
    v.P = args.constant<MfxParams>(params);
    if (!v.P) return false;
    const std::uint32_t w = v.P->dims.x, h = v.P->dims.y;
    if (w == 0 || h == 0 || w > 1u << 30 || h > 1u << 30) return false;
    const std::size_t pixels = std::size_t(w) * std::size_t(h);
    if (!fits(args, pixels, accum, destination) || args.count<float4>(guideX) < 3 * pixels) return false;
    if (!args.texture(output)) return false;
    v.w = w;
    v.h = h;
    v.accum = args.buffer<const float4>(accum);
    v.guideX = args.buffer<const float4>(guideX);
    v.destination = args.buffer<float4>(destination);
    v.output = TexelPlane(args.texture(output), int(w), int(h));
    return true;
}

void mfxFinishPixel(const MfxFinishPass& v, int x, int y) {
    const MfxParams& P = *v.P;
    const std::size_t i = std::size_t(y) * std::size_t(v.w) + std::size_t(x);
    const float4 a = v.accum[i];
    const float4* GX = v.guideX;
    const float n = a.w;
    const float4 o = v.output.read(x, y);
    float3 c = glm::max(rgb(o), float3(0.0f)) / glm::max(rgb(P.gain), float3(1e-30f));
    const int mode = guideModeOf(P);
    if ((mode == 2 || mode == 3) && n > 0.0f) {
        const float3 da = glm::clamp(rgb(GX[3 * i]) / n, 0.0f, 1.0f);
        const float3 sa = glm::clamp(rgb(GX[3 * i + 1]) / n, 0.0f, 1.0f);
        c *= glm::max(da + sa, float3(0.02f));
    }
    c = finiteOrZero(c);
    if (P.dims.w != 0 && n > 0.0f) c += finiteOrZero(rgb(GX[3 * i + 2]) / n);
    v.destination[i] = float4(c, n > 0.0f ? 1.0f : 0.0f);
}

// Runs `pixel(x, y)` over the threadgroup's pixels inside a w x h image, row by row.
template <class Pixel>
void forGroupPixels(const gpu::ThreadgroupContext& group, std::uint32_t w, std::uint32_t h, Pixel&& pixel) {
    const uint3 base = group.threadgroupPositionInGrid * group.threadsPerThreadgroup;
    const std::uint32_t y1 = std::min(h, base.y + group.threadsInThreadgroup.y);
    const std::uint32_t x1 = std::min(w, base.x + group.threadsInThreadgroup.x);
    for (std::uint32_t y = base.y; y < y1; ++y)
        for (std::uint32_t x = base.x; x < x1; ++x) pixel(int(x), int(y));
}

} // namespace

void mfxPrep(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    MfxPrepPass v;
    if (!mfxPrepPassOf(args, v)) return;
    if (t.threadPositionInGrid.x < v.w && t.threadPositionInGrid.y < v.h)
        mfxPrepPixel(v, int(t.threadPositionInGrid.x), int(t.threadPositionInGrid.y));
}

void mfxPrepGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group) {
    MfxPrepPass v;
    if (!mfxPrepPassOf(args, v)) return;
    // A panorama's rays a pixel at a time; a perspective view's rows as lanes.
    if (v.P->camPos.w > 0.0f) {
        forGroupPixels(group, v.w, v.h, [&](int x, int y) { mfxPrepPixel(v, x, y); });
        return;
    }
    constexpr std::uint32_t N = simd::kWidth;
    const uint3 base = group.threadgroupPositionInGrid * group.threadsPerThreadgroup;
    const std::uint32_t y1 = std::min(v.h, base.y + group.threadsInThreadgroup.y);
    const std::uint32_t x1 = std::min(v.w, base.x + group.threadsInThreadgroup.x);
    for (std::uint32_t y = base.y; y < y1; ++y)
        for (std::uint32_t x = base.x; x < x1; x += N)
            mfxPrepRow<N>(v, int(x), int(y), int(std::min(N, x1 - x)));
}

void mfxFinish(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t) {
    MfxFinishPass v;
    if (!mfxFinishPassOf(args, v)) return;
    if (t.threadPositionInGrid.x < v.w && t.threadPositionInGrid.y < v.h)
        mfxFinishPixel(v, int(t.threadPositionInGrid.x), int(t.threadPositionInGrid.y));
}

void mfxFinishGroup(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group) {
    MfxFinishPass v;
    if (!mfxFinishPassOf(args, v)) return;
    forGroupPixels(group, v.w, v.h, [&](int x, int y) { mfxFinishPixel(v, x, y); });
}

namespace GPUProgram {

void addDenoiseKernels(gpu::ProgramTable& table) {
    table.addKernel("denoisePrep", gpu::groupKernel<&denoisePrepGroup>());
    table.addKernel("denoiseAtrous", gpu::groupKernel<&denoiseAtrousGroup>());
    table.addKernel<&denoiseFinish>("denoiseFinish");
    table.addKernel<&denoiseRestore>("denoiseRestore");
    table.addKernel("denoiseResid", gpu::groupKernel<&denoiseResidGroup>());
    table.addKernel<&denoiseCrease>("denoiseCrease");
    table.addKernel("denoiseRestore2", gpu::groupKernel<&denoiseRestore2Group>());
    table.addKernel("denoiseBlend", gpu::groupKernel<&denoiseBlendGroup>());
    table.addKernel("mfxPrep", gpu::groupKernel<&mfxPrepGroup>());
    table.addKernel("mfxFinish", gpu::groupKernel<&mfxFinishGroup>());
}

} // namespace GPUProgram

} // namespace qm
