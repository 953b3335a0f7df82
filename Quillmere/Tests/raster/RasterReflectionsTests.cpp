// The realtime viewport's traced rays: the sky with its sun disc, a reflected ray through fittings and
// panes, and the sun through frosted panes.
#include <cmath>

#include <gtest/gtest.h>

#include "fixtures/IntegratorScene.hpp"
#include "shaders/RasterReflections.hpp"

namespace qm {
namespace {

using fixtures::makeMaterial;
using fixtures::Scene;

// The raster uniforms of a fixture scene: its sun and sky.
RasterUniforms rasterUniformsOf(const Scene& s, bool sunUp = true) {
    RasterUniforms R;
    R.sunDir = s.U.sunDir;
    R.sunRadiance = s.U.sunRadiance;
    R.sunIllum = float4(float3(s.U.sunRadiance) * s.U.sunRadiance.w, sunUp ? 1.0f : 0.0f);
    R.counts = uint4(0u, s.U.counts.z, s.U.counts.w, 0u);
    R.lightInfo = uint4(s.U.counts.x, s.U.counts.y, s.S.hasGlass ? 1u : 0u, 0u);
    return R;
}

// Probes and lamps as constants: every surface receives kE lux from the probes and kLamps from the lamps;
// the probes beyond a pane send kBeyond cd/m^2.
constexpr float kE = 1000.0f, kLamps = 300.0f, kBeyond = 50.0f;
struct ConstantLighting {
    int gather(float3, float3) const { return 0; }
    float3 irradiance(int, float3) const { return float3(kE); }
    float3 radiance(int, float3) const { return float3(kBeyond); }
    float3 lamps(float3, float3, int) const { return float3(kLamps); }
};

float3 rotateToward(float3 a, float3 b, float angle) {
    const float3 p = glm::normalize(b - a * glm::dot(a, b));
    return a * std::cos(angle) + p * std::sin(angle);
}

// A grey wall at z = -5 facing the eye; a clear pane and a frosted pane at z = -1; a sphere lamp and a
// disc lamp (turned away from the eye) between; the sun high behind the wall, the sky above.
class ReflectedRays : public ::testing::Test {
protected:
    void SetUp() override {
        const std::uint32_t wall = s.material(makeMaterial(float3(0.5f), 0.8f));
        const std::uint32_t clear = s.material(makeMaterial(float3(0.9f), 0.0f));
        const std::uint32_t frost =
            s.material(makeMaterial(float3(0.9f), 0.0f, 0.0f, float3(0.0f), 1.5f, 0.5f));
        s.quad({-6, -1, -5}, {6, -1, -5}, {6, 3, -5}, {-6, 3, -5}, wall);
        s.glassQuad({-6, 0, -1}, {0, 0, -1}, {0, 2, -1}, {-6, 2, -1}, clear);
        s.glassQuad({2, 0, -1}, {4, 0, -1}, {4, 2, -1}, {2, 2, -1}, frost);
        s.lamps.addSphere(std::nullopt, float3(-1, 1, -2.5f), 0.2f, 500.0f, float3(1.0f));
        s.lamps.addDisc(std::nullopt, float3(1, 1, -2.5f), float3(0, 0, -1), 0.2f, 500.0f, 1.0f,
                        float3(1.0f));
        s.sky(float3(0.8f, 0.9f, 1.2f), float3(0.2f));
        s.sun(float3(0, 0.6f, -0.8f), 2.0f, float3(8e4f));
        s.finish();
        R = rasterUniformsOf(s);
    }

    float3 trace(float3 o, float3 d, std::uint32_t debug = 0, bool sunOnly = false) {
        R.lightInfo.w = debug;
        RasterScene RS;
        RS.R = R;
        RS.S = s.S;
        RS.opAS = s.opAS();
        RS.glassAS = s.glassAS();
        RS.auxAS = s.auxAS();
        return traceReflection(RS, ConstantLighting{}, o, d, sunOnly);
    }

