// The path integrator as physics: a closed emissive room converges to Le / (1 - albedo); clear glass under a
// uniform sky vanishes; panes transmit their Fresnel share and tint along camera and shadow rays; the
// three next-event strategies, roulette and every lamp-choice mode agree on the same scene within their
// standard errors. Plus the grid-cell lamp choice against its replayed probability, the guides, the QA
// counters and non-finite samples.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "fixtures/IntegratorScene.hpp"
#include "gpu/AccelerationStructure.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "gpu/Parallel.hpp"
#include "model/SkyTables.hpp"
#include "pathtracer/EnergyTables.hpp"
#include "pathtracer/LightBuild.hpp"
#include "shaders/LightChoice.hpp"
#include "shaders/PathIntegrator.hpp"
#include "shaders/Program.hpp"
#include "shaders/ShadowRays.hpp"

namespace qm {
namespace {

using fixtures::buildTestRoom;
using fixtures::cameraStart;
using fixtures::makeMaterial;
using fixtures::RoomCamera;
using fixtures::Scene;

// The two fields are ris, then stats. They are compile-time constants because NeeVariant is passed
// as a template argument, so each combination instantiates its own integrator. The ris variants
// are paired below with the NEE_RIS_* modes set at run time.
constexpr NeeVariant kPlain{};
constexpr NeeVariant kRis{true, false};
constexpr NeeVariant kStats{false, true};
constexpr NeeVariant kRisStats{true, true};

// Mean and standard error of the luminance of each region's paths.
struct RegionStats {
    // Both vectors hold four entries, one per image quadrant, once regionMeans has filled them.
    std::vector<double> mean, se;
};

// Runs body(i) for every path index on the device's parallel loop (plain threads under ThreadSanitizer,
// whose reports would otherwise miss oneTBB's uninstrumented hand-offs).
template <class Body>
void forEachPath(int paths, const Body& body) {
    // Blocks of 256 indices may run at the same time on different threads, so a body must write
    // only to storage that belongs to its own index.
    gpu::parallelFor(static_cast<std::uint64_t>(paths), 256, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) body(static_cast<int>(i));
    });
}

// Traces `spp` jittered camera paths through each pixel of a small image and reduces them per region
// (the image's quadrants). Each path has its own seed, so the result does not depend on the scheduling.
template <class TraceFn>
RegionStats regionMeans(TraceFn trace, int side, int spp, std::uint32_t salt) {
    const int paths = side * side * spp;
    // Each path writes its own slot, so no lock is needed. The sums are taken later in index order
    // on one thread, because floating-point addition in a varying order would change the last
    // bits.
    std::vector<float> lum(static_cast<std::size_t>(paths));
    forEachPath(paths, [&](int i) {
        const int pix = i / spp;
        // The salt is hashed before it is mixed in, so runs with different salts draw different
        // numbers. expectAgree adds their variances as if the runs were independent, so two images
        // to be compared should have different salts.
        std::uint32_t seed = pcgHash(static_cast<std::uint32_t>(i) ^ pcgHash(salt));
        // The pixel column plus a random fraction maps to [-1, 1). With side 8, column 5 and a
        // draw of 0.5, this gives 5.5 / 8 * 2 - 1 = 0.375.
        const float px = (static_cast<float>(pix % side) + rnd(seed)) / side * 2.0f - 1.0f;
        const float py = (static_cast<float>(pix / side) + rnd(seed)) / side * 2.0f - 1.0f;
        lum[static_cast<std::size_t>(i)] = luminance(trace(px, py, seed));
    });
    RegionStats r;
    r.mean.assign(4, 0.0);
    r.se.assign(4, 0.0);
    std::array<double, 4> s{}, s2{};
    std::array<int, 4> n{};
    for (int i = 0; i < paths; ++i) {
        const int pix = i / spp;
        // Bit 0 is the right half and bit 1 the half with the higher rows. With side 8, pixel 21
        // is column 5, row 2, hence region 1. An even side gives all four regions the same number
        // of paths, 4096 each at 256 samples per pixel.
        const int region = (pix % side >= side / 2 ? 1 : 0) + (pix / side >= side / 2 ? 2 : 0);
        const double v = lum[static_cast<std::size_t>(i)];
        s[region] += v;
        s2[region] += v * v;
        ++n[region];
    }
    for (int k = 0; k < 4; ++k) {
        r.mean[k] = s[k] / n[k];
        // This is the standard error of the mean: the square root of variance over n. Rounding can
        // make the variance of nearly constant samples slightly negative, so it is held at zero
        // before the root, which would otherwise return NaN.
        r.se[k] = std::sqrt(std::max(s2[k] / n[k] - r.mean[k] * r.mean[k], 0.0) / n[k]);
    }
    return r;
}

void expectAgree(const RegionStats& a, const RegionStats& b, const char* what) {
    for (std::size_t k = 0; k < a.mean.size(); ++k)
        for (std::size_t k = 0; k < a.mean.size(); ++k) {
            // The variance of a difference of independent means is the sum of their variances.
            // Standard errors of 0.03 and 0.04 combine to 0.05, so the means may differ by just
            // under 0.15.
            const double se = std::sqrt(a.se[k] * a.se[k] + b.se[k] * b.se[k]);
            EXPECT_LT(std::fabs(a.mean[k] - b.mean[k]), 3.0 * se)
                << what << ": region " << k << " " << a.mean[k] << " +- " << a.se[k] << " against "
                << b.mean[k] << " +- " << b.se[k];
            // Two black images would say nothing about the estimators, so the reference has to
            // carry light.
            EXPECT_GT(a.mean[k], 0.0) << what;
        }
}

// ---------------------------------------------------------------------------------------------------------
// The test room (fixtures/IntegratorScene.hpp) seen from its open side
// ---------------------------------------------------------------------------------------------------------
template <NeeVariant V = kPlain>
RegionStats roomImage(const Scene& scene, std::uint32_t salt, int spp = 256, std::uint32_t rrDepth = 3) {
    const RoomCamera cam;
    // The depth limit is 6, so an rrDepth above that keeps roulette from ever starting.
    const PathStart ps = cameraStart(6, rrDepth);
    return regionMeans(
        [&](float px, float py, std::uint32_t& seed) {
            const float3 d = cam.dir(px, py);
            // Emitters seen directly are the same in every mode; compare the light the surfaces reflect.
            const PathOut p = scene.template trace<true, V>(cam.eye, d, ps, seed);
            return p.L - p.E0;
        },
        8, spp, salt);
}

