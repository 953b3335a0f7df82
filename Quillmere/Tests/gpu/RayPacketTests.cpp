// Packets and batches of rays give every ray what the one-ray queries give it.
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/AccelerationStructure.hpp"
#include "gpu/RayQuery.hpp"

namespace qm::gpu {
namespace {

// A soup of small random triangles in the unit cube around the origin.
struct Soup {
    std::vector<packed_float3> vertices;
    std::shared_ptr<AccelerationStructure> as = AccelerationStructure::make();
    explicit Soup(int triangles, unsigned seed = 7) {
        std::mt19937 rng(seed);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f), s(-0.15f, 0.15f);
        for (int t = 0; t < triangles; ++t) {
            const float3 c(u(rng), u(rng), u(rng));
            for (int k = 0; k < 3; ++k) vertices.push_back(c + float3(s(rng), s(rng), s(rng)));
        }
        TriangleGeometryView g;
        g.vertices = reinterpret_cast<const std::byte*>(vertices.data());
        g.vertexBytes = vertices.size() * sizeof(packed_float3);
        g.triangleCount = std::size_t(triangles);
        as->build(g);
    }
};

TEST(RayPackets, EveryLaneMatchesTheOneRayQuery) {
    const Soup soup(3000);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), range(0.0f, 1.5f);
    int hits = 0, blocked = 0;
    for (int packet = 0; packet < 400; ++packet) {
        // Rays from one origin, as occlusion rays; some lanes unused or refused.
        const float3 o(u(rng) * 0.5f, u(rng) * 0.5f, u(rng) * 0.5f);
        Ray rays[kRayPacket];
        const int count = 1 + packet % kRayPacket;
        for (int i = 0; i < count; ++i) {
            rays[i] = Ray{o, glm::normalize(float3(u(rng), u(rng), u(rng))), 0.0f, range(rng)};
            if (packet % 13 == 0 && i == 1) rays[i].direction.x = std::numeric_limits<float>::quiet_NaN();
            if (packet % 17 == 0 && i == 2) rays[i].minDistance = rays[i].maxDistance + 1.0f;
        }
        RayHit packed[kRayPacket];
        closestHit8(soup.as.get(), rays, count, packed);
        const std::uint32_t mask = anyHit8(soup.as.get(), rays, count);
        for (int i = 0; i < count; ++i) {
            const RayHit one = closestHit(soup.as.get(), rays[i]);
            ASSERT_EQ(packed[i].hit, one.hit) << packet << " " << i;
            EXPECT_EQ(packed[i].distance, one.distance);
            EXPECT_EQ(packed[i].primitiveIndex, one.primitiveIndex);
            EXPECT_EQ(packed[i].u, one.u);
            EXPECT_EQ(packed[i].v, one.v);
            EXPECT_EQ(((mask >> i) & 1u) != 0u, anyHit(soup.as.get(), rays[i]));
            hits += one.hit;
            blocked += (mask >> i) & 1u;
        }
        EXPECT_EQ(mask >> count, 0u);
    }
    EXPECT_GT(hits, 100);
    EXPECT_EQ(hits, blocked);
    // A missing structure misses every lane.
    Ray r[1] = {Ray{}};
    RayHit h[1];
    closestHit8(nullptr, r, 1, h);
    EXPECT_FALSE(h[0].hit);
    EXPECT_EQ(anyHit8(nullptr, r, 1), 0u);
}

