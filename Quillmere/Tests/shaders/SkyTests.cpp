// The sky section of the GPU program: the generator kernel against its one-pixel path and against
// physics, the lookups, the binary search, and the sky sampler against its density.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/Kernel.hpp"
#include "shaders/Program.hpp"
#include "shaders/Sky.hpp"
#include "shaders/SkyKernels.hpp"
#include "shaders/Utility.hpp"

using namespace qm;

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kOneBelowOne = 0.99999994f;

float3 dirOf(float elevationDeg, float azimuthDeg) {
    const float e = elevationDeg * PI / 180.0f, a = azimuthDeg * PI / 180.0f;
    return float3(std::cos(e) * std::sin(a), std::sin(e), -std::cos(e) * std::cos(a));
}

// A daylight record: the sun's top-of-atmosphere illuminance of about 128 klx, clear air.
SkyParams dayParams(std::uint32_t W, std::uint32_t H, float elevationDeg = 40.0f) {
    SkyParams p;
    p.sunDir = float4(dirOf(elevationDeg, 135.0f), 0.0f);
    p.sunE = float4(128000.0f, 128000.0f, 128000.0f, 0.8f);
    p.tint = float4(1.0f, 1.0f, 1.0f, 1.0f);
    p.floorRad = float4(0.0f);
    p.dims = uint4(W, H, SKY_VIEW_STEPS, SKY_LIGHT_STEPS);
    return p;
}

// Runs `skyGen` over a whole W x H grid on the calling thread, group by group, as the dispatcher cuts it.
struct GeneratedSky {
    std::vector<float4> map;
    float4 sunOut{-1.0f};
};

GeneratedSky runSkyGen(const SkyParams& params, std::uint32_t groupW = SKY_GROUP_W,
                       std::uint32_t groupH = SKY_GROUP_H) {
    const std::uint32_t W = params.dims.x, H = params.dims.y;
    GeneratedSky out;
    out.map.assign(std::size_t(W) * H, float4(kNaN));
    gpu::ArgumentTable args;
    args.bufferData[SkyBinding::sky] = reinterpret_cast<std::byte*>(out.map.data());
    args.bufferLength[SkyBinding::sky] = out.map.size() * sizeof(float4);
    args.bufferData[SkyBinding::sunOut] = reinterpret_cast<std::byte*>(&out.sunOut);
    args.bufferLength[SkyBinding::sunOut] = sizeof(float4);
    SkyParams copy = params;
    args.bufferData[SkyBinding::params] = reinterpret_cast<std::byte*>(&copy);
    args.bufferLength[SkyBinding::params] = sizeof copy;
    gpu::ThreadgroupContext g;
    g.threadsPerThreadgroup = uint3(groupW, groupH, 1);
    g.threadsPerGrid = uint3(W, H, 1);
    g.threadgroupsPerGrid = uint3((W + groupW - 1) / groupW, (H + groupH - 1) / groupH, 1);
    for (std::uint32_t gy = 0; gy < g.threadgroupsPerGrid.y; ++gy)
        for (std::uint32_t gx = 0; gx < g.threadgroupsPerGrid.x; ++gx) {
            g.threadgroupPositionInGrid = uint3(gx, gy, 0);
            g.threadsInThreadgroup =
                uint3(std::min(groupW, W - gx * groupW), std::min(groupH, H - gy * groupH), 1);
            skyGen(args, g);
        }
    return out;
}