// Googletest builds a new fixture for each test, so the flags, modes and counter pointers that a
// test changes in scene_ do not reach the next one.
class RoomTest : public ::testing::Test {
protected:
    void SetUp() override { buildTestRoom(scene_); }

    template <NeeVariant V = kPlain>
    RegionStats image(std::uint32_t salt, int spp = 256, std::uint32_t rrDepth = 3) const {
        return roomImage<V>(scene_, salt, spp, rrDepth);
    }

    Scene scene_;
};

TEST_F(RoomTest, LightSamplingBsdfSamplingAndTheirCombinationAgree) {
    const RegionStats both = image(1);
    scene_.U.flags.x |= FLAG_NO_LIGHT_NEE;
    // Lamps are now found only when a scattered ray happens to hit them, which is noisy. Three
    // times the samples cut the standard error by about 1.7, which keeps the three-sigma
    // comparison sharp.
    const RegionStats bsdfOnly = image(2, 768);
    // The first flag has to go before the next is set: with both on, neither strategy would be
    // left to find the lamps.
    scene_.U.flags.x &= ~FLAG_NO_LIGHT_NEE;
    scene_.U.flags.x |= FLAG_NEE_ONLY;
    const RegionStats neeOnly = image(3);
    expectAgree(both, bsdfOnly, "BSDF sampling only");
    expectAgree(both, neeOnly, "light sampling only");
}

TEST_F(RoomTest, RouletteAndEveryLampChoiceLeaveTheMeanUnchanged) {
    const RegionStats tree = image(1);
    // Roulette starting at depth 100 lies beyond the depth limit of 6, so these paths are never
    // cut short at random. The next line takes the other extreme.
    expectAgree(tree, image(4, 256, 100), "no Russian roulette");
    expectAgree(tree, image(5, 256, 1), "roulette from the first vertex");
    scene_.setMode(NEE_CELL); // cell lists, defensive tree branch and emissive roulette
    const RegionStats cell = image(6);
    expectAgree(tree, cell, "cell lists");
    // Without the defensive branch, lamps a list lacks are found by BSDF sampling alone, weighted 1.
    scene_.S.grid.params.x = 0.0f;
    expectAgree(tree, image(9), "cell lists without the tree branch");
    // The tree branch gets a nonzero share again before resampling from the cell lists, so that
    // lamps missing from a list can still be drawn.
    scene_.S.grid.params.x = 0.15f;
    scene_.setMode(NEE_RIS_CELL);
    // The mode alone does not switch to resampling here; the image is also traced with the kRis
    // variant, which has that code compiled in.
    expectAgree(cell, image<kRis>(7), "resampled from the cell lists");
    scene_.setMode(NEE_RIS_TREE);
    expectAgree(tree, image<kRis>(8), "resampled from the tree");
}

TEST(IntegratorRoom, EmissiveRouletteKeepsTheMean) {
    // The emissive panel alone: no lamps, sun or sky.
    Scene s;
    buildTestRoom(s, false);
    // This assigns the whole flag word instead of adding a bit, so whatever flags the room set up
    // are cleared too. The later assignments do the same, which keeps the strategies from piling
    // up.
    s.U.flags.x = FLAG_NO_CAUSTICS;
    s.U.counts.z = s.U.counts.w = 0u;
    // At 2048 samples per pixel each region gets 32768 paths, eight times the default, so the
    // standard error is about 2.8 times smaller.
    const RegionStats tree = roomImage(s, 10, 2048);
    s.setMode(NEE_CELL); // half the cells saw no emissive surface: roulette of 0.1 there
    expectAgree(tree, roomImage(s, 11, 2048), "emissive roulette");
    s.U.flags.x = FLAG_NO_CAUSTICS | FLAG_NO_LIGHT_NEE;
    expectAgree(tree, roomImage(s, 12, 2048), "emissive triangles found by BSDF sampling alone");
    s.U.flags.x = FLAG_NO_CAUSTICS | FLAG_NEE_ONLY;
    expectAgree(tree, roomImage(s, 13, 2048), "emissive triangles found by light sampling alone");
}

TEST_F(RoomTest, CountingBuildTracesTheSamePaths) {
    // The counting build traces the same paths as the plain one.
    std::vector<std::uint32_t> counters(QACounter::count, 0u);
    // The scene keeps a bare pointer into this vector, so the vector must keep its size and
    // outlive every trace that counts.
    scene_.S.dbg = counters.data();
    scene_.S.dbgOn = true;
    const float3 eye(0.3f, 1.3f, 1.9f);
    for (std::uint32_t i = 0; i < 64; ++i) {
        const float3 d = glm::normalize(float3(-0.2f + 0.01f * i, -0.3f, -1.0f));
        std::uint32_t s1 = pcgHash(i), s2 = pcgHash(i);
        const PathOut a = scene_.trace<false, kPlain>(eye, d, cameraStart(6, 3), s1);
        const PathOut b = scene_.trace<false, kStats>(eye, d, cameraStart(6, 3), s2);
        EXPECT_EQ(a.L, b.L);
        // Equal end seeds show that both builds drew the same number of random values. A counter
        // that consumed one would shift every later decision of the path.
        EXPECT_EQ(s1, s2);
    }
}

TEST_F(RoomTest, AFiniteSkyMapSkipsBlockedSkyRaysWithoutChangingABit) {
    // Blocked sky shadow rays skip the map when it is known to be finite; every path keeps its bits.
    const RoomCamera cam;
    for (std::uint32_t i = 0; i < 512; ++i) {
        const float px = float(i % 32) / 16.0f - 1.0f, py = float(i / 32) / 8.0f - 1.0f;
        PathStart ps = cameraStart(6, 3);
        std::uint32_t s1 = pcgHash(i), s2 = s1;
        // The flag is read at trace time, so it can be switched between two traces of the same
        // finished scene. A blocked ray multiplies the sky by zero, which gives zero only for
        // finite radiance: zero times infinity is NaN. That is why the shortcut depends on the
        // flag.
        scene_.U.flags.x &= ~FLAG_SKY_FINITE;
        const PathOut a = scene_.trace<true>(cam.eye, cam.dir(px, py), ps, s1);
        scene_.U.flags.x |= FLAG_SKY_FINITE;
        const PathOut b = scene_.trace<true>(cam.eye, cam.dir(px, py), ps, s2);
        scene_.U.flags.x &= ~FLAG_SKY_FINITE;
        // Comparing bytes is stricter than comparing values, since == takes -0 and +0 as equal. It
        // also lets identical NaN patterns match, which == would reject.
        EXPECT_EQ(std::memcmp(&a.L, &b.L, sizeof a.L), 0) << i;
        EXPECT_EQ(a.dropped, b.dropped);
        EXPECT_EQ(s1, s2);
    }
}

