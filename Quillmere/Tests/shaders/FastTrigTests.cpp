// The inline sine, cosine, azimuth and acos against double-precision references over the domains they
// are used on, and their lanes against the scalar form.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "shaders/FastTrig.hpp"

using namespace qm;

namespace {

constexpr double kPi = 3.14159265358979323846;

// A float's position in the ordered sequence of floats (-0 and +0 both at 0).
std::int64_t ordered(float f) {
    std::int32_t i;
    std::memcpy(&i, &f, 4);
    return i < 0 ? -std::int64_t(i & 0x7fffffff) : std::int64_t(i);
}

// Distance in units in the last place between a float and the float nearest an exact value; 0 where they
// lie within 2^-24 of each other (results near 0, where the units get arbitrarily small).
double ulpsFrom(float got, double exact) {
    if (std::fabs(double(got) - exact) <= 0x1p-24) return 0.0;
    return std::fabs(double(ordered(got) - ordered(static_cast<float>(exact))));
}

// About 2n floats from lo to hi: n spread evenly over their bit patterns (so every binade gets its share), n
// uniform in value, and both ends.
std::vector<float> floatsBetween(float lo, float hi, int n) {
    const auto fromOrdered = [](std::int64_t o) {
        const std::int32_t i = o < 0 ? std::int32_t(-o) | std::int32_t(0x80000000u) : std::int32_t(o);
        float f;
        std::memcpy(&f, &i, 4);
        return f;
    };
    std::vector<float> xs{lo, hi};
    const std::int64_t a = ordered(lo), b = ordered(hi), step = std::max<std::int64_t>(1, (b - a) / n);
    for (std::int64_t o = a; o < b; o += step) xs.push_back(fromOrdered(o));
    // As many again uniform in value, where the sampled angles and components are.
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> U(lo, hi);
    for (int i = 0; i < n; ++i) xs.push_back(U(rng));
    return xs;
}

constexpr double kMaxUlps = 4.0;

} // namespace

TEST(FastTrig, SinCosWithinFourUlpsOverTheReducedRange) {
    // Sample angles lie in [0, 2pi); the stated range is |x| <= 64. Quadrant boundaries, where the
    // reduction's cancellation is worst, are added explicitly.
    std::vector<float> xs = floatsBetween(-64.0f, 64.0f, 500000);
    for (int k = -40; k <= 40; ++k) {
        const float b = static_cast<float>(k * kPi / 2.0);
        for (float x = b, i = 0; i < 8; ++i, x = std::nextafter(x, 100.0f)) xs.push_back(x);
    }
    for (float x : xs) {
        float s, c;
        fastSinCos(x, s, c);
        ASSERT_LE(ulpsFrom(s, std::sin(double(x))), kMaxUlps) << "sin " << x;
        ASSERT_LE(ulpsFrom(c, std::cos(double(x))), kMaxUlps) << "cos " << x;
    }
    EXPECT_EQ(fastSin(0.0f), 0.0f);
    EXPECT_EQ(fastCos(0.0f), 1.0f);
    float s, c;
    fastSinCos(std::numeric_limits<float>::quiet_NaN(), s, c);
    EXPECT_TRUE(std::isnan(s) && std::isnan(c));
    fastSinCos(std::numeric_limits<float>::infinity(), s, c);
    EXPECT_TRUE(std::isnan(s) && std::isnan(c));
}

TEST(FastTrig, AzimuthWithinFourUlpsOfAtan2PlusTwoPi) {
    struct Case {
        float y, x, expected;
    };
    // The axes, signed zeros and a direction just below the x axis as the library's atan2 (plus 2pi where
    // negative) gives them.
    const Case axes[] = {{0.0f, 1.0f, 0.0f},         {-0.0f, 1.0f, 0.0f},        {1.0f, 0.0f, 1.5707964f},
                         {0.0f, -1.0f, 3.1415927f},  {-0.0f, -1.0f, 3.1415927f}, {-1.0f, 0.0f, 4.712389f},
                         {-1e-30f, 1.0f, 6.2831855f}};
    for (const Case& k : axes) EXPECT_FLOAT_EQ(fastAtan2Azimuth(k.y, k.x), k.expected) << k.y << " " << k.x;

    // Components of unit directions, some near an axis, over all eight octants.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> U(-1.0f, 1.0f);
    for (int i = 0; i < 400000; ++i) {
        float y = U(rng), x = U(rng);
        if (i % 4 == 1) y *= 1e-5f;
        if (i % 4 == 2) x *= 1e-5f;
        if (x == 0.0f && y == 0.0f) continue;
        double exact = std::atan2(double(y), double(x));
        if (exact < 0.0) exact += 2.0 * kPi;
        const float a = fastAtan2Azimuth(y, x);
        ASSERT_LE(ulpsFrom(a, exact), kMaxUlps) << y << " " << x;
        ASSERT_TRUE(a >= 0.0f && a <= 6.2831855f);
    }
}

TEST(FastTrig, AcosWithinFourUlpsOverMinusOneToOne) {
    for (float c : floatsBetween(-1.0f, 1.0f, 500000))
        ASSERT_LE(ulpsFrom(fastAcos(c), std::acos(double(c))), kMaxUlps) << c;
    EXPECT_EQ(fastAcos(1.0f), 0.0f);
    EXPECT_EQ(fastAcos(-1.0f), 3.1415927f);
    EXPECT_TRUE(std::isnan(fastAcos(1.5f)));
    EXPECT_TRUE(std::isnan(fastAcos(std::numeric_limits<float>::quiet_NaN())));
}

TEST(FastTrig, LanesGiveTheScalarBits) {
    using L = simd::Lanes<simd::kWidth>;
    constexpr int N = L::size;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> A(-7.0f, 7.0f), C(-1.0f, 1.0f);
    for (int round = 0; round < 64; ++round) {
        float x[N], y[N], c[N];
        for (int i = 0; i < N; ++i) {
            x[i] = A(rng);
            y[i] = C(rng);
            c[i] = C(rng);
        }
        typename L::F s, co;
        simd::sinCosLanes<L>(L::load(x), s, co);
        const typename L::F az = simd::atan2AzimuthLanes<L>(L::load(y), L::load(c));
        const typename L::F ac = simd::acosLanes<L>(L::load(c));
        float sv[N], cv[N], azv[N], acv[N];
        L::store(sv, s);
        L::store(cv, co);
        L::store(azv, az);
        L::store(acv, ac);
        for (int i = 0; i < N; ++i) {
            float s1, c1;
            fastSinCos(x[i], s1, c1);
            EXPECT_EQ(sv[i], s1);
            EXPECT_EQ(cv[i], c1);
            EXPECT_EQ(azv[i], fastAtan2Azimuth(y[i], c[i]));
            EXPECT_EQ(acv[i], fastAcos(c[i]));
        }
    }
}
