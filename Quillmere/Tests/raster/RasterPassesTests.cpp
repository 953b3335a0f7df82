// Whole realtime frames of small rooms made by code: the glass passes and their order, a sphere lamp's
// proxy where the eye ray passes beside the sphere, and a furnished room whose every target stays finite
// and whose floor under a low table is lit by the room, not by the open sky.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fixtures/SceneModels.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/RayQuery.hpp"
#include "gpu/Texture.hpp"
#include "pathtracer/Renderer.hpp"
#include "raster/RasterRenderer.hpp"
#include "shaders/RasterResolve.hpp"

namespace qm {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

ModelMaterial glassMaterial(float frostedRoughness, float4 tint = float4(0.9f, 0.95f, 0.9f, 1.0f)) {
    ModelMaterial m = fixtures::material("glass", tint);
    m.transmission = 1.0f;
    m.roughness = 0.0f;
    m.transmissionRoughness = frostedRoughness;
    return m;
}

// A model built in code and the realtime frames of it.
struct Room {
    LoadedModel model;
    SceneDescription scene;
    std::shared_ptr<Renderer> pt;
    std::shared_ptr<RasterRenderer> rr;

    std::uint32_t material(ModelMaterial m) {
        model.materials.push_back(std::move(m));
        return std::uint32_t(model.materials.size() - 1);
    }
    // A quad a, b, c, d (counter-clockwise seen from its front), as two triangles.
    void quad(float3 a, float3 b, float3 c, float3 d, std::uint32_t mat) {
        const float3 n = glm::normalize(glm::cross(b - a, c - a));
        fixtures::addTriangle(model, a, b, c, mat, n);
        fixtures::addTriangle(model, a, c, d, mat, n);
    }
    // An axis-aligned box with its faces outward.
    void box(float3 lo, float3 hi, std::uint32_t mat) {
        const float3 p[8] = {{lo.x, lo.y, lo.z}, {hi.x, lo.y, lo.z}, {hi.x, hi.y, lo.z}, {lo.x, hi.y, lo.z},
                             {lo.x, lo.y, hi.z}, {hi.x, lo.y, hi.z}, {hi.x, hi.y, hi.z}, {lo.x, hi.y, hi.z}};
        quad(p[4], p[5], p[6], p[7], mat); // +z
        quad(p[1], p[0], p[3], p[2], mat); // -z
        quad(p[5], p[1], p[2], p[6], mat); // +x
        quad(p[0], p[4], p[7], p[3], mat); // -x
        quad(p[3], p[7], p[6], p[2], mat); // +y
        quad(p[0], p[1], p[5], p[4], mat); // -y
    }
    // A 1 x 1 m pane facing +z at depth z around (0, 1.25).
    void pane(float z, std::uint32_t mat) {
        quad({-0.5f, 0.75f, z}, {0.5f, 0.75f, z}, {0.5f, 1.75f, z}, {-0.5f, 1.75f, z}, mat);
    }
    // A 4 x 4 m room 2.5 m high around the origin, open to the sky above (walls inward, floor up).
    void openRoom(std::uint32_t mat) {
        quad({-2, 0, 2}, {2, 0, 2}, {2, 0, -2}, {-2, 0, -2}, mat);
        quad({-2, 0, -2}, {2, 0, -2}, {2, 2.5f, -2}, {-2, 2.5f, -2}, mat);
        quad({2, 0, 2}, {-2, 0, 2}, {-2, 2.5f, 2}, {2, 2.5f, 2}, mat);
        quad({-2, 0, 2}, {-2, 0, -2}, {-2, 2.5f, -2}, {-2, 2.5f, 2}, mat);
        quad({2, 0, -2}, {2, 0, 2}, {2, 2.5f, 2}, {2, 2.5f, -2}, mat);
    }

