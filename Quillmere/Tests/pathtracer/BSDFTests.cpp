// The opaque BSDF on the energy tables the renderer builds: white-furnace energy, sample densities against
// evaluated densities, reciprocity, the lobe choice and the table lookups.
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/ChiSquare.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "pathtracer/EnergyTables.hpp"
#include "shaders/BSDF.hpp"
#include "shaders/NextEventEstimation.hpp"
#include "shaders/Program.hpp"

using namespace qm;

namespace {

// Tests the opaque BSDF by sampling it, evaluating it and comparing the two, on energy tables
// built once for the suite by the renderer's own kernel. The fixture's make() binds those tables
// to a material for one view cosine, and bsdfSample, bsdfEval and the four-lane version then work
// on the result. Directions are in the local frame whose z axis is the surface normal, so z is the
// cosine and a negative z lies below the surface. Random numbers come from explicit seeds whose
// state moves with each draw, so runs repeat exactly and the order of draws matters.
float3 viewAt(float mu) {
    return float3(std::sqrt(std::max(0.0f, 1.0f - mu * mu)), 0.0f, mu);
}

class BSDFTest : public ::testing::Test {
protected:
    // Runs once before the first test, as building the tables takes a compute pass; the tests
    // share the result and just read it.
    static void SetUpTestSuite() {
        auto device = gpu::Device::createSystemDefault();
        auto queue = device->makeCommandQueue();
        auto library = device->makeLibrary(GPUProgram::table(), gpu::CompileOptions{});
        auto pipeline = device->makeComputePipelineState(library->makeFunction("dfgGen"));
        tables_ = buildEnergyTables(*device, *queue, pipeline);
    }
    // Lets go of the tables when the suite ends instead of at program exit, when other static
    // objects may already be gone.
    static void TearDownTestSuite() { tables_ = {}; }

    // The pointer leads into the shared buffer and is valid until the suite is torn down.
    static const float2* dfg() { return tables_.dfgBuf->contentsAs<const float2>(); }
    static const float4* dfgAvg() { return tables_.dfgAvgBuf->contentsAs<const float4>(); }
    // A BSDF belongs to one view cosine, so mu should be the z of the view direction it is later
    // used with.
    static BSDF make(float3 base, float metallic, float rough, float mu) {
        return makeBSDF(dfg(), dfgAvg(), base, metallic, rough, mu);
    }

    // Directional albedo at v by importance sampling, stratified over the lobe's two direction numbers.
    static float3 albedo(const BSDF& m, float3 v, int side = 256, std::uint32_t seed = 1) {
        // Works on a copy of the seed, so two calls with the same seed use the same random numbers
        // and materials can be compared with less noise.
        std::uint32_t s = seed;
        double3 sum(0.0);
        for (int a = 0; a < side; ++a)
            for (int b = 0; b < side; ++b) {
                // The first number chooses the lobe and is left unstratified. The other two are
                // jittered within their cell: with side 128 and a = 3, the second lies between
                // 3/128 and 4/128.
                const float3 u(rnd(s), (a + rnd(s)) / side, (b + rnd(s)) / side);
                float3 l, f;
                float pdf;
                bool spec;
                // A failed sample adds nothing but still counts in the division by side * side.
                // Leaving it out of the count would make the albedo too high.
                if (!bsdfSample(m, v, u, l, f, pdf, spec)) continue;
                // f does not contain the cosine, so it is multiplied in here before the division
                // by the density.
                sum += double3(f * (l.z / pdf));
            }
        return float3(sum / double(side * side));
    }

    using double3 = glm::dvec3;
    // Static because SetUpTestSuite runs without a fixture object.
    static EnergyTables tables_;
};

EnergyTables BSDFTest::tables_;

} // namespace

// ---------------------------------------------------------------------------------------------------------
// Energy
// ---------------------------------------------------------------------------------------------------------

