// Making the environment through the device: the sun's placement and whether it shines, the map and its
// tables, the illuminances derived from them, reuse of the map buffer, and every way it can fail.
#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/ProgramTest.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "model/EnvironmentPreset.hpp"
#include "model/SkyTables.hpp"
#include "pathtracer/RendererError.hpp"
#include "pathtracer/SkyEnvironment.hpp"
#include "shaders/Program.hpp"
#include "shaders/Sky.hpp"
#include "shaders/Utility.hpp"

using namespace qm;

namespace {

// Runs the sky generation on a device and checks what comes back: the sun's direction and light,
// the map, its sampling tables and the illuminances. The fixture holds the pipeline and the sun
// record buffer as members, and make reads them at the moment of the call, so a failure test can
// swap one and restore it afterwards. Tests without the fixture feed small hand-made maps and
// records to the helper functions, where the answer is known exactly. The failure tests arm device
// faults, which must be reset before the next case, and match the error's kind and the start of
// its text.
class SkyEnvironmentTest : public fixtures::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        pipeline_ = pipeline("skyGen");
        ASSERT_TRUE(pipeline_);
        // Room for one float4, the sun record; a smaller buffer is refused, as the failure tests
        // show.
        sunOut_ = device_->makeBuffer(16);
        ASSERT_TRUE(sunOut_);
    }
    // Runs even when a fatal assertion ends a test early, so an armed fault is cleared in that
    // case too.
    void TearDown() override { device_->faults().reset(); }

    SkyEnvironment::Inputs inputs() { return {*device_, *queue_, pipeline_, sunOut_}; }

    SkyEnvironment make(const EnvironmentPreset& env, float north = 0.0f, std::int64_t W = 32,
                        std::int64_t H = 16, const std::shared_ptr<gpu::Buffer>& previous = nullptr) {
        return SkyEnvironment::make(inputs(), env, north, W, H, previous);
    }

    static EnvironmentPreset withSun(float elevation, float azimuth) {
        EnvironmentPreset env = EnvironmentPreset::preset(TimeOfDay::day);
        env.sunElevationDeg = elevation;
        env.sunAzimuthDeg = azimuth;
        return env;
    }

    // Copies the bytes out instead of casting the pointer, so the result outlives the buffer and
    // can be compared by value.
    static std::vector<float> floats(const gpu::Buffer& b) {
        std::vector<float> v(b.length() / sizeof(float));
        std::memcpy(v.data(), b.contents(), v.size() * sizeof(float));
        return v;
    }

    // Passes no previous map, so make has to allocate one, which the allocation faults rely on.
    // The text is matched by its beginning only, leaving room for details after the prefix. An
    // exception of another type is not caught here and fails the test through the framework.
    void expectError(RendererError::Kind kind, const std::string& prefix, const EnvironmentPreset& env,
                     std::int64_t W = 32, std::int64_t H = 16) {
        try {
            make(env, 0.0f, W, H);
            ADD_FAILURE() << "no error for " << W << " x " << H;
        } catch (const RendererError& e) {
            EXPECT_EQ(e.kind(), kind) << e.what();
            // Searching backwards from position 0 can match at the very start or not at all, which
            // makes this a prefix test.
            EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
        }
    }

    std::shared_ptr<gpu::ComputePipelineState> pipeline_;
    std::shared_ptr<gpu::Buffer> sunOut_;
};

float3 uniformIrradiance(std::uint32_t W, std::uint32_t H, float3 L) {
    std::vector<float4> sky(std::size_t(W) * H, float4(L, 1.0f));
    return computeSkyIrradiance(sky.data(), W, H);
}

} // namespace

// ---------------------------------------------------------------------------------------------------------
// The sun
// ---------------------------------------------------------------------------------------------------------

