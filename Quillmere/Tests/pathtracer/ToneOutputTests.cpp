// The host side of tone mapping: the parameter block, the screen passes' encoding, the 8-bit read-back
// (rounding, row order, ordering with queued work) and the dump metadata.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fixtures/ProgramTest.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "gpu/Texture.hpp"
#include "pathtracer/Exposure.hpp"
#include "pathtracer/RendererError.hpp"
#include "pathtracer/ToneOutput.hpp"
#include "shaders/Program.hpp"
#include "shaders/ToneMapping.hpp"

using namespace qm;

namespace {

// The gains are divided by the luminance shown as white, 1.2 x 2^EV. At EV 3 that is 1.2 x 8 =
// 9.6, so a red gain of 1.5 becomes 1.5 / 9.6 = 0.15625.
TEST(ToneParams, GainLookAndOptions) {
    RenderSettings s;
    s.toneMapper = ToneMapper::aces;
    s.saturation = 0.8f;
    s.lookPower = 1.3f;
    s.lookSaturation = 0.9f;
    const GPUToneParams p = ToneOutput::toneParams(float3(1.5f, 1.0f, 0.5f), 3.0f, s, 640, 360);
    EXPECT_FLOAT_EQ(p.gain.x, 1.5f / 9.6f);
    EXPECT_FLOAT_EQ(p.gain.y, 1.0f / 9.6f);
    EXPECT_FLOAT_EQ(p.gain.z, 0.5f / 9.6f);
    EXPECT_EQ(p.gain.w, 0.0f);
    // The look vector packs saturation, look power and look saturation in that order; a swap would
    // still compile, so the three inputs differ.
    EXPECT_EQ(p.look, float4(0.8f, 1.3f, 0.9f, 0.0f));
    // The first option is the operator's number, 1 for aces, followed by width and height.
    EXPECT_EQ(p.opts, uint4(1u, 640u, 360u, 0u));
}

TEST(ToneParams, SizesThatDoNotFitThirtyTwoBitsAreRefused) {
    const RenderSettings s;
    // 2^32 is the first width past the 32-bit range and would wrap to 0 if narrowed; -1 would wrap
    // to 4294967295. Both must throw before such a size reaches the parameter block.
    for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{std::int64_t(1) << 32, 1}, {1, -1}}) {
        try {
            ToneOutput::toneParams(float3(1.0f), 0.0f, s, w, h);
            ADD_FAILURE() << w << "x" << h;
        } catch (const RendererError& e) {
            EXPECT_EQ(e.kind(), RendererError::Kind::tooLarge);
        }
    }
}

TEST(ToneParams, DisplayGainsOnlyOnScreen) {
    const float3 wb(1.1f, 1.0f, 0.9f), eased(2.0f, 1.0f, 0.5f);
    // Eased gains apply when the image goes to the screen and they exist. Off screen, or with no
    // eased value, the white balance gains pass through.
    EXPECT_EQ(ToneOutput::toneGains(true, eased, wb), eased);
    EXPECT_EQ(ToneOutput::toneGains(false, eased, wb), wb);
    EXPECT_EQ(ToneOutput::toneGains(true, std::nullopt, wb), wb);
    EXPECT_EQ(ToneOutput::confidenceParams(true, float2(0.02f, 0.1f), 3243.0f),
              float4(1.0f, 0.02f, 0.1f, 3243.0f));
    // When the confidence view is off, x = 0 is the switch; the other components are left
    // unchecked.
    EXPECT_EQ(ToneOutput::confidenceParams(false, float2(0.04f, 0.16f), 5.0f).x, 0.0f);
}

