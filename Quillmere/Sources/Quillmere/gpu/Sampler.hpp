#pragma once
// Texture sampling state and the filtering that kernels call (no allocation, no locks).
// Owner: shared, immutable once made; safe from any thread.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "gpu/Texture.hpp"
#include "gpu/VectorTypes.hpp"

namespace qm::gpu {

enum class SamplerAddressMode : std::uint32_t {
    clampToEdge = 0,
    mirrorClampToEdge = 1,
    repeat = 2,
    mirrorRepeat = 3,
    clampToZero = 4,
};

inline std::optional<SamplerAddressMode> samplerAddressModeFromRaw(std::uint32_t raw) {
    if (raw > 4) return std::nullopt;
    return static_cast<SamplerAddressMode>(raw);
}

enum class SamplerMinMagFilter : std::uint32_t { nearest = 0, linear = 1 };
enum class SamplerMipFilter : std::uint32_t { notMipmapped = 0, nearest = 1, linear = 2 };

inline std::optional<SamplerMinMagFilter> samplerMinMagFilterFromRaw(std::uint32_t raw) {
    if (raw > 1) return std::nullopt;
    return static_cast<SamplerMinMagFilter>(raw);
}
inline std::optional<SamplerMipFilter> samplerMipFilterFromRaw(std::uint32_t raw) {
    if (raw > 2) return std::nullopt;
    return static_cast<SamplerMipFilter>(raw);
}

struct SamplerDescriptor {
    SamplerAddressMode sAddressMode = SamplerAddressMode::clampToEdge;
    SamplerAddressMode tAddressMode = SamplerAddressMode::clampToEdge;
    SamplerMinMagFilter minFilter = SamplerMinMagFilter::nearest;
    SamplerMinMagFilter magFilter = SamplerMinMagFilter::nearest;
    SamplerMipFilter mipFilter = SamplerMipFilter::notMipmapped;
    // 1 to 16; used when sampling with gradients.
    std::uint32_t maxAnisotropy = 1;
    float lodMinClamp = 0.0f;
    float lodMaxClamp = 3.402823466e38f;
};

class Sampler final {
public:
    static constexpr std::uint32_t kMaxAnisotropy = 16;

    explicit Sampler(const SamplerDescriptor& descriptor);
    const SamplerDescriptor& descriptor() const { return d_; }

    // Filtered lookups at normalised coordinates; `slice` picks the layer of an array (clamped to the
    // array). sRGB textures are decoded before filtering. Level 0:
    float4 sample(const Texture& t, float2 uv, std::uint32_t slice = 0) const {
        return sampleAtLod(t, uv, clampSlice(t, slice), 0.0f);
    }
    // At an explicit level of detail.
    float4 sampleLevel(const Texture& t, float2 uv, std::uint32_t slice, float lod) const {
        return sampleAtLod(t, uv, clampSlice(t, slice), lod);
    }
    // With explicit screen-space gradients of uv: the level comes from the footprint; with anisotropy above
    // 1, up to maxAnisotropy probes along the footprint's major axis at the level of its minor extent.
    float4 sampleGrad(const Texture& t, float2 uv, std::uint32_t slice, float2 ddx, float2 ddy) const;
    // The four texels of level 0 that bilinear filtering would blend, one component of each, in Metal's
    // order: x (i0, j1), y (i1, j1), z (i1, j0), w (i0, j0), where (i0, j0) is the upper-left texel.
    float4 gather(const Texture& t, float2 uv, std::uint32_t slice = 0, int component = 0) const;
    // The upper-left texel (i0, j0) of the four that gather reads at uv, before the address modes.
    static int2 gatherOrigin(const Texture& t, float2 uv) {
        const float fu = safeCoord(uv.x * float(t.levelWidth(0))) - 0.5f;
        const float fv = safeCoord(uv.y * float(t.levelHeight(0))) - 0.5f;
        return int2(int(std::floor(fu)), int(std::floor(fv)));
    }
    // The layer a lookup with `slice` reads: the last one for a slice past the array.
    static std::uint32_t clampSlice(const Texture& t, std::uint32_t slice) {
        return std::min(slice, t.arrayLength() - 1);
    }

