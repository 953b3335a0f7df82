// Lamp choice and lamp sampling: the tree descent against its replayed probability (bit for bit, summing to
// one, matching the frequencies it draws), sampled points against their densities, and irradiance estimated
// by light sampling against brute-force integration over the lamp's surface.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "pathtracer/LightBuild.hpp"
#include "shaders/LightChoice.hpp"
#include "shaders/LightSampling.hpp"
#include "shaders/Utility.hpp"

namespace qm {
namespace {

// The scene data that lamp choice reads: the lamp records and the tree.
SceneData sceneOf(const LightBuild& b) {
    SceneData S;
    S.lights = b.lights.data();
    S.nodes = b.nodes.data();
    return S;
}

const float3 kWhite(1.0f);

float3 randomUnit(std::mt19937& rng) {
    std::normal_distribution<float> g;
    float3 v;
    do v = float3(g(rng), g(rng), g(rng));
    while (glm::length(v) < 1e-3f);
    return glm::normalize(v);
}

// A room of 10 x 3 x 10 m with every kind of lamp.
LightBuild mixedRoom() {
    LightBuild b;
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> ux(0.0f, 10.0f), uy(1.8f, 2.8f), ul(200.0f, 1500.0f);
    for (int i = 0; i < 48; ++i) {
        const float3 p(ux(rng), uy(rng), ux(rng));
        switch (i % 4) {
        case 0:
            b.addSphere(std::nullopt, p, 0.12f, ul(rng), kWhite);
            break;
        case 1:
            b.addDisc(std::nullopt, p, float3(0, -1, 0), 0.045f, ul(rng), 1.5684f, kWhite);
            break;
        case 2:
            b.addDisc(std::nullopt, p, randomUnit(rng), 0.06f, ul(rng), 4.82f, kWhite);
            break;
        default:
            b.addQuad(std::nullopt, p, p + float3(1.5f, 0.0f, 0.4f), float3(0, -1, 0), 0.012f, ul(rng),
                      kWhite);
        }
    }
    b.buildTree();
    return b;
}

// ---------------------------------------------------------------------------------------------------------
// Lamp choice
// ---------------------------------------------------------------------------------------------------------

TEST(LightChoice, ReplayIsBitExactAndProbabilitiesSumToOne) {
    const LightBuild b = mixedRoom();
    const SceneData S = sceneOf(b);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> ux(-1.0f, 11.0f), uy(0.0f, 3.0f);
    const int draws = 64;
    double expectedMisses = 0.0;
    int misses = 0;
    for (int pt = 0; pt < 300; ++pt) {
        const float3 x(ux(rng), uy(rng), ux(rng));
        const float3 n = randomUnit(rng);
        double sum = 0.0;
        for (int li = 0; li < static_cast<int>(b.lights.size()); ++li) {
            const float p = lightSelectPmf(S, li, x, n);
            EXPECT_GE(p, 0.0f);
            sum += p;
        }
        EXPECT_LE(sum, 1.0 + 1e-5);
        expectedMisses += (1.0 - sum) * draws;

        std::uint32_t seed = pcgHash(static_cast<std::uint32_t>(pt));
        for (int k = 0; k < draws; ++k) {
            float pmf = -1.0f;
            const int li = selectLight(S, x, n, seed, pmf);
            if (li < 0) {
                EXPECT_EQ(li, -1);
                EXPECT_EQ(pmf, 0.0f);
                ++misses;
                continue;
            }
            ASSERT_LT(li, static_cast<int>(b.lights.size()));
            EXPECT_GT(pmf, 0.0f);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(pmf),
                      std::bit_cast<std::uint32_t>(lightSelectPmf(S, li, x, n)))
                << "point " << pt << " lamp " << li;
        }
    }
    // Probability mass that the descent loses (a reachable leaf whose lamps all weigh 0) shows as misses.
    EXPECT_NEAR(misses, expectedMisses, 5.0 * std::sqrt(expectedMisses + 1.0) + 2.0);
}

TEST(LightChoice, EverythingReachableSumsToExactlyOne) {
    // Sphere lamps above a floor: every lamp and every node can reach every floor point.
    LightBuild b;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> ux(0.0f, 8.0f), uy(2.0f, 3.0f);
    for (int i = 0; i < 40; ++i)
        b.addSphere(std::nullopt, float3(ux(rng), uy(rng), ux(rng)), 0.1f, 500.0f, kWhite);
    b.buildTree();
    const SceneData S = sceneOf(b);
    for (int pt = 0; pt < 100; ++pt) {
        const float3 x(ux(rng), 0.0f, ux(rng));
        double sum = 0.0;
        for (int li = 0; li < 40; ++li) sum += lightSelectPmf(S, li, x, float3(0, 1, 0));
        EXPECT_NEAR(sum, 1.0, 1e-5) << pt;
    }
}

TEST(LightChoice, FrequenciesMatchTheProbabilities) {
    const LightBuild b = mixedRoom();
    const SceneData S = sceneOf(b);
    const float3 x(5.0f, 0.8f, 5.0f);
    const float3 n = glm::normalize(float3(0.2f, 1.0f, -0.1f));
    const int N = 200000;
    std::vector<int> count(b.lights.size(), 0);
    std::uint32_t seed = 12345u;
    for (int k = 0; k < N; ++k) {
        float pmf = 0.0f;
        const int li = selectLight(S, x, n, seed, pmf);
        if (li >= 0) ++count[li];
    }
    for (std::size_t li = 0; li < b.lights.size(); ++li) {
        const double p = lightSelectPmf(S, static_cast<int>(li), x, n);
        const double sigma = std::sqrt(p * (1.0 - p) / N);
        EXPECT_NEAR(static_cast<double>(count[li]) / N, p, 5.0 * sigma + 1e-5) << li;
    }
}

TEST(LightChoice, NothingCanContributeGivesMinusOne) {
    // Four downlights in one leaf; points above them (normal up) and above them facing down (behind the
    // one-sided emitters) receive nothing.
    LightBuild b;
    for (int i = 0; i < 4; ++i)
        b.addDisc(std::nullopt, float3(static_cast<float>(i), 3.0f, 0.0f), float3(0, -1, 0), 0.05f, 800.0f,
                  1.5684f, kWhite);
    b.buildTree();
    ASSERT_EQ(b.nodes.size(), 1u);
    const SceneData S = sceneOf(b);
    for (const float3 n : {float3(0, 1, 0), float3(0, -1, 0)}) {
        const float3 x(1.5f, 3.5f, 0.2f);
        for (const GPULight& L : b.lights) EXPECT_EQ(lightWeight(L, x, n), 0.0f);
        std::uint32_t seed = 99u;
        float pmf = 1.0f;
        EXPECT_EQ(selectLight(S, x, n, seed, pmf), -1);
        EXPECT_EQ(pmf, 0.0f);
        for (int li = 0; li < 4; ++li) EXPECT_EQ(lightSelectPmf(S, li, x, n), 0.0f);
    }
    // Below them they all count.
    for (const GPULight& L : b.lights)
        EXPECT_GT(lightWeight(L, float3(1.5f, 0.0f, 0.0f), float3(0, 1, 0)), 0.0f);
}

TEST(LightChoice, NodeImportanceIsConservative) {
    // Wherever a lamp has weight, every node on its path has importance.
    const LightBuild b = mixedRoom();
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> ux(-1.0f, 11.0f), uy(0.0f, 3.0f);
    for (int pt = 0; pt < 500; ++pt) {
        const float3 x(ux(rng), uy(rng), ux(rng));
        const float3 n = randomUnit(rng);
        for (const GPULight& L : b.lights) {
            if (lightWeight(L, x, n) <= 0.0f) continue;
            // A strip's weight widens by its half-length in every direction; test the lamps whose bounds
            // contain that sphere.
            if (L.posType.w == 2.0f) continue;
            std::uint32_t node = 0;
            for (std::uint32_t k = 0; k < lightPathDepth(L); ++k) {
                const GPULightNode& N = b.nodes[node];
                node = ((lightPathBits(L) >> k) & 1u) ? N.info.y : N.info.x;
                EXPECT_GT(nodeImportance(b.nodes[node], x, n), 0.0f) << pt;
            }
        }
    }
}

// The node importance of the light-bounds literature in angles, evaluated in double precision.
double nodeImportanceInAngles(const GPULightNode& N, float3 xf, float3 nf) {
    using D3 = glm::dvec3;
    const D3 lo(float3(N.bmin)), hi(float3(N.bmax)), x(xf), n(nf);
    const D3 c = (lo + hi) * 0.5;
    const double r = glm::length(hi - lo) * 0.5;
    const D3 d = c - x;
    const double d2 = glm::dot(d, d);
    const double flux = N.bmin.w;
    if (d2 <= r * r) return flux / std::max(r * r, 1e-8);
    const D3 w = d / std::sqrt(d2);
    const double thetaU = std::asin(std::min(r / std::sqrt(d2), 1.0));
    const double thetaI = std::max(0.0, std::acos(std::clamp(glm::dot(n, w), -1.0, 1.0)) - thetaU);
    if (thetaI >= M_PI / 2) return 0.0;
    double imp = flux * std::cos(thetaI) / d2;
    if (N.bmax.w > -1.0f) {
        const double thetaO = std::acos(std::clamp(double(N.bmax.w), -1.0, 1.0));
        const double cosAxis = std::clamp(-glm::dot(D3(float3(N.axis)), w), -1.0, 1.0);
        const double thetaE = std::max(0.0, std::acos(cosAxis) - thetaO - thetaU);
        if (thetaE >= M_PI / 2) return 0.0;
        imp *= std::cos(thetaE);
    }
    return imp;
}

TEST(LightChoice, NodeImportanceInCosinesIsTheAngleForm) {
    // Nodes with every kind of cone (all directions, one direction, narrow to wider than a hemisphere) seen
    // from inside, next to and far from their bounds: the cosine form against the angles in double precision,
    // to float rounding of each cosine factor (flux / d2 sets the scale); over lanes, the scalar bits.
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> u01(0.0f, 1.0f), uc(-1.0f, 1.0f);
    int zeros = 0, partial = 0;
    for (int k = 0; k < 4000; ++k) {
        GPULightNode N;
        const float3 lo(uc(rng), uc(rng), uc(rng));
        const float3 hi = lo + float3(u01(rng), u01(rng), u01(rng)) * (k % 3 == 0 ? 0.01f : 1.0f);
        const float cones[] = {-1.0f, 1.0f, 0.999f, uc(rng)};
        const float cosO = cones[k % 4];
        N.bmin = float4(lo, 100.0f * u01(rng));
        N.bmax = float4(hi, cosO);
        N.axis = float4(randomUnit(rng), nodeConeSine(cosO));
        const float reach = k % 2 ? 2.0f : 20.0f;
        const float3 x = (lo + hi) * 0.5f + randomUnit(rng) * (reach * u01(rng));
        const float3 n = randomUnit(rng);
        const double ref = nodeImportanceInAngles(N, x, n);
        const float got = nodeImportance(N, x, n);
        GPULightNode other = N;
        other.bmin.w *= 2.0f;
        const GPULightNode* lanes[4] = {&other, &N, &other, &N};
        const auto w4 = nodeImportanceLanes<simd::Lanes<4>>(lanes, x, n);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(w4[1]), std::bit_cast<std::uint32_t>(got)) << k;
        const GPULightNode* lanes8[8] = {&other, &other, &other, &other, &other, &N, &other, &other};
        const auto w8 = nodeImportanceLanes<simd::Lanes<8>>(lanes8, x, n);
        EXPECT_EQ(std::bit_cast<std::uint32_t>(w8[5]), std::bit_cast<std::uint32_t>(got)) << k;
        const float3 d = (lo + hi) * 0.5f - x;
        const double scale = N.bmin.w / std::max(double(glm::dot(d, d)), 1e-8);
        ASSERT_TRUE(std::isfinite(got)) << k;
        EXPECT_NEAR(got, ref, 1e-4 * scale + 1e-6 * ref) << k;
        zeros += ref == 0.0;
        partial += ref > 0.0 && ref < 0.9 * scale;
    }
    // Both the cut-offs and the partial cosines are reached.
    EXPECT_GT(zeros, 200);
    EXPECT_GT(partial, 1000);
}