bool sameBits(float4 a, float4 b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Sampling tables of a small synthetic sky, built the way the host builds them: luminance x sin(theta)
// weights over the upper rows, a row distribution and one column distribution per row.
struct Tables {
    std::uint32_t W, H;
    std::vector<float4> sky;
    std::vector<float> rowCdf, colCdf, pdf;
    std::vector<float2> columns;
    std::vector<std::uint32_t> guide;
    SceneData S;
    Uniforms U;
};

// `features` adds a black column and a hot pixel to the gradient.
Tables makeTables(std::uint32_t W, std::uint32_t H, bool features) {
    Tables t{W, H, {}, {}, {}, {}, {}, {}, {}, {}};
    t.sky.resize(std::size_t(W) * H);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            // A smooth gradient with a few bright pixels and one black column.
            float v = 0.2f + std::cos(float(y) / float(H) * PI) + 0.3f * u(rng);
            if (features && x == 3) v = 0.0f;
            if (features && x == 9 && y == 2) v = 40.0f;
            t.sky[y * W + x] = float4(v, v, v, 1.0f);
        }
    std::vector<double> w(std::size_t(W) * H, 0.0), rowW(H, 0.0);
    double total = 0.0;
    for (std::uint32_t y = 0; 2 * y + 1 <= H; ++y) {
        const double s = std::sin((y + 0.5) / H * std::numbers::pi);
        for (std::uint32_t x = 0; x < W; ++x) {
            w[y * W + x] = s * std::max(0.0f, luminance(float3(t.sky[y * W + x])));
            rowW[y] += w[y * W + x];
        }
        total += rowW[y];
    }
    t.rowCdf.resize(H);
    t.colCdf.resize(std::size_t(W) * H);
    t.pdf.resize(std::size_t(W) * H);
    double run = 0.0;
    for (std::uint32_t y = 0; y < H; ++y) {
        run += rowW[y];
        t.rowCdf[y] = y + 1 == H ? 1.0f : float(std::min(run / total, 1.0));
        double r = 0.0;
        for (std::uint32_t x = 0; x < W; ++x) {
            r += w[y * W + x];
            t.colCdf[y * W + x] = rowW[y] > 0 ? float(std::min(r / rowW[y], 1.0)) : float(x + 1) / float(W);
            t.pdf[y * W + x] =
                float(double(W) * H / (2 * std::numbers::pi * std::numbers::pi) * w[y * W + x] / total);
        }
    }
    t.S.sky = t.sky.data();
    t.S.skyRowCdf = t.rowCdf.data();
    t.columns.resize(std::size_t(W) * H);
    packSkyColumns(t.colCdf.data(), t.pdf.data(), t.columns.size(), t.columns.data());
    t.guide.resize(skyGuideSize(H));
    fillSkyGuide(t.rowCdf.data(), t.columns.data(), W, H, t.guide.data());
    t.S.skyColumns = t.columns.data();
    t.S.skyGuide = t.guide.data();
    t.U.counts = uint4(0, 0, W, H);
    return t;
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Generator
// ---------------------------------------------------------------------------------------------------------

TEST(SkyGen, IsInTheProgramTable) {
    const auto* entry = GPUProgram::table().find("skyGen");
    ASSERT_NE(entry, nullptr);
    gpu::CompileOptions options;
    const auto fn = (*entry)(gpu::VariantRequest{options, nullptr});
    ASSERT_TRUE(fn.has_value());
    EXPECT_EQ(fn->type, gpu::FunctionType::kernel);
}

TEST(SkyGen, WideKernelGivesTheOnePixelPathsBits) {
    // A ragged map (not a multiple of the lane count or the group) with the sun low, so that the planet's
    // shadow, the horizon lift and partial lane runs all occur.
    for (const float elevation : {25.0f, 1.5f}) {
        const SkyParams p = dayParams(37, 19, elevation);
        const GeneratedSky g = runSkyGen(p);
        for (std::uint32_t y = 0; y < 19; ++y)
            for (std::uint32_t x = 0; x < 37; ++x)
                ASSERT_TRUE(sameBits(g.map[y * 37 + x], skyRadiance(p, x, y)))
                    << "pixel " << x << ", " << y << " at elevation " << elevation;
        EXPECT_TRUE(sameBits(g.sunOut, skySunOut(p)));
    }
}

TEST(SkyGen, GroupShapeDoesNotChangeTheMap) {
    const SkyParams p = dayParams(40, 12);
    const GeneratedSky a = runSkyGen(p);
    const GeneratedSky b = runSkyGen(p, 7, 5);
    EXPECT_EQ(std::memcmp(a.map.data(), b.map.data(), a.map.size() * sizeof(float4)), 0);
}

TEST(SkyGen, ExpFollowsTheLibrary) {
    for (float x = -86.9f; x < 88.0f; x += 0.0137f) {
        const float ref = std::exp(x);
        ASSERT_NEAR(skyExp(x), ref, ref * 2.5e-7f) << x;
    }
    EXPECT_EQ(skyExp(0.0f), 1.0f);
    EXPECT_EQ(skyExp(-1000.0f), 0.0f);
    EXPECT_EQ(skyExp(-1e9f), 0.0f);
}

TEST(SkyGen, DaySkyIsBlueAboveAndBrighterNearTheHorizon) {
    const std::uint32_t W = 64, H = 32;
    const SkyParams p = dayParams(W, H, 40.0f);
    const GeneratedSky g = runSkyGen(p);
    for (const float4& px : g.map) {
        ASSERT_TRUE(std::isfinite(px.x) && std::isfinite(px.y) && std::isfinite(px.z));
        ASSERT_GE(std::min({px.x, px.y, px.z}), 0.0f);
        ASSERT_EQ(px.w, 1.0f);
    }
    // Away from the sun (the opposite azimuth): blue at the zenith, paler near the horizon.
    const std::uint32_t xAway = W * 3 / 8; // azimuth 135 degrees from +x: about opposite to the sun
    const float4 zenith = g.map[0 * W + xAway];
    const float4 horizon = g.map[(H / 2 - 1) * W + xAway];
    EXPECT_GT(zenith.z / zenith.x, 1.5f);
    EXPECT_LT(horizon.z / horizon.x, zenith.z / zenith.x);
    // A clear day's zenith is a few thousand cd/m^2.
    const float lz = luminance(float3(zenith));
    EXPECT_GT(lz, 500.0f);
    EXPECT_LT(lz, 20000.0f);
    // Every row below the horizon looks at the horizon, dimmed toward 35 % at vy <= -1/6.
    const float4 below = g.map[(H - 1) * W + xAway];
    const float4 nearHorizon = g.map[(H / 2) * W + xAway];
    const float vy = std::cos((H / 2 + 0.5f) / H * PI);
    EXPECT_NEAR(below.y / nearHorizon.y, 0.35f / (1.0f - 0.65f * (-6.0f * vy)), 1e-4f);
}

TEST(SkyGen, SunThroughTheAtmosphereIsDimmedAndReddened) {
    const float4 high = skySunOut(dayParams(8, 4, 60.0f));
    const float4 low = skySunOut(dayParams(8, 4, 3.0f));
    EXPECT_EQ(high.w, 1.0f);
    EXPECT_LT(high.x, 128000.0f);
    EXPECT_GT(high.z, 0.6f * 128000.0f);
    EXPECT_LT(low.z / low.x, high.z / high.x);
    EXPECT_LT(luminance(float3(low)), luminance(float3(high)));
}

TEST(SkyGen, SunBelowTheGroundGivesAZeroRecord) {
    // From 100 m the horizon dips by about 0.32 degrees.
    const float4 grazing = skySunOut(dayParams(8, 4, -0.2f));
    EXPECT_EQ(grazing.w, 1.0f);
    EXPECT_GT(luminance(float3(grazing)), 0.0f);
    const float4 set = skySunOut(dayParams(8, 4, -0.5f));
    EXPECT_TRUE(sameBits(set, float4(0.0f)));
}

TEST(SkyGen, NightFloorReachesEveryDirection) {
    SkyParams p = dayParams(32, 16, -30.0f);
    p.floorRad = float4(0.002f, 0.003f, 0.006f, 0.0f);
    const GeneratedSky g = runSkyGen(p);
    for (std::uint32_t y = 0; y < 16; ++y)
        for (std::uint32_t x = 0; x < 32; ++x) {
            const float4 px = g.map[y * 32 + x];
            // The sun is far below: the scattered light is small against the floor.
            const float dirY = std::cos((y + 0.5f) / 16.0f * PI);
            const float fall = dirY < 0.0f ? 1.0f + std::min(-6.0f * dirY, 1.0f) * (0.35f - 1.0f) : 1.0f;
            EXPECT_NEAR(px.z, 0.006f * fall, 0.006f * fall * 0.05f) << x << ", " << y;
            EXPECT_GE(px.z, 0.006f * 0.35f * 0.99f);
        }
    EXPECT_TRUE(sameBits(g.sunOut, float4(0.0f)));
}

TEST(SkyGen, BadRecordsAreHarmless) {
    // A map shorter than the record claims is left alone; the sun record is still written.
    SkyParams p = dayParams(16, 8);
    std::vector<float4> map(10, float4(7.0f));
    float4 sunOut(-1.0f);
    gpu::ArgumentTable args;
    args.bufferData[0] = reinterpret_cast<std::byte*>(map.data());
    args.bufferLength[0] = map.size() * sizeof(float4);
    args.bufferData[1] = reinterpret_cast<std::byte*>(&sunOut);
    args.bufferLength[1] = sizeof sunOut;
    args.bufferData[2] = reinterpret_cast<std::byte*>(&p);
    args.bufferLength[2] = sizeof p;
    gpu::ThreadgroupContext g;
    g.threadsPerThreadgroup = g.threadsInThreadgroup = uint3(16, 8, 1);
    g.threadgroupPositionInGrid = uint3(0, 0, 0);
    g.threadgroupsPerGrid = uint3(1, 1, 1);
    g.threadsPerGrid = uint3(16, 8, 1);
    skyGen(args, g);
    for (const float4& px : map) EXPECT_EQ(px.x, 7.0f);
    EXPECT_EQ(sunOut.w, 1.0f);

    // Without a record nothing is written; step counts of 0 take the defaults.
    sunOut = float4(-1.0f);
    args.bufferLength[2] = 8;
    skyGen(args, g);
    EXPECT_EQ(sunOut.w, -1.0f);
    SkyParams zeroSteps = dayParams(4, 2);
    zeroSteps.dims.z = zeroSteps.dims.w = 0;
    EXPECT_TRUE(sameBits(skyRadiance(zeroSteps, 1, 0), skyRadiance(dayParams(4, 2), 1, 0)));
}

// ---------------------------------------------------------------------------------------------------------
// Lookups
// ---------------------------------------------------------------------------------------------------------

TEST(SkyLookup, PixelCentresReturnTheirPixel) {
    const std::uint32_t W = 8, H = 4;
    std::vector<float4> sky(W * H);
    for (std::uint32_t i = 0; i < W * H; ++i) sky[i] = float4(float(i), 2.0f * i, 0.5f, 1.0f);
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            const float phi = (x + 0.5f) / W * TWO_PI, theta = (y + 0.5f) / H * PI;
            const float3 d(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
            const float3 L = skyLookupWH(sky.data(), W, H, d);
            EXPECT_NEAR(L.x, float(y * W + x), 1e-3f);
            EXPECT_NEAR(L.y, 2.0f * (y * W + x), 2e-3f);
        }
}

TEST(SkyLookup, ColumnsWrapAndRowsClamp) {
    const std::uint32_t W = 4, H = 2;
    std::vector<float4> sky(W * H, float4(0.0f));
    sky[0 * W + 0] = float4(1, 0, 0, 1); // column 0
    sky[0 * W + 3] = float4(0, 1, 0, 1); // last column
    // Azimuth 0 lies halfway between the last column's centre and the first's.
    const float theta = 0.5f / H * PI;
    const float3 d(std::sin(theta), std::cos(theta), 0.0f);
    const float3 L = skyLookupWH(sky.data(), W, H, d);
    EXPECT_NEAR(L.x, 0.5f, 1e-5f);
    EXPECT_NEAR(L.y, 0.5f, 1e-5f);
    // Straight up: azimuth 0, and row -1 clamps to row 0.
    const float3 up = skyLookupWH(sky.data(), W, H, float3(0, 1, 0));
    EXPECT_NEAR(up.x, 0.5f, 1e-5f);
    EXPECT_NEAR(up.y, 0.5f, 1e-5f);
    EXPECT_EQ(skyLookupWH(sky.data(), W, H, float3(0, -1, 0)), float3(0.0f));
}

TEST(SkyLookup, UnusableInputsReadBlack) {
    std::vector<float4> sky(8, float4(1.0f));
    for (const float3 d : {float3(kNaN, 1, 0), float3(0, kNaN, 0), float3(kInf, 0, 0), float3(0, 0, -kInf)})
        EXPECT_EQ(skyLookupWH(sky.data(), 4, 2, d), float3(0.0f));
    EXPECT_EQ(skyLookupWH(nullptr, 4, 2, float3(0, 1, 0)), float3(0.0f));
    EXPECT_EQ(skyLookupWH(sky.data(), 0, 2, float3(0, 1, 0)), float3(0.0f));
    // A direction longer than unit still reads a pixel.
    EXPECT_EQ(skyLookupWH(sky.data(), 4, 2, float3(0, 5, 0)), float3(1.0f));

    SceneData S;
    Uniforms U;
    U.counts = uint4(0, 0, 4, 2);
    EXPECT_EQ(skyLookup(S, U, float3(0, 1, 0)), float3(0.0f));
    EXPECT_EQ(skyPdfDir(S, U, float3(0, 1, 0)), 0.0f);
    float pdf = -1.0f;
    sampleSky(S, U, float4(0.5f), pdf);
    EXPECT_EQ(pdf, 0.0f);
}

TEST(SkyLookup, NearPixelIsTheDirectionsPixelOrItsNeighbour) {
    const std::uint32_t W = 1024, H = 512;
    std::mt19937 rng(7);
    std::normal_distribution<float> g;
    int exact = 0, total = 0;
    std::vector<float3> dirs = {float3(0, 1, 0), float3(0, -1, 0), float3(1, 0, 0),        float3(-1, 0, 0),
                                float3(0, 0, 1), float3(0, 0, -1), float3(-0.0f, 1, -0.0f)};
    for (int i = 0; i < 20000; ++i) dirs.push_back(glm::normalize(float3(g(rng), g(rng), g(rng))));
    for (const float3 d : dirs) {
        std::uint32_t x = 0, y = 0;
        float fx = 0.0f, fy = 0.0f;
        ASSERT_TRUE(skyPixelNear(W, H, d, x, y, fx, fy));
        const SkyDir a = skyDir(d);
        const std::uint32_t ex = skyCell(a.phi * W / TWO_PI, W), ey = skyCell(a.theta * H / PI, H);
        const std::uint32_t dx = std::min((x + W - ex) % W, (ex + W - x) % W);
        ASSERT_LE(dx, 1u) << d.x << " " << d.y << " " << d.z;
        ASSERT_LE(y > ey ? y - ey : ey - y, 1u) << d.x << " " << d.y << " " << d.z;
        exact += x == ex && y == ey;
        ++total;
    }
    EXPECT_GT(exact, total * 97 / 100);
    std::uint32_t x = 0, y = 0;
    float fx = 0.0f, fy = 0.0f;
    for (const float3 d : {float3(kNaN, 1, 0), float3(0, kNaN, 0), float3(kInf, 0, kInf)})
        EXPECT_FALSE(skyPixelNear(W, H, d, x, y, fx, fy));
    EXPECT_FALSE(skyPixelNear(0, H, float3(0, 1, 0), x, y, fx, fy));
}

// ---------------------------------------------------------------------------------------------------------
// Binary search and sampling
// ---------------------------------------------------------------------------------------------------------

TEST(SearchCdf, FirstEntryAboveU) {
    const float cdf[] = {0.0f, 0.25f, 0.25f, 0.5f, 1.0f};
    struct Case {
        float u;
        std::uint32_t index;
    };
    for (const Case c : {Case{0.0f, 1}, Case{0.1f, 1}, Case{0.25f, 3}, Case{0.3f, 3}, Case{0.5f, 4},
                         Case{0.99f, 4}, Case{1.0f, 4}, Case{2.0f, 4}, Case{-1.0f, 0}})
        EXPECT_EQ(searchCdf(cdf, 5, c.u), c.index) << c.u;
    EXPECT_EQ(searchCdf(cdf, 1, 0.5f), 0u);
    EXPECT_EQ(searchCdf(cdf, 0, 0.5f), 0u);
    EXPECT_EQ(searchCdf(nullptr, 5, 0.5f), 0u);
    // Zero-width entries are never chosen.
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int i = 0; i < 1000; ++i) EXPECT_NE(searchCdf(cdf, 5, u(rng)), 2u);
}