TEST_F(RoomTest, ClampSparesLightThatReachesTheEyeThroughOneVertex) {
    const RoomCamera cam;
    auto mean = [&](float clampLum, std::uint32_t maxDepth) {
        // Each call sets its own clamp luminance, so the order in which EXPECT_EQ evaluates its
        // two arguments does not matter. A value of 0 turns the clamp off.
        scene_.U.params0.x = clampLum;
        double sum = 0.0;
        for (std::uint32_t i = 0; i < 3000; ++i) {
            std::uint32_t seed = pcgHash(i + 41u);
            const float3 d = cam.dir(2.0f * rnd(seed) - 1.0f, 2.0f * rnd(seed) - 1.0f);
            const PathOut p = scene_.trace<true>(cam.eye, d, cameraStart(maxDepth, 3), seed);
            sum += luminance(p.L - p.E0);
        }
        return sum / 3000.0;
    };
    // Direct light at the first vertex and the emission its one bounce finds are never clamped.
    EXPECT_EQ(mean(0.0f, 1), mean(0.05f, 1));
    // From the second vertex on, every contribution is held to the clamp luminance.
    const double unclamped = mean(0.0f, 6), clamped = mean(0.05f, 6), direct = mean(0.0f, 1);
    EXPECT_LT(clamped, unclamped);
    EXPECT_GT(clamped, direct);
    // What later vertices may add is bounded by the clamp and not by the brightness of the lamps:
    // 0.05 * 5 * 6 = 1.5, where five of the six depths lie past the first vertex.
    EXPECT_LT(clamped - direct, 0.05 * 5 * 6);
}

TEST(IntegratorGlass, SunlightThroughAFrostedPaneReachesTheFirstSurfaceUnclamped) {
    Scene s;
    const std::uint32_t frost = s.material(makeMaterial(float3(0.9f), 0.0f, 0.0f, float3(0.0f), 1.5f, 0.3f));
    s.glassQuad({-3, -3, 0}, {3, -3, 0}, {3, 3, 0}, {-3, 3, 0}, frost);
    // The view ray dips by 0.2 per unit while the sun stands 0.2 above the horizon, about 23
    // degrees apart. Light has to be scattered by the pane's roughness to join the two directions.
    s.sun(float3(0, 0.2f, -1), 1.0f, float3(50.0f)); // behind the pane, seen from the camera
    s.finish();
    const float clampLum = 0.01f;
    s.U.params0.x = clampLum;
    auto mean = [&](std::uint32_t clampFrom) {
        PathStart ps = cameraStart(1, 3);
        // A depth limit of 1 and clampFrom decide which side of the clamp depth the pane falls on.
        // With 2 the pane's own sun estimate is spared; with 0 it is clamped.
        ps.clampFrom = clampFrom;
        double sum = 0.0;
        for (std::uint32_t i = 0; i < 500; ++i) {
            std::uint32_t seed = pcgHash(i);
            sum += luminance(s.trace(float3(0, 0, 2), glm::normalize(float3(0, -0.2f, -1)), ps, seed).L);
        }
        return sum / 500.0;
    };
    // Clamped estimates would keep the mean near 0.01, so a mean above 0.2 can come only from
    // unclamped sunlight.
    EXPECT_GT(mean(2), 20.0 * clampLum);
    // Where the pane itself is past the clamp depth, its sun estimate is clamped like any other.
    EXPECT_LE(mean(0), 2.0 * clampLum + 1e-6);
}

TEST_F(RoomTest, CountersAreConsistent) {
    std::vector<std::uint32_t> counters(QACounter::count, 0u);
    scene_.S.dbg = counters.data();
    scene_.S.dbgOn = true;
    const float3 eye(0.3f, 1.3f, 1.9f);
    // V is a template parameter that no argument can supply, so the calls have to name operator()
    // and give the variant explicitly.
    auto run = [&]<NeeVariant V>() {
        for (std::uint32_t i = 0; i < 2000; ++i) {
            std::uint32_t seed = pcgHash(i + 77u);
            const float3 d =
                glm::normalize(float3(-0.6f + 1.2f * rnd(seed), -0.1f - 0.5f * rnd(seed), -1.0f));
            scene_.trace<false, V>(eye, d, cameraStart(6, 3), seed);
        }
    };

    run.template operator()<kPlain>();
    EXPECT_EQ(std::count(counters.begin(), counters.end(), 0u), static_cast<long>(counters.size()))
        << "the plain build counts nothing";

    for (std::uint32_t mode : {NEE_TREE, NEE_CELL, NEE_RIS_CELL, NEE_RIS_TREE}) {
        // The counters add up over a run, so they are cleared for each mode. Otherwise a mode that
        // counts nothing would pass on the totals of the one before.
        std::fill(counters.begin(), counters.end(), 0u);
        scene_.setMode(mode);
        // One variant serves all four modes: code built with resampling must also count correctly
        // when the mode does not ask for it.
        run.template operator()<kRisStats>();
        const auto& c = counters;
        SCOPED_TRACE(mode);
        EXPECT_GT(c[5], 0u);
        // Entries 2 to 5 form a funnel in which each stage counts a subset of the one before.
        // Entries 6 to 9 form a second one.
        EXPECT_LE(c[5], c[4]);
        EXPECT_LE(c[4], c[3]);
        EXPECT_LE(c[3], c[2]);
        EXPECT_LE(c[9], c[8]);
        EXPECT_LE(c[8], c[7]);
        EXPECT_LE(c[7], c[6]);
        // Each stage of the second funnel is also bounded by the matching stage of the first, four
        // entries earlier: c[6] by c[2], up to c[9] by c[5].
        for (int k = 6; k <= 9; ++k) EXPECT_LE(c[k], c[k - 4]);
        EXPECT_GT(c[6], 0u);
        // The next three checks each pair a total with a subset of it. The totals must be above
        // zero, or the inequalities would hold trivially.
        EXPECT_LE(c[11], c[10]);
        EXPECT_LE(c[13], c[12]);
        EXPECT_LE(c[15], c[14]);
        EXPECT_GT(c[10], 0u);
        EXPECT_GT(c[12], 0u);
        EXPECT_GT(c[14], 0u);
        // Lamps are estimated at every shaded vertex.
        EXPECT_EQ(c[2], c[16]);
        EXPECT_EQ(c[0], 0u);
        EXPECT_EQ(c[1], 0u);
    }

    // Counting switched off for the dispatch.
    std::fill(counters.begin(), counters.end(), 0u);
    // The variant still contains the counting code and the pointer is still set, so this flag
    // alone has to keep the counters at zero.
    scene_.S.dbgOn = false;
    run.template operator()<kStats>();
    EXPECT_EQ(std::count(counters.begin(), counters.end(), 0u), static_cast<long>(counters.size()));
}

