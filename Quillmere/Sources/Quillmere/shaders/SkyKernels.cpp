#include "shaders/SkyKernels.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__AVX512F__) || defined(__AVX__) || defined(__SSE2__)
#include <immintrin.h>
#endif

namespace qm {

namespace {

// ---------------------------------------------------------------------------------------------------------
// Lane arithmetic: the march is a template over `float` (one pixel) and `Lanes` (kLanes pixels). Every
// helper has one overload per lane type with the same operations, so the two paths round alike.
// ---------------------------------------------------------------------------------------------------------
constexpr int kLanes = 16;
using Lanes = float __attribute__((vector_size(kLanes * 4)));
using LaneInts = std::int32_t __attribute__((vector_size(kLanes * 4)));

template <class T>
T splat(float v) {
    if constexpr (std::is_same_v<T, float>)
        return v;
    else
        return T{} + v;
}

inline float sel(bool m, float a, float b) {
    return m ? a : b;
}
inline Lanes sel(LaneInts m, Lanes a, Lanes b) {
    return m ? a : b;
}

inline bool both(bool a, bool b) {
    return a && b;
}
inline LaneInts both(LaneInts a, LaneInts b) {
    return a & b;
}

inline bool allOf(bool m) {
    return m;
}
inline bool allOf(LaneInts m) {
    for (int i = 0; i < kLanes; ++i)
        if (!m[i]) return false;
    return true;
}

inline float vsqrt(float x) {
    return std::sqrt(x);
}
inline Lanes vsqrt(Lanes x) {
#if defined(__AVX512F__)
    return reinterpret_cast<Lanes>(_mm512_maskz_sqrt_ps(0xFFFF, reinterpret_cast<__m512>(x)));
#elif defined(__AVX__)
    __m256 h[2];
    std::memcpy(h, &x, sizeof x);
    h[0] = _mm256_sqrt_ps(h[0]);
    h[1] = _mm256_sqrt_ps(h[1]);
    std::memcpy(&x, h, sizeof x);
    return x;
#elif defined(__SSE2__)
    __m128 q[4];
    std::memcpy(q, &x, sizeof x);
    for (__m128& v : q) v = _mm_sqrt_ps(v);
    std::memcpy(&x, q, sizeof x);
    return x;
#else
    for (int i = 0; i < kLanes; ++i) x[i] = std::sqrt(x[i]);
    return x;
#endif
}

// a * b + c, rounded once where the processor fuses it (both lane types alike), else rounded twice.
#if defined(__FMA__) || defined(__AVX512F__)
constexpr bool kFused = true;
#else
constexpr bool kFused = false;
#endif

inline float fmadd(float a, float b, float c) {
    if constexpr (kFused)
        return std::fma(a, b, c);
    else
        return a * b + c;
}
inline Lanes fmadd(Lanes a, Lanes b, Lanes c) {
#if defined(__AVX512F__)
    return reinterpret_cast<Lanes>(_mm512_fmadd_ps(reinterpret_cast<__m512>(a), reinterpret_cast<__m512>(b),
                                                   reinterpret_cast<__m512>(c)));
#elif defined(__FMA__)
    __m256 ha[2], hb[2], hc[2];
    std::memcpy(ha, &a, sizeof a);
    std::memcpy(hb, &b, sizeof b);
    std::memcpy(hc, &c, sizeof c);
    ha[0] = _mm256_fmadd_ps(ha[0], hb[0], hc[0]);
    ha[1] = _mm256_fmadd_ps(ha[1], hb[1], hc[1]);
    std::memcpy(&a, ha, sizeof a);
    return a;
#else
    return a * b + c;
#endif
}
template <class T>
T fmadd(T a, float b, T c) {
    return fmadd(a, splat<T>(b), c);
}
template <class T>
T fmadd(T a, T b, float c) {
    return fmadd(a, b, splat<T>(c));
}
template <class T>
T fmadd(T a, float b, float c) {
    return fmadd(a, splat<T>(b), splat<T>(c));
}

inline std::int32_t asInt(float x) {
    return std::bit_cast<std::int32_t>(x);
}
inline LaneInts asInt(Lanes x) {
    return reinterpret_cast<LaneInts>(x);
}
inline float asFloat(std::int32_t x) {
    return std::bit_cast<float>(x);
}
inline Lanes asFloat(LaneInts x) {
    return reinterpret_cast<Lanes>(x);
}

template <class T>
T vmax(T a, T b) {
    return sel(a > b, a, b);
}

template <class T>
T vmin(T a, T b) {
    return sel(a < b, a, b);
}

template <class T>
T vabs(T a) {
    return sel(a < splat<T>(0.0f), -a, a);
}

// e^x by range reduction to [-ln2/2, ln2/2] and a degree-6 polynomial (Moshier's Cephes expf).
template <class T>
T expLanes(T x) {
    const auto tiny = x < splat<T>(-87.0f);
    x = vmin(x, splat<T>(88.0f));
    x = vmax(x, splat<T>(-87.0f));
    // Round x / ln2 to the nearest integer n by adding 1.5 * 2^23; the low mantissa bits then hold n.
    const T magic = splat<T>(12582912.0f);
    const T shifted = fmadd(x, 1.44269504088896341f, magic);
    const T n = shifted - magic;
    const auto ni = asInt(shifted) - asInt(magic);
    const T r = fmadd(n, 2.12194440e-4f, fmadd(n, -0.693359375f, x));
    const T z = r * r;
    T y = fmadd(r, 1.9875691500e-4f, 1.3981999507e-3f);
    y = fmadd(y, r, 8.3334519073e-3f);
    y = fmadd(y, r, 4.1665795894e-2f);
    y = fmadd(y, r, 1.6666665459e-1f);
    y = fmadd(y, r, 5.0000001201e-1f);
    y = fmadd(y, z, r) + 1.0f;
    const T scale = asFloat((ni + 127) << 23);
    return sel(tiny, splat<T>(0.0f), y * scale);
}

template <class T>
struct V3 {
    T x, y, z;
};

// Everything of SkyParams the march reads, unpacked once per group.
struct Setup {
    float s[3];        // unit vector toward the sun
    float sunE[3];     // top-of-atmosphere illuminance
    float tint[3];     // factor on scattered radiance
    float floorRad[3]; // added radiance
    float g;           // Mie anisotropy
    float mieScale;    // Mie density scale
    float mieE;        // Mie extinction x density scale
    std::uint32_t viewSteps;
    std::uint32_t lightSteps;
};

std::uint32_t stepsOr(std::uint32_t value, std::uint32_t fallback) {
    return value == 0 ? fallback : std::min(value, SKY_MAX_STEPS);
}

Setup makeSetup(const SkyParams& P) {
    Setup k{};
    const float sx = P.sunDir.x, sy = P.sunDir.y, sz = P.sunDir.z;
    const float len = std::sqrt(sx * sx + sy * sy + sz * sz);
    if (len > 0.0f && std::isfinite(len)) {
        k.s[0] = sx / len;
        k.s[1] = sy / len;
        k.s[2] = sz / len;
    } else {
        k.s[1] = 1.0f;
    }
    for (int c = 0; c < 3; ++c) {
        k.sunE[c] = P.sunE[c];
        k.tint[c] = P.tint[c];
        k.floorRad[c] = P.floorRad[c];
    }
    k.g = P.sunE.w;
    k.mieScale = P.tint.w;
    k.mieE = BETA_ME * k.mieScale;
    k.viewSteps = stepsOr(P.dims.z, SKY_VIEW_STEPS);
    k.lightSteps = stepsOr(P.dims.w, SKY_LIGHT_STEPS);
    return k;
}

// Ozone density at height h: a tent of half-width 15 km around 25 km.
template <class T>
T ozoneAt(T h) {
    return vmax(fmadd(vabs(h - 25000.0f), -1.0f / 15000.0f, 1.0f), splat<T>(0.0f));
}

// Densities of Rayleigh, Mie and ozone at height h, combined into extinction.
template <class T>
V3<T> extinctionAt(T h, const Setup& k, T& rhoR, T& rhoM) {
    rhoR = expLanes(h * (-1.0f / 8000.0f));
    rhoM = expLanes(h * (-1.0f / 1200.0f));
    const T rhoO = ozoneAt(h);
    const T mie = rhoM * k.mieE;
    return {fmadd(rhoR, BETA_R[0], fmadd(rhoO, BETA_O[0], mie)),
            fmadd(rhoR, BETA_R[1], fmadd(rhoO, BETA_O[1], mie)),
            fmadd(rhoR, BETA_R[2], fmadd(rhoO, BETA_O[2], mie))};
}

// Optical depth from p toward the sun in `steps` equal steps to the top of the atmosphere; every channel
// SKY_SHADOW_DEPTH where the ray meets the planet first. pp = |p|^2 and b = p.s: the point t along the ray
// lies at |p + t s|^2 = pp + t (2b + t) from the centre.
template <class T>
V3<T> sunDepthFrom(T pp, T b, const Setup& k, std::uint32_t steps) {
    const T zero = splat<T>(0.0f);
    const T discE = fmadd(b, b, -(pp - RE * RE));
    const T nearE = -b - vsqrt(vmax(discE, zero));
    const auto shadow = both(discE >= zero, nearE > zero);
    V3<T> depth{zero, zero, zero};
    if (!allOf(shadow)) {
        const T farA = vsqrt(vmax(fmadd(b, b, -(pp - RA * RA)), zero)) - b;
        const T ds = farA / static_cast<float>(steps);
        const T twoB = b + b;
        // Extinction is linear in the three densities: sum them and weight once.
        T sumR = zero, sumM = zero, sumO = zero;
        for (std::uint32_t j = 0; j < steps; ++j) {
            const T t = ds * (static_cast<float>(j) + 0.5f);
            const T h = vsqrt(fmadd(t, twoB + t, pp)) - RE;
            sumR = sumR + expLanes(h * (-1.0f / 8000.0f));
            sumM = sumM + expLanes(h * (-1.0f / 1200.0f));
            sumO = sumO + ozoneAt(h);
        }
        sumR = sumR * ds;
        sumM = sumM * (ds * k.mieE);
        sumO = sumO * ds;
        depth = {fmadd(sumR, BETA_R[0], fmadd(sumO, BETA_O[0], sumM)),
                 fmadd(sumR, BETA_R[1], fmadd(sumO, BETA_O[1], sumM)),
                 fmadd(sumR, BETA_R[2], fmadd(sumO, BETA_O[2], sumM))};
    }
    const T cut = splat<T>(SKY_SHADOW_DEPTH);
    return {sel(shadow, cut, depth.x), sel(shadow, cut, depth.y), sel(shadow, cut, depth.z)};
}

// Single scattering along the view ray v (unit, v.y >= 0) from the eye; vy is the direction's height before
// it was lifted to the horizon.
template <class T>
V3<T> scatter(const Setup& k, T vx, T vy, T vz, T vyOrig) {
    const float oy = RE + SKY_EYE_HEIGHT;
    const T zero = splat<T>(0.0f);

    // Length of the view ray inside the atmosphere, cut by the ground.
    const T b = vy * oy;
    T tMax = -b + vsqrt(vmax(b * b - (oy * oy - RA * RA), zero));
    const T discE = b * b - (oy * oy - RE * RE);
    const T nearE = -b - vsqrt(vmax(discE, zero));
    tMax = sel(both(both(discE >= zero, nearE > zero), nearE < tMax), nearE, tMax);

    // Rayleigh and Cornette-Shanks phase functions.
    const T mu = vx * k.s[0] + vy * k.s[1] + vz * k.s[2];
    const float g = k.g;
    const T pr = (1.0f + mu * mu) * (3.0f / (16.0f * PI));
    const T q = vmax((1.0f + g * g) - mu * (2.0f * g), splat<T>(1e-4f));
    const T pm =
        (1.0f + mu * mu) * ((3.0f / (8.0f * PI)) * (1.0f - g * g)) / ((q * vsqrt(q)) * (2.0f + g * g));

    V3<T> view{zero, zero, zero}, ray{zero, zero, zero}, mie{zero, zero, zero};
    T tPrev = zero;
    const float n = static_cast<float>(k.viewSteps);
    for (std::uint32_t i = 0; i < k.viewSteps; ++i) {
        const float f = static_cast<float>(i + 1) / n;
        const T tEnd = tMax * (f * f);
        const T ds = tEnd - tPrev;
        const T tm = tPrev + ds * 0.5f;
        tPrev = tEnd;
        const T px = vx * tm, py = fmadd(vy, tm, oy), pz = vz * tm;
        const T pp = fmadd(px, px, fmadd(pz, pz, py * py));
        T rhoR, rhoM;
        const V3<T> e = extinctionAt(vsqrt(pp) - RE, k, rhoR, rhoM);
        const T half = ds * 0.5f;
        const V3<T> mid{fmadd(e.x, half, view.x), fmadd(e.y, half, view.y), fmadd(e.z, half, view.z)};
        view = {fmadd(e.x, ds, view.x), fmadd(e.y, ds, view.y), fmadd(e.z, ds, view.z)};

        const T b = fmadd(px, k.s[0], fmadd(pz, k.s[2], py * k.s[1]));
        const V3<T> sun = sunDepthFrom(pp, b, k, k.lightSteps);
        const auto lit = sun.x <= splat<T>(1e8f);
        const T wR = sel(lit, rhoR * ds, zero);
        const T wM = sel(lit, rhoM * ds, zero);
        const T t0 = expLanes(-(mid.x + sun.x));
        const T t1 = expLanes(-(mid.y + sun.y));
        const T t2 = expLanes(-(mid.z + sun.z));
        ray = {fmadd(t0, wR, ray.x), fmadd(t1, wR, ray.y), fmadd(t2, wR, ray.z)};
        mie = {fmadd(t0, wM, mie.x), fmadd(t1, wM, mie.y), fmadd(t2, wM, mie.z)};
    }

    const T mieW = pm * (BETA_MS * k.mieScale);
    V3<T> L{(ray.x * (pr * BETA_R[0]) + mie.x * mieW) * k.sunE[0],
            (ray.y * (pr * BETA_R[1]) + mie.y * mieW) * k.sunE[1],
            (ray.z * (pr * BETA_R[2]) + mie.z * mieW) * k.sunE[2]};
    L = {L.x * k.tint[0] + k.floorRad[0], L.y * k.tint[1] + k.floorRad[1], L.z * k.tint[2] + k.floorRad[2]};

    // Below the horizon the radiance falls to 35 % of the horizon's at vy <= -1/6.
    const T fall = vmin(vmax(vyOrig * -6.0f, zero), splat<T>(1.0f));
    const T dim = sel(vyOrig < zero, 1.0f + fall * (0.35f - 1.0f), splat<T>(1.0f));
    return {L.x * dim, L.y * dim, L.z * dim};
}

// The direction of pixel (x, y), lifted to the horizon when it points below; vyOrig keeps its height.
struct PixelDir {
    float x, y, z, yOrig;
};

PixelDir pixelDir(std::uint32_t x, std::uint32_t y, std::uint32_t W, std::uint32_t H) {
    const float phi = (static_cast<float>(x) + 0.5f) / static_cast<float>(W) * TWO_PI;
    const float theta = (static_cast<float>(y) + 0.5f) / static_cast<float>(H) * PI;
    const float st = std::sin(theta);
    PixelDir d{st * std::cos(phi), std::cos(theta), st * std::sin(phi), 0.0f};
    d.yOrig = d.y;
    if (d.y < 0.0f) {
        d.y = 0.0f;
        const float len = std::sqrt(d.x * d.x + d.z * d.z);
        if (len > 0.0f) {
            d.x /= len;
            d.z /= len;
        } else {
            d.x = 1.0f;
            d.z = 0.0f;
        }
    }
    return d;
}

float4 sunOutOf(const Setup& k) {
    const float oy = RE + SKY_EYE_HEIGHT;
    const V3<float> d = sunDepthFrom(oy * oy, oy * k.s[1], k, SKY_SUN_STEPS);
    if (d.x > 1e8f) return float4(0.0f);
    return float4(k.sunE[0] * std::exp(-d.x), k.sunE[1] * std::exp(-d.y), k.sunE[2] * std::exp(-d.z), 1.0f);
}

} // namespace

float skyExp(float x) {
    return expLanes(x);
}

float4 skyRadiance(const SkyParams& params, std::uint32_t x, std::uint32_t y) {
    const Setup k = makeSetup(params);
    const PixelDir d = pixelDir(x, y, params.dims.x, params.dims.y);
    const V3<float> L = scatter<float>(k, d.x, d.y, d.z, d.yOrig);
    return float4(L.x, L.y, L.z, 1.0f);
}

float4 skySunOut(const SkyParams& params) {
    return sunOutOf(makeSetup(params));
}

void skyGen(const gpu::ArgumentTable& args, const gpu::ThreadgroupContext& group) {
    const SkyParams* P = args.constant<SkyParams>(SkyBinding::params);
    if (!P) return;
    const std::uint32_t W = P->dims.x, H = P->dims.y;
    if (W == 0 || H == 0) return;
    const Setup k = makeSetup(*P);

    float4* sky = args.buffer<float4>(SkyBinding::sky);
    const bool mapBound = sky && args.count<float4>(SkyBinding::sky) >= std::size_t(W) * std::size_t(H);
    if (mapBound) {
        const std::uint32_t x0 = group.threadgroupPositionInGrid.x * group.threadsPerThreadgroup.x;
        const std::uint32_t y0 = group.threadgroupPositionInGrid.y * group.threadsPerThreadgroup.y;
        for (std::uint32_t ty = 0; ty < group.threadsInThreadgroup.y; ++ty) {
            const std::uint32_t y = y0 + ty;
            if (y >= H) break;
            for (std::uint32_t tx = 0; tx < group.threadsInThreadgroup.x; tx += kLanes) {
                const std::uint32_t xs = x0 + tx;
                if (xs >= W) break;
                const std::uint32_t count =
                    std::min({static_cast<std::uint32_t>(kLanes), group.threadsInThreadgroup.x - tx, W - xs});
                // Lanes past the run repeat its last pixel and are not stored.
                Lanes vx, vy, vz, vyOrig;
                for (int l = 0; l < kLanes; ++l) {
                    const PixelDir d =
                        pixelDir(xs + std::min(static_cast<std::uint32_t>(l), count - 1), y, W, H);
                    vx[l] = d.x;
                    vy[l] = d.y;
                    vz[l] = d.z;
                    vyOrig[l] = d.yOrig;
                }
                const V3<Lanes> L = scatter<Lanes>(k, vx, vy, vz, vyOrig);
                float4* row = sky + std::size_t(y) * W + xs;
                for (std::uint32_t l = 0; l < count; ++l) row[l] = float4(L.x[l], L.y[l], L.z[l], 1.0f);
            }
        }
    }

    if (group.threadgroupPositionInGrid.x == 0 && group.threadgroupPositionInGrid.y == 0 &&
        group.threadgroupPositionInGrid.z == 0 && args.count<float4>(SkyBinding::sunOut) >= 1)
        *args.buffer<float4>(SkyBinding::sunOut) = sunOutOf(k);
}

void addSkyKernels(gpu::ProgramTable& table) {
    table.addKernel("skyGen", gpu::groupKernel<&skyGen>());
}

} // namespace qm
