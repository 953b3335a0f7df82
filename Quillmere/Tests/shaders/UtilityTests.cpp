// The shared GPU utilities and the layout of the records the host uploads.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "shaders/ShaderTypes.hpp"
#include "shaders/Utility.hpp"

using namespace qm;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Copying four bytes with memcpy reads any field as raw bits without breaking the aliasing or
// alignment rules. The caller must keep byteOffset + 4 within the object. T may also be an array
// type, in which case offsets run on into the later records.
template <class T>
std::uint32_t wordAt(const T& record, std::size_t byteOffset) {
    std::uint32_t w;
    std::memcpy(&w, reinterpret_cast<const unsigned char*>(&record) + byteOffset, 4);
    return w;
}

// The float twin of wordAt. It takes an untyped address, so the caller passes a pointer and not
// the record itself.
float floatAt(const void* record, std::size_t byteOffset) {
    float f;
    std::memcpy(&f, static_cast<const unsigned char*>(record) + byteOffset, 4);
    return f;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Record layout: what the kernels read at each byte offset
// ---------------------------------------------------------------------------------------------------------

TEST(SharedRecords, SizesMatchTheirRowCounts) {
    // A row is one four-component vector of 16 bytes, so 192 bytes are 12 rows, 96 are 6 and 64
    // are 4. A field added without filling its row would change the stride and shift what the
    // kernels read.
    EXPECT_EQ(sizeof(GPUUniforms), 192u);
    EXPECT_EQ(sizeof(GPUMaterial), 64u);
    EXPECT_EQ(sizeof(GPULight), 96u);
    EXPECT_EQ(sizeof(GPULightNode), 64u);
    EXPECT_EQ(sizeof(GPUEmissiveTri), 16u);
    EXPECT_EQ(sizeof(GPULightGridParams), 64u);
    EXPECT_EQ(QACounter::bytes, 256u);
}

TEST(SharedRecords, FieldsSitAtTheirRowsByteForByte) {
    GPUUniforms u;
    u.dims = uint4(1280, 720, 5, 10);
    u.flags = uint4(FLAG_SUN | FLAG_EQUIRECT, 3, 17, 4);
    u.params2 = float4(0.25f, -0.25f, 1.0f, 0.002f);
    // Offsets are row * 16 + component * 4. dims is row 8, so its x is at 128 and its w at 128 +
    // 12 = 140. flags starts at 160 and params2 at 176.
    EXPECT_EQ(wordAt(u, 128), 1280u);
    EXPECT_EQ(wordAt(u, 140), 10u);
    EXPECT_EQ(wordAt(u, 160), FLAG_SUN | FLAG_EQUIRECT);
    EXPECT_EQ(wordAt(u, 168), 17u);
    EXPECT_EQ(floatAt(&u, 176), 0.25f);
    EXPECT_EQ(floatAt(&u, 188), 0.002f);

    GPULight light;
    const std::uint32_t pathBits = 0xDEADBEEFu;
    // Assigning the integer to the float would convert its value and change the bits, hence
    // memcpy. extra is row 5, so its z lies at 80 + 8 = 88, and reading it back as an integer
    // keeps the comparison exact.
    std::memcpy(&light.extra.z, &pathBits, 4); // path bits ride in a float slot bit for bit
    EXPECT_EQ(wordAt(light, 88), pathBits);

    GPUEmissiveTri tri{7, EM_TWO_SIDED | EM_FLIP, 0.5f, 0.25f};
    // The expected 3 also pins the two flags to the lowest two bits, since together they must make
    // exactly that value.
    EXPECT_EQ(wordAt(tri, 0), 7u);
    EXPECT_EQ(wordAt(tri, 4), 3u);
    EXPECT_EQ(floatAt(&tri, 8), 0.5f);
    EXPECT_EQ(floatAt(&tri, 12), 0.25f);

    GPUMaterial m;
    m.extra = float4(2.0f, 0.3f, 1.0f, 2.0f);
    EXPECT_EQ(floatAt(&m, 48), 2.0f);
    EXPECT_EQ(floatAt(&m, 52), 0.3f);

    // An array of records uploads with the record size as its stride.
    GPULightNode nodes[2];
    // The offset below adds one whole record (64), the info row (48) and one component (4), which
    // lands on the y value 2 of the second node.
    nodes[1].info = uint4(4, 2, 1, 0);
    EXPECT_EQ(wordAt(nodes, 64 + 48 + 4), 2u);
}

// ---------------------------------------------------------------------------------------------------------
// Hash and random numbers
// ---------------------------------------------------------------------------------------------------------

TEST(Random, PcgHashKnownAnswers) {
    // Computed independently with arbitrary-precision integers reduced modulo 2^32.
    struct Case {
        std::uint32_t in, out;
    };
    // Zero and all ones are the ends of the input range, where a slip in the 32-bit wraparound
    // would show.
    const Case cases[] = {
        {0u, 129708002u},           {1u, 2831084092u},         {42u, 1223963391u},
        {0xFFFFFFFFu, 3861530882u}, {123456789u, 4272394698u},
    };
    for (const Case& c : cases) EXPECT_EQ(pcgHash(c.in), c.out) << c.in;
}

TEST(Random, RndAdvancesStateAndKnownSequence) {
    std::uint32_t s = 7;
    // The draws are compared exactly, not within a tolerance, so any change to the generator's
    // arithmetic fails here. rnd takes the state by reference, and the value checked after the
    // loop is the state left by the fourth draw.
    const float expected[] = {0.49376022815704346f, 0.35524982213974f, 0.4824763536453247f,
                              0.20579391717910767f};
    for (float e : expected) EXPECT_EQ(rnd(s), e);
    EXPECT_EQ(s, 3394901507u);
}

TEST(Random, RndStaysInUnitIntervalAndIsUniform) {
    // The fixed seed makes the statistics below the same on each run, so their tolerances cannot
    // fail by chance from one run to the next.
    std::uint32_t s = pcgHash(2026);
    double sum = 0.0, sum2 = 0.0;
    float lo = 1.0f, hi = 0.0f;
    constexpr int kN = 200000;
    int bins[10] = {};
    for (int i = 0; i < kN; ++i) {
        const float x = rnd(s);
        // ASSERT leaves the test at once, which matters for the upper bound: a draw of 1 would
        // make int(x * 10) equal 10 and write past the last bin.
        ASSERT_GE(x, 0.0f);
        ASSERT_LT(x, 1.0f);
        lo = std::fmin(lo, x);
        hi = std::fmax(hi, x);
        sum += x;
        sum2 += double(x) * x;
        ++bins[int(x * 10)];
    }
    EXPECT_NEAR(sum / kN, 0.5, 0.005);
    // The variance is the mean of the squares minus the square of the mean, and for a uniform
    // value on [0, 1) it is 1/12. The sums are doubles because 200000 float additions would lose
    // too much precision.
    EXPECT_NEAR(sum2 / kN - (sum / kN) * (sum / kN), 1.0 / 12.0, 0.002);
    // Each tenth of the interval should receive 20000 draws, give or take 2000. This catches gaps
    // or clumps that leave the mean and variance intact.
    for (int b : bins) EXPECT_NEAR(b, kN / 10, kN / 100);
    // The largest value rnd can form from 24 random bits is still below 1.
    EXPECT_LT(float(0xFFFFFF) * 5.9604645e-8f, 1.0f);
}

// ---------------------------------------------------------------------------------------------------------
// Frames, ray offsets, MIS, accumulation
// ---------------------------------------------------------------------------------------------------------

TEST(Basis, OrthonormalForEveryHemisphere) {
    // Both z poles, other axes and tilted directions. The normal just beside (0, 0, -1) matters
    // most, because a frame built by dividing by 1 + n.z loses its precision there.
    const float3 normals[] = {{0, 0, 1},
                              {0, 0, -1},
                              {1, 0, 0},
                              {0, -1, 0},
                              glm::normalize(float3(0.3f, -0.5f, -0.81f)),
                              glm::normalize(float3(1e-4f, 2e-4f, -1.0f)),
                              glm::normalize(float3(-2, 1, 0.001f))};
    for (float3 n : normals) {
        const Basis f = makeBasis(n);
        EXPECT_NEAR(glm::length(f.t), 1.0f, 1e-5f);
        EXPECT_NEAR(glm::length(f.b), 1.0f, 1e-5f);
        EXPECT_NEAR(glm::dot(f.t, n), 0.0f, 1e-5f);
        EXPECT_NEAR(glm::dot(f.b, n), 0.0f, 1e-5f);
        EXPECT_NEAR(glm::dot(f.t, f.b), 0.0f, 1e-5f);
        // Right-handed: t x b = n, so local z is the normal.
        EXPECT_NEAR(glm::dot(glm::cross(f.t, f.b), n), 1.0f, 1e-5f);
        // One fixed direction serves for all the normals, so it lies below the surface for some of
        // them, such as (0, 0, -1). The round trip gives it back only if the two functions are
        // inverses in either hemisphere.
        const float3 w = glm::normalize(float3(0.2f, -0.7f, 0.4f));
        const float3 back = toWorld(f, n, toLocal(f, n, w));
        EXPECT_NEAR(glm::length(back - w), 0.0f, 1e-5f);
    }
}

TEST(OffsetRay, MovesEachCoordinateByIntegerStepsAlongTheNormal) {
    const float3 n = glm::normalize(float3(1.0f, 1.0f, -1.0f));
    const float3 p(10.0f, -10.0f, 5.0f);
    const float3 o = offsetRay(p, n);
    // n.x is about 0.577, and 256 * 0.577 = 147.8 truncates to 147. The size of a step follows the
    // coordinate: near 10 a float step is about 9.5e-7, so x moves by about 1.4e-4, while near 5
    // the step is half that.
    const int steps = int(256.0f * n.x); // 147 units in the last place
    float ex = p.x, ey = p.y, ez = p.z;
    for (int i = 0; i < steps; ++i) {
        // nextafter walks one representable value at a time. y starts negative and moves up, so
        // its magnitude shrinks while that of x grows; adding the same integer to the bits of both
        // would send y the wrong way.
        ex = std::nextafter(ex, kInf);
        ey = std::nextafter(ey, kInf);
        ez = std::nextafter(ez, -kInf);
    }
    EXPECT_EQ(o.x, ex);
    EXPECT_EQ(o.y, ey);
    EXPECT_EQ(o.z, ez);
    EXPECT_GT(glm::dot(o - p, n), 0.0f);
}

TEST(OffsetRay, NearAnAxisPlaneUsesAFixedStep) {
    const float3 n(0.0f, 0.6f, 0.8f);
    // Float steps shrink towards zero: at 0.01 the 153 integer steps for n.y = 0.6 would move y
    // only about 1.4e-7. The fixed step of n / 65536 moves it about 9.2e-6. x is far from its
    // plane and has a zero normal component, so it stays at 3.
    const float3 p(3.0f, 0.01f, -0.02f); // y and z lie within 1/32 m of their planes
    const float3 o = offsetRay(p, n);
    EXPECT_EQ(o.x, 3.0f);
    EXPECT_EQ(o.y, 0.01f + 0.6f / 65536.0f);
    EXPECT_EQ(o.z, -0.02f + 0.8f / 65536.0f);
    // Exactly on the plane the point still leaves it.
    EXPECT_GT(offsetRay(float3(0.0f), float3(0, 0, 1)).z, 0.0f);
}

TEST(OffsetRay, NonFiniteNormalLeavesFarCoordinatesInPlace) {
    // Converting a NaN or infinite float to int is undefined in C++, so such normals need a
    // defined result. The NaN component leaves x alone, and the infinite one still moves z
    // upwards, but to a finite value.
    const float3 o = offsetRay(float3(4.0f, 5.0f, 6.0f), float3(kNaN, 0.0f, kInf));
    EXPECT_EQ(o.x, 4.0f);
    EXPECT_EQ(o.y, 5.0f);
    EXPECT_GT(o.z, 6.0f);
    EXPECT_TRUE(std::isfinite(o.z));
}

TEST(MisWeight, PowerHeuristic) {
    // A first density that is zero, negative or NaN gets no weight, so a bad density cannot spread
    // into the image.
    EXPECT_EQ(misW(0.0f, 3.0f), 0.0f);
    EXPECT_EQ(misW(-1.0f, 3.0f), 0.0f);
    EXPECT_EQ(misW(kNaN, 3.0f), 0.0f);
    EXPECT_EQ(misW(2.0f, 0.0f), 1.0f);
    EXPECT_FLOAT_EQ(misW(1.0f, 1.0f), 0.5f);
    // The weight is a² / (a² + b²): for 2 and 1 that is 4 / 5 = 0.8.
    EXPECT_FLOAT_EQ(misW(2.0f, 1.0f), 0.8f);
    EXPECT_EQ(misW(1.0f, kInf), 0.0f);
    // The two strategies' weights for the same sample must add up to 1, or the combined estimate
    // would gain or lose light.
    for (float a : {0.1f, 1.0f, 7.0f})
        for (float b : {0.2f, 3.0f, 50.0f}) EXPECT_NEAR(misW(a, b) + misW(b, a), 1.0f, 1e-6f);
}

TEST(AddContribution, ClampsDropsAndAccumulates) {
    // expectAdded is what the call should add to the running sum, and expectBad is whether it
    // should raise the flag.
    struct Case {
        const char* name;
        float3 c;
        bool doClamp;
        float clampLum;
        float3 expectAdded;
        bool expectBad;
    };
    const float3 lum3(3.0f); // luminance 3
    // Scaling acts on the whole colour. Red 4 has luminance 4 * 0.2126 = 0.8504, so a clamp of
    // 0.2126 scales it by 1/4 and leaves red 1. One non-finite component drops the entire
    // contribution, including the finite ones beside it.
    const Case cases[] = {
        {"clamp off by zero luminance", lum3, true, 0.0f, lum3, false},
        {"clamp not asked", lum3, false, 1.0f, lum3, false},
        {"bright contribution scaled to the clamp", lum3, true, 1.0f, float3(1.0f), false},
        {"colour kept when scaled", float3(4.0f, 0.0f, 0.0f), true, 0.2126f, float3(1.0f, 0.0f, 0.0f), false},
        {"dim contribution unchanged", float3(0.5f), true, 1.0f, float3(0.5f), false},
        {"NaN dropped", float3(1.0f, kNaN, 0.0f), true, 1.0f, float3(0.0f), true},
        {"infinity dropped", float3(0.0f, 0.0f, kInf), false, 0.0f, float3(0.0f), true},
    };
    for (const Case& c : cases) {
        // The sum starts from three different non-zero values, so overwriting it, swapping
        // components or clearing it on a bad input would all show.
        float3 L(0.1f, 0.2f, 0.3f);
        bool bad = false;
        addC(L, c.c, c.doClamp, c.clampLum, bad);
        EXPECT_EQ(bad, c.expectBad) << c.name;
        EXPECT_NEAR(L.x, 0.1f + c.expectAdded.x, 1e-6f) << c.name;
        EXPECT_NEAR(L.y, 0.2f + c.expectAdded.y, 1e-6f) << c.name;
        EXPECT_NEAR(L.z, 0.3f + c.expectAdded.z, 1e-6f) << c.name;
    }
    // A bad flag once set stays set across later good contributions.
    float3 L(0.0f);
    // The caller must start the flag at false, as addC only ever has to raise it. The good
    // contribution after the bad one is still added.
    bool bad = false;
    addC(L, float3(kNaN), false, 0.0f, bad);
    addC(L, float3(1.0f), false, 0.0f, bad);
    EXPECT_TRUE(bad);
    EXPECT_EQ(L, float3(1.0f));
}

TEST(NonFinite, BadFloatDetectsInfinityAndNaNOnly) {
    EXPECT_TRUE(badFloat(kNaN));
    EXPECT_TRUE(badFloat(kInf));
    EXPECT_TRUE(badFloat(-kInf));
    // The largest float, the smallest subnormal and negative zero sit at the edges of the finite
    // range and must pass as good.
    EXPECT_FALSE(badFloat(std::numeric_limits<float>::max()));
    EXPECT_FALSE(badFloat(std::numeric_limits<float>::denorm_min()));
    EXPECT_FALSE(badFloat(-0.0f));
    EXPECT_TRUE(badVec(float3(0.0f, 0.0f, kNaN)));
    EXPECT_FALSE(badVec(float3(1.0f, -2.0f, 3.0f)));
}

// The inline fmin/fmax give the C library's bits for every pair: signed zeros, NaN payloads on either
// side, infinities, subnormals.
TEST(NonFinite, InlineMinMaxMatchTheCLibraryBitForBit) {
    // Float equality cannot do this comparison: a NaN differs from itself, and 0 equals -0.
    const auto bits = [](float f) { return std::bit_cast<std::uint32_t>(f); };
    const auto fromBits = [](std::uint32_t u) { return std::bit_cast<float>(u); };
    // Through pointers, so that the compiler cannot fold or inline the library's versions.
    float (*volatile libMin)(float, float) = std::fmin;
    float (*volatile libMax)(float, float) = std::fmax;
    // The NaNs differ in sign and payload, so a pair of them shows which operand's bits come back.
    // Both loops run over the full list, so each pair is tried in both orders.
    const float values[] = {0.0f,
                            -0.0f,
                            1.0f,
                            -1.0f,
                            2.5f,
                            kInf,
                            -kInf,
                            kNaN,
                            fromBits(0xFFC00001u),
                            fromBits(0x7FC12345u),
                            std::numeric_limits<float>::denorm_min(),
                            -std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::max()};
    for (const float a : values)
        for (const float b : values) {
            EXPECT_EQ(bits(fmin(a, b)), bits(libMin(a, b))) << std::hex << bits(a) << " " << bits(b);
            EXPECT_EQ(bits(fmax(a, b)), bits(libMax(a, b))) << std::hex << bits(a) << " " << bits(b);
        }
}

// ---------------------------------------------------------------------------------------------------------
// Fresnel, cones and panoramas
// ---------------------------------------------------------------------------------------------------------

TEST(Fresnel, MatchesSnellAndFresnelEquations) {
    // Head on, the reflectance is ((1.5 - 1) / (1.5 + 1))² = 0.04. At a cosine of 0 the light
    // grazes the surface and all of it is reflected.
    EXPECT_NEAR(fresnelDielectric(1.0f, 1.5f), 0.04f, 1e-6f);
    EXPECT_NEAR(fresnelDielectric(0.0f, 1.5f), 1.0f, 1e-6f);
    // Total internal reflection leaving glass beyond the critical angle (sin = 1/1.5).
    EXPECT_EQ(fresnelDielectric(0.7f, 1.0f / 1.5f), 1.0f);
    // A cosine of 0.7 means a sine of 0.714, above the critical 0.667. Here the sine is 0.6, so
    // part of the light gets out.
    EXPECT_LT(fresnelDielectric(0.8f, 1.0f / 1.5f), 1.0f);
    // Against the equations in angles, in double precision.
    for (double eta : {1.33, 1.5, 1.0 / 1.5}) {
        for (double ci : {0.95, 0.8, 0.5, 0.2}) {
            const double si = std::sqrt(1 - ci * ci);
            const double st = si / eta;
            // Past the critical angle there is no refracted ray and the root below would be of a
            // negative number. Only eta = 1 / 1.5 gets here, with cosines 0.5 and 0.2.
            if (st >= 1) continue;
            const double ct = std::sqrt(1 - st * st);
            const double rs = (ci - eta * ct) / (ci + eta * ct);
            const double rp = (eta * ci - ct) / (eta * ci + ct);
            // Unpolarised light reflects the mean of the two polarisations' squared amplitudes.
            EXPECT_NEAR(fresnelDielectric(float(ci), float(eta)), (rs * rs + rp * rp) / 2, 1e-5)
                << eta << " " << ci;
        }
    }
    // Out-of-range cosines are clamped, not extrapolated.
    EXPECT_EQ(fresnelDielectric(1.5f, 1.5f), fresnelDielectric(1.0f, 1.5f));
    // The negative cosine is taken as 0, which is grazing incidence, hence full reflection.
    EXPECT_EQ(fresnelDielectric(-0.3f, 1.5f), 1.0f);
}

TEST(Cone, SamplesUniformInSolidAngleInsideTheCone) {
    const float3 axis = glm::normalize(float3(0.2f, 0.9f, -0.4f));
    // The cone's half angle is 0.2 radians, so this is about 0.0199 and the mean cosine should be
    // about 0.990. Sampling the angle itself uniformly would crowd the axis and raise that mean.
    const float oneMinusCos = 1.0f - std::cos(0.2f);
    std::uint32_t s = 99;
    double meanCos = 0.0;
    float3 meanDir(0.0f);
    constexpr int kN = 50000;
    for (int i = 0; i < kN; ++i) {
        const float3 d = sampleCone(axis, oneMinusCos, rnd2(s));
        ASSERT_NEAR(glm::length(d), 1.0f, 1e-5f);
        ASSERT_GE(glm::dot(d, axis), 1.0f - oneMinusCos - 1e-5f);
        meanCos += glm::dot(d, axis);
        meanDir += d;
    }
    // Uniform in solid angle: cos is uniform on [cos max, 1].
    EXPECT_NEAR(meanCos / kN, 1.0 - oneMinusCos / 2.0, 2e-4);
    // Symmetric around the axis.
    EXPECT_NEAR(glm::length(meanDir / float(kN) - axis * float(meanCos / kN)), 0.0f, 2e-3f);
}

TEST(Panorama, DirectionsByLongitudeAndLatitude) {
    // One pixel spans the same angle in both directions: a quarter of the width and half of the
    // height are both 512 pixels, or 90 degrees.
    const float W = 2048, H = 1024, dLon = TWO_PI / W;
    const float3 fwd(0, 0, -1), right(1, 0, 0), up(0, 1, 0);
    // A NaN direction fails this test too, because any comparison with NaN is false.
    const auto near = [](float3 a, float3 b) { return glm::length(a - b) < 1e-5f; };
    EXPECT_TRUE(near(equirectDir({W / 2, H / 2}, W, H, dLon, fwd, right, up), fwd));
    EXPECT_TRUE(near(equirectDir({W / 2, 0}, W, H, dLon, fwd, right, up), up));
    EXPECT_TRUE(near(equirectDir({W / 2, H}, W, H, dLon, fwd, right, up), -up));
    EXPECT_TRUE(near(equirectDir({W * 0.75f, H / 2}, W, H, dLon, fwd, right, up), right));
    EXPECT_TRUE(near(equirectDir({W * 0.25f, H / 2}, W, H, dLon, fwd, right, up), -right));
    EXPECT_TRUE(near(equirectDir({0, H / 2}, W, H, dLon, fwd, right, up), -fwd));
    // Past the top row the direction continues over the pole, toward the back.
    const float3 over = equirectDir({W / 2, -H / 4}, W, H, dLon, fwd, right, up);
    EXPECT_TRUE(near(over, glm::normalize(-fwd + up)));
    // A narrower panorama spans less longitude per pixel.
    const float3 narrow = equirectDir({W / 2 + 100, H / 2}, W, H, dLon * 0.5f, fwd, right, up);
    // With forward along -z and right along +x, atan2 recovers the longitude: 100 pixels at half
    // the usual angle, about 0.153 radians.
    EXPECT_NEAR(std::atan2(narrow.x, -narrow.z), 100 * dLon * 0.5f, 1e-5f);
}