TEST(LightChoice, LampWeightsOverLanesAreTheScalarWeightsBitForBit) {
    // Every lamp shape and lobe (p = 1 included), from points in front of, behind and inside the lamps, at a
    // lamp's centre and not a number; in lanes of eight and of one, over lists of every length.
    LightBuild b = mixedRoom();
    b.addDisc(std::nullopt, float3(4.0f, 2.9f, 4.0f), float3(0, -1, 0), 0.05f, 800.0f, 1.0f, kWhite);
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> ux(-1.0f, 11.0f), uy(-0.5f, 3.5f);
    std::vector<float3> points{b.lights[0].posType, b.lights[1].posType, float3(std::nanf(""), 1.0f, 1.0f)};
    for (int pt = 0; pt < 300; ++pt) points.push_back(float3(ux(rng), uy(rng), ux(rng)));
    const std::uint32_t count = static_cast<std::uint32_t>(b.lights.size());
    const auto all = [](std::uint32_t k) { return k; };
    for (const float3& x : points) {
        const float3 n = randomUnit(rng);
        std::vector<float> wide(count, -1.0f), single(count, -1.0f);
        forLightWeights(b.lights.data(), count, all, x, n, [&](std::uint32_t k, float w) { wide[k] = w; });
        forLightWeights<simd::Lanes<1>>(b.lights.data(), count, all, x, n,
                                        [&](std::uint32_t k, float w) { single[k] = w; });
        for (std::uint32_t i = 0; i < count; ++i) {
            const float ref = lightWeight(b.lights[i], x, n);
            EXPECT_EQ(bits(wide[i]), bits(ref)) << "lamp " << i;
            EXPECT_EQ(bits(single[i]), bits(ref)) << "lamp " << i;
            // Lists of 6 (part of the lanes) and 3 (below them) lamps.
            for (std::uint32_t m : {6u, 3u})
                forLightWeights(
                    b.lights.data(), m, [i, count](std::uint32_t k) { return (i + k) % count; }, x, n,
                    [&](std::uint32_t k, float w) {
                        EXPECT_EQ(bits(w), bits(lightWeight(b.lights[(i + k) % count], x, n)))
                            << i << " " << k;
                    });
        }
    }
}