// The first index whose entry exceeds u, n - 1 when none does, entry by entry.
std::uint32_t firstAboveByScan(const float* cdf, std::uint32_t n, float u) {
    for (std::uint32_t i = 0; i + 1 < n; ++i)
        if (cdf[i] > u) return i;
    return n - 1;
}

// searchCdf finds the first entry above u, and the guided row and column searches give searchCdf's index,
// for every u at the guides' cell edges and just beside them, on tables with plateaus, a single step, many
// equal entries, or of one entry.
TEST(SearchCdf, GuideBracketsTheSearchExactly) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    for (const std::uint32_t W : {1u, 2u, 7u, 300u}) {
        std::vector<std::vector<float>> rows;
        std::vector<float> r(W);
        for (std::uint32_t x = 0; x < W; ++x) r[x] = float(x + 1) / float(W); // uniform
        rows.push_back(r);
        for (std::uint32_t x = 0; x < W; ++x) r[x] = x < W / 2 ? 0.0f : 1.0f; // one step
        rows.push_back(r);
        for (std::uint32_t x = 0; x < W; ++x)
            r[x] = std::floor(float(x) * 4.0f / float(W)) / 4.0f; // plateaus
        r[W - 1] = 1.0f;
        rows.push_back(r);
        float run = 0.0f; // random weights, some zero
        for (std::uint32_t x = 0; x < W; ++x) r[x] = run += uni(rng) < 0.3f ? 0.0f : uni(rng);
        for (float& c : r) c = std::min(c / run, 1.0f);
        rows.push_back(r);

        const std::uint32_t H = static_cast<std::uint32_t>(rows.size());
        std::vector<float> cdf;
        for (const auto& row : rows) cdf.insert(cdf.end(), row.begin(), row.end());
        const std::vector<float> pdf(cdf.size(), 0.0f);
        std::vector<float2> columns(cdf.size());
        packSkyColumns(cdf.data(), pdf.data(), cdf.size(), columns.data());
        const std::vector<float> rowCdf = {0.25f, 0.5f, 0.75f, 1.0f};
        std::vector<std::uint32_t> guide(skyGuideSize(H));
        fillSkyGuide(rowCdf.data(), columns.data(), W, H, guide.data());
        SceneData S;
        S.skyColumns = columns.data();
        S.skyGuide = guide.data();

        std::vector<float> us = {0.0f, -0.0f, kOneBelowOne, 1.0f, 2.0f, -1.0f, kNaN, kInf, -kInf};
        for (const std::uint32_t cells : {kSkyGuideCells, kSkyRowGuideCells})
            for (std::uint32_t j = 0; j <= cells; ++j) {
                const float edge = float(j) / float(cells);
                us.insert(us.end(), {edge, std::nextafter(edge, -1.0f), std::nextafter(edge, 2.0f)});
            }
        for (int i = 0; i < 2000; ++i) us.push_back(uni(rng));
        for (std::uint32_t y = 0; y < H; ++y) {
            const float* row = cdf.data() + std::size_t(y) * W;
            // Each row also serves as the row CDF of a map of W rows (without columns).
            std::vector<std::uint32_t> rowGuide(skyGuideSize(W));
            fillSkyGuide(row, nullptr, 0, W, rowGuide.data());
            SceneData R;
            R.skyRowCdf = row;
            R.skyGuide = rowGuide.data();
            for (const float u : us) {
                ASSERT_EQ(searchCdf(row, W, u), firstAboveByScan(row, W, u)) << "W " << W << " row " << y;
                ASSERT_EQ(searchSkyColumn(S, W, y, u), searchCdf(row, W, u))
                    << "W " << W << " row " << y << " u " << u;
                ASSERT_EQ(searchSkyRow(R, W, u), searchCdf(row, W, u))
                    << "W " << W << " row " << y << " u " << u;
            }
        }
    }
}

