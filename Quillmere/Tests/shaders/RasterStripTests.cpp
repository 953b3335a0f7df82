// A strip fitting seen almost edge-on stays visible: widened on screen to 1.5 pixels with its radiance
// scaled so that its pixel sum is kept.
#include <cmath>

#include <gtest/gtest.h>

#include "shaders/RasterPassFunctions.hpp"

namespace qm {
namespace {

TEST(StripWidening, ANarrowStripIsDrawnOneAndAHalfPixelsWideWithItsSumKept) {
    // A camera at the origin looking down -z with a 60-degree vertical field at 1280 x 720.
    const float W = 1280, H = 720, t = std::tan(30.0f * PI / 180.0f), a = W / H;
    float4x4 P(0.0f);
    P[0][0] = 1.0f / (a * t);
    P[1][1] = 1.0f / t;
    P[3][2] = 0.03f;
    P[2][3] = -1.0f;
    const float2 vp(W * 0.5f, H * 0.5f);
    // A 2 cm strip 1 m long, 10 m away, turned 70 degrees from facing the camera.
    Light L;
    const float turn = 70.0f * PI / 180.0f;
    const float3 c(0, 0, -10);
    L.posType = float4(c, float(LIGHT_QUAD));
    L.uArea = float4(0.5f, 0.0f, 0.0f, 0.02f);
    L.vExp = float4(0.0f, 0.01f * std::cos(turn), 0.01f * std::sin(turn), 1.0f);
    const auto screen = [&](float4 clip) { return float2(clip.x, clip.y) / clip.w * vp; };
    const float3 hv(L.vExp);
    // Its true width across, in pixels.
    const float trueWidth = std::fabs(screen(P * float4(c + hv, 1)).y - screen(P * float4(c - hv, 1)).y);
    ASSERT_LT(trueWidth, 1.5f);
    ASSERT_GT(trueWidth, 0.1f);
    float scaleTop = 0, scaleBottom = 0;
    const float4 top = widenStrip(P, vp, L, c + hv, P * float4(c + hv, 1), scaleTop);
    const float4 bottom = widenStrip(P, vp, L, c - hv, P * float4(c - hv, 1), scaleBottom);
    EXPECT_NEAR(std::fabs(screen(top).y - screen(bottom).y), 1.5f, 1e-3f);
    EXPECT_FLOAT_EQ(scaleTop, scaleBottom);
    // Width x radiance scale is the true width: the pixel sum the path tracer converges to.
    EXPECT_NEAR(1.5f * scaleTop, trueWidth, 1e-4f);
    // A strip already wide enough is left alone.
    L.vExp = float4(0.0f, 0.2f, 0.0f, 1.0f);
    float scale = 0;
    const float4 clip = P * float4(c + float3(L.vExp), 1);
    EXPECT_EQ(widenStrip(P, vp, L, c + float3(L.vExp), clip, scale), clip);
    EXPECT_EQ(scale, 1.0f);
}

} // namespace
} // namespace qm