// Cells of lists of every length the reservoir lanes meet: none, one lamp, a few, past the weight lanes' and
// the chunks' widths, lamps listed twice and lamps of no weight, visibility bytes over their range.
struct ChoiceCells {
    std::vector<uint4> ranges;
    std::vector<std::uint32_t> entries;
};

ChoiceCells choiceCells(std::uint32_t lampCount, std::mt19937& rng) {
    ChoiceCells c;
    std::uniform_int_distribution<std::uint32_t> lamp(0u, lampCount - 1u), vis(1u, 255u);
    for (std::uint32_t len : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 40u, 1u, 6u}) {
        c.ranges.push_back(uint4(static_cast<std::uint32_t>(c.entries.size()), len, 0u, 0u));
        for (std::uint32_t k = 0; k < len; ++k) c.entries.push_back(lamp(rng) | (vis(rng) << 16u));
    }
    return c;
}

template <class Ln>
void expectChoicesOfOneCall(const SceneData& S, std::vector<LampChoice> choices, const char* what) {
    chooseLights<Ln>(S, choices.data(), static_cast<std::uint32_t>(choices.size()));
    for (std::size_t i = 0; i < choices.size(); ++i) {
        const LampChoice& c = choices[i];
        std::uint32_t seed = c.seedIn;
        float q = -1.0f;
        const int li = chooseLight(S, c.x, c.n, c.cell, seed, q);
        EXPECT_EQ(c.li, li) << what << " choice " << i << " cell " << c.cell;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(c.q), std::bit_cast<std::uint32_t>(q))
            << what << " choice " << i;
        EXPECT_EQ(c.seed, seed) << what << " choice " << i;
    }
}

