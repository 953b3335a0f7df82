// The wavefront integrator against the one-path-at-a-time reference: on the integrator's test room (every
// lamp shape, an emissive panel, clear and frosted panes, sun and sky) in every light-sampling mode, each
// path makes the reference's decisions with the same random numbers and the images agree within their
// standard errors; the QA counters match; the closed emissive room converges to Le / (1 - albedo) and the
// glass pair transmits its Fresnel share and tint.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fixtures/IntegratorScene.hpp"
#include "gpu/Parallel.hpp"
#include "shaders/PathIntegrator.hpp"
#include "shaders/PathWavefront.hpp"

namespace qm {
namespace {

using fixtures::buildTestRoom;
using fixtures::cameraStart;
using fixtures::makeMaterial;
using fixtures::RoomCamera;
using fixtures::Scene;

enum class Driver { reference, wavefront };

// Paths from (o[i], d[i]) with seeds[i], traced by one driver; batches run in parallel and each path's
// result depends only on its batch, so the schedule does not matter.
struct PathSet {
    std::vector<float3> o, d;
    std::vector<std::uint32_t> seeds;
};

template <bool kGuides, NeeVariant V>
std::vector<PathOut> traceAll(const Scene& s, Driver driver, PathSet set, const PathStart& ps,
                              std::vector<std::uint32_t>* lastSeeds = nullptr) {
    const std::size_t n = set.seeds.size();
    std::vector<PathOut> out(n);
    const std::uint64_t batches = (n + kWavefrontBatch - 1) / kWavefrontBatch;
    gpu::parallelFor(batches, 1, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t b = begin; b < end; ++b) {
            const std::size_t first = b * kWavefrontBatch;
            const std::size_t count = std::min<std::size_t>(kWavefrontBatch, n - first);
            if (driver == Driver::wavefront) {
                s.traceWavefronts<kGuides, V>(&set.o[first], &set.d[first], &set.seeds[first], &out[first],
                                              count, ps);
            } else {
                for (std::size_t i = first; i < first + count; ++i)
                    out[i] = s.trace<kGuides, V>(set.o[i], set.d[i], ps, set.seeds[i]);
            }
        }
    });
    if (lastSeeds) *lastSeeds = set.seeds;
    return out;
}

// Jittered camera paths through each pixel of a side x side image of the room, spp per pixel.
PathSet roomPaths(int side, int spp, std::uint32_t salt) {
    const RoomCamera cam;
    PathSet set;
    for (int i = 0; i < side * side * spp; ++i) {
        const int pix = i / spp;
        std::uint32_t seed = pcgHash(static_cast<std::uint32_t>(i) ^ pcgHash(salt));
        const float px = (static_cast<float>(pix % side) + rnd(seed)) / side * 2.0f - 1.0f;
        const float py = (static_cast<float>(pix / side) + rnd(seed)) / side * 2.0f - 1.0f;
        set.o.push_back(cam.eye);
        set.d.push_back(cam.dir(px, py));
        set.seeds.push_back(seed);
    }
    return set;
}

// Mean and standard error of the luminance each image quadrant's paths reflect (L - E0: emitters seen
// directly are the same in every mode).
struct RegionStats {
    std::array<double, 4> mean{}, se{};
};

RegionStats regions(const std::vector<PathOut>& paths, int side, int spp) {
    std::array<double, 4> s{}, s2{};
    std::array<int, 4> n{};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const int pix = static_cast<int>(i) / spp;
        const int region = (pix % side >= side / 2 ? 1 : 0) + (pix / side >= side / 2 ? 2 : 0);
        const double v = luminance(paths[i].L - paths[i].E0);
        s[region] += v;
        s2[region] += v * v;
        ++n[region];
    }
    RegionStats r;
    for (int k = 0; k < 4; ++k) {
        r.mean[k] = s[k] / n[k];
        r.se[k] = std::sqrt(std::max(s2[k] / n[k] - r.mean[k] * r.mean[k], 0.0) / n[k]);
    }
    return r;
}

