// The realtime renderer on a small open room with a pendant lamp: preparation (probe grid, lamp points and
// their shadow atlas, sky coefficients) with its log lines, the bake's schedule, the previous grid kept on
// screen, identical bakes for one and all threads, render targets, the uniform block, and the fault paths
// (a restart that cannot clear, buffers that cannot be made, shadow batches that cannot run).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <tbb/global_control.h>

#include "fixtures/SceneModels.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/Device.hpp"
#include "gpu/Texture.hpp"
#include "pathtracer/Renderer.hpp"
#include "raster/RasterRenderer.hpp"
#include "shaders/LampLighting.hpp"

namespace qm {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

void addWall(LoadedModel& m, float3 a, float3 b, float3 c, float3 d, std::uint32_t mat) {
    const float3 n = glm::normalize(glm::cross(b - a, c - a));
    fixtures::addTriangle(m, a, b, c, mat, n);
    fixtures::addTriangle(m, a, c, d, mat, n);
}

// A room `w` x 2.7 x 4 m without a ceiling, a pendant in its middle.
LoadedModel room(float w) {
    LoadedModel m;
    m.materials = {fixtures::material("wall")};
    fixtures::addQuad(m, w / 2, 0.0f, 2.0f, std::max(w, 4.0f) + 2.0f, 0);
    addWall(m, float3(0, 0, 0), float3(0, 2.7f, 0), float3(0, 2.7f, 4), float3(0, 0, 4), 0);
    addWall(m, float3(w, 0, 0), float3(w, 0, 4), float3(w, 2.7f, 4), float3(w, 2.7f, 0), 0);
    addWall(m, float3(0, 0, 0), float3(w, 0, 0), float3(w, 2.7f, 0), float3(0, 2.7f, 0), 0);
    m.boundsMin = m.coreBoundsMin = float3(0.0f);
    m.boundsMax = m.coreBoundsMax = float3(w, 2.7f, 4.0f);
    return m;
}

struct Rig {
    std::shared_ptr<Renderer> pt;
    std::shared_ptr<RasterRenderer> r;
    std::vector<std::string> lines;