TEST(LightChoice, ChoicesMadeTogetherInLanesAreTheOneCallChoicesBitForBit) {
    // Shading points in front of, behind and among the lamps, in every cell and outside the grid (the tree),
    // with the defensive branch never, sometimes and always taken; made together in lanes of 1, 4, 8 and 16
    // and in batches of every size, each must give the lamp, the probability's bits and the random state of
    // one `chooseLight` call.
    LightBuild b = mixedRoom();
    for (int k = 0; k < 3; ++k) {
        GPULight dark = b.lights[static_cast<std::size_t>(k)];
        dark.radiance.w = 0.0f;
        b.lights.push_back(dark);
    }
    std::mt19937 rng(23);
    const ChoiceCells cells = choiceCells(static_cast<std::uint32_t>(b.lights.size()), rng);
    SceneData S = sceneOf(b);
    S.cellRange = cells.ranges.data();
    S.cellEntry = cells.entries.data();
    S.grid.params = float4(0.1f, 0.2f, 0.0f, 1.0f);
    std::uniform_real_distribution<float> ux(-1.0f, 11.0f), uy(-0.5f, 3.5f);
    std::uniform_int_distribution<int> cell(-1, static_cast<int>(cells.ranges.size()) - 1);
    std::uniform_int_distribution<std::uint32_t> seeds;
    int listed = 0, empty = 0, tree = 0;
    for (const float eps : {0.0f, 0.1f, 1.0f}) {
        S.grid.params.x = eps;
        for (const std::uint32_t batch : {1u, 3u, 8u, 13u, 16u, 40u}) {
            std::vector<LampChoice> choices(batch);
            for (LampChoice& c : choices) {
                c.x = float3(ux(rng), uy(rng), ux(rng));
                c.n = randomUnit(rng);
                c.cell = cell(rng);
                c.seedIn = seeds(rng);
                tree += c.cell < 0;
                listed += c.cell >= 0 && cells.ranges[static_cast<std::size_t>(c.cell)].y > 8u;
                empty += c.cell >= 0 && cells.ranges[static_cast<std::size_t>(c.cell)].y == 0u;
            }
            expectChoicesOfOneCall<simd::Lanes<1>>(S, choices, "1 lane");
            expectChoicesOfOneCall<simd::Lanes<4>>(S, choices, "4 lanes");
            expectChoicesOfOneCall<simd::Lanes<8>>(S, choices, "8 lanes");
            expectChoicesOfOneCall<simd::Lanes<16>>(S, choices, "16 lanes");
        }
    }
    EXPECT_GT(listed, 40);
    EXPECT_GT(empty, 3);
    EXPECT_GT(tree, 3);
}

// Light trees the descent meets: built over rooms of 1 to 48 lamps of every shape, one of ceiling discs that
// points above them cannot see, and trees made by hand: a root leaf of eleven lamps, and chains of inner
// nodes around the descent's step limit (each with a dark sibling, so that the walk goes all the way down).
struct TreeCase {
    std::string name;
    LightBuild b;
    bool reachesLeaves = true; // false for a chain as long as the step limit or longer
};

std::vector<TreeCase> descentTrees() {
    std::vector<TreeCase> trees;
    trees.push_back({"mixed room", mixedRoom()});
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> ux(0.0f, 10.0f), uy(0.5f, 3.0f), ul(100.0f, 2000.0f);
    for (int lamps : {1, 2, 3, 4, 5, 6, 9, 17, 33}) {
        LightBuild b;
        for (int i = 0; i < lamps; ++i) {
            const float3 p(ux(rng), uy(rng), ux(rng));
            if (i % 3 == 0)
                b.addSphere(std::nullopt, p, 0.1f, ul(rng), kWhite);
            else if (i % 3 == 1)
                b.addDisc(std::nullopt, p, randomUnit(rng), 0.05f, ul(rng), 1.0f + 4.0f * (i % 2), kWhite);
            else
                b.addQuad(std::nullopt, p, p + float3(0.8f, 0.0f, 0.3f), randomUnit(rng), 0.02f, ul(rng),
                          kWhite);
        }
        b.buildTree();
        trees.push_back({std::to_string(lamps) + " lamps", std::move(b)});
    }
    {
        LightBuild b;
        for (int i = 0; i < 8; ++i)
            b.addDisc(std::nullopt, float3(ux(rng), 3.0f, ux(rng)), float3(0, -1, 0), 0.05f, ul(rng), 2.0f,
                      kWhite);
        b.buildTree();
        trees.push_back({"ceiling discs", std::move(b)});
    }
    {
        LightBuild b = mixedRoom();
        GPULightNode leaf = b.nodes[0];
        leaf.info = uint4(0u, 11u, 1u, 0u);
        b.nodes = {leaf};
        trees.push_back({"a root leaf of 11", std::move(b)});
    }
    for (int chain : {kMaxTreeSteps - 2, kMaxTreeSteps - 1, kMaxTreeSteps, kMaxTreeSteps + 1}) {
        LightBuild b = mixedRoom();
        const GPULightNode bounds = b.nodes[0];
        // Inner node k at 2k, its dark leaf (no flux) at 2k + 1, the next inner node or the last leaf at
        // 2k + 2.
        std::vector<GPULightNode> nodes;
        for (int k = 0; k < chain; ++k) {
            GPULightNode inner = bounds;
            const std::uint32_t next = static_cast<std::uint32_t>(2 * (k + 1));
            inner.info = uint4(next, next - 1u, 0u, 0u);
            GPULightNode dark = bounds;
            dark.bmin.w = 0.0f;
            dark.info = uint4(static_cast<std::uint32_t>(k % 40), 2u, 1u, 0u);
            nodes.push_back(inner);
            nodes.push_back(dark);
        }
        GPULightNode last = bounds;
        last.info = uint4(3u, 4u, 1u, 0u);
        nodes.push_back(last);
        b.nodes = nodes;
        trees.push_back({"a chain of " + std::to_string(chain), std::move(b), chain < kMaxTreeSteps});
    }
    return trees;
}