TEST(SampleSky, DensityMatchesTheSampler) {
    // Chi-square of sampled directions in bins of half a pixel in theta and phi; a bin expects the integral
    // of skyPdfDir over its solid angle (sin(theta) dtheta dphi, by the midpoint rule).
    const std::uint32_t W = 32, H = 16, kSub = 2, kQuad = 3;
    const Tables t = makeTables(W, H, true);
    const std::uint32_t bx = W * kSub, by = H * kSub;
    std::vector<double> expected(std::size_t(bx) * by, 0.0), observed(expected.size(), 0.0);
    const double dT = std::numbers::pi / by, dP = 2.0 * std::numbers::pi / bx;
    double integral = 0.0;
    for (std::uint32_t j = 0; j < by; ++j)
        for (std::uint32_t i = 0; i < bx; ++i) {
            double acc = 0.0;
            for (std::uint32_t a = 0; a < kQuad; ++a)
                for (std::uint32_t b = 0; b < kQuad; ++b) {
                    const double th = (j + (a + 0.5) / kQuad) * dT, ph = (i + (b + 0.5) / kQuad) * dP;
                    const float3 d(float(std::sin(th) * std::cos(ph)), float(std::cos(th)),
                                   float(std::sin(th) * std::sin(ph)));
                    acc += skyPdfDir(t.S, t.U, d) * std::sin(th);
                }
            expected[j * bx + i] = acc * dT * dP / (kQuad * kQuad);
            integral += expected[j * bx + i];
        }
    EXPECT_NEAR(integral, 1.0, 2e-3);

    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    const int n = 400000;
    int mismatched = 0, away = 0;
    for (int s = 0; s < n; ++s) {
        float pdf;
        const float3 d = sampleSky(t.S, t.U, float4(u(rng), u(rng), u(rng), u(rng)), pdf);
        ASSERT_GT(pdf, 0.0f);
        ASSERT_GE(d.y, -1e-6f);
        float phi, theta;
        ASSERT_TRUE(skyAngles(d, phi, theta));
        observed[std::min(std::uint32_t(theta / dT), by - 1) * bx +
                 std::min(std::uint32_t(phi / dP), bx - 1)] += 1;
        // Away from the zenith (where acos of cos(theta) loses digits) the replayed density is the sampled
        // one.
        if (theta > 0.1f) {
            ++away;
            if (std::fabs(skyPdfDir(t.S, t.U, d) - pdf) > 1e-5f * pdf) ++mismatched;
        }
    }
    double chi2 = 0.0;
    int dof = -1;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        const double e = expected[k] * n;
        if (e < 5.0) {
            EXPECT_LE(observed[k], std::max(5.0, 4.0 * e + 5.0)) << "bin " << k;
            continue;
        }
        chi2 += (observed[k] - e) * (observed[k] - e) / e;
        ++dof;
    }
    // Wilson-Hilferty: the statistic's cube root is nearly normal.
    const double z = (std::cbrt(chi2 / dof) - (1.0 - 2.0 / (9.0 * dof))) / std::sqrt(2.0 / (9.0 * dof));
    EXPECT_LT(z, 4.0) << "chi2 " << chi2 << " dof " << dof;
    // Only directions within rounding of a pixel edge may replay the neighbouring pixel.
    EXPECT_LT(mismatched, away / 10000 + 1);
}