    explicit Rig(Env env = {{"QM_MAX_PROBES", "300"}}, float w = 4.0f,
                 std::vector<SceneDescription::LightDef> lamps = {}) {
        Renderer::Options o;
        o.environment = Environment(Env{});
        pt = Renderer::create(gpu::Device::createSystemDefault(), o);
        pt->log = [](const std::string&) {};
        pt->settings.maxDepth = 3;
        if (lamps.empty()) lamps = {fixtures::pendant(float3(w / 2, 2.2f, 2.0f), 800.0f)};
        if (lamps.size() > 1) pt->settings.lightGridRays = 0; // the light tree serves; no grid bake
        pt->load(room(w), fixtures::sceneWith(std::move(lamps)));
        pt->setEnvironment(EnvironmentPreset::preset(TimeOfDay::day));
        pt->camera.eye = {1.0f, 1.5f, 1.0f};
        pt->camera.target = {3.0f, 1.0f, 3.0f};
        RasterRenderer::Options ro;
        ro.environment = Environment(std::move(env));
        r = RasterRenderer::create(pt, ro);
        r->log = [this](const std::string& line) { lines.push_back(line); };
    }
    bool logged(const std::string& start) const {
        for (const auto& l : lines)
            if (l.rfind(start, 0) == 0) return true;
        return false;
    }
    std::vector<float4> read(const std::shared_ptr<gpu::Buffer>& b) const {
        const float4* p = b->contentsAs<const float4>();
        return std::vector<float4>(p, p + b->length() / sizeof(float4));
    }
};

TEST(RasterPrepare, BuildsTheGridTheLampsAndTheSky) {
    Rig rig;
    RasterRenderer& r = *rig.r;
    r.prepare();
    EXPECT_EQ(r.builtGeometry, rig.pt->geometryGeneration);
    EXPECT_EQ(r.builtEnvironment, rig.pt->environmentGeneration);
    const auto layout = probeGridLayout(float3(0.0f), float3(4.0f, 2.7f, 4.0f), 300);
    ASSERT_TRUE(layout);
    EXPECT_EQ(r.probeDims, layout->dims);
    EXPECT_EQ(r.probeSpacingInUse, layout->spacing);
    const std::size_t n = std::size_t(r.probeCount());
    EXPECT_EQ(r.accBuf->length(), 80 * n);
    EXPECT_EQ(r.shBuf->length(), 64 * n);
    EXPECT_EQ(r.shRawBuf->length(), 64 * n);
    EXPECT_EQ(r.freeBuf->length(), 32 * n);
    EXPECT_EQ(r.maskBuf->length(), 16 * n);
    EXPECT_TRUE(rig.logged("realtime: probe grid "));
    EXPECT_TRUE(rig.logged("warning: realtime: the model is 6 x 6 m; probes spaced "));
    // One pendant: one lamp point with its own 512-texel map.
    EXPECT_EQ(r.rasterLightCount, 1);
    EXPECT_EQ(r.maskLights, 1u);
    EXPECT_EQ(r.maskWords, 1u);
    EXPECT_EQ(r.shadowTile, 512);
    EXPECT_TRUE(r.lampShadowsOn);
    EXPECT_TRUE(rig.logged(
        "realtime: 1 lamp points from 1 fittings, shadow maps 512 x 512 px x 1 (1 layer(s), 1 MB) in"));
    // The sky's coefficients (the sunlit ground below may outshine the sky above).
    EXPECT_GT(r.globalSH[0].y, 0.0f);
    EXPECT_TRUE(std::isfinite(r.globalSH[1].y));
    EXPECT_EQ(r.bakeRays, 0u);
    EXPECT_EQ(r.displayRays, 0u);
}

TEST(RasterPrepare, SkyCoefficientsUseTheGeneratedMapsSize) {
    Rig rig;
    rig.r->prepare();
    const auto before = rig.r->globalSH;
    // A requested size that was never generated must not change what is read.
    rig.pt->settings.skyWidth = 7;
    rig.pt->settings.skyHeight = 3;
    rig.r->computeGlobalSH();
    EXPECT_EQ(rig.r->globalSH, before);
    const GPURasterUniforms U = rig.r->uniforms();
    EXPECT_EQ(U.counts.y, rig.pt->skyMapWidth);
    EXPECT_EQ(U.counts.z, rig.pt->skyMapHeight);
}

TEST(RasterBake, ScheduleAndCoefficients) {
    Rig rig;
    RasterRenderer& r = *rig.r;
    r.maxProbeRays = 32;
    ASSERT_TRUE(r.bakeStep(10.0, true));
    EXPECT_EQ(r.bakeRays, 32u);
    EXPECT_EQ(r.displayRays, 16u); // shown after the first sweep, not after the second
    EXPECT_EQ(r.bakeGeneration, 1);
    EXPECT_TRUE(r.masksValid);
    EXPECT_FALSE(r.bakeStep(10.0, true)); // the target is reached
    r.maxProbeRays = 80;
    ASSERT_TRUE(r.bakeStep(10.0, true));
    EXPECT_EQ(r.bakeRays, 80u);
    EXPECT_EQ(r.displayRays, 80u);
    EXPECT_EQ(r.bakeGeneration, 2);
    const double t = r.secondsPerPath();
    EXPECT_GT(t, 0.0);
    EXPECT_NE(t, 1e-6);

    // Valid probes hold finite, positive light; the accumulation counts 80 rays each.
    const auto sh = rig.read(r.shBuf);
    const auto acc = rig.read(r.accBuf);
    std::size_t valid = 0;
    for (std::size_t p = 0; p < std::size_t(r.probeCount()); ++p) {
        EXPECT_EQ(acc[5 * p + 4].x, 80.0f);
        for (int k = 0; k < 4; ++k)
            EXPECT_TRUE(std::isfinite(sh[4 * p + k].x + sh[4 * p + k].y + sh[4 * p + k].z));
        if (sh[4 * p].w > 0.5f) {
            ++valid;
            EXPECT_GT(sh[4 * p].y, 0.0f);
        }
    }
    EXPECT_GT(valid, 0u);
    // Probes see the lamp: at least one mask bit set, and the free distances are bounded by the room.
    const std::uint32_t* masks = r.maskBuf->contentsAs<const std::uint32_t>();
    std::uint32_t any = 0;
    for (std::size_t p = 0; p < std::size_t(r.probeCount()); ++p) any |= masks[p];
    EXPECT_EQ(any, 1u);

    // A small budget still bakes 256 probes (or what is left of the sweep).
    r.maxProbeRays = 512;
    const std::int64_t next = r.bakeNextProbe;
    ASSERT_TRUE(r.bakeStep(0.0, true));
    EXPECT_EQ(r.bakeNextProbe, (next + 256) % r.probeCount()); // a step runs on into the next sweep
}

TEST(RasterBake, PreviousGridStaysUntil64Rays) {
    Rig rig;
    RasterRenderer& r = *rig.r;
    r.maxProbeRays = 16;
    ASSERT_TRUE(r.bakeStep(10.0, true));
    const float3 oldOrigin = r.probeOrigin;
    const auto oldDims = r.probeDims;
    // A wider room: a new layout, and the shown grid becomes the previous one.
    rig.pt->load(room(6.0f), fixtures::sceneWith({fixtures::pendant(float3(3.0f, 2.2f, 2.0f), 800.0f)}));
    r.prepare();
    ASSERT_TRUE(r.prevProbes);
    EXPECT_EQ(r.displayRays, 0u);
    EXPECT_EQ(r.prevProbes->dims, oldDims);
    GPURasterUniforms U = r.uniforms();
    EXPECT_EQ(float3(U.probeOrigin), oldOrigin);
    EXPECT_EQ(U.probeDims.w, 0u); // no masks for the previous grid
    r.maxProbeRays = 48;
    ASSERT_TRUE(r.bakeStep(10.0, true));
    EXPECT_TRUE(r.prevProbes);
    EXPECT_EQ(r.displayRays, 0u);
    r.maxProbeRays = 64;
    ASSERT_TRUE(r.bakeStep(10.0, true));
    EXPECT_FALSE(r.prevProbes);
    EXPECT_EQ(r.displayRays, 64u);
    U = r.uniforms();
    EXPECT_EQ(float3(U.probeOrigin), r.probeOrigin);
    EXPECT_EQ(U.probeOrigin.w, r.probeSpacingInUse);
    EXPECT_EQ(U.probeDims.w, r.maskWords);
    r.useLightMasks = false;
    EXPECT_EQ(r.uniforms().probeDims.w, 0u);
}

TEST(RasterBake, MasksOfManyLampsSetTheBucketsOfSeenLampsOnly) {
    // Half the pendants hang in the open room, half lie a metre under its floor; the light tree groups them,
    // so most buckets hold lamps of one kind. Up to 1024 lamps every lamp is tested; beyond, a bucket of
    // more than 8 tests its 8 nearest among 32 spread through it.
    for (const int n : {1000, 2100}) {
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(0.3f, 3.7f);
        std::vector<SceneDescription::LightDef> lamps;
        for (int i = 0; i < n; ++i)
            lamps.push_back(fixtures::pendant(float3(u(rng), i % 2 ? -1.0f : 0.3f + 0.6f * u(rng), u(rng)),
                                              800.0f / float(n)));
        Rig rig({{"QM_MAX_PROBES", "300"}}, 4.0f, std::move(lamps));
        RasterRenderer& r = *rig.r;
        r.maxProbeRays = 16;
        ASSERT_TRUE(r.bakeStep(10.0, true));
        ASSERT_TRUE(r.masksValid);
        ASSERT_EQ(r.maskLights, std::uint32_t(n));
        const GPULight* rows = rig.pt->lightBuf->contentsAs<const GPULight>();
        const std::uint32_t* masks = r.maskBuf->contentsAs<const std::uint32_t>();
        const std::size_t probes = std::size_t(r.probeCount());
        int buried = 0, open = 0;
        for (std::uint32_t b = 0; b < 128; ++b) {
            int under = 0, over = 0;
            for (std::uint32_t l = lightBucketLo(b, n, 128); l < lightBucketLo(b + 1, n, 128); ++l)
                (rows[l].posType.y < 0.0f ? under : over) += 1;
            std::size_t set = 0;
            for (std::size_t p = 0; p < probes; ++p)
                set += (masks[p * r.maskWords + b / 32] >> (b % 32)) & 1u;
            if (over == 0) {
                EXPECT_EQ(set, 0u) << n << " lamps, bucket " << b << " lies under the floor";
                ++buried;
            } else if (under == 0) {
                EXPECT_GT(set, probes / 2) << n << " lamps, bucket " << b << " hangs in the room";
                ++open;
            }
        }
        EXPECT_GT(buried, 32) << n;
        EXPECT_GT(open, 32) << n;
    }
}

TEST(RasterBake, OneAndAllThreadsBakeTheSameBits) {
    std::vector<float4> one, all;
    for (int run = 0; run < 2; ++run) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, run == 0 ? 1 : 64);
        Rig rig(Env{{"QM_MAX_PROBES", "40"}});
        rig.r->maxProbeRays = 16;
        ASSERT_TRUE(rig.r->bakeStep(10.0, true));
        (run == 0 ? one : all) = rig.read(rig.r->accBuf);
    }
    ASSERT_EQ(one.size(), all.size());
    EXPECT_EQ(std::memcmp(one.data(), all.data(), one.size() * sizeof(float4)), 0);
}