TEST(ToneMetadata, TwelveKeysWithTheSavingParameters) {
    RenderSettings s;
    s.toneMapper = ToneMapper::clamp;
    const GPUToneParams p = ToneOutput::toneParams(float3(0.5f, 1.0f, 2.0f), 2.0f, s, 3, 2);
    // Writing the metadata to text and parsing it again checks the values as a reader of the dump
    // gets them, including that floats survive the trip.
    const nlohmann::json m = nlohmann::json::parse(
        ToneOutput::toneMetadata(p, s.toneMapper, 17, 2.0f, "auto (gains 0.500 1.000 2.000)").dump(2));
    // nlohmann::json keeps object keys sorted, and the array comparison below depends on order, so
    // a new key must go in at its alphabetical place.
    const nlohmann::json expectedKeys = nlohmann::json::parse(R"(["ev100", "format", "gain", "height",
        "look_power", "look_saturation", "operator", "saturation", "spp", "white_balance", "white_luminance",
        "width"])");
    nlohmann::json keys = nlohmann::json::array();
    for (const auto& [key, value] : m.items()) keys.push_back(key);
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(m["format"], "QMDP");
    EXPECT_EQ(m["width"], 3);
    EXPECT_EQ(m["height"], 2);
    EXPECT_EQ(m["spp"], 17);
    // JSON numbers compare by value, so 3.0 would pass the equality check above; this one demands
    // an integer.
    EXPECT_TRUE(m["width"].is_number_integer());
    EXPECT_EQ(m["operator"], "clamp");
    EXPECT_EQ(m["white_balance"], "auto (gains 0.500 1.000 2.000)");
    ASSERT_EQ(m["gain"].size(), 3u);
    // Floats are widened to double without loss, so exact comparison holds. Here gain z is 2 /
    // 4.8, about 0.417, and the block's unused w is not written.
    EXPECT_EQ(m["gain"][2].get<double>(), double(p.gain.z));
    // The test sets nothing but the operator, so these three values pin the defaults of
    // RenderSettings.
    EXPECT_EQ(m["saturation"].get<double>(), 1.0);
    EXPECT_EQ(m["look_power"].get<double>(), double(1.12f));
    EXPECT_EQ(m["look_saturation"].get<double>(), double(1.1f));
    EXPECT_EQ(m["ev100"].get<double>(), 2.0);
    EXPECT_EQ(m["white_luminance"].get<double>(), double(1.2f * 4.0f));
    EXPECT_EQ(ToneOutput::operatorName(ToneMapper::agx), "agx");
    EXPECT_EQ(ToneOutput::operatorName(ToneMapper::aces), "aces");
}

// Runs the tone mapping kernels on a device: tone_ serves the read-back into bytes, toneTex_ the
// encoding into a texture.
class ToneOutputTest : public fixtures::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        tone_ = pipeline("tonemap");
        toneTex_ = pipeline("tonemapTexture");
    }

    // Clamp operator with white luminance 1.2 and neutral gains: a mean radiance of 1.2 v shows as v.
    GPUToneParams clampParams(std::int64_t w, std::int64_t h) const {
        RenderSettings s;
        s.toneMapper = ToneMapper::clamp;
        return ToneOutput::toneParams(float3(1.0f), 0.0f, s, w, h);
    }

    // Each float4 holds one pixel's summed radiance in xyz and its sample count in w; the kernel
    // shows xyz / w.
    std::shared_ptr<gpu::Buffer> frame(const std::vector<float4>& v) {
        return device_->makeBuffer(v.data(), v.size() * sizeof(float4));
    }

    std::shared_ptr<gpu::ComputePipelineState> tone_, toneTex_;
};