TEST_F(BSDFTest, WhiteFurnaceKeepsAllEnergyForWhiteDielectricAndMetal) {
    for (float metallic : {0.0f, 1.0f}) {
        for (float rough : {0.03f, 0.1f, 0.3f, 0.5f, 0.75f, 1.0f}) {
            for (float mu : {0.1f, 0.3f, 0.6f, 0.85f, 1.0f}) {
                const BSDF m = make(float3(1.0f), metallic, rough, mu);
                // 128 x 128 = 16384 samples; the tolerance of 0.015 below leaves room for their
                // noise.
                const float3 a = albedo(m, viewAt(mu), 128);
                EXPECT_NEAR(a.x, 1.0f, 0.015f)
                    << "metallic " << metallic << " rough " << rough << " mu " << mu;
                // A white material has to stay grey, and the channels share the same samples, so
                // this limit can be far tighter than the one for energy.
                EXPECT_NEAR(a.y, a.x, 1e-6f);
            }
        }
    }
}

TEST_F(BSDFTest, NoMaterialReflectsMoreThanItReceives) {
    std::uint32_t s = 77;
    for (int k = 0; k < 24; ++k) {
        const float3 base(rnd(s), rnd(s), rnd(s));
        // Every third material is a pure dielectric; the others mix in a random share of metal.
        const float metallic = k % 3 == 0 ? 0.0f : rnd(s);
        const float rough = std::max(rnd(s), 0.03f);
        // Keeps the view away from the exact horizon, where the estimate would get very noisy.
        const float mu = std::max(rnd(s), 0.05f);
        const BSDF m = make(base, metallic, rough, mu);
        const float3 a = albedo(m, viewAt(mu), 128, 5 + k);
        for (int c = 0; c < 3; ++c) {
            // The upper limit has the same noise allowance as the white furnace; the lower one
            // needs none, since no sample should contribute a negative value.
            EXPECT_LE(a[c], 1.015f) << "base " << base[c] << " metallic " << metallic << " rough " << rough;
            EXPECT_GE(a[c], 0.0f);
        }
        // A white dielectric's share is what a coloured one scales (the specular part stays achromatic).
        const float3 white = albedo(make(float3(1.0f), 0.0f, rough, mu), viewAt(mu), 128, 5 + k);
        const float3 grey = albedo(make(float3(0.5f), 0.0f, rough, mu), viewAt(mu), 128, 5 + k);
        // Both estimates use the seed 5 + k. Halving the base colour lowers the diffuse part and
        // leaves the specular one, so the total must fall.
        EXPECT_LT(grey.x, white.x);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Sampling against evaluation
// ---------------------------------------------------------------------------------------------------------

TEST_F(BSDFTest, SampledDirectionsFollowTheEvaluatedDensity) {
    struct Case {
        float3 base;
        float metallic, rough, mu;
    };
    // A plain dielectric, a coloured metal at a slanted view, a half-metal seen almost head on,
    // and a dark dielectric near grazing.
    const Case cases[] = {{float3(0.8f), 0.0f, 0.5f, 0.7f},
                          {float3(0.9f, 0.6f, 0.3f), 1.0f, 0.4f, 0.3f},
                          {float3(0.9f, 0.5f, 0.2f), 0.5f, 0.8f, 0.95f},
                          {float3(0.05f), 0.0f, 0.3f, 0.15f}};
    for (const Case& c : cases) {
        const BSDF m = make(c.base, c.metallic, c.rough, c.mu);
        const float3 v = viewAt(c.mu);
        std::uint32_t s = 4242;
        // A failed sample comes back empty instead of being redrawn, because redrawing would
        // change the density being tested.
        const auto sample = [&]() -> std::optional<float3> {
            float3 l, f;
            float pdf;
            bool spec;
            if (!bsdfSample(m, v, rnd3(s), l, f, pdf, spec)) return std::nullopt;
            float pe;
            const float3 fe = bsdfEval(m, v, l, pe);
            // Exact equality is intended: the sampler must report the very density and value that
            // an evaluation of its direction gives, not a close one.
            EXPECT_EQ(pdf, pe);
            EXPECT_EQ(f, fe);
            return l;
        };
        const auto pdf = [&](float3 l) {
            float p;
            bsdfEval(m, v, l, p);
            return double(p);
        };
        const fixtures::ChiSquareResult r = fixtures::chiSquareDirections(sample, pdf, 200000);
        // A correct sampler would fall below this limit for about one seed in ten thousand; with
        // the seed fixed, the outcome repeats.
        EXPECT_GT(r.pValue, 1e-4) << "rough " << c.rough << " mu " << c.mu << " chi2 " << r.chi2 << " dof "
                                  << r.dof;
        // The density may integrate to less than 1, as samples that end below the horizon fail and
        // take their share with them, but not to more. The 2e-3 is for numerical integration.
        EXPECT_LE(r.integral, 1.0 + 2e-3);
    }
}

TEST_F(BSDFTest, LobeChoiceFollowsTheEnergyShares) {
    // A metal has no diffuse lobe and always samples the specular one.
    const BSDF metal = make(float3(0.9f, 0.7f, 0.4f), 1.0f, 0.4f, 0.6f);
    EXPECT_EQ(metal.diffuse, float3(0.0f));
    // With no diffuse energy, the chance of the specular lobe is exactly 1, so no sample is spent
    // on a lobe that returns zero.
    EXPECT_EQ(metal.pSpec, 1.0f);
    std::uint32_t s = 3;
    for (int k = 0; k < 200; ++k) {
        float3 l, f;
        float pdf;
        // Starts as false, so the check below fails if the sampler leaves the flag alone.
        bool spec = false;
        bsdfSample(metal, viewAt(0.6f), rnd3(s), l, f, pdf, spec);
        EXPECT_TRUE(spec);
    }
    // So does a black dielectric.
    EXPECT_EQ(make(float3(0.0f), 0.0f, 0.5f, 0.5f).pSpec, 1.0f);
    // Mixed materials keep both lobes alive.
    for (float base : {0.02f, 0.5f, 1.0f})
        for (float rough : {0.03f, 0.5f, 1.0f}) {
            const BSDF m = make(float3(base), 0.0f, rough, 0.5f);
            // The chance stays within 0.1 to 0.9 while both lobes exist. A lobe with very little
            // energy is still sampled at least one time in ten, which bounds the weight of its
            // samples.
            EXPECT_GE(m.pSpec, 0.1f);
            EXPECT_LE(m.pSpec, 0.9f);
        }
    // A dielectric reflects 0.04 at normal incidence whatever its base colour; a metal takes the
    // base colour itself.
    EXPECT_EQ(make(float3(1.0f), 0.0f, 0.5f, 0.5f).F0, float3(0.04f));
    EXPECT_EQ(make(float3(0.2f, 0.4f, 0.6f), 1.0f, 0.5f, 0.5f).F0, float3(0.2f, 0.4f, 0.6f));
}

TEST_F(BSDFTest, BelowTheHorizonNothingIsReflected) {
    const BSDF m = make(float3(0.7f), 0.2f, 0.4f, 0.5f);
    // Starts at 1 so that the zero expected below must have been written by the call.
    float pdf = 1.0f;
    EXPECT_EQ(bsdfEval(m, viewAt(0.5f), float3(0.6f, 0.0f, -0.8f), pdf), float3(0.0f));
    EXPECT_EQ(pdf, 0.0f);
    pdf = 1.0f;
    // Here the view is below the surface and the light above it: both sides are checked.
    EXPECT_EQ(bsdfEval(m, float3(0.6f, 0.0f, -0.8f), float3(0.0f, 0.0f, 1.0f), pdf), float3(0.0f));
    EXPECT_EQ(pdf, 0.0f);
    // A light exactly on the horizon, z = 0, counts as below.
    EXPECT_EQ(bsdfEval(m, viewAt(0.5f), float3(1.0f, 0.0f, 0.0f), pdf), float3(0.0f));

    float3 l, f;
    bool spec;
    // A cosine sample on the horizon fails.
    EXPECT_FALSE(bsdfSample(m, viewAt(0.5f), float3(0.99f, 1.0f, 0.3f), l, f, pdf, spec));
    // The first number, 0.99, picked the diffuse lobe, and the flag says so although the sample
    // failed.
    EXPECT_FALSE(spec);
    // A specular sample that reflects below the surface fails.
    const BSDF rough = make(float3(0.7f), 1.0f, 1.0f, 0.05f);
    std::uint32_t s = 9;
    int failures = 0;
    for (int k = 0; k < 2000; ++k) {
        const float3 u = rnd3(s);
        // Repeats the sampler's own steps with the same two numbers, to know beforehand whether
        // the direction ends below the surface. The material is a pure metal, so the specular lobe
        // is the one in use.
        const float3 lr =
            reflectAbout(viewAt(0.05f), sampleVNDF(viewAt(0.05f), rough.alpha, float2(u.y, u.z)));
        const bool ok = bsdfSample(rough, viewAt(0.05f), u, l, f, pdf, spec);
        if (lr.z <= 0.0f) {
            EXPECT_FALSE(ok);
            ++failures;
        } else {
            EXPECT_TRUE(ok);
        }
    }
    // Makes sure the failing branch was reached; a rough metal seen at a cosine of 0.05 reflects
    // part of its samples downwards.
    EXPECT_GT(failures, 0);
}

// ---------------------------------------------------------------------------------------------------------
// Reciprocity
// ---------------------------------------------------------------------------------------------------------

TEST_F(BSDFTest, DiffuseAndSingleScatteringLobesAreReciprocal) {
    std::uint32_t s = 2718;
    for (int k = 0; k < 300; ++k) {
        const float rough = std::max(rnd(s), 0.03f);
        // The added 0.05 keeps z positive, so both directions are above the horizon and can swap
        // roles.
        float3 v = glm::normalize(float3(rnd(s) - 0.5f, rnd(s) - 0.5f, rnd(s) + 0.05f));
        float3 l = glm::normalize(float3(rnd(s) - 0.5f, rnd(s) - 0.5f, rnd(s) + 0.05f));
        const float3 base(rnd(s), rnd(s), rnd(s));
        float p;
        // The diffuse lobe: a dielectric's value minus the same dielectric in black (same specular lobe).
        const auto diffuse = [&](float3 a, float3 b) {
            // The BSDF is rebuilt with a.z for each order of the arguments, as its tables are read
            // at the cosine of whichever direction acts as the view.
            return bsdfEval(make(base, 0.0f, rough, a.z), a, b, p) -
                   bsdfEval(make(float3(0.0f), 0.0f, rough, a.z), a, b, p);
        };
        const float3 dVL = diffuse(v, l), dLV = diffuse(l, v);
        // The relative part covers rounding in large values, the absolute part results near zero,
        // where a relative limit alone would be too strict.
        EXPECT_NEAR(glm::length(dVL - dLV), 0.0f, 1e-5f + 1e-4f * glm::length(dVL));
        // The specular lobe without its view-side compensation.
        const auto single = [&](float3 a, float3 b) {
            const BSDF m = make(base, 1.0f, rough, a.z);
            // The compensation depends on the view cosine alone, so the full specular value is not
            // reciprocal; dividing it out leaves the single-scattering part, which is.
            return bsdfEval(m, a, b, p) / m.msScale;
        };
        const float3 sVL = single(v, l), sLV = single(l, v);
        EXPECT_NEAR(glm::length(sVL - sLV), 0.0f, 1e-4f * glm::length(sVL) + 1e-6f);
    }
}

TEST_F(BSDFTest, ResamplingTargetIsPositiveWhereverTheBSDFIs) {
    // The target is what light candidates are weighted by. A zero target where the BSDF is
    // positive would mean that light is never chosen, and the image would come out too dark.
    std::uint32_t s = 31;
    for (int k = 0; k < 2000; ++k) {
        const float mu = rnd(s);
        const BSDF m = make(float3(rnd(s), rnd(s), rnd(s)), rnd(s), std::max(rnd(s), 0.03f), mu);
        const float3 v = viewAt(mu);
        // The shift of 0.2 puts about a fifth of the lights below the horizon, so both signs of z
        // are covered.
        const float3 l = glm::normalize(float3(rnd(s) - 0.5f, rnd(s) - 0.5f, rnd(s) - 0.2f));
        float p;
        const float3 f = bsdfEval(m, v, l, p);
        const float3 t = bsdfEvalTarget(m, v, l);
        for (int c = 0; c < 3; ++c) {
            if (f[c] > 0.0f) {
                EXPECT_GT(t[c], 0.0f);
            }
            // Beyond mirroring the check above, this also catches a negative or NaN value of f
            // where the target is zero.
            if (t[c] <= 0.0f) {
                EXPECT_EQ(f[c], 0.0f);
            }
        }
    }
}

// ---------------------------------------------------------------------------------------------------------
// Energy tables
// ---------------------------------------------------------------------------------------------------------

TEST_F(BSDFTest, TableLookupsHitEntriesAndInterpolateBetween) {
    const float2* t = dfg();
    // The tables have 32 entries a row: i runs along the view cosine, j along the roughness.
    const auto at = [&](int i, int j) { return t[j * 32 + i]; };
    // The last row and column are reached with full weight.
    EXPECT_EQ(dfgLookup(t, 1.0f, 1.0f), at(31, 31));
    // Arguments outside 0 to 1 are clamped, here to the last entry and below to the first.
    EXPECT_EQ(dfgLookup(t, 2.0f, 7.0f), at(31, 31));
    EXPECT_EQ(dfgLookup(t, -1.0f, -1.0f), at(0, 0));
    EXPECT_EQ(dfgAvgLookup(dfgAvg(), 1.0f), dfgAvg()[31]);
    // Grid points read their entry; the centre of a cell reads the mean of its corners.
    for (int i : {0, 5, 17, 30})
        for (int j : {0, 9, 30}) {
            // The grid has 31 steps, so i = 5 is looked up at 5/31 and must land on column 5 with
            // no share of column 6.
            const float2 e = dfgLookup(t, i / 31.0f, j / 31.0f);
            EXPECT_NEAR(e.x, at(i, j).x, 1e-5f);
            EXPECT_NEAR(e.y, at(i, j).y, 1e-5f);
            // Halfway between entries in both directions, the four corners weigh a quarter each.
            // The indices above stop at 30 because this reads i + 1 and j + 1.
            const float2 mid = dfgLookup(t, (i + 0.5f) / 31.0f, (j + 0.5f) / 31.0f);
            const float2 mean = (at(i, j) + at(i + 1, j) + at(i, j + 1) + at(i + 1, j + 1)) * 0.25f;
            EXPECT_NEAR(mid.x, mean.x, 1e-5f);
            EXPECT_NEAR(mid.y, mean.y, 1e-5f);
        }
    // A value that is not a number reads the first entry rather than anything undefined.
    EXPECT_EQ(dfgLookup(t, std::nanf(""), std::nanf("")), at(0, 0));
}

TEST_F(BSDFTest, RowAveragesAreTheMeanCompensatedAlbedo) {
    const float2* t = dfg();
    for (int j = 0; j < 32; ++j) {
        // The entry holds the coefficients of a polynomial in F0: the average is x + F0 * y + F0^2
        // * z. For F0 = 0.3 the weights are 1, 0.3 and 0.09, and for a perfect reflector they are
        // all 1.
        const float4 c = dfgAvg()[j];
        EXPECT_EQ(c.w, 0.0f);
        // A perfect reflector is fully compensated at every angle: its average is 1.
        EXPECT_NEAR(c.x + c.y + c.z, 1.0f, 1e-5f) << j;
        // Against the trapezoid rule over 2 mu E(mu), with E the compensated albedo of each column.
        for (float F0 : {0.04f, 0.3f, 0.8f}) {
            double sum = 0.0;
            for (int i = 1; i < 32; ++i) {
                const double mu0 = (i - 1) / 31.0, mu1 = i / 31.0;
                // At the first point mu is 0 and the weight 2 mu vanishes, so its table entry is
                // not needed and a plain zero stands in.
                const double e0 = i == 1 ? 0.0 : specAlbedo(float3(F0), t[j * 32 + i - 1]).x;
                const double e1 = specAlbedo(float3(F0), t[j * 32 + i]).x;
                // The area of one trapezoid: the mean of its two ends times the step of 1/31.
                sum += (2 * mu0 * e0 + 2 * mu1 * e1) * 0.5 / 31.0;
            }
            EXPECT_NEAR(c.x + F0 * c.y + F0 * F0 * c.z, sum, 2e-5) << j << " " << F0;
        }
    }
    // Rougher surfaces lose more to single scattering.
    const float2 smooth = dfgLookup(t, 0.5f, 0.03f), rough = dfgLookup(t, 0.5f, 1.0f);
    EXPECT_GT(smooth.x + smooth.y, rough.x + rough.y);
}

// ---------------------------------------------------------------------------------------------------------
// The four-lane evaluation
// ---------------------------------------------------------------------------------------------------------

// bsdfEval4 gives every lane bsdfEval's bits, f and density, for random materials, views and lights, lights
// below and on the horizon, grazing and back-facing views, and black and metallic bases.
TEST_F(BSDFTest, FourLaneEvaluationIsTheScalarOneBitForBit) {
    // Compares bits, so 0.0 and -0.0 differ and a NaN equals a NaN with the same bits, unlike with
    // ==.
    const auto same = [](float a, float b) {
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
    };
    std::uint32_t s = 5;
    // Draws z evenly between zMin and 1 and an even angle around it, which spreads directions
    // evenly over that part of the sphere. With zMin = -1 it is the whole sphere; with -0.2 and a
    // draw of 0.5, z is 0.4.
    const auto dir = [&](float zMin) {
        const float z = zMin + (1.0f - zMin) * rnd(s), phi = TWO_PI * rnd(s);
        // Rounding could make 1 - z * z slightly negative near the poles.
        const float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
        return float3(r * std::cos(phi), r * std::sin(phi), z);
    };
    for (int trial = 0; trial < 4000; ++trial) {
        // The special cases come at intervals of 3, 4, 5, 7, 11, 13 and 17, which share no factor,
        // so over the trials they also meet in many combinations.
        const float3 base = trial % 7 == 0 ? float3(0.0f) : float3(rnd(s), rnd(s), rnd(s));
        const float metallic = trial % 5 == 0 ? 1.0f : (trial % 5 == 1 ? 0.0f : rnd(s));
        const float rough = shadingRoughness(trial % 11 == 0 ? 0.0f : rnd(s));
        float3 v = dir(trial % 13 == 0 ? -0.2f : 0.0f);
        if (trial % 17 == 0) v = float3(1.0f, 0.0f, 0.0f);
        // The material needs a positive cosine, so a view at or below the horizon is built with
        // 1e-4, while the evaluation still gets the view as it is.
        const BSDF m = make(base, metallic, rough, std::max(v.z, 1e-4f));
        float3 l[4];
        for (float3& d : l) d = dir(-1.0f);
        if (trial % 3 == 0) l[1] = float3(1.0f, 0.0f, 0.0f); // on the horizon
        if (trial % 4 == 0) l[2] = v;                        // the mirror of a normal view
        const BSDFEvals e = bsdfEval4(m, v, l);
        for (int i = 0; i < 4; ++i) {
            // Starts at a value no density can have, so an evaluation that leaves it unset does
            // not pass for one that returned zero.
            float pdf = -1.0f;
            const float3 f = bsdfEval(m, v, l[i], pdf);
            ASSERT_TRUE(same(e.f[i].x, f.x) && same(e.f[i].y, f.y) && same(e.f[i].z, f.z) &&
                        same(e.pdf[i], pdf))
                << "trial " << trial << " lane " << i;
        }
    }
}

// An opaque vertex's estimates hand on the direction the path continues in: bsdfSample's, from the numbers
// that follow theirs, with bsdfEval's bits where a lane of their evaluation was free for it. The held
// estimates, the random state and the sample are those of the estimates followed by bsdfSample, for
// vertices that face the sun (a free lane) and that face away from it (no evaluation at all).
TEST_F(BSDFTest, OpaqueVertexHandsOnTheBsdfSampleThatFollowsItsEstimates) {
    const auto same = [](float a, float b) {
        return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
    };
    const auto same3 = [&](float3 a, float3 b) { return same(a.x, b.x) && same(a.y, b.y) && same(a.z, b.z); };
    Uniforms U;
    // The sun is the one light switched on, so the direction of the vertex decides whether there
    // is anything to evaluate.
    U.flags.x = FLAG_SUN;
    U.sunDir = float4(glm::normalize(float3(0.3f, 0.8f, 0.2f)), 1e-4f);
    U.sunRadiance = float4(1e5f, 9e4f, 8e4f, 6.8e-5f);
    SceneData S;
    S.dfg = dfg();
    S.dfgAvg = dfgAvg();
    const NeeScene E{U, S, nullptr, nullptr};
    std::uint32_t s = 9;
    const auto dir = [&](float zMin) {
        const float z = zMin + (1.0f - zMin) * rnd(s), phi = TWO_PI * rnd(s);
        const float r = std::sqrt(std::max(0.0f, 1.0f - z * z));
        return float3(r * std::cos(phi), r * std::sin(phi), z);
    };
    // Count how often the next direction came with its evaluation and how often without, for the
    // checks at the end.
    int evaluated = 0, alone = 0;
    for (int trial = 0; trial < 3000; ++trial) {
        OpaqueVertex c;
        c.x = float3(rnd(s), rnd(s), rnd(s)) * 10.0f;
        // Any direction on the sphere, so a good part of the vertices face away from the sun.
        c.ng = dir(-1.0f);
        // The shading normal leans away from the geometric one by at most about 11.5 degrees, the
        // arcsine of 0.2.
        c.ns = glm::normalize(c.ng + dir(-1.0f) * 0.2f);
        c.frame = makeBasis(c.ns);
        // The offset of 0.9 is shorter than the normal, so the view stays above the shading
        // surface: its cosine is at least sqrt(1 - 0.81), about 0.44.
        c.v = toLocal(c.frame, c.ns, glm::normalize(c.ns + dir(-1.0f) * 0.9f));
        const float3 base = trial % 7 == 0 ? float3(0.0f) : float3(rnd(s), rnd(s), rnd(s));
        c.bs = make(base, trial % 5 == 0 ? 1.0f : rnd(s), shadingRoughness(rnd(s)), c.v.z);
        c.xo = c.x + c.ng * 1e-3f;
        c.depth = 1;
        c.beta = float3(0.5f, 0.6f, 0.7f);
        // Both passes start from this state on copies of their own, so they see the same random
        // numbers.
        const std::uint32_t seed0 = s;

        PendingShadows pa;
        // The sink stores the estimates in pa instead of tracing them, so the two passes can be
        // compared field by field.
        DeferringSink sa{pa};
        std::uint32_t seedA = seed0;
        estimateOpaqueVertex<NeeVariant{}>(E, c, sa, seedA);
        float3 lA, fA;
        float pdfA = 0.0f;
        bool specA = false;
        // The reference order: the estimates first, then a sample from the next three numbers.
        const bool okA = bsdfSample(c.bs, c.v, rnd3(seedA), lA, fA, pdfA, specA);

        PendingShadows pb;
        DeferringSink sb{pb};
        std::uint32_t seedB = seed0;
        NextDirection next;
        estimateOpaqueVertex<NeeVariant{}>(E, c, sb, seedB, &next);
        float pdfB = next.pdf;
        // Without a free lane just the direction and the lobe are handed on, so the caller
        // evaluates them itself; bsdfEval then overwrites pdfB.
        const float3 fB = next.evaluated ? next.f : bsdfEval(c.bs, c.v, next.l, pdfB);
        // NextDirection does not report success, so it is worked out as for a sample: the
        // direction must be above the horizon and the density positive.
        const bool okB = !(next.l.z <= 0.0f) && pdfB > 0.0f;
        evaluated += next.evaluated;
        alone += !next.evaluated;

        // Equal states show that asking for the next direction takes exactly the three numbers
        // that bsdfSample would have taken.
        ASSERT_EQ(seedA, seedB) << "trial " << trial;
        ASSERT_TRUE(same3(lA, next.l)) << "trial " << trial;
        ASSERT_EQ(specA, next.spec) << "trial " << trial;
        ASSERT_EQ(okA, okB) << "trial " << trial;
        // Value and density are compared for successful samples alone; after a failed one they are
        // not used.
        if (okA) {
            ASSERT_TRUE(same3(fA, fB) && same(pdfA, pdfB)) << "trial " << trial;
        }
        // Must hold before the loop, which reads pa.count entries from both lists.
        ASSERT_EQ(pa.count, pb.count) << "trial " << trial;
        for (std::uint32_t k = 0; k < pa.count; ++k) {
            const ShadowedLight &a = pa.s[k], &b = pb.s[k];
            ASSERT_TRUE(same3(a.o, b.o) && same3(a.d, b.d) && same(a.tmax, b.tmax) && same3(a.pre, b.pre) &&
                        same(a.w1, b.w1) && same(a.w2, b.w2) && same(a.div, b.div))
                << "trial " << trial << " estimate " << k;
        }
    }
    // The two counts add up to the 3000 trials. These limits make sure that both paths were tested
    // often and not just one of them.
    EXPECT_GT(evaluated, 1000);
    EXPECT_GT(alone, 300);
}