TEST_F(RoomTest, GuidesVariantAccumulatesBitForBitTheSame) {
    const float3 eye(0.3f, 1.3f, 1.9f);
    int withE0 = 0;
    for (std::uint32_t i = 0; i < 400; ++i) {
        std::uint32_t s0 = pcgHash(i * 3u + 1u);
        // The directions sweep from the upper left to the lower right of the room, x from -0.8 to
        // about 0.8 and y from 0.4 to about -0.4, so that some rays meet an emitter directly.
        const float3 d = glm::normalize(float3(-0.8f + 0.004f * i, 0.4f - 0.002f * i, -1.0f));
        std::uint32_t s1 = s0;
        const PathOut a = scene_.trace<false>(eye, d, cameraStart(6, 3), s0);
        const PathOut b = scene_.trace<true>(eye, d, cameraStart(6, 3), s1);
        // The radiance and seed checks stop the test at the first mismatch, because once the two
        // paths have parted, comparing their guides says nothing.
        ASSERT_EQ(a.L, b.L);
        ASSERT_EQ(s0, s1);
        EXPECT_EQ(a.gAlb, b.gAlb);
        EXPECT_EQ(a.gNrm, b.gNrm);
        EXPECT_EQ(a.gDepth, b.gDepth);
        EXPECT_EQ(a.firstDist, b.firstDist);
        EXPECT_EQ(a.firstBack, b.firstBack);
        // The build without guides leaves these four fields at their defaults: black for the
        // colours and 1 for the roughness. Code that reads them must use the guides build.
        EXPECT_EQ(a.gDiff, float3(0.0f));
        EXPECT_EQ(a.gSpec, float3(0.0f));
        EXPECT_EQ(a.gRough, 1.0f);
        EXPECT_EQ(a.E0, float3(0.0f));
        // E0 is the directly seen part of L, so it can exceed L only by rounding.
        EXPECT_TRUE(glm::all(glm::lessThanEqual(b.E0, b.L + float3(1e-6f))));
        if (maxComp(b.E0) > 0.0f) ++withE0;
    }
    EXPECT_GT(withE0, 0) << "some camera rays see an emitter directly";
}

// ---------------------------------------------------------------------------------------------------------
// Closed rooms and glass
// ---------------------------------------------------------------------------------------------------------

TEST(IntegratorFurnace, ClosedEmissiveRoomConvergesToEmissionOverOneMinusAlbedo) {
    for (float a : {0.3f, 0.7f}) {
        Scene s;
        const float3 Le(1.0f);
        const float rough = 1.0f;
        s.box(float3(-1, 0, -1.5f), float3(1.5f, 2, 1), s.material(makeMaterial(float3(a), rough, 0.0f, Le)),
              true);
        s.finish();

        // The surface's hemispherical albedo: the diffuse base keeps what the compensated specular lobe
        // leaves, so the average albedo is a + (1 - a) Eavg for the dielectric F0 of 0.04.
        const float4 av = dfgAvgLookup(s.S.dfgAvg, rough);
        const float F0 = 0.04f;
        // The compensated specular albedo is a quadratic in F0, with its three coefficients looked
        // up by roughness. Using F0 times one average would miss the light that bounces between
        // microfacets.
        const double eavg = av.x + F0 * av.y + F0 * F0 * av.z;
        const double albedo = a + (1.0 - a) * eavg;
        // Each bounce returns the same share of the light, so the radiance is the series 1 + A +
        // A^2 + ... = 1 / (1 - A). With a = 0.7 and, say, Eavg = 0.05, A is 0.715 and the sum
        // 3.51, against 3.33 without the specular part.
        const double expected = 1.0 / (1.0 - albedo);

        const int paths = 160000;
        std::vector<double> L(paths);
        forEachPath(paths, [&](int i) {
            std::uint32_t seed = pcgHash(static_cast<std::uint32_t>(i) + 12345u);
            // The small offset keeps three draws of exactly 0.5 from normalizing a zero vector.
            const float3 d =
                glm::normalize(float3(rnd(seed) - 0.5f, rnd(seed) - 0.5f, rnd(seed) - 0.5f) + float3(1e-3f));
            // The depth limit of 200 makes the part of the series cut off negligible even at the
            // higher albedo: 0.7^200 is about 1e-31. Roulette, starting at depth 8, ends most
            // paths long before that.
            L[static_cast<std::size_t>(i)] =
                luminance(s.trace(float3(0.2f, 1.0f, -0.3f), d, cameraStart(200, 8), seed).L);
        });
        double sum = 0.0, sum2 = 0.0;
        for (double v : L) {
            sum += v;
            sum2 += v * v;
        }
        const double mean = sum / paths;
        const double se = std::sqrt((sum2 / paths - mean * mean) / paths);
        EXPECT_NEAR(mean, expected, 0.005 * expected) << "albedo " << a << ", standard error " << se;
        // This keeps the comparison above meaningful: the standard error stays below 0.15 percent,
        // so the 0.5 percent tolerance spans more than three of them.
        EXPECT_LT(se, 0.0015 * expected);
    }
}

TEST(IntegratorGlass, LampsOnBothSidesOfAFrostedPaneAgreeInEveryMode) {
    // A frosted pane with a lamp on each side: the one behind reaches the camera only through the pane's
    // transmitted rays, which weigh it 1 in every mode.
    Scene s;
    const std::uint32_t frost = s.material(makeMaterial(float3(0.9f), 0.0f, 0.0f, float3(0.0f), 1.5f, 0.35f));
    const std::uint32_t wall = s.material(makeMaterial(float3(0.6f), 0.7f));
    s.glassQuad({-2, -2, 0}, {2, -2, 0}, {2, 2, 0}, {-2, 2, 0}, frost);
    s.quad({-3, -1, -3}, {3, -1, -3}, {3, -1, 3}, {-3, -1, 3}, wall);
    s.lamps.addSphere(std::nullopt, float3(0.3f, 0.2f, -0.8f), 0.2f, 600.0f, float3(1.0f));
    s.lamps.addSphere(std::nullopt, float3(-0.4f, 0.5f, 0.9f), 0.2f, 600.0f, float3(1.0f));
    // The tree covers the lamps present when it is built, so it comes after the last addSphere and
    // before finish.
    s.lamps.buildTree();
    s.finish();
    auto image = [&](std::uint32_t flags, std::uint32_t salt) {
        // The flag word is replaced on each call, so one image's strategy does not carry over to
        // the next.
        s.U.flags.x = flags;
        return regionMeans(
            [&](float px, float py, std::uint32_t& seed) {
                const PathOut p = s.trace<true>(float3(0, 0, 2.5f), glm::normalize(float3(px, -py, -2.0f)),
                                                cameraStart(4, 3), seed);
                return p.L - p.E0;
            },
            8, 256, salt);
    };
    const RegionStats both = image(0u, 1);
    expectAgree(both, image(FLAG_NO_LIGHT_NEE, 2), "BSDF sampling only");
    expectAgree(both, image(FLAG_NEE_ONLY, 3), "light sampling only");
}