TEST_F(ToneOutputTest, ReadRGBA8RoundsToNearestInRowMajorOrder) {
    // Display values a little below and above the half-way points between bytes, laid out over 3 x 2.
    const float targets[6] = {127.4f, 127.6f, 0.3f, 254.6f, 10.49f, 10.51f};
    // Truncation would give 127, 254 and 10 for the second, fourth and sixth values. As neighbours
    // differ, swapped rows or columns would also show.
    const std::uint8_t expected[6] = {127, 128, 0, 255, 10, 11};
    std::vector<float4> src;
    // Runs the display path backwards: 127.4 / 255 is about 0.214 in linear light, times white 1.2
    // and 3 samples gives a sum near 0.77, with w = 3.
    for (float t : targets) src.push_back(float4(float3(1.2f * 3.0f * srgbToLinear(t / 255.0f)), 3.0f));
    const auto bytes = ToneOutput::readRGBA8(queue_, tone_, nullptr, clampParams(3, 2), frame(src));
    ASSERT_EQ(bytes.size(), 24u);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(bytes[4 * i + 0], expected[i]) << i;
        EXPECT_EQ(bytes[4 * i + 1], expected[i]) << i;
        EXPECT_EQ(bytes[4 * i + 2], expected[i]) << i;
        EXPECT_EQ(bytes[4 * i + 3], 255) << i;
    }
}

TEST_F(ToneOutputTest, ReadRGBA8UsesTheRenderersBufferWhenItIsLargeEnough) {
    std::vector<float4> src(4, float4(1.2f, 0.0f, 0.0f, 1.0f));
    src[2] = float4(0.0f); // no samples: black
    // 64 bytes is more than the 2 x 2 x 4 = 16 needed, so the result's length must come from the
    // image size and not from the buffer.
    auto rgba8 = device_->makeBuffer(64);
    const auto bytes = ToneOutput::readRGBA8(queue_, tone_, rgba8, clampParams(2, 2), frame(src));
    ASSERT_EQ(bytes.size(), 16u);
    // Bytes 8 to 11 are pixel 2. Its sample count of zero must give opaque black, not the result
    // of 0 / 0.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 8, bytes.begin() + 12),
              (std::vector<std::uint8_t>{0, 0, 0, 255}));
    EXPECT_EQ(rgba8->contentsAs<const std::uint8_t>()[0], 255);
    EXPECT_EQ(rgba8->contentsAs<const std::uint8_t>()[1], 0);
    // A buffer too short for the image is not written; a temporary one takes its place.
    auto small = device_->makeBuffer(8);
    EXPECT_EQ(ToneOutput::readRGBA8(queue_, tone_, small, clampParams(2, 2), frame(src)), bytes);
    // Pixel 0 is red, so this byte would be 255 had the short buffer been used.
    EXPECT_EQ(small->contentsAs<const std::uint8_t>()[0], 0);
}

TEST_F(ToneOutputTest, ReadRGBA8SeesWorkQueuedBeforeAndWorkEncodedBeforeIt) {
    auto accum = frame(std::vector<float4>(2, float4(0.0f)));
    auto writer = queue_->makeCommandBuffer();
    writer->encodeWork([accum] {
        // The delay keeps the write pending while the read-back is being encoded; a read-back that
        // ignored queue order would find zeros and return black.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        accum->contentsAs<float4>()[0] = float4(0.0f, 1.2f, 0.0f, 1.0f);
    });
    writer->commit();
    // The source encoder stands for a denoise encoded into the read-back's own command buffer.
    auto denoised = frame(std::vector<float4>(2, float4(0.0f)));
    const auto bytes =
        ToneOutput::readRGBA8(queue_, tone_, nullptr, clampParams(2, 1), [&](gpu::CommandBuffer& cb) {
            cb.encodeWork([accum, denoised] {
                // Green reaches pixel 0 if the earlier command buffer finished first, and blue
                // reaches pixel 1 if this work runs ahead of the tone mapping. Each pixel thus
                // proves one ordering.
                denoised->contentsAs<float4>()[0] = accum->contentsAs<float4>()[0];
                denoised->contentsAs<float4>()[1] = float4(0.0f, 0.0f, 1.2f, 1.0f);
            });
            // The buffer is returned while still zero; it fills when the command buffer executes.
            return denoised;
        });
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0, 255, 0, 255, 0, 0, 255, 255}));
}