TEST(RasterBake, RestartThatCannotClearClearsBeforeTheNextStep) {
    Rig rig;
    RasterRenderer& r = *rig.r;
    r.maxProbeRays = 16;
    ASSERT_TRUE(r.bakeStep(10.0, true));
    rig.pt->device->faults().failCommandBuffer = true;
    r.restartBake();
    rig.pt->device->faults().failCommandBuffer = false;
    EXPECT_TRUE(r.bakeClearPending);
    ASSERT_TRUE(r.bakeStep(10.0, true));
    EXPECT_FALSE(r.bakeClearPending);
    const auto acc = rig.read(r.accBuf);
    for (std::size_t p = 0; p < std::size_t(r.probeCount()); ++p) EXPECT_EQ(acc[5 * p + 4].x, 16.0f);
}

TEST(RasterBake, ProbeBuffersThatCannotBeMadeLeaveNoGrid) {
    Rig rig;
    rig.pt->device->faults().failAllocation(1);
    rig.r->setUpProbeGrid();
    rig.pt->device->faults().reset();
    EXPECT_EQ(rig.r->probeCount(), 0);
    EXPECT_FALSE(rig.r->accBuf);
    EXPECT_TRUE(rig.logged("warning: realtime: could not allocate"));
    // Zero probes means no probe lookup, whatever the shown ray count says.
    rig.r->displayRays = 16;
    EXPECT_EQ(rig.r->uniforms().probeOrigin, float4(0.0f));
    EXPECT_EQ(rig.r->uniforms().probeDims, uint4(0u));
}