TEST(RayPackets, BatchesOfAnyLengthMatchTheOneRayQuery) {
    // Incoherent rays (scattered origins and directions), more than one occlusion stream's worth, some
    // refused.
    const Soup soup(3000);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), range(0.0f, 2.0f);
    std::vector<Ray> rays(613);
    for (std::size_t i = 0; i < rays.size(); ++i) {
        rays[i] = Ray{float3(u(rng), u(rng), u(rng)), float3(u(rng), u(rng), u(rng)), 0.0f, range(rng)};
    }
    // Every way a ray can be refused or have its range adjusted, spread over the packets' lanes.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::function<void(Ray&)> edits[] = {
        [&](Ray& r) { r.origin.y = inf; },
        [&](Ray& r) { r.minDistance = r.maxDistance + 1.0f; },
        [&](Ray& r) { r.minDistance = nan; },
        [&](Ray& r) { r.maxDistance = nan; },
        [&](Ray& r) { r.minDistance = inf; },
        [&](Ray& r) { r.direction.z = nan; },
        [&](Ray& r) { r.direction.x = 2.0f * kMaxRayComponent; },
        [&](Ray& r) { r.origin.z = -2.0f * kMaxRayComponent; },
        [&](Ray& r) { r.minDistance = -0.5f; },
        [&](Ray& r) { r.minDistance = 0.3f; },
        [&](Ray& r) { r.maxDistance = inf; },
        [&](Ray& r) { r.maxDistance = -0.0f; },
    };
    for (std::size_t i = 0; i < rays.size(); i += 5) edits[(i / 5) % std::size(edits)](rays[i]);
    const int count = static_cast<int>(rays.size());
    std::vector<RayHit> hits(rays.size());
    std::unique_ptr<bool[]> blocked(new bool[rays.size()]);
    closestHits(soup.as.get(), rays.data(), count, hits.data());
    anyHits(soup.as.get(), rays.data(), count, blocked.get());
    int hit = 0;
    for (std::size_t i = 0; i < rays.size(); ++i) {
        const RayHit one = closestHit(soup.as.get(), rays[i]);
        ASSERT_EQ(hits[i].hit, one.hit) << i;
        EXPECT_EQ(hits[i].primitiveIndex, one.primitiveIndex) << i;
        EXPECT_EQ(hits[i].distance, one.distance) << i;
        EXPECT_EQ(blocked[i], anyHit(soup.as.get(), rays[i])) << i;
        hit += one.hit;
    }
    EXPECT_GT(hit, 100);
    EXPECT_LT(hit, count - 100);
    // Without a structure nothing is blocked.
    anyHits(nullptr, rays.data(), count, blocked.get());
    for (std::size_t i = 0; i < rays.size(); ++i) EXPECT_FALSE(blocked[i]);
}

TEST(RayPackets, StreamsLaidOutInRegionsAndClosedUpMatchTheOneRayQuery) {
    // Rays set into four regions of a stream with gaps after them (as a wavefront lays out its shadow rays),
    // some refused, then the regions closed up by moves that overlap; each ray is then answered as the
    // one-ray query answers it, and moving rays carries their refusal along.
    const Soup soup(3000);
    std::mt19937 rng(21);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), range(0.0f, 2.0f);
    constexpr int kRegion = 60;
    const int filled[4] = {60, 0, 37, 11};
    OcclusionStream<4 * kRegion> stream;
    std::vector<Ray> want;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < filled[j]; ++i) {
            Ray r{float3(u(rng), u(rng), u(rng)), float3(u(rng), u(rng), u(rng)), 0.0f, range(rng)};
            if (i % 9 == 4) r.direction.y = std::numeric_limits<float>::quiet_NaN();
            if (i % 9 == 7) r.minDistance = r.maxDistance + 1.0f;
            stream.set(j * kRegion + i, r);
            want.push_back(r);
        }
    int at = 0;
    for (int j = 0; j < 4; ++j) {
        stream.move(at, j * kRegion, filled[j]);
        at += filled[j];
    }
    ASSERT_EQ(at, static_cast<int>(want.size()));
    bool blocked[4 * kRegion];
    anyHits(soup.as.get(), stream, at, blocked);
    int hits = 0;
    for (int i = 0; i < at; ++i) {
        EXPECT_EQ(blocked[i], anyHit(soup.as.get(), want[std::size_t(i)])) << i;
        hits += blocked[i];
    }
    EXPECT_GT(hits, 10);
    EXPECT_LT(hits, at - 10);
    // Without a structure nothing is blocked.
    anyHits(nullptr, stream, at, blocked);
    for (int i = 0; i < at; ++i) EXPECT_FALSE(blocked[i]);
}

TEST(RayPackets, HitDistancesAreClampedAsTheMathsLibraryClampsThem) {
    // A hit's distance is clamped into its range without calls into the maths library: bit for bit what its
    // fmaxf and fminf give (the compiler's own expansions may order zeros differently), for the numbers a
    // range or a hit can hold, zeros of both signs among them, and a distance that is not a number.
    float (*volatile libMax)(float, float) = ::fmaxf;
    float (*volatile libMin)(float, float) = ::fminf;
    const float inf = std::numeric_limits<float>::infinity(), den = std::numeric_limits<float>::denorm_min();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float nums[] = {0.0f, -0.0f, den, -den, 1e-30f, 0.5f, 1.0f, -1.0f, 3.0e38f, inf, -inf};
    const auto bits = [](float x) { return std::bit_cast<std::uint32_t>(x); };
    for (const float b : nums) {
        for (const float a : nums) {
            EXPECT_EQ(bits(detail::maxOfNumbers(a, b)), bits(libMax(a, b))) << a << " " << b;
            EXPECT_EQ(bits(detail::minOfNumbers(a, b)), bits(libMin(a, b))) << a << " " << b;
        }
        EXPECT_EQ(bits(detail::maxOfNumbers(nan, b)), bits(libMax(nan, b))) << b;
        EXPECT_EQ(bits(detail::minOfNumbers(nan, b)), bits(libMin(nan, b))) << b;
    }
}