TEST(SampleSky, PixelFrequenciesFollowTheTable) {
    const Tables t = makeTables(16, 8, true);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    std::vector<int> hits(16 * 8, 0);
    const int n = 400000;
    for (int i = 0; i < n; ++i) {
        float pdf;
        const float4 r(u(rng), u(rng), 0.5f, 0.5f); // the pixel's centre
        const float3 d = sampleSky(t.S, t.U, r, pdf);
        float phi, theta;
        ASSERT_TRUE(skyAngles(d, phi, theta));
        ++hits[std::size_t(theta / PI * 8) * 16 + std::size_t(phi / TWO_PI * 16)];
    }
    const double toProbability = 2.0 * std::numbers::pi * std::numbers::pi / (16.0 * 8.0);
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const double p = t.pdf[i] * toProbability;
        if (p == 0.0) {
            EXPECT_EQ(hits[i], 0) << "pixel " << i;
            continue;
        }
        EXPECT_NEAR(hits[i], p * n, 5.0 * std::sqrt(p * n) + 1.0) << "pixel " << i;
    }
    EXPECT_EQ(hits[0 * 16 + 3], 0); // the black column
}

TEST(SampleSky, SearchesFoundAheadGiveTheSameDraw) {
    // skyAhead's row and bracket stand in for sampleSky's own searches only for the numbers they were found
    // for; any other ahead (empty, other numbers, numbers outside [0, 1)) leaves sampleSky searching itself.
    const Tables t = makeTables(32, 16, true);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> uni(0.0f, 1.0f);
    std::vector<float4> us = {float4(0.0f), float4(kOneBelowOne), float4(0.0f, kOneBelowOne, 0.5f, 0.5f),
                              float4(kOneBelowOne, 0.0f, 0.0f, 1.0f), float4(1.0f, 0.5f, 0.5f, 0.5f),
                              float4(0.5f, 1.0f, 0.5f, 0.5f), float4(-1.0f, 0.5f, 0.5f, 0.5f),
                              float4(0.5f, kNaN, 0.5f, 0.5f), float4(kNaN, 0.5f, 0.5f, 0.5f)};
    for (int i = 0; i < 20000; ++i) us.push_back(float4(uni(rng), uni(rng), uni(rng), uni(rng)));
    const auto same = [](float3 a, float3 b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    int used = 0;
    for (std::size_t i = 0; i < us.size(); ++i) {
        const float4 u = us[i];
        float pdf0 = -1.0f;
        SkyDir at0;
        const float3 d0 = sampleSky(t.S, t.U, u, pdf0, at0);
        const SkyAhead own = skyAhead(t.S, t.U, u);
        const SkyAhead other = skyAhead(t.S, t.U, us[(i + 1) % us.size()]);
        used += own.guide != nullptr;
        for (const SkyAhead& a : {own, other, SkyAhead{}}) {
            float pdf = -1.0f;
            SkyDir at;
            const float3 d = sampleSky(t.S, t.U, u, pdf, at, a);
            ASSERT_TRUE(same(d, d0)) << "sample " << i;
            ASSERT_EQ(std::memcmp(&pdf, &pdf0, sizeof pdf), 0) << "sample " << i;
            ASSERT_EQ(std::memcmp(&at.phi, &at0.phi, sizeof at.phi), 0) << "sample " << i;
            ASSERT_EQ(std::memcmp(&at.theta, &at0.theta, sizeof at.theta), 0) << "sample " << i;
            ASSERT_EQ(at.finite, at0.finite) << "sample " << i;
        }
    }
    EXPECT_GT(used, 20000);
}
