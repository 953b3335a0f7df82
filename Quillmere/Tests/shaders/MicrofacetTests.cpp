// The GGX terms, the visible-normal sampler, the energy-table cell and frosted thin glass, tested as
// physics: normalisation, energy, and sample densities against evaluated densities.
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "fixtures/ChiSquare.hpp"
#include "shaders/BSDF.hpp"

using namespace qm;

namespace {

constexpr double kPi = 3.14159265358979323846;

float3 viewAt(float mu) {
    return float3(std::sqrt(std::max(0.0f, 1.0f - mu * mu)), 0.0f, mu);
}

// Integrates f(l) over the upper hemisphere on a (theta, phi) grid; f must be symmetric in y.
double hemisphereQuadrature(const std::function<double(float3)>& f, int nTheta = 1024, int nPhi = 512) {
    double sum = 0.0;
    const double dt = kPi / 2 / nTheta, dp = kPi / nPhi;
    for (int a = 0; a < nTheta; ++a) {
        const double th = (a + 0.5) * dt;
        const double st = std::sin(th), ct = std::cos(th);
        for (int b = 0; b < nPhi; ++b) {
            const double ph = (b + 0.5) * dp;
            sum += f(float3(float(st * std::cos(ph)), float(st * std::sin(ph)), float(ct))) * st;
        }
    }
    return 2.0 * sum * dt * dp;
}

// Single-scattering GGX albedo split like the table: (integral of (1 - Fc) D G / (4 v.z), of Fc D G / (4
// v.z)).
std::pair<double, double> ggxAlbedoByQuadrature(float mu, float alpha) {
    const float3 v = viewAt(mu);
    const float a2 = alpha * alpha;
    const auto term = [&](float3 l, bool schlickPart) {
        const float3 h = glm::normalize(v + l);
        const double D = D_GGX(h.z, a2), G = double(G1_GGX(v.z, a2)) * G1_GGX(l.z, a2);
        const double fc = std::pow(std::clamp(1.0 - double(glm::dot(v, h)), 0.0, 1.0), 5.0);
        return (schlickPart ? fc : 1.0 - fc) * D * G / (4.0 * v.z);
    };
    return {hemisphereQuadrature([&](float3 l) { return term(l, false); }),
            hemisphereQuadrature([&](float3 l) { return term(l, true); })};
}

} // namespace

TEST(Microfacet, GGXDistributionIsNormalisedOverProjectedArea) {
    for (float alpha : {0.1f, 0.3f, 0.6f, 1.0f}) {
        const float a2 = alpha * alpha;
        const double integral = hemisphereQuadrature([&](float3 h) { return double(D_GGX(h.z, a2)) * h.z; });
        EXPECT_NEAR(integral, 1.0, 2e-3) << alpha;
    }
}

TEST(Microfacet, SchlickAndSmithLimits) {
    EXPECT_EQ(F_Schlick(float3(0.04f), 1.0f), float3(0.04f));
    EXPECT_EQ(F_Schlick(float3(0.04f), 0.0f), float3(1.0f));
    EXPECT_EQ(F_Schlick(float3(0.5f), -2.0f), float3(1.0f)); // clamped, never beyond 1
    EXPECT_NEAR(G1_GGX(1.0f, 0.25f), 1.0f, 1e-6f);
    EXPECT_NEAR(G1_GGX(0.5f, 1e-8f), 1.0f, 1e-6f); // a smooth surface does not shadow itself
    EXPECT_LT(G1_GGX(0.1f, 0.5f), G1_GGX(0.5f, 0.5f));
}

TEST(Microfacet, VisibleNormalsFaceTheViewer) {
    std::uint32_t s = 5;
    for (float mu : {0.05f, 0.4f, 1.0f})
        for (float alpha : {0.02f, 0.4f, 1.0f})
            for (int k = 0; k < 2000; ++k) {
                const float3 v = viewAt(mu);
                const float3 h = sampleVNDF(v, alpha, rnd2(s));
                ASSERT_NEAR(glm::length(h), 1.0f, 1e-5f);
                ASSERT_GE(h.z, 0.0f);
                ASSERT_GE(glm::dot(v, h), -1e-5f) << mu << " " << alpha;
            }
}

// The table cell, integrated through visible normals, agrees with direct quadrature of the lobe.
TEST(EnergyTableCell, MatchesDirectQuadratureOfTheGGXLobe) {
    struct Cell {
        std::uint32_t i, j;
    };
    for (Cell c : {Cell{16, 12}, Cell{31, 20}, Cell{6, 31}, Cell{24, 8}, Cell{3, 16}}) {
        const float mu = std::max(c.i / 31.0f, 0.001f), rough = std::max(c.j / 31.0f, 0.03f);
        const float2 t = dfgCell(c.i, c.j);
        const auto [q1, q2] = ggxAlbedoByQuadrature(mu, rough * rough);
        EXPECT_NEAR(t.x, q1, 0.004 + 0.005 * q1) << c.i << "," << c.j;
        EXPECT_NEAR(t.y, q2, 0.002 + 0.01 * q2) << c.i << "," << c.j;
        EXPECT_LE(t.x + t.y, 1.0f + 1e-5f);
    }
    // A smooth surface seen head-on keeps all of its single-scattered energy.
    const float2 smooth = dfgCell(31, 0);
    EXPECT_NEAR(smooth.x + smooth.y, 1.0f, 2e-3f);
    EXPECT_NEAR(smooth.y, 0.0f, 1e-6f); // Schlick's term vanishes at normal incidence
}

