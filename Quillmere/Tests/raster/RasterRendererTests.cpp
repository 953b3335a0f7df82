// The realtime renderer's creation and host arithmetic: the tuning environment, its defaults, the raster
// frame size, the render targets, the uniform block (camera, reversed depth, exposure, the probe grid it
// shows) and the sky lookups' size.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "gpu/Buffer.hpp"
#include "gpu/Device.hpp"
#include "gpu/Texture.hpp"
#include "pathtracer/Renderer.hpp"
#include "raster/RasterRenderer.hpp"

namespace qm {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The options carry an explicit, empty map as their environment, so each test in this suite starts
// from a path tracer with no tuning values set.
std::shared_ptr<Renderer> makePathTracer() {
    Renderer::Options o;
    o.environment = Environment(Env{});
    return Renderer::create(gpu::Device::createSystemDefault(), o);
}

// The map is taken by value and moved into the options, so a caller can pass a braced list or
// nothing at all for the defaults. The path tracer is shared, not consumed: several raster
// renderers can be made from the same one.
std::shared_ptr<RasterRenderer> makeRaster(const std::shared_ptr<Renderer>& pt, Env env = {}) {
    RasterRenderer::Options o;
    o.environment = Environment(std::move(env));
    return RasterRenderer::create(pt, o);
}

TEST(RasterCreation, DefaultsAndPlaceholders) {
    auto pt = makePathTracer();
    auto r = makeRaster(pt);
    EXPECT_FLOAT_EQ(r->aoRadius, 0.45f);
    EXPECT_FLOAT_EQ(r->aoStrength, 0.75f);
    EXPECT_FLOAT_EQ(r->mirrorMaxRoughness, 0.15f);
    EXPECT_EQ(r->view, RasterView::full);
    EXPECT_EQ(r->debugFlags, 0u);
    EXPECT_EQ(r->lampShadowMode, 2);
    EXPECT_TRUE(r->useLightMasks);
    EXPECT_FLOAT_EQ(r->lampCutoffFraction, 0.004f);
    EXPECT_EQ(RasterRenderer::msaaSamples, 4);
    EXPECT_TRUE(r->probeVisibilityRays);
    EXPECT_EQ(r->maxRasterPixels, 230400);
    EXPECT_EQ(r->maxProbeRays, 512u);
    EXPECT_EQ(r->probeFilterPasses, 2);
    EXPECT_TRUE(r->probeFilterBilateral);
    EXPECT_TRUE(r->detailTransfer);
    EXPECT_EQ(r->maxProbes, 250000);
    EXPECT_DOUBLE_EQ(r->secondsPerPath(), 1e-6);
    EXPECT_EQ(r->builtGeometry, -1);
    EXPECT_EQ(r->builtEnvironment, -1);
    EXPECT_FLOAT_EQ(r->probeSpacingInUse, 0.25f);
    EXPECT_EQ(r->probeCount(), 0);
    EXPECT_FALSE(r->prevProbes);
    EXPECT_EQ(r->shadowTile, 512);
    EXPECT_EQ(r->shadowTilesPerSide, 1);
    EXPECT_TRUE(r->lampShadowsOn);
    // An ASSERT is needed here because the lines after it dereference all three pointers; a null
    // one must end the test instead of crashing it.
    ASSERT_TRUE(r->rlBuf && r->rangeBuf && r->shadowTex);
    EXPECT_EQ(r->rlBuf->length(), 96u);
    EXPECT_GE(r->rangeBuf->length(), 16u);
    EXPECT_EQ(r->shadowTex->textureType(), gpu::TextureType::type2DArray);
    EXPECT_EQ(r->shadowTex->arrayLength(), 1u);
    // The width agrees with the values checked above: one tile per side of 512 texels gives 512 x
    // 1 = 512.
    EXPECT_EQ(r->shadowTex->width(), 512u);
    EXPECT_EQ(r->shadowTex->pixelFormat(), gpu::PixelFormat::r32Float);
    EXPECT_TRUE(r->shadowGenPSO && r->ambientPSO && r->aoBlurPSO && r->resolvePSO && r->compositePSO &&
                r->wbPSO);
    // No resize has happened yet, so the frame target is still null even though the pipelines
    // already exist.
    EXPECT_FALSE(r->ldrTex);
    EXPECT_EQ(r->lastWBMean.load(), 0.0f);
}

TEST(RasterCreation, NoRayQueriesInRenderPasses) {
    auto pt = makePathTracer();
    // The fault is set only once the path tracer exists, so an error caught below comes from
    // creating the raster renderer.
    pt->device->faults().noRaytracing = true;
    try {
        makeRaster(pt);
        ADD_FAILURE() << "no error";
    } catch (const RendererError& e) {
        EXPECT_EQ(e.kind(), RendererError::Kind::buildFailed);
        EXPECT_STREQ(e.what(),
                     "this GPU cannot use ray queries in render passes (supportsRaytracingFromRender)");
    }
    // The flag is state of the device, not of a renderer, so it is put back once the check ends.
    pt->device->faults().noRaytracing = false;
}

TEST(RasterCreation, TuningEnvironment) {
    auto pt = makePathTracer();
    struct Case {
        Env env;
        std::function<bool(const RasterRenderer&)> check;
        const char* what;
    };
    // Text that does not parse as the expected kind of number leaves the default: "abc" keeps 0
    // and "1.5" keeps shadow mode 2. A number that parses is not clamped, so -2 and -3 arrive
    // unchanged. A switch goes off for "0", while the word "false" leaves it on.
    const Case cases[] = {
        {{{"QM_RASTER_OFF", "8"}}, [](auto& r) { return r.debugFlags == 8u; }, "raster off 8"},
        {{{"QM_RASTER_OFF", "abc"}}, [](auto& r) { return r.debugFlags == 0u; }, "raster off abc"},
        {{{"QM_LIGHT_MASKS", "false"}}, [](auto& r) { return r.useLightMasks; }, "masks false stays on"},
        {{{"QM_LIGHT_MASKS", "0"}}, [](auto& r) { return !r.useLightMasks; }, "masks 0 off"},
        {{{"QM_PROBE_VIS", "0"}, {"QM_PROBE_BILATERAL", "0"}, {"QM_DETAIL_TRANSFER", "0"}},
         [](auto& r) { return !r.probeVisibilityRays && !r.probeFilterBilateral && !r.detailTransfer; },
         "switches off"},
        {{{"QM_AO_RADIUS", "nan"}, {"QM_AO_STRENGTH", "inf"}},
         [](auto& r) { return r.aoRadius == 0.45f && r.aoStrength == 0.75f; },
         "non-finite keeps defaults"},
        {{{"QM_AO_RADIUS", "1.5"}, {"QM_AO_STRENGTH", "-2"}},
         [](auto& r) { return r.aoRadius == 1.5f && r.aoStrength == -2.0f; },
         "numbers used as parsed"},
        {{{"QM_LAMP_SHADOWS", "1"}, {"QM_PROBE_FILTER", "-3"}},
         [](auto& r) { return r.lampShadowMode == 1 && r.probeFilterPasses == -3; },
         "integers"},
        {{{"QM_LAMP_SHADOWS", "1.5"}}, [](auto& r) { return r.lampShadowMode == 2; }, "not a whole number"},
        {{{"QM_RASTER_MAX_PIXELS", "4200000"}, {"QM_MAX_PROBES", "1000"}},
         [](auto& r) { return r.maxRasterPixels == 4200000 && r.maxProbes == 1000; },
         "limits"},
        {{{"QM_MAX_PROBES", ""}}, [](auto& r) { return r.maxProbes == 250000; }, "empty probe limit"},
    };
    for (const Case& c : cases) {
        // A fresh renderer per row keeps one row's values from reaching the next.
        auto r = makeRaster(pt, c.env);
        EXPECT_TRUE(c.check(*r)) << c.what;
    }
}

TEST(RasterFrameSize, RasterSizeTable) {
    auto pt = makePathTracer();
    auto r = makeRaster(pt, {{"QM_RASTER_MAX_PIXELS", "4200000"}});
    using P = std::pair<std::int64_t, std::int64_t>;
    // Both sides shrink by sqrt(4200000 / 8294400), about 0.7116, and round down: 2732.5 becomes
    // 2732 and 1537.04 becomes 1537, which keeps the product within the limit.
    EXPECT_EQ(r->rasterSize(3840, 2160), P(2732, 1537));
    EXPECT_EQ(r->rasterSize(1920, 1080), P(1920, 1080));
    // The minimum side of 16 applies only when a frame is scaled down; a small window within the
    // limit keeps its own size.
    EXPECT_EQ(r->rasterSize(10, 10), P(10, 10));
    // A limit of zero or below means no limit. The field is read at each call, so changing it here
    // takes effect without a new renderer.
    r->maxRasterPixels = 0;
    EXPECT_EQ(r->rasterSize(3840, 2160), P(3840, 2160));
    r->maxRasterPixels = -5;
    EXPECT_EQ(r->rasterSize(3840, 2160), P(3840, 2160));
    // A sliver is raised to 16 on its short side.
    r->maxRasterPixels = 1000;
    // The scale is sqrt(1000 / 2000000), about 0.02236, giving 2236 by 0.4. Raising the short side
    // wins over the pixel limit: 2236 x 16 is 35776 pixels, far above 1000.
    EXPECT_EQ(r->rasterSize(100000, 20), P(2236, 16));
    // The CPU default: a 16:9 window at 640 x 360.
    auto d = makeRaster(pt);
    // The default limit of 230400 is a ninth of 1920 x 1080, so each side is divided by exactly 3.
    EXPECT_EQ(d->rasterSize(1920, 1080), P(640, 360));
}

} // namespace
} // namespace qm