// The descents of `points` in lanes of width Ln::size, lane k of every pass left out where skip(k) holds:
// each descent must give the lamp, the probability's bits and the random state of one `selectLight` call,
// and a lane left out must keep its outputs. Counts the choices made and the descents that failed.
template <class Ln>
void expectDescentsOfOneCall(const SceneData& S, const std::vector<std::pair<float3, float3>>& points,
                             std::uint32_t seed0, const std::string& what, int& chosen, int& failed) {
    constexpr int N = Ln::size;
    const auto bits = [](float v) { return std::bit_cast<std::uint32_t>(v); };
    for (std::size_t p0 = 0; p0 < points.size(); p0 += N) {
        alignas(64) float at[6][N];
        std::uint32_t seed[N], seedIn[N];
        int li[N];
        float pmf[N];
        bool todo[N];
        for (int i = 0; i < N; ++i) {
            const std::size_t k = std::min(p0 + static_cast<std::size_t>(i), points.size() - 1);
            const auto& [x, n] = points[k];
            at[0][i] = x.x;
            at[1][i] = x.y;
            at[2][i] = x.z;
            at[3][i] = n.x;
            at[4][i] = n.y;
            at[5][i] = n.z;
            seedIn[i] = seed[i] =
                pcgHash(seed0 + static_cast<std::uint32_t>(p0) + static_cast<std::uint32_t>(i));
            todo[i] = p0 + static_cast<std::size_t>(i) < points.size() && (N == 1 || (p0 / N + i) % 5 != 3);
            li[i] = -7;
            pmf[i] = -7.0f;
        }
        const PointLanes<Ln> lanes{Ln::load(at[0]), Ln::load(at[1]), Ln::load(at[2]),
                                   Ln::load(at[3]), Ln::load(at[4]), Ln::load(at[5])};
        selectLightsLanes<Ln>(S, lanes, todo, seed, li, pmf);
        for (int i = 0; i < N; ++i) {
            const std::string where = what + ", lane " + std::to_string(i) + " of pass " + std::to_string(p0);
            if (!todo[i]) {
                EXPECT_EQ(li[i], -7) << where;
                EXPECT_EQ(seed[i], seedIn[i]) << where;
                continue;
            }
            const auto& [x, n] = points[p0 + static_cast<std::size_t>(i)];
            std::uint32_t s1 = seedIn[i];
            float q = -1.0f;
            const int ref = selectLight(S, x, n, s1, q);
            EXPECT_EQ(li[i], ref) << where;
            EXPECT_EQ(bits(pmf[i]), bits(q)) << where;
            EXPECT_EQ(seed[i], s1) << where;
            (ref >= 0 ? chosen : failed) += 1;
        }
    }
}

TEST(LightChoice, TreeDescentsInLanesAreTheOnePathDescentsBitForBit) {
    // Trees of every size, leaves of one to eleven lamps, nodes nothing below can light, and chains of
    // inner nodes on both sides of the step limit; points among, behind and inside the lamps, at a lamp's
    // centre and not a number. Descended in lanes of 1, 4, 8 and 16, some lanes left out, each descent must
    // be one `selectLight` call's, bit for bit.
    std::mt19937 rng(41);
    std::uniform_real_distribution<float> ux(-1.0f, 11.0f), uy(-0.5f, 4.5f);
    for (const TreeCase& t : descentTrees()) {
        const SceneData S = sceneOf(t.b);
        std::vector<std::pair<float3, float3>> points{{float3(t.b.lights[0].posType), float3(0, 1, 0)},
                                                      {float3(std::nanf(""), 1.0f, 1.0f), float3(0, 1, 0)}};
        for (int k = 0; k < 150; ++k) points.push_back({float3(ux(rng), uy(rng), ux(rng)), randomUnit(rng)});
        int chosen = 0, failed = 0;
        expectDescentsOfOneCall<simd::Lanes<1>>(S, points, 1u, t.name + ", 1 lane", chosen, failed);
        expectDescentsOfOneCall<simd::Lanes<4>>(S, points, 2u, t.name + ", 4 lanes", chosen, failed);
        expectDescentsOfOneCall<simd::Lanes<8>>(S, points, 3u, t.name + ", 8 lanes", chosen, failed);
        expectDescentsOfOneCall<simd::Lanes<16>>(S, points, 4u, t.name + ", 16 lanes", chosen, failed);
        // Every tree makes choices, and fails at least at the point that is not a number; a chain as long
        // as the step limit or longer never reaches its leaf.
        if (t.reachesLeaves) {
            EXPECT_GT(chosen, 100) << t.name;
        } else {
            EXPECT_EQ(chosen, 0) << t.name;
        }
        EXPECT_GT(failed, 3) << t.name;
    }
}

// ---------------------------------------------------------------------------------------------------------
// Points on lamps
// ---------------------------------------------------------------------------------------------------------