// ---------------------------------------------------------------------------------------------------------
// Frosted thin glass
// ---------------------------------------------------------------------------------------------------------

namespace {

struct FrostedEnergy {
    double reflect = 0.0, transmit = 0.0;
};

// Monte Carlo through frostedSample: the mean weight of each event, failures counting zero.
FrostedEnergy frostedEnergyBySampling(float3 v, float alpha, float eta, float3 tint, int n,
                                      std::uint32_t seed) {
    FrostedEnergy e;
    std::uint32_t s = seed;
    for (int k = 0; k < n; ++k) {
        float3 l, w;
        float pdf;
        if (!frostedSample(v, alpha, eta, tint, rnd3(s), l, w, pdf)) continue;
        (l.z > 0 ? e.reflect : e.transmit) += luminance(w);
    }
    e.reflect /= n;
    e.transmit /= n;
    return e;
}

// Quadrature of frostedEval |l.z| over both hemispheres (no sampling involved).
FrostedEnergy frostedEnergyByQuadrature(float3 v, float alpha, float eta, float3 tint) {
    const auto side = [&](float sign) {
        return hemisphereQuadrature(
            [&](float3 l) {
                float pdf;
                const float3 f = frostedEval(v, float3(l.x, l.y, sign * l.z), alpha, eta, tint, pdf);
                return double(luminance(f)) * l.z;
            },
            1024, 512);
    };
    return {side(1.0f), side(-1.0f)};
}

} // namespace

TEST(FrostedGlass, ConservesEnergyAndMatchesTheSingleScatteringAlbedo) {
    const float eta = 1.5f;
    struct Case {
        std::uint32_t i, j; // the view cosine and roughness of a table cell
    };
    for (Case c : {Case{31, 4}, Case{20, 10}, Case{10, 16}, Case{5, 31}}) {
        const float mu = c.i / 31.0f, rough = c.j / 31.0f, alpha = std::max(rough * rough, 0.001f);
        const float3 v = viewAt(mu);
        const float2 t = dfgCell(c.i, c.j);
        const FrostedEnergy white = frostedEnergyBySampling(v, alpha, eta, float3(1.0f), 100000, 11 + c.j);
        const double total = white.reflect + white.transmit;
        EXPECT_LE(total, 1.0 + 1e-3);
        // A white pane loses only what single scattering on the microfacets loses.
        EXPECT_NEAR(total, t.x + t.y, 0.015) << mu << " " << rough;

        // Sampling and evaluation agree on each event's energy.
        const FrostedEnergy q = frostedEnergyByQuadrature(v, alpha, eta, float3(1.0f));
        if (c.j >= 10) {
            EXPECT_NEAR(white.reflect, q.reflect, 0.01) << mu << " " << rough;
            EXPECT_NEAR(white.transmit, q.transmit, 0.015) << mu << " " << rough;
        }

        // A tint scales the transmitted share only.
        const FrostedEnergy tinted = frostedEnergyBySampling(v, alpha, eta, float3(0.5f), 100000, 11 + c.j);
        EXPECT_NEAR(tinted.reflect, white.reflect, 1e-6);
        EXPECT_NEAR(tinted.transmit, 0.5 * white.transmit, 1e-6);
    }
}

TEST(FrostedGlass, NearlySmoothWhitePaneTransmitsAllButTheFresnelReflection) {
    for (float mu : {1.0f, 0.7f, 0.3f}) {
        const float3 v = viewAt(mu);
        const FrostedEnergy e = frostedEnergyBySampling(v, 0.001f, 1.5f, float3(1.0f), 50000, 3);
        EXPECT_NEAR(e.reflect + e.transmit, 1.0, 0.015) << mu;
        EXPECT_NEAR(e.reflect, fresnelDielectric(mu, 1.5f), 0.01) << mu;
    }
}