TEST_F(SkyEnvironmentTest, SunPlacementAndWhetherItShines) {
    // The direction is (sin a cos e, sin e, -cos a cos e), with e the elevation and a the azimuth
    // plus north. For example, azimuth 180 with north -90 gives a = 90 and so +x.
    struct Case {
        float elevation, azimuth, north;
        float3 dir;
        bool on;
    };
    const float c45 = std::sqrt(0.5f);
    const Case cases[] = {
        {0.0f, 0.0f, 0.0f, float3(0, 0, -1), true},       // azimuth 0 toward -z
        {0.0f, 90.0f, 0.0f, float3(1, 0, 0), true},       // 90 toward +x
        {0.0f, 0.0f, 90.0f, float3(1, 0, 0), true},       // north 90 turns azimuth 0 to +x
        {0.0f, 180.0f, -90.0f, float3(1, 0, 0), true},    // north is added to the azimuth
        {45.0f, 180.0f, 0.0f, float3(0, c45, c45), true}, // up and toward +z
        {90.0f, 0.0f, 0.0f, float3(0, 1, 0), true},
        {-0.2f, 0.0f, 0.0f, float3(0, -0.00349f, -1), true}, // still grazing the atmosphere
        // From 100 m the ground hides the sun from about -0.325 degrees down.
        {-0.3f, 0.0f, 0.0f, float3(0, -0.00524f, -1), true},
        {-0.35f, 0.0f, 0.0f, float3(0, -0.00611f, -1), false},
        {-0.5f, 0.0f, 0.0f, float3(0, -0.00873f, -1), false},
        {-20.0f, 0.0f, 0.0f, float3(0, -0.342f, -0.940f), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "elevation " << c.elevation << " azimuth " << c.azimuth << " north " << c.north);
        const SkyEnvironment sky = make(withSun(c.elevation, c.azimuth), c.north);
        EXPECT_NEAR(sky.sunDir.x, c.dir.x, 1e-3f);
        EXPECT_NEAR(sky.sunDir.y, c.dir.y, 1e-3f);
        EXPECT_NEAR(sky.sunDir.z, c.dir.z, 1e-3f);
        EXPECT_NEAR(glm::length(sky.sunDir), 1.0f, 1e-6f);
        EXPECT_EQ(sky.sunOn, c.on);
        if (c.on) {
            EXPECT_GT(luminance(sky.sunIlluminance), 0.0f);
        } else {
            // Exact comparisons: with the sun off its light must be zero and not merely small, and
            // the global value must be the sky's share unchanged.
            EXPECT_EQ(sky.sunIlluminance, float3(0.0f));
            EXPECT_EQ(sky.globalIlluminance, sky.skyIrradiance);
        }
    }
}

TEST_F(SkyEnvironmentTest, HighSunAddsItsHorizontalShare) {
    const SkyEnvironment sky = make(withSun(30.0f, 35.0f));
    ASSERT_TRUE(sky.sunOn);
    // The sun's illuminance is measured facing the sun, so a horizontal surface receives it times
    // the sine of the elevation. At 30 degrees that is sunDir.y = 0.5, half of it.
    const float3 expected = sky.skyIrradiance + sky.sunIlluminance * sky.sunDir.y;
    EXPECT_NEAR(sky.globalIlluminance.x, expected.x, 1e-3f * expected.x);
    EXPECT_NEAR(sky.globalIlluminance.z, expected.z, 1e-3f * expected.z);
    // A clear day: tens of kilolux from the sun, a fraction of that from the sky.
    EXPECT_GT(luminance(sky.sunIlluminance), 40000.0f);
    EXPECT_LT(luminance(sky.sunIlluminance), 130000.0f);
    EXPECT_GT(luminance(sky.skyIrradiance), 2000.0f);
    EXPECT_LT(luminance(sky.skyIrradiance), luminance(sky.sunIlluminance));
}