struct Emitter {
    const char* name;
    GPULight light;
};

std::vector<Emitter> emitters() {
    LightBuild b;
    b.addSphere(std::nullopt, float3(0.0f, 2.5f, 0.0f), 0.12f, 600.0f, kWhite);
    b.addDisc(std::nullopt, float3(0.0f, 2.5f, 0.0f), float3(0, -1, 0), 0.3f, 800.0f, 1.5684f, kWhite);
    b.addDisc(std::nullopt, float3(0.0f, 2.5f, 0.0f), glm::normalize(float3(0.4f, -1.0f, 0.3f)), 0.2f, 800.0f,
              8.0f, kWhite);
    b.addQuad(std::nullopt, float3(-1.0f, 2.5f, 0.0f), float3(1.0f, 2.5f, 0.0f), float3(0, -1, 0), 0.02f,
              1200.0f, kWhite);
    b.addQuad(std::nullopt, float3(-0.5f, 2.5f, -0.5f), float3(0.7f, 2.3f, 0.5f), float3(0.2f, -1, 0.1f),
              0.3f, 900.0f, kWhite);
    return {{"sphere", b.lights[0]},
            {"downlight disc", b.lights[1]},
            {"tilted narrow disc", b.lights[2]},
            {"strip", b.lights[3]},
            {"wide tilted quad", b.lights[4]}};
}

// Shading points and normals that see the emitters from near, far and at grazing angles.
struct Receiver {
    float3 x;
    float3 n;
};

std::vector<Receiver> receivers() {
    return {
        {{0.0f, 2.3f, 0.05f}, {0, 1, 0}},                                // close under the lamp
        {{0.3f, 1.2f, -0.4f}, glm::normalize(float3(0.1f, 1.0f, 0.2f))}, // below, oblique
        {{1.4f, 2.44f, 0.0f}, {-1, 0, 0}}, // near the lamp's plane, beyond the end
        {{-2.0f, 0.0f, 1.5f}, glm::normalize(float3(0.5f, 1.0f, 0.0f))}, // far on the floor
        {{0.2f, 2.45f, 0.0f}, {0, 1, 0}},                                // a few centimetres under a strip
    };
}

bool insideTriangle(float3 p, float3 a, float3 b, float3 c, float tol) {
    const float3 n = glm::cross(b - a, c - a);
    const float area2 = glm::dot(n, n);
    const float u = glm::dot(glm::cross(c - b, p - b), n) / area2;
    const float v = glm::dot(glm::cross(a - c, p - c), n) / area2;
    const float w = 1.0f - u - v;
    return u >= -tol && v >= -tol && w >= -tol;
}

// The sampled point lies on the emitting surface (for a disc: inside its 24-gon, the proxy fan).
void expectOnSurface(const GPULight& L, float3 y) {
    const float3 c = float3(L.posType);
    const float3 n = float3(L.normalRadius);
    const float r = L.normalRadius.w;
    if (L.posType.w == 1.0f) {
        EXPECT_NEAR(glm::distance(y, c), r, 1e-4f * r + 1e-5f);
        return;
    }
    EXPECT_NEAR(glm::dot(y - c, n), 0.0f, 1e-5f);
    if (L.posType.w == 2.0f) {
        const float3 u = float3(L.uArea), v = float3(L.vExp);
        EXPECT_LE(std::fabs(glm::dot(y - c, glm::normalize(u))), glm::length(u) * (1 + 1e-5f));
        EXPECT_LE(std::fabs(glm::dot(y - c, glm::normalize(v))), glm::length(v) * (1 + 1e-5f) + 1e-6f);
        return;
    }
    bool inside = false;
    for (int k = 0; k < 24 && !inside; ++k) {
        const float3 p1 = discRimPoint(c, float3(L.uArea), float3(L.vExp), r, float(k), 24.0f);
        const float3 p2 = discRimPoint(c, float3(L.uArea), float3(L.vExp), r, float(k + 1), 24.0f);
        inside = insideTriangle(y, c, p1, p2, 1e-5f);
    }
    EXPECT_TRUE(inside) << y.x << " " << y.y << " " << y.z;
}

TEST(LightSampling, SampledDensityEqualsEvaluatedDensity) {
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> u01(0.0f, 1.0f);
    for (const Emitter& e : emitters()) {
        for (const Receiver& rcv : receivers()) {
            SCOPED_TRACE(::testing::Message()
                         << e.name << " from " << rcv.x.x << "," << rcv.x.y << "," << rcv.x.z);
            int accepted = 0;
            for (int k = 0; k < 400; ++k) {
                const float2 u(std::min(u01(rng), kOneMinusEpsilon), std::min(u01(rng), kOneMinusEpsilon));
                LightSample ls;
                if (!sampleLight(e.light, rcv.x, u, ls)) continue;
                ++accepted;
                EXPECT_NEAR(glm::length(ls.dir), 1.0f, 1e-5f);
                const float3 y = rcv.x + ls.dir * ls.dist;
                expectOnSurface(e.light, y);
                const float pdf = lightPdf(e.light, rcv.x, y, ls.dir);
                EXPECT_NEAR(pdf, ls.pdf, 2e-3f * ls.pdf);
                const float3 Le = lightLe(e.light, ls.dir);
                EXPECT_NEAR(luminance(Le), luminance(ls.Le), 1e-3f * luminance(ls.Le));
            }
            // A one-sided emitter can be sampled exactly from in front of its plane.
            const bool inFront =
                lightShape(e.light) == LIGHT_SPHERE ||
                glm::dot(rcv.x - float3(e.light.posType), float3(e.light.normalRadius)) > 0.0f;
            EXPECT_EQ(accepted > 0, inFront);
        }
    }
}