    Scene s;
    RasterUniforms R;
    const float3 wallLit = float3(0.5f * 0.96f * INV_PI * (kE + kLamps));
};

void expectNear3(float3 a, float3 b, float rel = 1e-5f) {
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(a[i], b[i], rel * std::fmax(std::fabs(b[i]), 1.0f)) << i;
}

TEST_F(ReflectedRays, EscapingRaysShowTheSkyAndTheSunDiscAtFullRadiance) {
    const float3 sun(R.sunDir);
    const float radius = std::acos(1.0f - R.sunDir.w);
    const float3 far(10, 1, 0); // beside the wall: every ray upward escapes
    const float3 sky = skyLookupWH(s.S.sky, R.counts.y, R.counts.z, sun);
    struct Case {
        const char* name;
        float3 d;
        bool sunUp;
        bool disc;
    } cases[] = {
        {"at the sun", sun, true, true},
        {"just inside the disc", rotateToward(sun, float3(1, 0, 0), radius * 0.9f), true, true},
        {"just outside the disc", rotateToward(sun, float3(1, 0, 0), radius * 1.1f), true, false},
        {"sun down", sun, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        R = rasterUniformsOf(s, c.sunUp);
        const float3 expected = skyLookupWH(s.S.sky, R.counts.y, R.counts.z, c.d) +
                                (c.disc ? float3(R.sunRadiance) : float3(0.0f));
        expectNear3(trace(far, c.d), expected);
        // The sky of a reflection keeps the disc even without the sun on reflected surfaces.
        expectNear3(trace(far, c.d, RASTER_OFF_REFL_SUN), expected);
    }
    EXPECT_GT(luminance(sky), 0.0f);
}

TEST_F(ReflectedRays, FittingsAndPanesAlongAReflectedRay) {
    const float3 ahead(0, 0, -1);
    const Light& sphere = s.S.lights[0].posType.w == 1.0f ? s.S.lights[0] : s.S.lights[1];
    // Through the sphere: its radiance; beside the sphere but inside its proxy: the wall behind.
    expectNear3(trace(float3(-1, 1, 0), ahead), float3(sphere.radiance));
    expectNear3(trace(float3(-1.2003f, 1, 0), ahead), wallLit);
    // A disc fitting seen from behind is black and hides the wall.
    expectNear3(trace(float3(1, 1, 0), ahead), float3(0.0f));
    // A clear window is invisible.
    expectNear3(trace(float3(-3, 1, 0), ahead), trace(float3(5, 1, 0), ahead));
    expectNear3(trace(float3(-3, 1, 0), ahead), wallLit);
    // A frosted pane shows the probes beyond it, tinted twice, plus the sun it transmits.
    const float3 frosted = trace(float3(3, 1, 0), ahead);
    EXPECT_GT(frosted.x, 0.9f * 0.92f * 0.9f * 0.92f * kBeyond * 1.0001f);
    // With bit 64 every fitting and pane is passed.
    for (float x : {-1.0f, 1.0f, 3.0f})
        expectNear3(trace(float3(x, 1, 0), ahead, RASTER_OFF_REFL_FITTINGS), wallLit);
    // sunOnly and bit 32 leave the lamps out of the surface's light.
    const float3 noLamps(0.5f * 0.96f * INV_PI * kE);
    expectNear3(trace(float3(5, 1, 0), ahead, 0, true), noLamps);
    expectNear3(trace(float3(5, 1, 0), ahead, RASTER_OFF_REFL_LAMPS), noLamps);
}

TEST_F(ReflectedRays, SunlitReflectedSurfacesHaveTheirShadowRay) {
    // Turn the sun to the wall's side: the wall gains sunIllum x cos; bit 16 removes it.
    s.U.sunDir = float4(glm::normalize(float3(0, 0.6f, 0.8f)), s.U.sunDir.w);
    R = rasterUniformsOf(s);
    const float3 lit = trace(float3(5, 1, 0), float3(0, 0, -1));
    expectNear3(lit, wallLit + float3(0.5f * 0.96f * INV_PI * 8e4f * 0.8f), 1e-4f);
    expectNear3(trace(float3(5, 1, 0), float3(0, 0, -1), RASTER_OFF_REFL_SUN), wallLit);
}

// Two frosted panes and a clear one, nothing opaque: the sun's ray from a frosted pane.
TEST(PaneSunTransmittance, FrostedPanesWithinTheOwnDistanceDoNotBlock) {
    Scene s;
    const std::uint32_t clear = s.material(makeMaterial(float3(0.9f), 0.0f));
    const std::uint32_t frost = s.material(makeMaterial(float3(0.9f), 0.0f, 0.0f, float3(0.0f), 1.5f, 0.5f));
    s.glassQuad({-1, -1, -1}, {1, -1, -1}, {1, 1, -1}, {-1, 1, -1}, frost);
    s.glassQuad({-1, -1, -2}, {1, -1, -2}, {1, 1, -2}, {-1, 1, -2}, clear);
    s.finish();
    const float3 o(0, 0, -0.8f), d(0, 0, -1);
    const float clearT = (1.0f - fresnelDielectric(1.0f, 1.5f)) * 0.9f;
    expectNear3(paneSunTransmittance(s.opAS(), s.glassAS(), s.S, o, d, 0.3f), float3(clearT));
    expectNear3(paneSunTransmittance(s.opAS(), s.glassAS(), s.S, o, d, 0.19f), float3(0.0f));
    // Past the own distance a frosted pane blocks like any shadow ray's.
    expectNear3(paneSunTransmittance(s.opAS(), s.glassAS(), s.S, o, d, 0.21f), float3(clearT));
}

TEST(FrostedSunGlow, ZeroOnTheEyesSideOrShadedByAFarPane) {
    const auto glow = [](float secondPaneZ, float3 sunDir) {
        Scene s;
        const std::uint32_t frost =
            s.material(makeMaterial(float3(0.9f), 0.0f, 0.0f, float3(0.0f), 1.5f, 0.5f));
        s.glassQuad({-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, 1, 0}, frost);
        s.glassQuad({-1, -1, secondPaneZ}, {1, -1, secondPaneZ}, {1, 1, secondPaneZ}, {-1, 1, secondPaneZ},
                    frost);
        s.sun(sunDir, 2.0f, float3(8e4f));
        s.finish();
        const RasterUniforms R = rasterUniformsOf(s);
        Material gm = makeMaterial(float3(0.9f), 0.0f, 0.0f, float3(0.0f), 1.5f, 0.5f);
        return frostedSunGlow(R, s.S, s.opAS(), s.glassAS(), float3(0.1f, 0.2f, 0.0f), float3(0, 0, 1),
                              float3(0, 0, -1), gm);
    };
    const float3 behind(0, 0, -1);
    const float3 near = glow(-0.2f, behind); // double glazing within 30 cm: the pane's own
    EXPECT_GT(near.x, 0.0f);
    EXPECT_TRUE(std::isfinite(near.x));
    expectNear3(glow(-0.5f, behind), float3(0.0f)); // a far pane shades it
    expectNear3(glow(-0.2f, glm::normalize(float3(0, 0.6f, 0.8f))),
                float3(0.0f)); // the sun on the eye's side
}

} // namespace
} // namespace qm