// The cut on the direction's y lies between -0.009 and -0.011. The suns at -0.35 and -0.5 degrees
// in the placement test have y of -0.0061 and -0.0087, which is above it, so this height test
// alone does not turn them off. The record can do so in two ways: a zero in w, or no light in its
// three colours.
TEST(SunIsOn, NeedsARecordWithLightAndASunAboveTheCut) {
    EXPECT_TRUE(sunIsOn(float4(1, 1, 1, 1), float3(0, -0.009f, 1)));
    EXPECT_FALSE(sunIsOn(float4(1, 1, 1, 1), float3(0, -0.011f, 1)));
    EXPECT_FALSE(sunIsOn(float4(1, 1, 1, 0), float3(0, 1, 0)));
    EXPECT_FALSE(sunIsOn(float4(0, 0, 0, 1), float3(0, 1, 0)));
}

// Scalars travel in the fourth components of the colour vectors, so a change to the packing must
// be made together with the code that reads the record. The tolerance of 1 is in lux, against a
// value of sunScale x 128000.
TEST(SkyParamsRecord, CarriesThePreset) {
    const EnvironmentPreset env = EnvironmentPreset::preset(TimeOfDay::dusk);
    const SkyParams p = makeSkyParams(env, float3(0, 1, 0), 1024, 512);
    EXPECT_EQ(p.sunDir, float4(0, 1, 0, 0));
    // kelvinToLinearSRGB has luminance 1, so the sun's luminance is scale x 128 klx.
    EXPECT_NEAR(luminance(float3(p.sunE)), env.sunScale * 128000.0f, 1.0f);
    EXPECT_EQ(p.sunE.w, env.mieG);
    EXPECT_EQ(p.tint, float4(env.skyTint, env.mieScale));
    EXPECT_EQ(p.floorRad, float4(env.skyFloor, 0.0f));
    EXPECT_EQ(p.dims, uint4(1024, 512, 64, 16));
}

// ---------------------------------------------------------------------------------------------------------
// Irradiance and luminance
// ---------------------------------------------------------------------------------------------------------

TEST(SkyIrradiance, UniformSkyGivesPiL) {
    const float3 L(1.0f, 2.0f, 0.25f);
    // The cosine integrates to pi over a hemisphere, so a sky of constant radiance L gives pi x L
    // in each channel.
    const float3 e = uniformIrradiance(1024, 512, L);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(e[c], std::numbers::pi_v<float> * L[c], 1e-3f * L[c]) << c;
    // A coarse map is still close; an odd height integrates only the rows above the middle one.
    EXPECT_NEAR(uniformIrradiance(16, 8, float3(1.0f)).x, std::numbers::pi_v<float>, 0.1f);
    // With nine rows the middle one straddles the horizon and is left out, so the band it would
    // add is lost and the result falls short of pi. With a single row there is nothing above the
    // middle and the sum is zero.
    EXPECT_LT(uniformIrradiance(16, 9, float3(1.0f)).x, std::numbers::pi_v<float>);
    EXPECT_EQ(uniformIrradiance(16, 1, float3(1.0f)), float3(0.0f));
    EXPECT_EQ(computeSkyIrradiance(nullptr, 16, 8), float3(0.0f));
}

TEST(SkyIrradiance, LowerHemisphereDoesNotCount) {
    std::vector<float4> sky(32 * 16, float4(0.0f));
    // Row 0 is at the zenith, so index 32 x 8 starts row 8, the first one below the horizon of a
    // map 16 rows high.
    for (std::size_t i = 32 * 8; i < sky.size(); ++i) sky[i] = float4(100.0f);
    EXPECT_EQ(computeSkyIrradiance(sky.data(), 32, 16), float3(0.0f));
}

// The four luminances are 0.2126, 0.7152, 0.0722 and 1, which add up to 2 and average 0.5. The
// second row is filled with 1000 so that reading even one pixel of it would show.
TEST(ZenithLuminance, MeanOfTheFirstRow) {
    std::vector<float4> sky(4 * 2, float4(1000.0f));
    sky[0] = float4(1, 0, 0, 1);
    sky[1] = float4(0, 1, 0, 1);
    sky[2] = float4(0, 0, 1, 1);
    sky[3] = float4(1, 1, 1, 1);
    EXPECT_NEAR(zenithLuminance(sky.data(), 4, 2), 0.5f, 1e-6f);
    EXPECT_EQ(zenithLuminance(nullptr, 4, 2), 0.0f);
}