    // The level of detail a gradient footprint selects, before clamping (isotropic, or with anisotropy).
    float lodFromGradients(const Texture& t, float2 ddx, float2 ddy, std::uint32_t* probes = nullptr,
                           float2* majorAxis = nullptr) const;

private:
    // Texel coordinate to an index inside [0, n), or -1 for clampToZero outside.
    static int wrap(int i, int n, SamplerAddressMode mode) {
        if (static_cast<unsigned>(i) < static_cast<unsigned>(n)) return i; // inside: every mode keeps it
        // With a power-of-two size (every level of a mip chain that starts at one) the periodic modes take
        // the remainder from the low bits, which two's complement makes right for negative i too.
        const bool pow2 = (n & (n - 1)) == 0;
        switch (mode) {
        case SamplerAddressMode::repeat: {
            if (pow2) return i & (n - 1);
            int m = i % n;
            return m < 0 ? m + n : m;
        }
        case SamplerAddressMode::mirrorRepeat: {
            const int period = 2 * n;
            int m = pow2 ? i & (period - 1) : i % period;
            if (m < 0) m += period;
            return m < n ? m : period - 1 - m;
        }
        case SamplerAddressMode::mirrorClampToEdge: {
            const int m = i < 0 ? -1 - i : i;
            return std::min(m, n - 1);
        }
        case SamplerAddressMode::clampToZero:
            return (i < 0 || i >= n) ? -1 : i;
        case SamplerAddressMode::clampToEdge:
        default:
            return std::clamp(i, 0, n - 1);
        }
    }

    // A finite texel-space coordinate in a range where integer conversion is defined.
    static float safeCoord(float x) {
        if (!(x == x)) return 0.0f;
        return std::clamp(x, -1.0e9f, 1.0e9f);
    }

    float4 texelAt(const Texture& t, int x, int y, std::uint32_t w, std::uint32_t h, std::uint32_t slice,
                   std::uint32_t level) const {
        const int ix = wrap(x, int(w), d_.sAddressMode);
        const int iy = wrap(y, int(h), d_.tAddressMode);
        if (ix < 0 || iy < 0) return float4(0.0f);
        return t.fetch(std::uint32_t(ix), std::uint32_t(iy), slice, level);
    }

    // One level as the filter reads it (its size, also as floats), found once for all of a lookup's probes.
    struct LevelView {
        std::uint32_t level = 0, w = 0, h = 0;
        float fw = 0.0f, fh = 0.0f;
    };

    static LevelView levelView(const Texture& t, std::uint32_t level) {
        LevelView lv;
        lv.level = level;
        lv.w = t.levelWidth(level);
        lv.h = t.levelHeight(level);
        lv.fw = float(lv.w);
        lv.fh = float(lv.h);
        return lv;
    }

    [[gnu::always_inline]] float4 filterLevel(const Texture& t, const LevelView& lv, float2 uv,
                                              std::uint32_t slice, SamplerMinMagFilter filter) const {
        const std::uint32_t w = lv.w, h = lv.h;
        const float u = safeCoord(uv.x * lv.fw), v = safeCoord(uv.y * lv.fh);
        if (filter == SamplerMinMagFilter::nearest) {
            return texelAt(t, int(std::floor(u)), int(std::floor(v)), w, h, slice, lv.level);
        }
        const float fu = u - 0.5f, fv = v - 0.5f;
        const float x0f = std::floor(fu), y0f = std::floor(fv);
        const float ax = fu - x0f, ay = fv - y0f;
        const int x0 = int(x0f), y0 = int(y0f);
        // Each column and row wrapped once; the four texels decoded with one format dispatch.
        const int ix[2] = {wrap(x0, int(w), d_.sAddressMode), wrap(x0 + 1, int(w), d_.sAddressMode)};
        const int iy[2] = {wrap(y0, int(h), d_.tAddressMode), wrap(y0 + 1, int(h), d_.tAddressMode)};
        float4 q[4];
        t.fetchQuad(ix, iy, slice, lv.level, q);
        const float4 t00 = q[0], t10 = q[1], t01 = q[2], t11 = q[3];
        return (t00 * (1.0f - ax) + t10 * ax) * (1.0f - ay) + (t01 * (1.0f - ax) + t11 * ax) * ay;
    }

    // The levels a level of detail reads: `level`, and with `blend` also the next one, weighted by `frac`.
    struct Levels {
        SamplerMinMagFilter filter;
        std::uint32_t level;
        float frac;
        bool blend;
    };