    // Loads the model into the test program's path tracer, under a high sun whose rays never cross a pane
    // within the panes' height, and makes the realtime renderer; `probeRays` 0 leaves the probes unbaked (the
    // open sky lights everything).
    void start(float3 eye, float3 target, float fovDeg, std::uint32_t probeRays = 0,
               const char* maxProbes = "3000") {
        pt = sharedPathTracer();
        model.boundsMin = model.coreBoundsMin = float3(-2.0f, 0.0f, -2.0f);
        model.boundsMax = model.coreBoundsMax = float3(2.0f, 2.5f, 2.0f);
        pt->load(model, scene);
        pt->camera.eye = {eye.x, eye.y, eye.z};
        pt->camera.target = {target.x, target.y, target.z};
        pt->camera.fov_deg = fovDeg;
        RasterRenderer::Options ro;
        ro.environment = Environment(Env{{"QM_MAX_PROBES", maxProbes}});
        rr = RasterRenderer::create(pt, ro);
        rr->log = [](const std::string&) {};
        rr->prepare();
        while (rr->bakeRays < probeRays)
            if (!rr->bakeStep(0.05, true)) break;
    }

    // One path tracer for the program: its energy tables and sky take longer to make than the frames.
    static std::shared_ptr<Renderer> sharedPathTracer() {
        static const std::shared_ptr<Renderer> shared = [] {
            Renderer::Options o;
            o.environment = Environment(Env{});
            std::shared_ptr<Renderer> r = Renderer::create(gpu::Device::createSystemDefault(), o);
            r->log = [](const std::string&) {};
            EnvironmentPreset day = EnvironmentPreset::preset(TimeOfDay::day);
            day.sunElevationDeg = 80.0f;
            r->setEnvironment(day);
            return r;
        }();
        return shared;
    }

    // One frame of w x h with the debug bits; its linear radiance.
    std::vector<float3> frame(int w, int h, std::uint32_t debug = 0) {
        rr->debugFlags = debug;
        std::shared_ptr<gpu::CommandBuffer> cb = pt->queue->makeCommandBuffer();
        EXPECT_TRUE(rr->encodeFrame(cb, w, h, false));
        cb->commit();
        cb->waitUntilCompleted();
        EXPECT_FALSE(cb->error()) << cb->error()->description;
        return rr->readRadiance();
    }