// ---------------------------------------------------------------------------------------------------------
// The map and its tables
// ---------------------------------------------------------------------------------------------------------

TEST_F(SkyEnvironmentTest, DayAndNightSkiesArePlausible) {
    const SkyEnvironment day = make(EnvironmentPreset::preset(TimeOfDay::day), 0.0f, 64, 32);
    const SkyEnvironment night = make(EnvironmentPreset::preset(TimeOfDay::night), 0.0f, 64, 32);
    for (const SkyEnvironment* sky : {&day, &night}) {
        const float4* map = sky->skyBuf->contentsAs<const float4>();
        for (std::size_t i = 0; i < 64 * 32; ++i) {
            ASSERT_FALSE(badVec(map[i])) << i;
            // The sampling tables are built from this map, and a negative value could make a
            // cumulative table run backwards.
            ASSERT_GE(std::min({map[i].x, map[i].y, map[i].z}), 0.0f) << i;
        }
    }
    // By day the zenith is bluer than the horizon, averaged over the azimuths.
    const float4* map = day.skyBuf->contentsAs<const float4>();
    float3 zenith(0.0f), horizon(0.0f);
    for (std::uint32_t x = 0; x < 64; ++x) {
        zenith += float3(map[x]);
        // Row 15 of 32 is the last one above the horizon.
        horizon += float3(map[15 * 64 + x]);
    }
    // Blue over red compares the hue alone, since the two rows also differ in brightness.
    EXPECT_GT(zenith.z / zenith.x, horizon.z / horizon.x);
    EXPECT_GT(zenith.z, zenith.x);
    // The night is thousands of times dimmer, and its sky carries the airglow floor.
    EXPECT_LT(luminance(night.globalIlluminance), luminance(day.globalIlluminance) * 1e-3f);
    EXPECT_GT(night.zenithLuminance, 0.9f * luminance(EnvironmentPreset::preset(TimeOfDay::night).skyFloor));
    EXPECT_GT(day.zenithLuminance, 100.0f * night.zenithLuminance);
    EXPECT_NEAR(day.zenithLuminance, zenithLuminance(map, 64, 32), 1e-3f);
}

TEST_F(SkyEnvironmentTest, TablesAreThoseOfTheMap) {
    const SkyEnvironment sky = make(withSun(20.0f, 200.0f), 15.0f, 48, 24);
    ASSERT_EQ(sky.width, 48u);
    ASSERT_EQ(sky.height, 24u);
    ASSERT_EQ(sky.skyBuf->length(), 48u * 24u * 16u);
    // Rebuilds the tables from the finished map and expects the same bits, so the stored tables
    // cannot belong to another sky or size.
    const SkyTables t = SkyTables::build(sky.skyBuf->contentsAs<const float4>(), 48, 24);
    EXPECT_EQ(floats(*sky.skyRowCdf), t.rowCdf);
    const SkySamplerTables s = SkySamplerTables::make(t, 48, 24);
    // The lengths must be settled first: the comparisons below read as many bytes as the device
    // buffer holds, also from the vector.
    ASSERT_EQ(sky.skyColumns->length(), s.columns.size() * sizeof(float2));
    ASSERT_EQ(sky.skyGuide->length(), s.guide.size() * sizeof(std::uint32_t));
    EXPECT_EQ(std::memcmp(sky.skyColumns->contents(), s.columns.data(), sky.skyColumns->length()), 0);
    EXPECT_EQ(std::memcmp(sky.skyGuide->contents(), s.guide.data(), sky.skyGuide->length()), 0);
    for (std::size_t i = 0; i < t.pdf.size(); ++i) {
        // A column entry pairs the cumulative value in x with the density in y, so one read gives
        // a sampler both.
        EXPECT_EQ(s.columns[i].x, t.colCdf[i]) << i;
        EXPECT_EQ(s.columns[i].y, t.pdf[i]) << i;
    }
}

