// The tone map over lanes of pixels against the one-pixel functions, bit for bit: the maths library's expf,
// log2f and powf over lanes on samples of every float (Tools/LibmLanesCheck covers all 2^32), the tone
// operators on colours from black to beyond the half-float range, and the resolve of runs of pixels with
// equal and unequal samples.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "shaders/LibmLanes.hpp"
#include "shaders/RasterResolve.hpp"
#include "shaders/SimdLanes.hpp"
#include "shaders/ToneMapping.hpp"

using namespace qm;

namespace {

std::uint32_t bitsOf(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float floatOf(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// Equal bits, or both NaN (the library's NaN payloads are not part of the contract).
bool sameBits(float a, float b) {
    return bitsOf(a) == bitsOf(b) || (a != a && b != b);
}

const float kInf = std::numeric_limits<float>::infinity();
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// Arguments every function must get right: signed zeros, subnormals, the normal range's ends, 1 and its
// neighbours, infinities and NaN.
std::vector<float> edgeArguments() {
    std::vector<float> v = {0.0f,
                            -0.0f,
                            1.0f,
                            -1.0f,
                            kInf,
                            -kInf,
                            kNaN,
                            2.0f,
                            0.5f,
                            1e-45f,
                            1e-40f,
                            -1e-40f,
                            std::numeric_limits<float>::min(),
                            std::numeric_limits<float>::max(),
                            std::nextafter(1.0f, 0.0f),
                            std::nextafter(1.0f, 2.0f),
                            65504.0f,
                            1e-10f,
                            0.0031308f,
                            0.7f,
                            3.0e38f};
    return v;
}

// Bit patterns spread over all 2^32 with a prime stride, then the edge arguments.
std::vector<float> sampledArguments() {
    std::vector<float> v;
    for (std::uint64_t u = 0; u < (1ull << 32); u += 4093) v.push_back(floatOf(std::uint32_t(u)));
    for (float e : edgeArguments()) v.push_back(e);
    while (v.size() % 16) v.push_back(1.0f);
    return v;
}

// The lanes that `lanes` (L::F to L::F) and `library` (float to float) give different bits for.
template <class L, class Lanes, class Library>
int mismatches(const std::vector<float>& xs, Lanes&& lanes, Library&& library) {
    int bad = 0;
    for (std::size_t i = 0; i < xs.size(); i += L::size) {
        float out[L::size];
        L::store(out, lanes(L::load(&xs[i])));
        for (int k = 0; k < L::size; ++k)
            if (!sameBits(out[k], library(xs[i + k])) && bad++ < 5)
                ADD_FAILURE() << std::hexfloat << xs[i + k] << ": " << out[k] << " vs " << library(xs[i + k]);
    }
    return bad;
}

template <class L>
int log2Mismatches(const std::vector<float>& xs) {
    return mismatches<L>(
        xs, [](typename L::F x) { return simd::log2Lanes<L>(x); }, [](float x) { return std::log2(x); });
}

template <class L>
int expMismatches(const std::vector<float>& xs) {
    return mismatches<L>(
        xs, [](typename L::F x) { return simd::expLanes<L>(x); }, [](float x) { return std::exp(x); });
}

template <class L>
int powMismatches(const std::vector<float>& xs, float y) {
    return mismatches<L>(
        xs, [y](typename L::F x) { return simd::powLanes<L>(x, y); },
        [y](float x) { return std::pow(x, y); });
}

} // namespace

TEST(LibmLanes, Log2MatchesTheLibraryInEveryWidth) {
    const std::vector<float> xs = sampledArguments();
    EXPECT_EQ(log2Mismatches<simd::Lanes<16>>(xs), 0);
    EXPECT_EQ(log2Mismatches<simd::Lanes<8>>(xs), 0);
    EXPECT_EQ(log2Mismatches<simd::Lanes<4>>(xs), 0);
    EXPECT_EQ(log2Mismatches<simd::Lanes<1>>(edgeArguments()), 0);
}

// Sampled arguments cover the fast path's whole range (|x| below about 88) and the overflow, underflow and
// non-finite lanes the library handles apart.
TEST(LibmLanes, ExpMatchesTheLibraryInEveryWidth) {
    std::vector<float> xs = sampledArguments();
    for (float x = -104.0f; x <= 90.0f; x += 0.37f) xs.push_back(x);
    while (xs.size() % 16) xs.push_back(0.0f);
    EXPECT_EQ(expMismatches<simd::Lanes<16>>(xs), 0);
    EXPECT_EQ(expMismatches<simd::Lanes<8>>(xs), 0);
    EXPECT_EQ(expMismatches<simd::Lanes<1>>(edgeArguments()), 0);
}

// The tone map's exponents, exponents that send large and small bases past the library's overflow and
// underflow limits, and the exponents the fast path leaves to the library (zero, infinite, NaN).
TEST(LibmLanes, PowMatchesTheLibraryForFixedExponents) {
    const std::vector<float> xs = sampledArguments();
    for (float y : {2.2f, 1.0f / 2.4f, 1.12f, 1.0f, 0.5f, 2.0f, -1.0f, -2.2f, 3.0f, 7.5f, 126.0f, -150.5f,
                    1e-8f, 0.0f, -0.0f, kInf, -kInf, kNaN}) {
        SCOPED_TRACE(y);
        EXPECT_EQ(powMismatches<simd::Lanes<16>>(xs, y), 0);
        EXPECT_EQ(powMismatches<simd::Lanes<1>>(xs, y), 0);
    }
    EXPECT_EQ(powMismatches<simd::Lanes<8>>(xs, 2.2f), 0);
    EXPECT_EQ(powMismatches<simd::Lanes<1>>(edgeArguments(), 2.2f), 0);
}

// Each lane to its own power: exponents of the probes' lobes (1 to 3), any bits, and the exponents the fast
// path leaves to the library, mixed within one run; the one-lane form on the same pairs.
TEST(LibmLanes, PowMatchesTheLibraryWithAPowerPerLane) {
    using L = simd::Lanes<16>;
    std::mt19937 rng(9);
    std::uniform_int_distribution<std::uint32_t> anyBits;
    std::uniform_real_distribution<float> base(0.0f, 1.0f), lobe(1.0f, 3.0f);
    const float odd[] = {0.0f, -0.0f, kInf, -kInf, kNaN, -2.0f, 0.5f};
    int bad = 0;
    for (int round = 0; round < 20000; ++round) {
        float x[16], y[16], out[16];
        for (int k = 0; k < 16; ++k) {
            x[k] = round % 4 == 3 ? floatOf(anyBits(rng)) : (k == 5 ? 0.0f : base(rng));
            y[k] = round % 3 == 2 ? floatOf(anyBits(rng)) : (k == 7 ? odd[round % 7] : lobe(rng));
        }
        L::store(out, simd::powLanes<L>(L::load(x), L::load(y)));
        for (int k = 0; k < 16; ++k) {
            const float ref = std::pow(x[k], y[k]);
            if (!sameBits(out[k], ref) && bad++ < 5)
                ADD_FAILURE() << std::hexfloat << x[k] << " ^ " << y[k] << ": " << out[k];
            if (!sameBits(simd::powLanes<simd::Lanes<1>>(x[k], y[k]), ref) && bad++ < 5)
                ADD_FAILURE() << std::hexfloat << x[k] << " ^ " << y[k] << " (one lane)";
        }
    }
    EXPECT_EQ(bad, 0);
}

TEST(LibmLanes, PowMatchesTheLibraryForRandomPairs) {
    std::mt19937 rng(14);
    std::uniform_int_distribution<std::uint32_t> anyBits;
    std::uniform_real_distribution<float> positive(0.0f, 4.0f), exponent(-8.0f, 8.0f);
    int bad = 0;
    std::vector<float> xs(16);
    for (int round = 0; round < 40000 && bad == 0; ++round) {
        // Half the rounds positive bases of the tone map's range, half any bits; any exponent.
        for (float& x : xs) x = round % 2 ? positive(rng) : floatOf(anyBits(rng));
        const float y = round % 3 ? exponent(rng) : floatOf(anyBits(rng));
        bad += powMismatches<simd::Lanes<16>>(xs, y);
    }
    EXPECT_EQ(bad, 0);
}

namespace {

ToneParams toneParams(std::uint32_t op, float saturation, float power, float lookSat) {
    ToneParams p;
    p.gain = float4(1.1f / 3000.0f, 1.0f / 3000.0f, 0.8f / 3000.0f, 0.0f);
    p.look = float4(saturation, power, lookSat, 0.0f);
    p.opts = uint4(op, 1, 1, 0u);
    return p;
}

// Colours from black through the display range to beyond the half-float range, with zero, negative and
// non-finite channels mixed in.
std::vector<float3> testColours() {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> logLum(-6.0f, 6.0f), unit(0.0f, 1.0f);
    std::vector<float3> v;
    const float specials[] = {0.0f, -0.0f, -1.0f, 1e-30f, 65504.0f, 1e30f, kInf, kNaN};
    for (int i = 0; i < 4096; ++i) {
        const float l = std::pow(10.0f, logLum(rng));
        float3 c(l * unit(rng), l * unit(rng), l * unit(rng));
        if (i % 7 == 0) c[i % 3] = specials[(i / 7) % 8];
        v.push_back(c);
    }
    return v;
}

} // namespace

TEST(ToneLanes, EveryOperatorMatchesTheOnePixelToneMap) {
    using L = simd::Lanes<16>;
    const std::vector<float3> colours = testColours();
    for (const ToneParams& P :
         {toneParams(TONE_AGX, 1.0f, 1.12f, 1.1f), toneParams(TONE_AGX, 1.3f, 1.0f, 1.0f),
          toneParams(TONE_AGX, 0.0f, 0.8f, 1.4f), toneParams(TONE_ACES, 1.0f, 1.0f, 1.0f),
          toneParams(TONE_CLAMP, 1.2f, 1.0f, 1.0f), toneParams(99u, 1.0f, 1.0f, 1.0f)}) {
        SCOPED_TRACE(P.opts.x);
        int bad = 0;
        for (std::size_t i = 0; i + L::size <= colours.size(); i += L::size) {
            float r[L::size], g[L::size], b[L::size];
            for (int k = 0; k < L::size; ++k)
                r[k] = colours[i + k].x, g[k] = colours[i + k].y, b[k] = colours[i + k].z;
            const ColourLanes<L> lin = toneMapLinearLanes<L>({L::load(r), L::load(g), L::load(b)}, P);
            const ColourLanes<L> enc = srgbOetfLanes<L>(lin);
            for (int k = 0; k < L::size; ++k) {
                const float3 want = toneMapLinear(colours[i + k], P);
                const float3 wantEnc = srgbOetf(want);
                const bool ok = sameBits(lin.r[k], want.x) && sameBits(lin.g[k], want.y) &&
                                sameBits(lin.b[k], want.z) && sameBits(enc.r[k], wantEnc.x) &&
                                sameBits(enc.g[k], wantEnc.y) && sameBits(enc.b[k], wantEnc.z);
                if (!ok && bad++ < 3)
                    ADD_FAILURE() << "colour " << colours[i + k].x << " " << colours[i + k].y << " "
                                  << colours[i + k].z;
            }
        }
        EXPECT_EQ(bad, 0);
    }
}

// Runs of 1 to 8 pixels with 1, 2 or 4 samples: equal samples (the vector path), one sample differing,
// a NaN sample (never equal), and an overflowed blend.
TEST(ToneLanes, ResolvedRunsMatchTheOnePixelResolve) {
    using L = simd::Lanes<8>;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> value(0.0f, 4000.0f);
    int bad = 0;
    for (int round = 0; round < 60; ++round) {
        const ToneParams P = toneParams(round % 3 ? TONE_AGX : TONE_ACES, 1.0f, 1.12f, 1.1f);
        const std::uint32_t n = 1u << (round % 3);
        for (std::uint32_t count = 1; count <= 8; ++count) {
            float4 samples[4 * 8];
            for (std::uint32_t i = 0; i < count; ++i) {
                const float4 c(value(rng), value(rng), value(rng), 1.0f);
                for (std::uint32_t k = 0; k < 4; ++k) samples[4 * i + k] = c;
                if ((i + round) % 3 == 1 && n > 1) samples[4 * i + n - 1].y += 1.0f;
                if ((i + round) % 4 == 2) samples[4 * i].z = kNaN;
                if ((i + round) % 5 == 3) samples[4 * i + n / 2].x = kInf;
            }
            ResolvedPixel got[8];
            resolvePixels<L>(samples, n, count, P, got);
            for (std::uint32_t i = 0; i < count; ++i) {
                const ResolvedPixel want = resolvePixel(samples + 4 * i, n, P);
                for (int c = 0; c < 4; ++c)
                    if (!sameBits(got[i].ldr[c], want.ldr[c]) || !sameBits(got[i].hdr[c], want.hdr[c])) ++bad;
            }
        }
    }
    EXPECT_EQ(bad, 0);
}