TEST_F(ToneOutputTest, ReadRGBA8FailsLoudlyWithoutAnImage) {
    const auto expectFailure = [](auto&& call) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const RendererError& e) {
            // rfind with position 0 tests for a prefix, leaving the rest of the message free to
            // name the cause.
            EXPECT_EQ(std::string(e.what()).rfind("could not read back the image", 0), 0u) << e.what();
        }
    };
    expectFailure([&] {
        ToneOutput::readRGBA8(queue_, tone_, nullptr, clampParams(2, 2), std::shared_ptr<gpu::Buffer>());
    });
    expectFailure([&] {
        // Three pixels are 48 bytes where 2 x 2 needs 64, so the source is refused.
        ToneOutput::readRGBA8(queue_, tone_, nullptr, clampParams(2, 2), frame(std::vector<float4>(3)));
    });
    // The source is valid this time, so the error can come from nothing but the failed command
    // buffer.
    device_->faults().failCommandBuffer = true;
    expectFailure([&] {
        ToneOutput::readRGBA8(queue_, tone_, nullptr, clampParams(2, 2), frame(std::vector<float4>(4)));
    });
    device_->faults().reset();
    // An empty image has nothing to read, so a null source gives an empty result here instead of
    // the error above.
    EXPECT_TRUE(
        ToneOutput::readRGBA8(queue_, tone_, nullptr, clampParams(0, 0), std::shared_ptr<gpu::Buffer>())
            .empty());
}

TEST_F(ToneOutputTest, ImageSourceFallsBackToTheAccumulation) {
    auto accum = frame(std::vector<float4>(4));
    auto denoised = frame(std::vector<float4>(4));
    EXPECT_EQ(ToneOutput::imageSource(denoised, accum, 4), denoised);
    EXPECT_EQ(ToneOutput::imageSource(nullptr, accum, 4), accum);
    // Two pixels cannot cover the four asked for, so a denoised buffer of the wrong size is
    // treated like a missing one.
    EXPECT_EQ(ToneOutput::imageSource(frame(std::vector<float4>(2)), accum, 4), accum);
}

TEST_F(ToneOutputTest, EncodeToneMapCoversTheSmallerOfTextureAndImage) {
    // A float target stores the kernel's output unrounded, which lets the check below use a
    // tolerance of 1e-6. It is 4 x 4 against a 2 x 2 image, so the image sets the limit.
    auto d = gpu::TextureDescriptor::texture2D(gpu::PixelFormat::rgba32Float, 4, 4, false);
    d.usage = gpu::textureUsageShaderRead | gpu::textureUsageShaderWrite;
    auto target = device_->makeTexture(d);
    auto src = frame(std::vector<float4>(4, float4(1.2f, 1.2f, 1.2f, 1.0f)));
    auto cb = queue_->makeCommandBuffer();
    ASSERT_TRUE(ToneOutput::encodeToneMap(*cb, target, src, clampParams(2, 2), toneTex_));
    cb->commit();
    cb->waitUntilCompleted();
    ASSERT_EQ(cb->status(), gpu::CommandBufferStatus::completed);
    const float4 inside = target->read(uint2(1, 1));
    EXPECT_NEAR(inside.x, 1.0f, 1e-6f);
    EXPECT_EQ(inside.w, 1.0f);
    // (2, 1) lies just right of the image and (0, 3) below it; both must keep the zeros they
    // started with.
    EXPECT_EQ(target->read(uint2(2, 1)), float4(0.0f));
    EXPECT_EQ(target->read(uint2(0, 3)), float4(0.0f));

    device_->faults().failComputeEncoder = true;
    auto failing = queue_->makeCommandBuffer();
    // A failed encoder is reported by the return value, not by an exception as in readRGBA8.
    EXPECT_FALSE(ToneOutput::encodeToneMap(*failing, target, src, clampParams(2, 2), toneTex_));
    device_->faults().reset();
    // The faults are cleared first, so this refusal is due to the null source alone.
    EXPECT_FALSE(ToneOutput::encodeToneMap(*failing, target, nullptr, clampParams(2, 2), toneTex_));
}

} // namespace