    Levels levelsAt(const Texture& t, float lod) const {
        const SamplerMinMagFilter filter = lod > 0.0f ? d_.minFilter : d_.magFilter;
        const std::uint32_t last = t.mipmapLevelCount() - 1;
        if (d_.mipFilter == SamplerMipFilter::notMipmapped || last == 0) return {filter, 0, 0.0f, false};
        float l = lod == lod ? lod : 0.0f;
        // A clamp range that starts past the last level reads the last level.
        l = std::min(std::max(l, std::max(d_.lodMinClamp, 0.0f)), std::min(d_.lodMaxClamp, float(last)));
        if (d_.mipFilter == SamplerMipFilter::nearest)
            return {filter, std::min(std::uint32_t(l + 0.5f), last), 0.0f, false};
        const std::uint32_t l0 = std::min(std::uint32_t(l), last);
        const float frac = l - float(l0);
        return {filter, l0, frac, !(frac <= 0.0f || l0 == last)};
    }

    // The levels of a lookup with their views, made once for all of its probes.
    struct LevelViews {
        Levels c;
        LevelView a, b;
    };

    static LevelViews levelViews(const Texture& t, const Levels& c) {
        LevelViews v;
        v.c = c;
        v.a = levelView(t, c.level);
        if (c.blend) v.b = levelView(t, c.level + 1);
        return v;
    }

    [[gnu::always_inline]] float4 sampleLevels(const Texture& t, float2 uv, std::uint32_t slice,
                                               const LevelViews& v) const {
        const float4 a = filterLevel(t, v.a, uv, slice, v.c.filter);
        if (!v.c.blend) return a;
        const float4 b = filterLevel(t, v.b, uv, slice, v.c.filter);
        return a * (1.0f - v.c.frac) + b * v.c.frac;
    }

    float4 sampleAtLod(const Texture& t, float2 uv, std::uint32_t slice, float lod) const {
        return sampleLevels(t, uv, slice, levelViews(t, levelsAt(t, lod)));
    }

    SamplerDescriptor d_;
};

inline float Sampler::lodFromGradients(const Texture& t, float2 ddx, float2 ddy, std::uint32_t* probes,
                                       float2* majorAxis) const {
    const float2 size(float(t.width()), float(t.height()));
    const float2 dx = ddx * size, dy = ddy * size;
    const float lx = std::sqrt(dx.x * dx.x + dx.y * dx.y);
    const float ly = std::sqrt(dy.x * dy.x + dy.y * dy.y);
    const float pMax = std::max(lx, ly), pMin = std::min(lx, ly);
    std::uint32_t n = 1;
    if (d_.maxAnisotropy > 1 && pMax > 0.0f) {
        const float ratio = pMin > 0.0f ? pMax / pMin : float(d_.maxAnisotropy);
        const float capped = std::min(std::ceil(ratio), float(d_.maxAnisotropy));
        n = capped >= 1.0f ? std::uint32_t(capped) : 1u;
    }
    if (probes) *probes = n;
    if (majorAxis) *majorAxis = lx >= ly ? ddx : ddy;
    if (!(pMax > 0.0f)) return pMax == pMax ? -std::numeric_limits<float>::infinity() : 0.0f;
    return std::log2(pMax / float(n));
}

inline float4 Sampler::sampleGrad(const Texture& t, float2 uv, std::uint32_t slice, float2 ddx,
                                  float2 ddy) const {
    slice = clampSlice(t, slice);
    std::uint32_t n = 1;
    float2 axis(0.0f);
    float lod = lodFromGradients(t, ddx, ddy, &n, &axis);
    if (!(lod > -1.0e30f)) lod = -1.0e30f;
    const LevelViews levels = levelViews(t, levelsAt(t, lod));
    if (n <= 1) return sampleLevels(t, uv, slice, levels);
    // Probes spread evenly over the major axis of the footprint, centred on uv, all at the same levels.
    float4 sum(0.0f);
    for (std::uint32_t i = 0; i < n; ++i) {
        const float s = (float(i) + 0.5f) / float(n) - 0.5f;
        sum += sampleLevels(t, uv + axis * s, slice, levels);
    }
    return sum / float(n);
}

inline float4 Sampler::gather(const Texture& t, float2 uv, std::uint32_t slice, int component) const {
    slice = clampSlice(t, slice);
    const std::uint32_t w = t.levelWidth(0), h = t.levelHeight(0);
    const int2 o = gatherOrigin(t, uv);
    const int x0 = o.x, y0 = o.y;
    const int c = std::clamp(component, 0, 3);
    return float4(texelAt(t, x0, y0 + 1, w, h, slice, 0)[c], texelAt(t, x0 + 1, y0 + 1, w, h, slice, 0)[c],
                  texelAt(t, x0 + 1, y0, w, h, slice, 0)[c], texelAt(t, x0, y0, w, h, slice, 0)[c]);
}

} // namespace qm::gpu