// Irradiance at (x, n) by brute-force integration over the lamp's emitting surface.
double bruteForceIrradiance(const GPULight& L, float3 x, float3 n) {
    const float3 c = float3(L.posType);
    double E = 0.0;
    const auto add = [&](float3 y, float3 ny, double dA) {
        const float3 d = y - x;
        const double d2 = glm::dot(d, d);
        const float3 dir = d / static_cast<float>(std::sqrt(d2));
        const double cosY = -glm::dot(dir, ny);
        const double cosX = glm::dot(dir, n);
        if (cosY <= 0.0 || cosX <= 0.0) return;
        E += luminance(lightLe(L, dir)) * cosX * cosY / d2 * dA;
    };
    const int shape = lightShape(L);
    if (shape == LIGHT_SPHERE) {
        const double r = L.normalRadius.w;
        const int nt = 400, np = 800;
        for (int i = 0; i < nt; ++i) {
            const double th = (i + 0.5) * M_PI / nt;
            for (int j = 0; j < np; ++j) {
                const double ph = (j + 0.5) * 2.0 * M_PI / np;
                const float3 ny(static_cast<float>(std::sin(th) * std::cos(ph)),
                                static_cast<float>(std::cos(th)),
                                static_cast<float>(std::sin(th) * std::sin(ph)));
                add(c + ny * static_cast<float>(r), ny,
                    r * r * std::sin(th) * (M_PI / nt) * (2.0 * M_PI / np));
            }
        }
    } else if (shape == LIGHT_QUAD) {
        const float3 u = float3(L.uArea), v = float3(L.vExp);
        const int nu = 4000, nv = 16;
        const double dA = L.uArea.w / (double(nu) * nv);
        for (int i = 0; i < nu; ++i) {
            for (int j = 0; j < nv; ++j) {
                const float s = (i + 0.5f) / nu * 2.0f - 1.0f, t = (j + 0.5f) / nv * 2.0f - 1.0f;
                add(c + u * s + v * t, float3(L.normalRadius), dA);
            }
        }
    } else {
        // The 24 fan triangles, each cut into m^2 similar triangles evaluated at their centroids.
        const int m = 80;
        const float r = L.normalRadius.w;
        for (int k = 0; k < 24; ++k) {
            const float3 p1 = discRimPoint(c, float3(L.uArea), float3(L.vExp), r, float(k), 24.0f);
            const float3 p2 = discRimPoint(c, float3(L.uArea), float3(L.vExp), r, float(k + 1), 24.0f);
            const float3 e1 = (p1 - c) / float(m), e2 = (p2 - c) / float(m);
            const double dA = 0.5 * glm::length(glm::cross(p1 - c, p2 - c)) / (double(m) * m);
            for (int i = 0; i < m; ++i) {
                for (int j = 0; i + j < m; ++j) {
                    const float3 base = c + e1 * float(i) + e2 * float(j);
                    add(base + (e1 + e2) / 3.0f, float3(L.normalRadius), dA);
                    if (i + j < m - 1) add(base + (e1 + e2) * (2.0f / 3.0f), float3(L.normalRadius), dA);
                }
            }
        }
    }
    return E;
}

// Irradiance estimated with the lamp's own sampler: jittered strata of the two numbers, fixed seed.
double sampledIrradiance(const GPULight& L, float3 x, float3 n) {
    const int g = 256;
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> jitter(0.0f, 1.0f);
    double E = 0.0;
    for (int i = 0; i < g; ++i) {
        for (int j = 0; j < g; ++j) {
            const float2 u(std::min((i + jitter(rng)) / g, kOneMinusEpsilon),
                           std::min((j + jitter(rng)) / g, kOneMinusEpsilon));
            LightSample ls;
            if (!sampleLight(L, x, u, ls)) continue;
            const double cosX = glm::dot(ls.dir, n);
            if (cosX <= 0.0) continue;
            E += luminance(ls.Le) * cosX / ls.pdf;
        }
    }
    return E / (double(g) * g);
}

TEST(LightSampling, IrradianceIsUnbiasedAgainstSurfaceIntegration) {
    for (const Emitter& e : emitters()) {
        for (const Receiver& rcv : receivers()) {
            SCOPED_TRACE(::testing::Message()
                         << e.name << " from " << rcv.x.x << "," << rcv.x.y << "," << rcv.x.z);
            if (lightShape(e.light) == LIGHT_SPHERE && insideSphereLamp(e.light, rcv.x)) continue;
            const double reference = bruteForceIrradiance(e.light, rcv.x, rcv.n);
            const double estimate = sampledIrradiance(e.light, rcv.x, rcv.n);
            EXPECT_NEAR(estimate, reference, 0.01 * reference + 1e-6);
        }
    }
}