TEST(FrostedGlass, SampledDensityMatchesEvaluatedDensity) {
    struct Case {
        float mu, alpha, eta;
        float3 tint;
    };
    const Case cases[] = {{0.8f, 0.3f, 1.5f, float3(0.9f, 0.8f, 0.7f)},
                          {0.3f, 0.6f, 1.5f, float3(1.0f)},
                          {0.6f, 0.45f, 1.0f / 1.5f, float3(0.5f)}};
    for (const Case& c : cases) {
        const float3 v = viewAt(c.mu);
        std::uint32_t s = 1234;
        const auto sample = [&]() -> std::optional<float3> {
            float3 l, w;
            float pdf;
            if (!frostedSample(v, c.alpha, c.eta, c.tint, rnd3(s), l, w, pdf)) return std::nullopt;
            // The throughput weight is exactly f |l.z| / pdf, with the pdf frostedEval reports.
            float pe;
            const float3 f = frostedEval(v, l, c.alpha, c.eta, c.tint, pe);
            EXPECT_NEAR(pdf, pe, 3e-3f * pe + 1e-6f);
            EXPECT_NEAR(glm::length(w - f * std::fabs(l.z) / pdf), 0.0f, 3e-3f * glm::length(w) + 1e-6f);
            return l;
        };
        const auto pdf = [&](float3 l) {
            float p;
            frostedEval(v, l, c.alpha, c.eta, c.tint, p);
            return double(p);
        };
        const fixtures::ChiSquareResult r = fixtures::chiSquareDirections(sample, pdf, 200000);
        EXPECT_GT(r.pValue, 1e-4) << "mu " << c.mu << " alpha " << c.alpha << " chi2 " << r.chi2 << " dof "
                                  << r.dof;
        EXPECT_LE(r.integral, 1.0 + 2e-3);
    }
}

TEST(FrostedGlass, EdgeCases) {
    float3 l, w;
    float pdf;
    // Head-on with the normal as the microfacet: transmission leaves straight through.
    const float3 v(0.0f, 0.0f, 1.0f);
    ASSERT_TRUE(frostedSample(v, 0.3f, 1.5f, float3(1.0f), float3(0.0f, 0.0f, 0.99f), l, w, pdf));
    EXPECT_EQ(l, -v);
    // A nearly smooth oblique pane transmits along -v.
    const float3 vo = viewAt(0.6f);
    ASSERT_TRUE(frostedSample(vo, 0.001f, 1.5f, float3(1.0f), float3(0.3f, 0.7f, 0.99f), l, w, pdf));
    EXPECT_NEAR(glm::length(l + vo), 0.0f, 1e-2f);

    // Total internal reflection at the microfacet always reflects.
    const float3 grazing = viewAt(0.2f);
    std::uint32_t s = 8;
    int tir = 0;
    for (int k = 0; k < 500; ++k) {
        float3 u = rnd3(s);
        u.z = 0.999f;
        const float3 h = sampleVNDF(grazing, 0.01f, float2(u.x, u.y));
        if (fresnelDielectric(glm::dot(grazing, h), 1.0f / 1.5f) < 1.0f) continue; // a rare steep microfacet
        ++tir;
        ASSERT_TRUE(frostedSample(grazing, 0.01f, 1.0f / 1.5f, float3(1.0f), u, l, w, pdf));
        EXPECT_GT(l.z, 0.0f);
    }

    EXPECT_GT(tir, 450);

    // A microfacet whose reflection points below the pane makes the sample fail.
    int failures = 0;
    for (int k = 0; k < 4000; ++k) {
        const float3 u = rnd3(s);
        const float3 lr = reflectAbout(viewAt(0.05f), sampleVNDF(viewAt(0.05f), 1.0f, float2(u.x, u.y)));
        const bool ok = frostedSample(viewAt(0.05f), 1.0f, 1.5f, float3(1.0f), u, l, w, pdf);
        if (lr.z <= 1e-6f) {
            EXPECT_FALSE(ok);
            ++failures;
        }
    }
    EXPECT_GT(failures, 0);

    // Views at or below the pane reflect and transmit nothing.
    EXPECT_EQ(frostedEval(float3(1, 0, 0), float3(0, 0, 1), 0.3f, 1.5f, float3(1.0f), pdf), float3(0.0f));
    EXPECT_EQ(pdf, 0.0f);
    EXPECT_FALSE(frostedSample(float3(0.6f, 0, -0.8f), 0.3f, 1.5f, float3(1.0f), float3(0.5f), l, w, pdf));
}

TEST(MaterialInputs, RoughnessFloorTexelCapAndFrostedAlpha) {
    EXPECT_EQ(shadingRoughness(0.0f), 0.03f);
    EXPECT_EQ(shadingRoughness(0.5f), 0.5f);
    EXPECT_EQ(texturedBaseColor(float3(1.0f, 0.5f, 0.9f), float4(1.0f, 0.5f, 0.2f, 0.0f)),
              float3(0.98f, 0.25f, 0.9f * 0.2f));
    EXPECT_EQ(frostedAlpha(0.0f), 0.001f);
    EXPECT_FLOAT_EQ(frostedAlpha(0.5f), 0.25f);
    EXPECT_FLOAT_EQ(frostedAlphaBothFaces(0.5f), 0.25f * 1.41421f);
    EXPECT_EQ(frostedAlphaBothFaces(1.0f), 1.0f);
}