TEST(IntegratorGlass, ClearConvexGlassUnderAUniformSkyVanishes) {
    Scene s;
    // White glass absorbs nothing, so under a sky that is equal in all directions every path
    // returns the sky radiance, whether it reflects or refracts.
    s.glassSphere(float3(0.0f), 1.0f, s.material(makeMaterial(float3(1.0f), 0.0f, 0.0f, float3(0.0f), 1.5f)));
    const float3 sky(0.7f, 0.8f, 1.1f);
    s.sky(sky, sky);
    s.U.flags.x |= FLAG_SKY_NEE;
    s.finish();
    int reflected = 0;
    for (std::uint32_t i = 0; i < 2000; ++i) {
        std::uint32_t seed = pcgHash(i);
        // Each sideways component is at most 0.2, so rays stay within about 16 degrees of the
        // axis. The sphere spans about 19.5 degrees from three radii away, so every ray hits it.
        const float3 d = glm::normalize(float3(0.4f * (rnd(seed) - 0.5f), 0.4f * (rnd(seed) - 0.5f), -1.0f));
        const PathOut p = s.trace(float3(0.0f, 0.0f, 3.0f), d, cameraStart(6, 3), seed);
        // The check is made per path and not on a mean: a wrong weight that averaged out between
        // reflected and refracted paths would still fail here.
        ASSERT_NEAR(p.L.x, sky.x, 1e-4f);
        ASSERT_NEAR(p.L.y, sky.y, 1e-4f);
        ASSERT_NEAR(p.L.z, sky.z, 1e-4f);
        EXPECT_FALSE(p.dropped);
        // The sphere's front lies about 2 away and its centre 3, so a smaller depth would mean
        // that the guides had stopped at the glass.
        if (p.gDepth < 3.0f) ++reflected; // the guides describe what lies behind the sphere's front face
    }
    EXPECT_EQ(reflected, 0);
}

TEST(IntegratorGlass, TwoClearPanesTransmitTheirFresnelShareAndTintAlongCameraRays) {
    Scene s;
    const float tint = 0.9f;
    const std::uint32_t m = s.material(makeMaterial(float3(tint), 0.0f, 0.0f, float3(0.0f), 1.5f));
    s.glassQuad({-5, 1, -5}, {5, 1, -5}, {5, 1, 5}, {-5, 1, 5}, m);
    s.glassQuad({-5, 2, -5}, {5, 2, -5}, {5, 2, 5}, {-5, 2, 5}, m);
    s.sky(float3(1.0f), float3(0.0f)); // black below the horizon, where reflected rays go
    s.finish();

    // At normal incidence the reflectance is ((1.5 - 1) / (1.5 + 1))^2 = 0.04, so a pane passes
    // 0.96 * 0.9 = 0.864 of the light.
    const float F = fresnelDielectric(1.0f, 1.5f);
    ASSERT_NEAR(F, 0.04f, 1e-6f);
    const double T = (1.0 - F) * tint;
    // Straight through, plus the light bounced once more between the panes, and so on.
    const double expected = T * T / (1.0 - double(F) * F);
    const int n = 40000;
    double sum = 0.0, sum2 = 0.0;
    for (int i = 0; i < n; ++i) {
        std::uint32_t seed = pcgHash(static_cast<std::uint32_t>(i));
        // Roulette starts at depth 100, past the limit of 6, so it adds no noise. The ray looks
        // straight up, and light leaving downward meets the black lower sky.
        const double v = s.trace(float3(0.0f), float3(0, 1, 0), cameraStart(6, 100), seed).L.y;
        sum += v;
        sum2 += v * v;
    }
    const double mean = sum / n;
    const double se = std::sqrt((sum2 / n - mean * mean) / n);
    EXPECT_NEAR(mean, expected, 3.0 * se);
    EXPECT_NEAR(expected, 0.746, 0.002);
}