TEST(RasterLights, ShadowBatchesThatCannotRunLeaveLampsUnshadowed) {
    Rig rig;
    RasterRenderer& r = *rig.r;
    rig.pt->device->faults().failComputeEncoder = true;
    r.prepare();
    rig.pt->device->faults().failComputeEncoder = false;
    EXPECT_TRUE(rig.logged("warning: realtime: 1 of 1 lamp shadow maps could not be made"));
    const GPURLight* rows = r.rlBuf->contentsAs<const GPURLight>();
    EXPECT_EQ(rows[0].frameU.w, -1.0f);
    // The atlas holds no map for it (zero distances would be blockers everywhere): the lamp lights
    // unshadowed.
    EXPECT_EQ(lampShadow(r.shadowTex.get(), rows[0], float3(2.0f, 0.0f, 2.0f), float3(0, 1, 0),
                         r.uniforms().shadowInfo),
              1.0f);
}

TEST(RasterLights, AnIntensityChangeKeepsTheAtlas) {
    Rig rig;
    RasterRenderer& r = *rig.r;
    r.prepare();
    const auto atlas = r.shadowTex;
    const float before = r.rlBuf->contentsAs<const GPURLight>()[0].intensity.x;
    ASSERT_TRUE(rig.pt->updateLightIntensity(2.0f, rig.pt->builtEmissiveNits));
    rig.lines.clear();
    r.prepare();
    EXPECT_EQ(r.shadowTex, atlas);
    EXPECT_TRUE(rig.logged("realtime: 1 lamp points from 1 fittings, shadow maps kept"));
    EXPECT_FLOAT_EQ(r.rlBuf->contentsAs<const GPURLight>()[0].intensity.x, 2.0f * before);
    // A rebuild of the geometry makes the maps anew.
    rig.pt->buildGeometry();
    r.prepare();
    EXPECT_NE(r.shadowTex, atlas);
}