TEST(RayPackets, TracedThroughIsTheSecondQueryUpToTheFirstHit) {
    // Two structures and scattered rays, some refused or with adjusted ranges, over several groups of
    // packets and a partial one.
    const Soup first(3000, 7), second(800, 9);
    std::mt19937 rng(13);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f), range(0.0f, 2.0f);
    std::vector<Ray> rays(150);
    for (Ray& r : rays)
        r = Ray{float3(u(rng), u(rng), u(rng)), float3(u(rng), u(rng), u(rng)), 0.0f, range(rng)};
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    const std::function<void(Ray&)> edits[] = {
        [&](Ray& r) { r.origin.y = inf; },      [&](Ray& r) { r.minDistance = r.maxDistance + 1.0f; },
        [&](Ray& r) { r.maxDistance = nan; },   [&](Ray& r) { r.direction.z = nan; },
        [&](Ray& r) { r.minDistance = 0.3f; },  [&](Ray& r) { r.maxDistance = inf; },
        [&](Ray& r) { r.minDistance = -0.5f; }, [&](Ray& r) { r.maxDistance = -0.0f; },
    };
    for (std::size_t i = 0; i < rays.size(); i += 7) edits[(i / 7) % std::size(edits)](rays[i]);
    const int count = static_cast<int>(rays.size());

    // What the two queries give one after the other.
    std::vector<RayHit> wantFirst(rays.size()), wantSecond(rays.size());
    closestHits(first.as.get(), rays.data(), count, wantFirst.data());
    std::vector<Ray> upTo = rays;
    for (std::size_t i = 0; i < rays.size(); ++i)
        if (wantFirst[i]) upTo[i].maxDistance = wantFirst[i].distance;
    closestHits(second.as.get(), upTo.data(), count, wantSecond.data());
    std::vector<RayHit> wantAlone(rays.size());
    closestHits(second.as.get(), rays.data(), count, wantAlone.data());

    const struct {
        const AccelerationStructure *a, *b;
    } cases[] = {{first.as.get(), second.as.get()}, {nullptr, second.as.get()}, {first.as.get(), nullptr}};
    for (const auto& c : cases) {
        std::vector<RayHit> gotFirst(rays.size()), gotSecond(rays.size());
        std::vector<int> calls(rays.size(), 0);
        int ready = 0; // rays whose first hit was in place when `between` ran for them
        closestHitsThrough(c.a, c.b, rays.data(), count, gotFirst.data(), gotSecond.data(), false,
                           [&](int i) {
                               ++calls[std::size_t(i)];
                               ready += c.a ? gotFirst[std::size_t(i)].hit == wantFirst[std::size_t(i)].hit
                                            : !gotFirst[std::size_t(i)].hit;
                           });
        EXPECT_EQ(ready, count);
        int firstHits = 0, secondHits = 0;
        for (std::size_t i = 0; i < rays.size(); ++i) {
            EXPECT_EQ(calls[i], 1) << i;
            const RayHit f = c.a ? wantFirst[i] : RayHit{};
            const RayHit sWant = !c.b ? RayHit{} : c.a ? wantSecond[i] : wantAlone[i];
            ASSERT_EQ(gotFirst[i].hit, f.hit) << i;
            EXPECT_EQ(gotFirst[i].distance, f.distance) << i;
            EXPECT_EQ(gotFirst[i].primitiveIndex, f.primitiveIndex) << i;
            ASSERT_EQ(gotSecond[i].hit, sWant.hit) << i;
            EXPECT_EQ(gotSecond[i].distance, sWant.distance) << i;
            EXPECT_EQ(gotSecond[i].primitiveIndex, sWant.primitiveIndex) << i;
            EXPECT_EQ(gotSecond[i].u, sWant.u) << i;
            EXPECT_EQ(gotSecond[i].v, sWant.v) << i;
            firstHits += gotFirst[i].hit;
            secondHits += gotSecond[i].hit;
        }
        if (c.a) {
            EXPECT_GT(firstHits, 20);
        }
        if (c.b) {
            EXPECT_GT(secondHits, 5);
        }
    }
}

} // namespace
} // namespace qm::gpu