    // The unit eye ray through window position (px, py) of a w x h frame, as the passes make it.
    float3 eyeRay(float px, float py, int w, int h) const {
        const GPURasterUniforms U = rr->uniforms();
        const float2 ndc = float2(px / float(w), py / float(h)) * 2.0f - 1.0f;
        return glm::normalize(float3(U.camFwd) + ndc.x * float3(U.camRight) - ndc.y * float3(U.camUp));
    }
};

float luminance(float3 c) {
    return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z;
}

// The mean of the central 8 x 8 pixels of a 32 x 32 frame: what is seen through the panes.
float3 centre(const std::vector<float3>& f) {
    float3 s(0.0f);
    for (int y = 12; y < 20; ++y)
        for (int x = 12; x < 20; ++x) s += f[std::size_t(y) * 32 + x];
    return s / 64.0f;
}

bool near3(float3 a, float3 b) {
    for (int i = 0; i < 3; ++i)
        if (!(std::fabs(a[i] - b[i]) <= 1e-4f * std::fmax(std::fabs(b[i]), 1.0f))) return false;
    return true;
}

// Panes in the model's primitive order: a hiding frosted pane (roughness 0.5) is drawn in the first glass
// pass with depth writes, every other pane in the second with the depth test only, so a clear pane in front
// of a hiding one blends over it and one behind it is not drawn, whatever the order.
TEST(GlassPasses, OrderTable) {
    enum Kind { clear, hiding };
    struct Pane {
        Kind kind;
        float z;
    };
    struct Case {
        const char* name;
        std::vector<Pane> panes;
        std::vector<Pane> sameAs;   // a frame with only these panes looks the same through them
        std::vector<Pane> unlikeAs; // a frame with only these panes looks different through them
    };
    const float nearZ = -0.5f, farZ = -1.0f;
    const std::vector<Case> cases = {
        {"a clear pane in front of a hiding pane", {{clear, nearZ}, {hiding, farZ}}, {}, {{hiding, farZ}}},
        {"a clear pane behind a hiding pane", {{clear, farZ}, {hiding, nearZ}}, {{hiding, nearZ}}, {}},
        {"a hiding pane alone", {{hiding, nearZ}}, {}, {}},
    };
    const auto render = [](const std::vector<Pane>& panes, std::uint32_t debug = 0, float wall = 0.6f) {
        Room r;
        const std::uint32_t grey = r.material(fixtures::material("wall", float4(wall, wall, wall, 1)));
        const std::uint32_t mats[2] = {r.material(glassMaterial(0.0f)), r.material(glassMaterial(0.5f))};
        r.openRoom(grey);
        for (const Pane& p : panes) r.pane(p.z, mats[p.kind]);
        r.start({0.0f, 1.25f, 1.5f}, {0.0f, 1.25f, -2.0f}, 20.0f);
        return r.frame(32, 32, debug);
    };
    const float3 empty = centre(render({}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Pane> reversed(c.panes.rbegin(), c.panes.rend());
        const std::vector<float3> a = render(c.panes), b = render(reversed);
        for (std::size_t i = 0; i < a.size(); ++i) ASSERT_TRUE(near3(a[i], b[i])) << "pixel " << i;
        const float3 seen = centre(a);
        EXPECT_FALSE(near3(seen, empty)); // glass was drawn
        if (!c.sameAs.empty()) {
            EXPECT_TRUE(near3(seen, centre(render(c.sameAs))));
        }
        if (!c.unlikeAs.empty()) {
            EXPECT_FALSE(near3(seen, centre(render(c.unlikeAs))));
        }
    }
    // A hiding pane replaces what lies behind it (the first pass is drawn), so a darker wall changes nothing.
    EXPECT_TRUE(near3(centre(render({{hiding, nearZ}}, 0, 0.2f)), centre(render({{hiding, nearZ}}))));
    // With the glass bit no pane is drawn: a clear pane leaves the frame as without it.
    EXPECT_TRUE(near3(centre(render({{clear, nearZ}}, RASTER_OFF_GLASS)), empty));
}

// A sphere lamp's proxy encloses the sphere; where the eye ray passes between the two the fragment is
// discarded, and a discarded fragment writes no depth: the pane behind is drawn there, as it is not where
// the sphere itself is seen.
TEST(LampFittings, ADiscardedProxyFragmentWritesNoDepth) {
    Room r;
    r.openRoom(r.material(fixtures::material("wall", float4(0.6f, 0.6f, 0.6f, 1))));
    r.pane(-1.0f, r.material(glassMaterial(0.0f, float4(0.5f, 0.5f, 0.5f, 1.0f))));
    SceneDescription::LightDef lamp = fixtures::pendant(float3(0.0f, 1.25f, -0.5f), 600.0f);
    const float radius = 0.3f;
    lamp.radius = radius;
    r.scene.lights = {lamp};
    // A narrow view of the sphere's right limb.
    const float3 eye(0.0f, 1.25f, 1.5f), c(0.0f, 1.25f, -0.5f);
    const float limb = std::asin(radius / 2.0f);
    r.start(eye, eye + float3(std::sin(limb), 0.0f, -std::cos(limb)) * 2.0f, 3.0f);
    const int W = 64, H = 64;
    const std::vector<float3> drawn = r.frame(W, H), without = r.frame(W, H, RASTER_OFF_GLASS);
    const GPURasterUniforms U = r.rr->uniforms();
    ASSERT_EQ(float3(U.camPos), eye);
    const auto* aux = r.pt->auxAS.get();
    // Per pixel: 1 when every corner's ray meets the sphere, 2 when every corner's passes inside the proxy
    // but beside the sphere, 0 otherwise.
    const auto classify = [&](int x, int y) {
        int sphere = 0, gap = 0;
        for (const float2 o : {float2(0, 0), float2(1, 0), float2(0, 1), float2(1, 1)}) {
            const float3 d = r.eyeRay(float(x) + o.x, float(y) + o.y, W, H);
            const float3 oc = eye - c;
            const float bq = glm::dot(oc, d), cq = glm::dot(oc, oc) - radius * radius;
            const float disc = bq * bq - cq; // below 0: the ray misses the sphere
            const gpu::RayHit h = gpu::closestHit(aux, eye, d, 0.0f, 2.4f); // the pane lies beyond 2.5 m
            if (disc > 1e-4f)
                ++sphere;
            else if (disc < -1e-4f && h)
                ++gap;
        }
        return sphere == 4 ? 1 : gap == 4 ? 2 : 0;
    };
    int gaps = 0, spheres = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const std::size_t i = std::size_t(y) * W + x;
            const int k = classify(x, y);
            if (k == 1) {
                ++spheres;
                EXPECT_TRUE(near3(drawn[i], without[i])) << x << "," << y; // the lamp hides the pane
            } else if (k == 2) {
                ++gaps;
                EXPECT_FALSE(near3(drawn[i], without[i]))
                    << x << "," << y; // the pane shows beside the sphere
            }
        }
    ASSERT_GE(spheres, 10);
    ASSERT_GE(gaps, 3);
}

// Every value a target holds: four-channel half floats, one-channel half floats or 32-bit floats.
std::vector<float> targetValues(RasterRenderer& rr, const std::shared_ptr<gpu::Texture>& t) {
    const gpu::PixelFormat f = t->pixelFormat();
    const std::size_t bytes = f == gpu::PixelFormat::rgba32Float ? 16
                              : f == gpu::PixelFormat::r16Float  ? 2
                                                                 : 8;
    const std::vector<std::uint8_t> raw = rr.readBack(t, bytes);
    std::vector<float> out;
    if (bytes == 16) {
        out.resize(raw.size() / 4);
        std::memcpy(out.data(), raw.data(), out.size() * 4);
    } else {
        for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
            std::uint16_t h;
            std::memcpy(&h, raw.data() + i, 2);
            out.push_back(halfToFloat(h));
        }
    }
    return out;
}