// The flux through a sphere around the lamp, from irradiance estimated with the lamp's sampler on a grid of
// points over that sphere, equals the lumens of the scene entry it was built from.
TEST(LightSampling, IrradianceOverAnEnclosingSphereAddsUpToTheLumens) {
    std::vector<SceneDescription::LightDef> defs(5);
    for (auto& d : defs) d.position = {0.0f, 0.0f, 0.0f};
    defs[0].kind = "pendant";
    defs[1].kind = "downlight";
    defs[2].kind = "downlight";
    defs[2].cone_deg = 40.0f;
    defs[2].direction = {{0.3f, -1.0f, 0.5f}};
    defs[3].kind = "wall";
    defs[3].direction = {{1.0f, 0.0f, 0.0f}};
    defs[4].kind = "strip";
    defs[4].end = {{0.4f, 0.1f, 0.3f}};
    const LightBuild b = LightBuild::build(defs, nullptr);
    ASSERT_EQ(b.lights.size(), defs.size());

    const double R = 1.5;
    const int nt = 90, np = 120, g = 6;
    for (const GPULight& L : b.lights) {
        SCOPED_TRACE(::testing::Message() << "shape " << L.posType.w << " exponent " << L.vExp.w);
        double flux = 0.0;
        for (int i = 0; i < nt; ++i) {
            const double th = (i + 0.5) * M_PI / nt;
            for (int j = 0; j < np; ++j) {
                const double ph = (j + 0.5) * 2.0 * M_PI / np;
                const float3 out(static_cast<float>(std::sin(th) * std::cos(ph)),
                                 static_cast<float>(std::cos(th)),
                                 static_cast<float>(std::sin(th) * std::sin(ph)));
                const float3 x = out * static_cast<float>(R);
                double E = 0.0;
                for (int a = 0; a < g; ++a) {
                    for (int c = 0; c < g; ++c) {
                        LightSample ls;
                        if (!sampleLight(L, x, float2((a + 0.5f) / g, (c + 0.5f) / g), ls)) continue;
                        E += luminance(ls.Le) * std::max(0.0f, -glm::dot(ls.dir, out)) / ls.pdf;
                    }
                }
                flux += E / (g * g) * R * R * std::sin(th) * (M_PI / nt) * (2.0 * M_PI / np);
            }
        }
        EXPECT_NEAR(flux, L.extra.y, 2e-3 * L.extra.y);
    }
}

TEST(LightSampling, StripDensityIntegratesToOneOverTheStrip) {
    const GPULight L = emitters()[3].light;
    const float3 c = float3(L.posType), u = float3(L.uArea), v = float3(L.vExp);
    for (const float3 x : {float3(0.2f, 2.45f, 0.0f), float3(1.5f, 2.45f, 0.0f), float3(-3.0f, 0.0f, 2.0f),
                           float3(0.0f, 2.498f - 1e-5f, 0.3f)}) {
        const int nu = 40000;
        double total = 0.0;
        for (int i = 0; i < nu; ++i) {
            const float s = (i + 0.5f) / nu * 2.0f - 1.0f;
            total += stripAreaPdf(L, x, c + u * s + v * 0.3f) * L.uArea.w / nu;
        }
        EXPECT_NEAR(total, 1.0, 2e-3) << x.x << " " << x.y << " " << x.z;
    }
}

TEST(LightSampling, NothingFromBehindOrInside) {
    const std::vector<Emitter> all = emitters();
    const float2 u(0.3f, 0.7f);
    LightSample ls;
    // Above the downward disc and the strip: behind the emitters.
    for (const int k : {1, 3}) {
        const GPULight& L = all[k].light;
        const float3 x(0.1f, 2.8f, 0.05f);
        EXPECT_EQ(lightWeight(L, x, float3(0, -1, 0)), 0.0f);
        for (int i = 0; i < 16; ++i) {
            EXPECT_FALSE(sampleLight(L, x, float2((i + 0.5f) / 16.0f, u.y), ls)) << all[k].name;
        }
        const float3 dir = glm::normalize(float3(L.posType) - x);
        EXPECT_EQ(lightPdf(L, x, float3(L.posType), dir), 0.0f);
        EXPECT_EQ(lightLe(L, dir), float3(0.0f));
    }
    // Inside (or on) the sphere lamp.
    const GPULight& sphere = all[0].light;
    const float r = sphere.normalRadius.w;
    for (const float f : {0.0f, 0.5f, 1.0f, 1.00004f}) {
        const float3 x = float3(sphere.posType) + float3(0.0f, -r * f, 0.0f);
        EXPECT_FALSE(sampleLight(sphere, x, u, ls)) << f;
        EXPECT_EQ(lightPdf(sphere, x, float3(sphere.posType), float3(0, 1, 0)), 0.0f) << f;
    }
    EXPECT_TRUE(sampleLight(sphere, float3(sphere.posType) + float3(0.0f, -1.01f * r, 0.0f), u, ls));
    // Spheres glow the same in every direction.
    EXPECT_EQ(lightLe(sphere, float3(0, 1, 0)), float3(sphere.radiance));
}

// The disc sampler's corner table holds exactly the floats of the cosine and sine calls discRimPoint makes.
TEST(LightSampling, DiscRimTableIsTheCallsBitForBit) {
    const DiscRimAngles& a = discRimAngles();
    volatile float corners = static_cast<float>(kDiscRimCorners);
    for (int k = 0; k <= kDiscRimCorners; ++k) {
        const float ang = TWO_PI * static_cast<float>(k) / corners;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(a.cosA[k]), std::bit_cast<std::uint32_t>(std::cos(ang))) << k;
        EXPECT_EQ(std::bit_cast<std::uint32_t>(a.sinA[k]), std::bit_cast<std::uint32_t>(std::sin(ang))) << k;
    }
}

} // namespace
} // namespace qm
