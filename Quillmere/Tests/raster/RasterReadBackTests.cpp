// What the drivers read out of a realtime frame: the display image in RGBA order, the linear frame in
// cd/m^2 at the exposure of the frame that made it, any texture, and the composite into the display image.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Texture.hpp"
#include "pathtracer/Renderer.hpp"
#include "raster/RasterRenderer.hpp"

namespace qm {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

struct Fixture {
    std::shared_ptr<Renderer> pt;
    std::shared_ptr<RasterRenderer> rr;
    Fixture() {
        Renderer::Options o;
        o.environment = Environment(Env{});
        pt = Renderer::create(gpu::Device::createSystemDefault(), o);
        RasterRenderer::Options ro;
        ro.environment = Environment(Env{});
        rr = RasterRenderer::create(pt, ro);
    }
};

TEST(RasterReadBack, DisplayBytesComeBackAsRGBA) {
    std::vector<std::uint8_t> px = {1, 2, 3, 4, 10, 20, 30, 40};
    RasterRenderer::swapRedBlue(px);
    EXPECT_EQ(px, (std::vector<std::uint8_t>{3, 2, 1, 4, 30, 20, 10, 40}));

    Fixture f;
    ASSERT_TRUE(f.rr->resize(16, 16));
    // The display made by the composite of a frame whose first two pixels are red and blue.
    f.rr->ldrTex->write(float4(1, 0, 0, 1), uint2(0, 0));
    f.rr->ldrTex->write(float4(0, 0, 1, 1), uint2(1, 0));
    auto cb = f.pt->queue->makeCommandBuffer();
    f.rr->encodeComposite(cb, 16, 16, 0.0f, 0.0f, false);
    cb->commit();
    cb->waitUntilCompleted();
    ASSERT_FALSE(cb->error());
    ASSERT_TRUE(f.rr->displayTex);
    EXPECT_EQ(f.rr->displayTex->pixelFormat(), gpu::PixelFormat::bgra8Unorm);
    const std::vector<std::uint8_t> rgba = f.rr->readDisplay();
    ASSERT_EQ(rgba.size(), 16u * 16u * 4u);
    EXPECT_EQ(std::vector<std::uint8_t>(rgba.begin(), rgba.begin() + 8),
              (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 0, 255, 255}));
    // The raw texture keeps the device's order.
    const std::vector<std::uint8_t> raw = f.rr->readBack(f.rr->displayTex, 4);
    EXPECT_EQ(raw[0], 0);
    EXPECT_EQ(raw[2], 255);
    EXPECT_TRUE(f.rr->readBack(nullptr, 4).empty());
}

TEST(RasterReadBack, RadianceUsesTheExposureOfItsFrame) {
    Fixture f;
    ASSERT_TRUE(f.rr->resize(16, 16));
    f.rr->hdrTex->write(float4(0.5f, 0.25f, 1.0f, 1.0f), uint2(3, 0));
    f.rr->hdrWhiteLuminance = 1000.0f;
    // A later change of the settings does not rescale the frame already drawn.
    f.pt->settings.exposureCompensation = 3.0f;
    const std::vector<float3> L = f.rr->readRadiance();
    ASSERT_EQ(L.size(), 16u * 16u);
    EXPECT_FLOAT_EQ(L[3].x, 500.0f);
    EXPECT_FLOAT_EQ(L[3].y, 250.0f);
    EXPECT_FLOAT_EQ(L[3].z, 1000.0f);
    EXPECT_EQ(L[0], float3(0.0f));
}

} // namespace
} // namespace qm