// A closed room lit through a window and by a pendant, with a clear and a frosted pane, a chrome box and a
// low table open underneath, seen from just above the floor: every target of the frame is finite, no pixel
// ends at the largest half (where the resolve puts NaN and infinity), and the floor under the table, whose
// own probes all sit inside it or below the floor, takes the room's light (no more than the brightest open
// floor), not the open sky's, which is ten times brighter.
TEST(FurnishedRoom, EveryTargetFiniteAndTheFloorUnderTheTableLitByTheRoom) {
    Room r;
    const std::uint32_t wall = r.material(fixtures::material("wall", float4(0.7f, 0.7f, 0.7f, 1)));
    ModelMaterial chromeMaterial = fixtures::material("chrome", float4(0.9f, 0.9f, 0.9f, 1));
    chromeMaterial.metallic = 1.0f;
    chromeMaterial.roughness = 0.0f;
    const std::uint32_t chrome = r.material(chromeMaterial);
    const std::uint32_t table = r.material(fixtures::material("table", float4(0.5f, 0.3f, 0.2f, 1)));
    const std::uint32_t clear = r.material(glassMaterial(0.0f)), frosted = r.material(glassMaterial(0.5f));
    // Floor, ceiling and walls facing in; the back wall (z = -2) has a window from x = -1 to 1, y = 1 to 2.
    r.quad({-2, 0, 2}, {2, 0, 2}, {2, 0, -2}, {-2, 0, -2}, wall);
    r.quad({-2, 2.5f, -2}, {2, 2.5f, -2}, {2, 2.5f, 2}, {-2, 2.5f, 2}, wall);
    r.quad({2, 0, 2}, {-2, 0, 2}, {-2, 2.5f, 2}, {2, 2.5f, 2}, wall);
    r.quad({-2, 0, 2}, {-2, 0, -2}, {-2, 2.5f, -2}, {-2, 2.5f, 2}, wall);
    r.quad({2, 0, -2}, {2, 0, 2}, {2, 2.5f, 2}, {2, 2.5f, -2}, wall);
    r.quad({-2, 0, -2}, {2, 0, -2}, {2, 1, -2}, {-2, 1, -2}, wall);
    r.quad({-2, 2, -2}, {2, 2, -2}, {2, 2.5f, -2}, {-2, 2.5f, -2}, wall);
    r.quad({-2, 1, -2}, {-1, 1, -2}, {-1, 2, -2}, {-2, 2, -2}, wall);
    r.quad({1, 1, -2}, {2, 1, -2}, {2, 2, -2}, {1, 2, -2}, wall);
    r.quad({-1, 1, -2}, {1, 1, -2}, {1, 2, -2}, {-1, 2, -2}, clear);
    r.quad({1.2f, 0.8f, -1.0f}, {1.8f, 0.8f, -1.0f}, {1.8f, 1.6f, -1.0f}, {1.2f, 0.8f + 0.8f, -1.0f},
           frosted);
    r.box({-1.6f, 0.0f, -1.4f}, {-1.1f, 0.5f, -0.9f}, chrome);
    // The table: a box 1.6 x 1.2 m whose sides reach down to 8 cm above the floor, without a bottom.
    const float3 lo(-0.8f, 0.08f, -0.6f), hi(0.8f, 0.45f, 0.6f);
    r.quad({lo.x, hi.y, lo.z}, {lo.x, hi.y, hi.z}, {hi.x, hi.y, hi.z}, {hi.x, hi.y, lo.z}, table);
    r.quad({lo.x, lo.y, hi.z}, {hi.x, lo.y, hi.z}, {hi.x, hi.y, hi.z}, {lo.x, hi.y, hi.z}, table);
    r.quad({hi.x, lo.y, lo.z}, {lo.x, lo.y, lo.z}, {lo.x, hi.y, lo.z}, {hi.x, hi.y, lo.z}, table);
    r.quad({hi.x, lo.y, hi.z}, {hi.x, lo.y, lo.z}, {hi.x, hi.y, lo.z}, {hi.x, hi.y, hi.z}, table);
    r.quad({lo.x, lo.y, lo.z}, {lo.x, lo.y, hi.z}, {lo.x, hi.y, hi.z}, {lo.x, hi.y, lo.z}, table);
    r.scene.lights = {fixtures::pendant(float3(0.5f, 2.0f, 1.0f), 800.0f)};
    const float3 eye(0.0f, 0.07f, 1.9f);
    r.start(eye, {0.0f, 0.05f, 0.0f}, 50.0f, 16, "8000");
    ASSERT_GE(r.rr->displayRays, 16u);
    const int W = 192, H = 96;
    const std::vector<float3> L = r.frame(W, H);
    ASSERT_EQ(L.size(), std::size_t(W) * H);
    RasterRenderer& rr = *r.rr;
    for (const auto& [name, t] :
         std::vector<std::pair<const char*, std::shared_ptr<gpu::Texture>>>{{"gbuf", rr.gbufTex},
                                                                            {"ambD", rr.ambDTex},
                                                                            {"ambS", rr.ambSTex},
                                                                            {"ao", rr.aoTex},
                                                                            {"lamp", rr.lampTex},
                                                                            {"lampSpec", rr.lampSpecTex},
                                                                            {"glassRefl", rr.glassReflTex},
                                                                            {"hdr", rr.hdrTex}}) {
        const std::vector<float> v = targetValues(rr, t);
        ASSERT_FALSE(v.empty()) << name;
        std::size_t bad = 0;
        for (const float x : v) bad += !std::isfinite(x) || std::fabs(x) >= kHalfMax;
        EXPECT_EQ(bad, 0u) << name;
    }
    for (const float3& c : L) EXPECT_TRUE(std::isfinite(c.x) && std::isfinite(c.y) && std::isfinite(c.z));

    // The probes' irradiance on the floor, from the half-resolution images: under the table, 30 cm in from
    // its sides, and on the open floor 30 cm or more from them.
    const std::vector<float> g = targetValues(rr, rr.gbufTex), E = targetValues(rr, rr.ambDTex);
    const int hw = int(rr.halfW), hh = int(rr.halfH);
    float under = 0.0f, openMost = 0.0f;
    std::size_t underCount = 0, openCount = 0;
    for (int y = 0; y < hh; ++y)
        for (int x = 0; x < hw; ++x) {
            const std::size_t i = std::size_t(y) * hw + x;
            if (!(g[4 * i + 3] > 0.0f) || !(g[4 * i + 1] > 0.99f)) continue; // floors and tops only
            const float3 p = eye + r.eyeRay(float(x) + 0.5f, float(y) + 0.5f, hw, hh) * g[4 * i + 3];
            if (!(p.y < 0.01f)) continue;
            const float e = luminance(float3(E[4 * i], E[4 * i + 1], E[4 * i + 2]));
            if (std::fabs(p.x) < hi.x - 0.3f && std::fabs(p.z) < hi.z - 0.3f) {
                under = std::fmax(under, e);
                ++underCount;
            } else if (std::fabs(p.x) > hi.x + 0.3f || std::fabs(p.z) > hi.z + 0.3f) {
                openMost = std::fmax(openMost, e);
                ++openCount;
            }
        }
    ASSERT_GE(underCount, 4u);
    ASSERT_GE(openCount, 20u);
    EXPECT_LE(under, openMost) << underCount << " pixels under the table";
}

} // namespace
} // namespace qm