bool sameBits(float3 a, float3 b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

struct ModeCase {
    const char* name;
    std::uint32_t setFlags, clearFlags;
    std::uint32_t mode;
    bool ris;
};

template <NeeVariant V>
void checkMode(Scene& s, const ModeCase& c) {
    constexpr int kSide = 8, kSpp = 128;
    const PathStart ps = cameraStart(6, 3);
    // Same random numbers: the same paths, up to the last bits of packet hits where they decide.
    const PathSet same = roomPaths(kSide, 16, 1);
    std::vector<std::uint32_t> seedsA, seedsB;
    const std::vector<PathOut> a = traceAll<true, V>(s, Driver::reference, same, ps, &seedsA);
    const std::vector<PathOut> b = traceAll<true, V>(s, Driver::wavefront, same, ps, &seedsB);
    std::size_t identical = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (sameBits(a[i].L, b[i].L) && sameBits(a[i].gAlb, b[i].gAlb) && a[i].gDepth == b[i].gDepth &&
            sameBits(a[i].E0, b[i].E0) && a[i].dropped == b[i].dropped && seedsA[i] == seedsB[i])
            ++identical;
    EXPECT_GE(identical, a.size() * 99 / 100) << c.name << ": paths the same bit for bit";

    // Independent random numbers: the same image within the standard errors.
    const RegionStats ref =
        regions(traceAll<false, V>(s, Driver::reference, roomPaths(kSide, kSpp, 2), ps), kSide, kSpp);
    const RegionStats wf =
        regions(traceAll<false, V>(s, Driver::wavefront, roomPaths(kSide, kSpp, 3), ps), kSide, kSpp);
    for (int k = 0; k < 4; ++k) {
        const double se = std::sqrt(ref.se[k] * ref.se[k] + wf.se[k] * wf.se[k]);
        EXPECT_LT(std::fabs(ref.mean[k] - wf.mean[k]), 3.0 * se)
            << c.name << ": region " << k << " " << ref.mean[k] << " +- " << ref.se[k] << " against "
            << wf.mean[k] << " +- " << wf.se[k];
        EXPECT_GT(wf.mean[k], 0.0) << c.name;
    }
}

TEST(WavefrontRoom, TracesTheReferencePathsInEveryMode) {
    const ModeCase cases[] = {
        {"default (lamp tree)", 0u, 0u, NEE_TREE, false},
        {"BSDF sampling only", FLAG_NO_LIGHT_NEE, 0u, NEE_TREE, false},
        {"light sampling only", FLAG_NEE_ONLY, 0u, NEE_TREE, false},
        {"cell lists", 0u, 0u, NEE_CELL, false},
        {"resampled from the cell lists", 0u, 0u, NEE_RIS_CELL, true},
    };
    for (const ModeCase& c : cases) {
        Scene s;
        buildTestRoom(s);
        s.U.flags.x = (s.U.flags.x | c.setFlags) & ~c.clearFlags;
        s.setMode(c.mode);
        if (c.ris)
            checkMode<NeeVariant{true, false}>(s, c);
        else
            checkMode<NeeVariant{}>(s, c);
    }
}

TEST(WavefrontRoom, CountersMatchTheReference) {
    Scene s;
    buildTestRoom(s);
    s.setMode(NEE_CELL);
    s.S.dbgOn = true;
    const PathSet set = roomPaths(8, 16, 4);
    const PathStart ps = cameraStart(6, 3);
    std::vector<std::uint32_t> ref(QACounter::count, 0u), wf(QACounter::count, 0u);
    s.S.dbg = ref.data();
    traceAll<false, NeeVariant{false, true}>(s, Driver::reference, set, ps);
    s.S.dbg = wf.data();
    traceAll<false, NeeVariant{false, true}>(s, Driver::wavefront, set, ps);
    EXPECT_GT(ref[QACounter::shadedVertices], 0u);
    EXPECT_GT(ref[QACounter::lampUnoccluded], 0u);
    for (std::uint32_t k = 0; k < QACounter::count; ++k)
        EXPECT_NEAR(double(wf[k]), double(ref[k]), 0.01 * double(ref[k]) + 1.0) << "counter " << k;
}

TEST(WavefrontFurnace, ClosedEmissiveRoomConvergesToEmissionOverOneMinusAlbedo) {
    const float a = 0.7f, rough = 1.0f;
    Scene s;
    s.box(float3(-1, 0, -1.5f), float3(1.5f, 2, 1),
          s.material(makeMaterial(float3(a), rough, 0.0f, float3(1))), true);
    s.finish();
    // The diffuse base keeps what the compensated specular lobe leaves (dielectric F0 of 0.04).
    const float4 av = dfgAvgLookup(s.S.dfgAvg, rough);
    const double eavg = av.x + 0.04 * av.y + 0.0016 * av.z;
    const double expected = 1.0 / (1.0 - (a + (1.0 - a) * eavg));

    PathSet set;
    for (int i = 0; i < 160000; ++i) {
        std::uint32_t seed = pcgHash(static_cast<std::uint32_t>(i) + 777u);
        set.d.push_back(
            glm::normalize(float3(rnd(seed) - 0.5f, rnd(seed) - 0.5f, rnd(seed) - 0.5f) + float3(1e-3f)));
        set.o.push_back(float3(0.2f, 1.0f, -0.3f));
        set.seeds.push_back(seed);
    }
    const std::vector<PathOut> paths =
        traceAll<false, NeeVariant{}>(s, Driver::wavefront, set, cameraStart(200, 8));
    double sum = 0.0, sum2 = 0.0;
    for (const PathOut& p : paths) {
        const double v = luminance(p.L);
        sum += v;
        sum2 += v * v;
    }
    const double mean = sum / double(paths.size());
    const double se = std::sqrt((sum2 / double(paths.size()) - mean * mean) / double(paths.size()));
    EXPECT_NEAR(mean, expected, 0.005 * expected) << "standard error " << se;
}

TEST(WavefrontGlass, TwoClearPanesTransmitTheirFresnelShareAndTint) {
    Scene s;
    const float tint = 0.9f;
    const std::uint32_t m = s.material(makeMaterial(float3(tint), 0.0f, 0.0f, float3(0.0f), 1.5f));
    s.glassQuad({-5, 1, -5}, {5, 1, -5}, {5, 1, 5}, {-5, 1, 5}, m);
    s.glassQuad({-5, 2, -5}, {5, 2, -5}, {5, 2, 5}, {-5, 2, 5}, m);
    s.sky(float3(1.0f), float3(0.0f));
    s.finish();
    const double F = fresnelDielectric(1.0f, 1.5f), T = (1.0 - F) * tint;
    const double expected = T * T / (1.0 - F * F);

    PathSet set;
    for (int i = 0; i < 40000; ++i) {
        set.o.push_back(float3(0.0f));
        set.d.push_back(float3(0, 1, 0));
        set.seeds.push_back(pcgHash(static_cast<std::uint32_t>(i) + 99u));
    }
    const std::vector<PathOut> paths =
        traceAll<false, NeeVariant{}>(s, Driver::wavefront, set, cameraStart(6, 100));
    double sum = 0.0, sum2 = 0.0;
    for (const PathOut& p : paths) {
        sum += p.L.y;
        sum2 += double(p.L.y) * p.L.y;
    }
    const double mean = sum / double(paths.size());
    const double se = std::sqrt((sum2 / double(paths.size()) - mean * mean) / double(paths.size()));
    EXPECT_NEAR(mean, expected, 3.0 * se);
}

} // namespace
} // namespace qm