TEST_F(SkyEnvironmentTest, SamplingTheGeneratedSkyReplaysItsDensity) {
    const SkyEnvironment sky = make(withSun(25.0f, 70.0f), 0.0f, 64, 32);
    SceneData S;
    S.sky = sky.skyBuf->contentsAs<const float4>();
    S.skyRowCdf = sky.skyRowCdf->contentsAs<const float>();
    S.skyColumns = sky.skyColumns->contentsAs<const float2>();
    S.skyGuide = sky.skyGuide->contentsAs<const std::uint32_t>();
    Uniforms U;
    // The lookups take the map's width and height from the last two components; they must match
    // the buffers bound above.
    U.counts = uint4(0, 0, sky.width, sky.height);

    // The density integrates to one over the sphere (theta-phi midpoint rule, 4 points per pixel side).
    double integral = 0.0;
    const int nt = 32 * 4, np = 64 * 4;
    for (int j = 0; j < nt; ++j)
        for (int i = 0; i < np; ++i) {
            // The half step puts the points inside the cells and keeps them off the poles. With
            // 128 x 256 points, four across each pixel side, a pixel is sampled evenly.
            const double th = (j + 0.5) * std::numbers::pi / nt, ph = (i + 0.5) * 2 * std::numbers::pi / np;
            const float3 d(float(std::sin(th) * std::cos(ph)), float(std::cos(th)),
                           float(std::sin(th) * std::sin(ph)));
            // The factor sin(th) turns a step in the two angles into solid angle. Without it the
            // rows near the poles would weigh too much and the sum would not come to one.
            integral +=
                skyPdfDir(S, U, d) * std::sin(th) * (std::numbers::pi / nt) * (2 * std::numbers::pi / np);
        }
    EXPECT_NEAR(integral, 1.0, 2e-3);

    // Monte Carlo estimate of the horizontal irradiance by sampling the sky matches the integral.
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    double estimate = 0.0;
    const int n = 100000;
    for (int s = 0; s < n; ++s) {
        float pdf;
        const float3 d = sampleSky(S, U, float4(u(rng), u(rng), u(rng), u(rng)), pdf);
        // A sample without density is skipped to avoid dividing by zero, yet it still counts in n
        // as a contribution of zero. Directions below the horizon add nothing because the cosine
        // is clamped.
        if (pdf > 0.0f) estimate += luminance(skyLookup(S, U, d)) * std::max(d.y, 0.0f) / pdf;
    }
    estimate /= n;
    // The two sides reach the same quantity by different routes, random sampling through the
    // tables and a sum over the map, so a density that disagrees with the sampler shows up as a
    // bias. The 2 percent leaves room for noise.
    EXPECT_NEAR(estimate, luminance(sky.skyIrradiance), 0.02 * luminance(sky.skyIrradiance));
}

TEST_F(SkyEnvironmentTest, SameInputsGiveTheSameBits) {
    const EnvironmentPreset env = EnvironmentPreset::preset(TimeOfDay::dusk);
    const SkyEnvironment a = make(env, 10.0f, 40, 20);
    const SkyEnvironment b = make(env, 10.0f, 40, 20);
    // Two separate buffers are needed here, or the byte comparison would check a map against
    // itself.
    ASSERT_NE(a.skyBuf, b.skyBuf);
    EXPECT_EQ(std::memcmp(a.skyBuf->contents(), b.skyBuf->contents(), a.skyBuf->length()), 0);
    EXPECT_EQ(floats(*a.skyColumns), floats(*b.skyColumns));
    EXPECT_EQ(a.sunIlluminance, b.sunIlluminance);
    EXPECT_EQ(a.globalIlluminance, b.globalIlluminance);
}