TEST(IntegratorGlass, ShadowTransmittance) {
    struct Case {
        const char* what;
        int clearPanes;
        bool frosted;
        bool opaque;
        bool fitting;
        float tmax;
        double expected;
    };
    // One clear pane passes 0.96 of the light after Fresnel reflection, times its tint of 0.9, so
    // 0.864. Two give about 0.746 and sixteen about 0.096.
    const double t1 = 0.96 * 0.9;
    const Case cases[] = {
        {"two clear panes", 2, false, false, false, 100.0f, t1 * t1},
        {"one clear pane, the second beyond the range", 2, false, false, false, 1.05f, t1},
        {"a frosted pane anywhere", 2, true, false, false, 100.0f, 0.0},
        {"an opaque wall", 1, false, true, false, 100.0f, 0.0},
        {"a lamp fitting never blocks", 0, false, false, true, 100.0f, 1.0},
        {"twenty panes: only sixteen count", 20, false, false, false, 100.0f, std::pow(t1, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        const std::uint32_t clear = s.material(makeMaterial(float3(0.9f), 0.0f, 0.0f, float3(0.0f), 1.5f));
        const std::uint32_t frost =
            s.material(makeMaterial(float3(0.9f), 0.0f, 0.0f, float3(0.0f), 1.5f, 0.3f));
        const std::uint32_t wall = s.material(makeMaterial(float3(0.5f), 0.5f));
        for (int k = 0; k < c.clearPanes; ++k) {
            // Panes stand 0.1 apart from z = -1, so the second is at distance 1.1. A range of 1.05
            // therefore reaches the first pane but not the second.
            const float z = -1.0f - 0.1f * k;
            s.glassQuad({-1, -1, z}, {1, -1, z}, {1, 1, z}, {-1, 1, z}, clear);
        }
        // A frosted pane scatters light, so a straight shadow ray cannot carry it. It counts as
        // opaque here, and that light is left to scattered rays.
        if (c.frosted) s.glassQuad({-1, -1, -5}, {1, -1, -5}, {1, 1, -5}, {-1, 1, -5}, frost);
        if (c.opaque) s.quad({-1, -1, -6}, {1, -1, -6}, {1, 1, -6}, {-1, 1, -6}, wall);
        if (c.fitting) s.lamps.addSphere(std::nullopt, float3(0, 0, -3), 0.2f, 100.0f, float3(1.0f));
        s.lamps.buildTree();
        s.finish();
        const float3 T = s.shadow(float3(0.0f), float3(0, 0, -1), c.tmax);
        EXPECT_NEAR(T.x, c.expected, 1e-5);
        EXPECT_NEAR(T.y, c.expected, 1e-5);
    }
}

TEST(IntegratorGlass, TriNormalOfADegenerateTriangleIsUp) {
    const packed_float3 P[3] = {float3(0, 0, 0), float3(1, 0, 0), float3(2, 0, 0)};
    const std::uint32_t I[3] = {0, 1, 2};
    // The three points lie on a line, so the cross product of the edges is zero and normalizing it
    // would give NaN. Up is the fallback. The second triangle gets the same answer by calculation:
    // its cross product is (0, 6, 0).
    EXPECT_EQ(triNormal(P, I, 0), float3(0, 1, 0));
    const packed_float3 Q[3] = {float3(0, 0, 0), float3(2, 0, 0), float3(0, 0, -3)};
    EXPECT_EQ(triNormal(Q, I, 0), float3(0, 1, 0));
}

// ---------------------------------------------------------------------------------------------------------
// Single rays
// ---------------------------------------------------------------------------------------------------------

TEST(IntegratorRays, AnEscapingCameraRaySeesTheSkyAndTheSunDisc) {
    Scene s;
    const float3 sky(0.5f, 0.6f, 0.7f);
    s.sky(sky, sky);
    s.sun(float3(0, 1, 0), 2.0f, float3(10.0f));
    s.U.flags.x |= FLAG_SKY_NEE;
    s.finish();
    std::uint32_t seed = 9;
    const PathOut side = s.trace<true>(float3(0.0f), float3(1, 0, 0), cameraStart(4, 3), seed);
    EXPECT_NEAR(side.L.x, sky.x, 1e-6f);
    EXPECT_EQ(side.gAlb, float3(1.0f));
    EXPECT_EQ(side.gNrm, float3(-1, 0, 0));
    EXPECT_EQ(side.gDepth, 10000.0f);
    EXPECT_EQ(side.firstDist, BIG);
    // Everything this path gathered was seen directly, so E0 accounts for all of its radiance.
    EXPECT_EQ(side.E0, side.L);
    const PathOut sun = s.trace<true>(float3(0.0f), float3(0, 1, 0), cameraStart(4, 3), seed);
    // The tolerance is relative to the sun's radiance, which is far larger than the sky's, so the
    // sum keeps little absolute precision.
    EXPECT_NEAR(sun.L.x, sky.x + s.U.sunRadiance.x, 1e-3f * s.U.sunRadiance.x);

    // A probe path leaves out the sun it sees on its first segment, not the sky.
    PathStart probe = cameraStart(4, 3);
    probe.skipDirect = true;
    const PathOut p = s.trace(float3(0.0f), float3(0, 1, 0), probe, seed);
    EXPECT_NEAR(p.L.x, sky.x, 1e-6f);
}

TEST(IntegratorRays, LampFittingsAndEmittersSeenDirectly) {
    Scene s;
    const std::uint32_t em = s.material(makeMaterial(float3(0.5f), 0.5f, 0.0f, float3(3.0f)));
    s.quad({-1, -1, -4}, {1, -1, -4}, {1, 1, -4}, {-1, 1, -4}, em); // front faces +z, toward the camera
    s.lamps.addSphere(std::nullopt, float3(0, 3, 0), 0.2f, 800.0f, float3(1.0f));
    s.lamps.buildTree();
    s.finish();
    PathStart ps = cameraStart(0, 3); // nothing beyond what the first segment sees
    std::uint32_t seed = 1;
    EXPECT_NEAR(s.trace(float3(0.0f), float3(0, 0, -1), ps, seed).L.x, 3.0f, 1e-6f);
    // The emitter's back face adds nothing.
    EXPECT_EQ(s.trace(float3(0, 0, -8), float3(0, 0, 1), ps, seed).L, float3(0.0f));
    // The radiance is read back from the built lamp, since it follows from the power and radius
    // given to addSphere.
    const float Le = s.lamps.lights[0].radiance.x;
    EXPECT_NEAR(s.trace(float3(0.0f), float3(0, 1, 0), ps, seed).L.x, Le, 1e-4f * Le);
    // A ray through the fitting that misses the sphere inside passes on.
    const float3 graze = glm::normalize(float3(0.2015f, 3.0f, 0.0f));
    EXPECT_EQ(s.trace(float3(0.0f), graze, ps, seed).L, float3(0.0f));
    // The probe bake leaves the lamp out of its first segment, but keeps emissive triangles.
    ps.skipDirect = true;
    EXPECT_EQ(s.trace(float3(0.0f), float3(0, 1, 0), ps, seed).L, float3(0.0f));
    EXPECT_NEAR(s.trace(float3(0.0f), float3(0, 0, -1), ps, seed).L.x, 3.0f, 1e-6f);
}

TEST(IntegratorRays, SectionCapIsTheCutFaceWithAnUpwardNormal) {
    Scene s;
    s.box(float3(-1, 0, -1), float3(1, 1, 1), s.material(makeMaterial(float3(0.5f), 0.5f)), false, false);
    // The cut height is set here but has no effect until FLAG_CLIP is on, so both traces below
    // share one scene.
    s.U.params1.x = 0.6f;
    s.finish();
    std::uint32_t seed = 3;
    const PathOut open = s.trace(float3(0, 3, 0), float3(0, -1, 0), cameraStart(1, 3), seed);
    // Without the cap, the ray falls through the open top and meets the floor from inside, which
    // is a back face, at distance 3.
    EXPECT_TRUE(open.firstBack);
    EXPECT_NEAR(open.gDepth, 3.0f, 1e-5f);
    s.U.flags.x |= FLAG_CLIP;
    const PathOut capped = s.trace(float3(0, 3, 0), float3(0, -1, 0), cameraStart(1, 3), seed);
    EXPECT_FALSE(capped.firstBack);
    // From a height of 3 down to the cut at 0.6 is 2.4. The cap counts as a front face, so the
    // solid looks filled.
    EXPECT_NEAR(capped.gDepth, 2.4f, 1e-5f);
    EXPECT_EQ(capped.gNrm, float3(0, 1, 0));
}

TEST(IntegratorRays, NonFiniteContributionsAreDroppedAndReported) {
    Scene s;
    const float nan = std::nanf("");
    const std::uint32_t bad = s.material(makeMaterial(float3(0.5f), 0.5f, 0.0f, float3(nan, 1.0f, 1.0f)));
    const std::uint32_t hot = s.material(makeMaterial(float3(INFINITY), 0.5f));
    s.quad({-1, -1, -4}, {1, -1, -4}, {1, 1, -4}, {-1, 1, -4}, bad);
    // The corners run the other way round from the first quad, so this one faces -z, toward the
    // origin. Both rays therefore meet a front face.
    s.quad({-1, -1, 4}, {-1, 1, 4}, {1, 1, 4}, {1, -1, 4}, hot);
    const float3 sky(0.5f);
    // The infinite albedo alone emits nothing; the path needs light to multiply before a
    // non-finite contribution appears.
    s.sky(sky, sky);
    s.U.flags.x |= FLAG_SKY_NEE;
    s.finish();
    for (float3 d : {float3(0, 0, -1), float3(0, 0, 1)}) {
        std::uint32_t seed = 5;
        const PathOut p = s.trace(float3(0.0f), d, cameraStart(4, 3), seed);
        EXPECT_TRUE(p.dropped);
        // Dropping has to remove the bad contribution and not merely flag it, since one NaN added
        // to a pixel's running sum would spoil that pixel for good.
        EXPECT_FALSE(badVec(p.L));
    }
}

TEST(IntegratorRays, CausticsRuleKeepsTheSunInAWindowSeenFromTheCameraOnly) {
    // A strongly reflecting pane in front of the camera; the sun shines from behind the camera.
    Scene s;
    const std::uint32_t floorM = s.material(makeMaterial(float3(0.8f), 0.9f));
    // An index of 50 gives a reflectance of (49 / 51)^2, about 0.92, at normal incidence, so most
    // camera paths mirror off the pane.
    const std::uint32_t glassM = s.material(makeMaterial(float3(1.0f), 0.0f, 0.0f, float3(0.0f), 50.0f));
    s.quad({-5, 0, 5}, {5, 0, 5}, {5, 0, -5}, {-5, 0, -5}, floorM);
    s.glassQuad({-5, 0, -2}, {5, 0, -2}, {5, 5, -2}, {-5, 5, -2}, glassM);
    s.sun(float3(0, 0.2f, 1), 8.0f, float3(100.0f));
    s.U.flags.x |= FLAG_NO_CAUSTICS;
    s.finish();
    // The view ray mirrored in the pane points exactly at the sun. The z component is the cosine
    // of its angle to the pane's normal, which the Fresnel term needs.
    const float F = fresnelDielectric(glm::normalize(float3(0, 0.2f, 1)).z, 50.0f);
    int seen = 0;
    const int n = 400;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t seed = pcgHash(i);
        const PathOut p =
            s.trace(float3(0, 1, 0), glm::normalize(float3(0, 0.2f, -1)), cameraStart(1, 3), seed);
        // A path either reflects and sees the full sun or passes through and does not, so half the
        // sun's radiance separates the two cases and the share seen estimates F.
        if (p.L.x > 0.5f * s.U.sunRadiance.x) ++seen;
    }
    EXPECT_NEAR(seen / double(n), F, 0.05);

    // From the floor, sunlight by way of the pane's mirror reflection is left out with the rule on.
    auto floorMean = [&](bool rule) {
        // Only the caustics bit changes, and both runs use the same seeds, so the difference comes
        // from the rule alone.
        s.U.flags.x = rule ? (s.U.flags.x | FLAG_NO_CAUSTICS) : (s.U.flags.x & ~FLAG_NO_CAUSTICS);
        double sum = 0.0;
        for (std::uint32_t i = 0; i < 4000; ++i) {
            std::uint32_t seed = pcgHash(i + 999u);
            sum += luminance(
                s.trace(float3(0, 3, 3), glm::normalize(float3(0, -1, -0.3f)), cameraStart(3, 100), seed).L);
        }
        return sum / 4000.0;
    };
    EXPECT_GT(floorMean(false), 1.1 * floorMean(true));
}

// ---------------------------------------------------------------------------------------------------------
// Lamp choice by grid cell
// ---------------------------------------------------------------------------------------------------------

class CellChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fixed seed gives the same lamp positions on every run, so the statistical checks
        // cannot fail by chance now and then.
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(0.0f, 4.0f);
        for (int i = 0; i < 12; ++i)
            b_.addSphere(std::nullopt, float3(u(rng), 2.5f, u(rng)), 0.1f, 300.0f + 50.0f * i, float3(1.0f));
        b_.buildTree();
        // 2 x 1 x 2 cells of 2 m: cell 0 lists lamps 1, 4, 7; cell 1 lists none; cell 2 is solid; cell 3
        // lists every lamp.
        ranges_ = {uint4(0, 3, 10, 0), uint4(3, 0, 0, 0), uint4(3, 0, 0, CELL_UNKNOWN), uint4(3, 12, 0, 0)};
        entries_ = {1u | (255u << 16), 4u | (20u << 16), 7u | (128u << 16)};
        // The low 16 bits hold the lamp index and the bits above them a value that differs between
        // lamps, from 10 to 230 here, so the choice within the list is not uniform.
        for (std::uint32_t l = 0; l < 12; ++l) entries_.push_back(l | ((10u + 20u * l) << 16));
        // S_ keeps bare pointers into the fixture's vectors, so they are taken only after the
        // vectors are complete; a later push_back could move the storage.
        S_.lights = b_.lights.data();
        S_.nodes = b_.nodes.data();
        S_.cellRange = ranges_.data();
        S_.cellEntry = entries_.data();
        S_.grid.origin = float4(0, 0, 0, 2.0f);
        S_.grid.dims = uint4(2, 1, 2, 4);
        // The first value is the share of the defensive tree branch and the last the chance of an
        // emissive estimate in a cell that saw no emissive surface. The tests below change or
        // check both.
        S_.grid.params = float4(0.2f, 0.1f, 0.05f, 0.25f);
        S_.grid.mode = uint4(NEE_CELL, 4, 1, 0);
    }

    LightBuild b_;
    std::vector<uint4> ranges_;
    std::vector<std::uint32_t> entries_;
    SceneData S_;
};