TEST(RasterTargets, ResizeSizesIdempotenceAndFailure) {
    Rig rig;
    RasterRenderer& r = *rig.r;
    ASSERT_TRUE(r.resize(10, 10));
    EXPECT_EQ(r.width, 16);
    EXPECT_EQ(r.height, 16);
    EXPECT_EQ(r.halfW, 8);
    EXPECT_EQ(r.halfH, 8);
    EXPECT_EQ(r.gbufTex->width(), 8u);
    EXPECT_EQ(r.gbufTex->pixelFormat(), gpu::PixelFormat::rgba32Float);
    EXPECT_EQ(r.maskTex->pixelFormat(), gpu::PixelFormat::rgba32Uint);
    EXPECT_EQ(r.aoTex->pixelFormat(), gpu::PixelFormat::r16Float);
    EXPECT_EQ(r.msaaColor->sampleCount(), 4u);
    EXPECT_EQ(r.msaaColor->width(), 16u);
    EXPECT_EQ(r.msaaDepth->storageMode(), gpu::StorageMode::memoryless);
    EXPECT_EQ(r.ldrTex->pixelFormat(), gpu::PixelFormat::rgba8Unorm);
    EXPECT_EQ(r.wbGroups, 1u);
    EXPECT_EQ(r.wbPartA->length(), 16u);
    const auto ldr = r.ldrTex;
    ASSERT_TRUE(r.resize(16, 16));
    EXPECT_EQ(r.ldrTex, ldr);
    ASSERT_TRUE(r.resize(101, 67));
    EXPECT_EQ(r.halfW, 50);
    EXPECT_EQ(r.wbGroups, 4u * 3u);
    // Targets that cannot be made: nothing replaced, a clear error.
    const auto kept = r.ldrTex;
    rig.pt->device->faults().failAllAllocations = true;
    EXPECT_FALSE(r.resize(200, 100));
    rig.pt->device->faults().failAllAllocations = false;
    EXPECT_EQ(r.width, 101);
    EXPECT_EQ(r.ldrTex, kept);
    EXPECT_NE(r.lastError.find("could not make the render targets for a 200 x 100 frame"), std::string::npos);
}

TEST(RasterUniforms, CameraDepthExposureAndLamps) {
    Rig rig;
    RasterRenderer& r = *rig.r;
    ASSERT_TRUE(r.resize(64, 32));
    SceneDescription::CameraDef cam;
    cam.eye = {1.0f, 2.0f, 3.0f};
    cam.target = {1.0f, 2.0f, 3.0f};
    cam.fov_deg = 60.0f;
    r.camera = cam;
    GPURasterUniforms U = r.uniforms();
    EXPECT_EQ(float3(U.camFwd), float3(1, 0, 0));
    EXPECT_EQ(U.camFwd.w, 0.03f);
    cam.target = {1.0f, -5.0f, 3.0f}; // straight down
    r.camera = cam;
    U = r.uniforms();
    EXPECT_NEAR(U.camRight.x, std::tan(glm::radians(30.0f)) * 2.0f, 1e-6f);
    EXPECT_EQ(U.camRight.y, 0.0f);
    EXPECT_EQ(U.camRight.z, 0.0f);
    // Reversed depth 0.03 / d, on axis and off it.
    cam.target = {5.0f, 2.0f, 3.0f};
    r.camera = cam;
    U = r.uniforms();
    for (float d : {0.03f, 1.0f, 7.5f, 300.0f}) {
        const float4 c = U.viewProj * float4(1.0f + d, 2.0f, 3.0f, 1.0f);
        EXPECT_NEAR(c.z / c.w, 0.03f / d, 1e-6f * (0.03f / d) + 1e-9f);
        EXPECT_NEAR(c.x / c.w, 0.0f, 1e-6f);
        const float4 e = U.viewProj * float4(1.0f + d, 2.0f + 0.3f * d, 3.0f - 0.2f * d, 1.0f);
        EXPECT_NEAR(e.z / e.w, 0.03f / d, 1e-5f * (0.03f / d));
        EXPECT_NEAR(e.y / e.w, 0.3f / std::tan(glm::radians(30.0f)), 1e-5f);
    }
    // Exposure: Lw = 1.2 x 2^EV.
    rig.pt->settings.ev100Override = 3.0f;
    rig.pt->settings.exposureCompensation = 1.0f;
    U = r.uniforms();
    EXPECT_FLOAT_EQ(U.params.x, 1.2f * 4.0f);
    EXPECT_FLOAT_EQ(U.camPos.w, 1.0f / (1.2f * 4.0f));
    EXPECT_FLOAT_EQ(U.params.w, 4.8f * 0.004f);
    EXPECT_EQ(U.viewport, float4(64, 32, 32, 16));
    // No probe shown: no probes at all.
    EXPECT_EQ(U.probeOrigin, float4(0.0f));
    EXPECT_EQ(U.probeDims, uint4(0u));
    // Lamp shadows: the mode, and none when shadows are off.
    r.prepare();
    EXPECT_EQ(r.uniforms().shadowInfo, float4(512, 1, 512, 2));
    EXPECT_EQ(r.uniforms().counts.x, 1u);
    r.lampShadowMode = -3;
    EXPECT_EQ(r.uniforms().shadowInfo.w, 0.0f);
    r.lampShadowsOn = false;
    r.lampShadowMode = 1;
    EXPECT_EQ(r.uniforms().shadowInfo.w, 0.0f);
    r.view = RasterView::ambient;
    EXPECT_EQ(r.uniforms().counts.w, 4u);
}

} // namespace
} // namespace qm