TEST_F(SkyEnvironmentTest, MapBufferStaysWhileTheSizeStays) {
    const EnvironmentPreset env = EnvironmentPreset::preset(TimeOfDay::day);
    const SkyEnvironment first = make(env, 0.0f, 32, 16);
    const SkyEnvironment again = make(withSun(10.0f, 0.0f), 0.0f, 32, 16, first.skyBuf);
    // Handing over the old map means sharing it: first.skyBuf now holds the second sky, while the
    // tables kept in first still describe the earlier one. A caller should therefore drop the old
    // environment once the new one is made.
    EXPECT_EQ(again.skyBuf, first.skyBuf);
    EXPECT_NE(again.skyColumns, first.skyColumns); // tables are made anew
    // Doubling the width needs 64 x 16 x 16 = 16384 bytes instead of 8192, so the old map cannot
    // serve.
    const SkyEnvironment wider = make(env, 0.0f, 64, 16, again.skyBuf);
    EXPECT_NE(wider.skyBuf, first.skyBuf);
    EXPECT_EQ(wider.skyBuf->length(), 64u * 16u * 16u);
    EXPECT_EQ(wider.width, 64u);
}

// ---------------------------------------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------------------------------------

TEST_F(SkyEnvironmentTest, SizesOutOfRangeAreRefused) {
    const EnvironmentPreset env = EnvironmentPreset::preset(TimeOfDay::day);
    struct Size {
        std::int64_t W, H;
    };
    // Covers zero and negative sides, sides that do not fit 32 bits, and a pair that fits 32 bits
    // on each side but whose byte count, at 16 bytes a pixel, would overflow 64 bits. The refusal
    // has to come before such a product is trusted as an allocation size.
    for (const Size s : {Size{0, 16}, Size{32, 0}, Size{-1, 16}, Size{std::int64_t(1) << 32, 1},
                         Size{1, std::int64_t(1) << 40}, Size{4294967295, 4294967295}})
        expectError(RendererError::Kind::tooLarge, "sky map of ", env, s.W, s.H);
}

TEST_F(SkyEnvironmentTest, MissingPartsAndDeviceFailuresAreReported) {
    const EnvironmentPreset env = EnvironmentPreset::preset(TimeOfDay::day);
    {
        auto pipeline = pipeline_;
        pipeline_.reset();
        expectError(RendererError::Kind::buildFailed, "missing kernel skyGen", env);
        pipeline_ = pipeline;
    }
    {
        auto sunOut = sunOut_;
        // Eight bytes are half a record. The buffer exists, but being too short is reported in the
        // same way as being absent.
        sunOut_ = device_->makeBuffer(8);
        expectError(RendererError::Kind::buildFailed, "the sun record buffer is missing", env);
        sunOut_ = sunOut;
    }
    // The number picks which allocation fails, counted from this call: the first is the map and
    // the second belongs to the tables. Allocating in another order inside make would change the
    // messages expected here.
    device_->faults().failAllocation(1);
    expectError(RendererError::Kind::buildFailed, "could not allocate the sky map", env);
    device_->faults().failAllocation(2);
    expectError(RendererError::Kind::buildFailed, "could not allocate the sky sampling tables", env);
    // Without this reset the allocation fault could still be armed and hide the command buffer
    // fault tested next.
    device_->faults().reset();
    device_->faults().failCommandBuffer = true;
    expectError(RendererError::Kind::buildFailed, "could not make a command buffer for the sky", env);
    device_->faults().reset();
    device_->faults().failComputeEncoder = true;
    expectError(RendererError::Kind::buildFailed, "could not make an encoder for the sky", env);
    device_->faults().reset();

    // A kernel that fails turns into an error naming the step.
    gpu::ProgramTable broken;
    // The kernel carries the expected name, so the library and pipeline are built normally and the
    // failure appears when it runs. The plain runtime_error must come out of make as a
    // RendererError, the one type expectError catches.
    broken.addKernel("skyGen", [](const gpu::ArgumentTable&, const gpu::ThreadgroupContext&) {
        throw std::runtime_error("lane fault");
    });
    auto library = device_->makeLibrary(broken, gpu::CompileOptions{});
    // The working pipeline is not put back, so this case has to stay the last one in the test.
    pipeline_ = device_->makeComputePipelineState(library->makeFunction("skyGen"));
    expectError(RendererError::Kind::buildFailed, "sky generation failed: ", env);
}