TEST_F(CellChoiceTest, CellLookup) {
    struct Case {
        float3 p;
        int cell;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {{0.0f, 0.0f, 0.0f}, 0},  {{3.9f, 1.0f, 0.5f}, 1},     {{3.9f, 1.9f, 3.9f}, 3},
        {{1.0f, 1.0f, 2.5f}, -1}, {{-0.001f, 1.0f, 1.0f}, -1}, {{4.0f, 1.0f, 1.0f}, -1},
        {{1.0f, 2.0f, 1.0f}, -1}, {{nan, 1.0f, 1.0f}, -1},     {{1e30f, 1.0f, 1.0f}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lightCellAt(S_, c.p), c.cell) << c.p.x << " " << c.p.y << " " << c.p.z;
    // The lookup moves along the normal first.
    EXPECT_EQ(lightCellOf(S_, float3(1.98f, 1.0f, 1.0f), float3(1, 0, 0)), 1);
    EXPECT_EQ(lightCellOf(S_, float3(2.02f, 1.0f, 1.0f), float3(-1, 0, 0)), 0);
    // Tree modes and an invalid grid never use cells.
    for (std::uint32_t mode : {NEE_TREE, NEE_RIS_TREE}) {
        S_.grid.mode.x = mode;
        EXPECT_EQ(lightCellAt(S_, float3(0.5f)), -1);
    }
    S_.grid.mode = uint4(NEE_RIS_CELL, 4, 1, 0);
    EXPECT_EQ(lightCellAt(S_, float3(0.5f)), 0);
    // The third mode field marks the grid as valid; at 0 a cell mode falls back to no cell.
    S_.grid.mode.z = 0;
    EXPECT_EQ(lightCellAt(S_, float3(0.5f)), -1);
}

TEST_F(CellChoiceTest, ChoiceMatchesItsReplayedProbability) {
    const float3 x(1.0f, 1.0f, 1.0f), n(0, 1, 0);
    for (int cell : {-1, 0, 1, 3}) {
        SCOPED_TRACE(cell);
        double total = 0.0;
        std::vector<double> pmf(12);
        // The cell is passed in directly, so the same point can be tested against every list; it
        // need not lie in that cell.
        for (int li = 0; li < 12; ++li) total += pmf[li] = lightChoicePmf(S_, li, x, n, cell);
        std::vector<int> hits(12, 0);
        const int draws = 60000;
        int none = 0;
        for (int i = 0; i < draws; ++i) {
            std::uint32_t seed =
                pcgHash(static_cast<std::uint32_t>(i) + 7u * static_cast<std::uint32_t>(cell + 2));
            // The start value is one that chooseLight cannot validly return, so a call that failed
            // to write q would be noticed.
            float q = -1.0f;
            const int li = chooseLight(S_, x, n, cell, seed, q);
            // Drawing no lamp is a valid outcome and has probability 0 as its q. The caller must
            // skip the estimate instead of dividing by q.
            if (li < 0) {
                EXPECT_EQ(q, 0.0f);
                ++none;
                continue;
            }
            // The match must be exact. A scattered ray that hits a lamp replays this probability
            // for its weight, and the two strategies' weights sum to one only if both sides use
            // the same number.
            ASSERT_EQ(q, lightChoicePmf(S_, li, x, n, cell)) << "lamp " << li;
            ++hits[li];
        }
        EXPECT_LE(total, 1.0 + 1e-5);
        // The missing probability is the chance of drawing no lamp. Cell 3 lists every lamp and
        // the tree share is 0.2, so its total is 0.8 and about 12000 of the 60000 draws return
        // none.
        EXPECT_NEAR(none / double(draws), 1.0 - total, 0.01);
        for (int li = 0; li < 12; ++li) EXPECT_NEAR(hits[li] / double(draws), pmf[li], 0.01) << "lamp " << li;
    }
}

TEST_F(CellChoiceTest, DefensiveBranchCoversExactlyTheLampsTheListLacks) {
    const float3 x(1.0f, 1.0f, 1.0f), n(0, 1, 0);
    // eps = 0: only listed lamps can be chosen.
    S_.grid.params.x = 0.0f;
    EXPECT_EQ(lightChoicePmf(S_, 0, x, n, 0), 0.0f);
    EXPECT_GT(lightChoicePmf(S_, 4, x, n, 0), 0.0f);
    // eps = 1: the list is never used; listed lamps cannot be chosen at all.
    S_.grid.params.x = 1.0f;
    EXPECT_EQ(lightChoicePmf(S_, 4, x, n, 0), 0.0f);
    // With the whole share on the tree, an unlisted lamp has exactly the tree's own probability.
    EXPECT_EQ(lightChoicePmf(S_, 0, x, n, 0), lightSelectPmf(S_, 0, x, n));
    // A listed lamp's probability has no tree term.
    S_.grid.params.x = 0.2f;
    double listed = 0.0;
    for (int li : {1, 4, 7}) listed += lightChoicePmf(S_, li, x, n, 0);
    // The list is used with probability 1 - 0.2, and its own probabilities sum to 1, so its three
    // lamps share 0.8. A tree term on a listed lamp would push the sum above that.
    EXPECT_NEAR(listed, 0.8, 1e-5);
    // The emissive estimate's roulette.
    EXPECT_EQ(emissiveNeeProb(S_, -1), 1.0f);
    EXPECT_EQ(emissiveNeeProb(S_, 0), 1.0f);
    EXPECT_EQ(emissiveNeeProb(S_, 1), 0.25f);
}

TEST(IntegratorVariants, LibraryMacrosSelectTheVariant) {
    gpu::CompileOptions none, ris, both;
    ris.preprocessorMacros["QM_NEE_RIS"] = "1";
    both.preprocessorMacros["QM_NEE_RIS"] = "1";
    both.preprocessorMacros["QM_NEE_STATS"] = "1";
    // With no macro defined both features stay off, which matches kPlain. The other two requests
    // give kRis and kRisStats.
    const NeeVariant a = neeVariantFor(gpu::VariantRequest{none});
    const NeeVariant b = neeVariantFor(gpu::VariantRequest{ris});
    const NeeVariant c = neeVariantFor(gpu::VariantRequest{both});
    EXPECT_FALSE(a.ris || a.stats);
    EXPECT_TRUE(b.ris && !b.stats);
    EXPECT_TRUE(c.ris && c.stats);
}

} // namespace
} // namespace qm
