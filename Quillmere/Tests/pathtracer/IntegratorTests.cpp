// The path integrator as physics: a closed emissive room converges to Le / (1 - albedo); clear glass under a
// uniform sky vanishes; panes transmit their Fresnel share and tint along camera and shadow rays; the
// three next-event strategies, roulette and every lamp-choice mode agree on the same scene within their
// standard errors. Plus the grid-cell lamp choice against its replayed probability, the guides, the QA
// counters and non-finite samples.
#include <gtest/gtest.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "gpu/AccelerationStructure.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "model/SkyTables.hpp"
#include "pathtracer/EnergyTables.hpp"
#include "pathtracer/LightBuild.hpp"
#include "shaders/LightChoice.hpp"
#include "shaders/PathIntegrator.hpp"
#include "shaders/Program.hpp"
#include "shaders/ShadowRays.hpp"

namespace qm {
namespace {

constexpr NeeVariant kPlain{};
constexpr NeeVariant kRis{true, false};
constexpr NeeVariant kStats{false, true};
constexpr NeeVariant kRisStats{true, true};

// The device and the energy tables, made once for the whole program.
struct Shared {
    std::shared_ptr<gpu::Device> device;
    EnergyTables tables;

    static Shared& get() {
        static Shared s = [] {
            Shared r;
            r.device = gpu::Device::createSystemDefault();
            auto queue = r.device->makeCommandQueue();
            auto library = r.device->makeLibrary(GPUProgram::table(), gpu::CompileOptions{});
            auto pipeline = r.device->makeComputePipelineState(library->makeFunction("dfgGen"));
            r.tables = buildEnergyTables(*r.device, *queue, pipeline);
            return r;
        }();
        return s;
    }
};

Material makeMaterial(float3 base, float rough, float metallic = 0.0f, float3 emission = float3(0.0f),
                      float eta = 1.5f, float frosted = 0.0f) {
    Material m;
    m.baseColor = float4(base, 1.0f);
    m.emission = float4(emission, maxComp(emission) > 0.0f || badVec(emission) ? 1.0f : 0.0f);
    m.params = float4(rough, metallic, eta, 0.0f);
    m.extra = float4(-1.0f, frosted, 0.0f, 0.0f);
    return m;
}

// A scene made by hand: opaque triangles, glass, lamps with their fittings, emissive triangles, a sky map,
// the sun and optionally a light-visibility grid, bound into a SceneData as the kernels see it.
class Scene {
public:
    LightBuild lamps;

    std::uint32_t material(const Material& m) {
        mats_.push_back(m);
        return static_cast<std::uint32_t>(mats_.size() - 1);
    }

    void tri(float3 a, float3 b, float3 c, std::uint32_t mat, bool twoSidedEmitter = false) {
        const std::uint32_t base = static_cast<std::uint32_t>(opPos_.size());
        const float3 n = glm::normalize(glm::cross(b - a, c - a));
        for (float3 p : {a, b, c}) {
            opPos_.push_back(p);
            opNrm_.push_back(n);
            opUV_.push_back(float2(0.0f));
        }
        for (std::uint32_t k = 0; k < 3; ++k) opIdx_.push_back(base + k);
        opInfo_.push_back(uint2(mat, NO_EMISSIVE));
        twoSided_.push_back(twoSidedEmitter);
    }

    // A quad p0 p1 p2 p3 (counter-clockwise seen from its front).
    void quad(float3 p0, float3 p1, float3 p2, float3 p3, std::uint32_t mat, bool twoSidedEmitter = false) {
        tri(p0, p1, p2, mat, twoSidedEmitter);
        tri(p0, p2, p3, mat, twoSidedEmitter);
    }

    // An axis-aligned box whose faces look inward (a closed room) or outward (a solid).
    void box(float3 lo, float3 hi, std::uint32_t mat, bool inward, bool withTop = true) {
        const float3 c[8] = {{lo.x, lo.y, lo.z}, {hi.x, lo.y, lo.z}, {hi.x, hi.y, lo.z}, {lo.x, hi.y, lo.z},
                             {lo.x, lo.y, hi.z}, {hi.x, lo.y, hi.z}, {hi.x, hi.y, hi.z}, {lo.x, hi.y, hi.z}};
        // Outward-facing quads.
        const int f[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 4, 7, 3},
                             {1, 2, 6, 5}, {0, 1, 5, 4}, {3, 7, 6, 2}};
        for (int i = 0; i < 6; ++i) {
            if (!withTop && i == 5) continue;
            if (inward)
                quad(c[f[i][3]], c[f[i][2]], c[f[i][1]], c[f[i][0]], mat);
            else
                quad(c[f[i][0]], c[f[i][1]], c[f[i][2]], c[f[i][3]], mat);
        }
    }

    void glassTri(float3 a, float3 b, float3 c, std::uint32_t mat) {
        const std::uint32_t base = static_cast<std::uint32_t>(auxPos_.size());
        for (float3 p : {a, b, c}) auxPos_.push_back(p);
        for (std::uint32_t k = 0; k < 3; ++k) auxIdx_.push_back(base + k);
        auxInfo_.push_back(uint2(AUX_GLASS, mat));
    }

    void glassQuad(float3 p0, float3 p1, float3 p2, float3 p3, std::uint32_t mat) {
        glassTri(p0, p1, p2, mat);
        glassTri(p0, p2, p3, mat);
    }

    void glassSphere(float3 centre, float r, std::uint32_t mat) {
        const LightBuild::Icosphere ico = LightBuild::icosphere(2);
        for (const auto& f : ico.faces)
            glassTri(centre + ico.vertices[f[0]] * r, centre + ico.vertices[f[1]] * r,
                     centre + ico.vertices[f[2]] * r, mat);
    }

    // A latitude-longitude sky: `up` above the horizon, `down` below it.
    void sky(float3 up, float3 down) {
        skyMap_.assign(std::size_t(kSkyW) * kSkyH, float4(0.0f));
        for (std::uint32_t y = 0; y < kSkyH; ++y)
            for (std::uint32_t x = 0; x < kSkyW; ++x)
                skyMap_[y * kSkyW + x] = float4(y < kSkyH / 2 ? up : down, 1.0f);
        skyTables_ = SkyTables::build(skyMap_.data(), kSkyW, kSkyH);
    }

    void sun(float3 dir, float radiusDeg, float3 illuminance) {
        const float r = radiusDeg * PI / 180.0f;
        const float omc = 2.0f * std::sin(r * 0.5f) * std::sin(r * 0.5f);
        const float omega = TWO_PI * omc;
        U.sunDir = float4(glm::normalize(dir), omc);
        U.sunRadiance = float4(illuminance / omega, omega);
        U.flags.x |= FLAG_SUN;
    }

    // A grid over [lo, lo + h dims) with cell lists made by `list(cell) -> entries` and the emissive byte.
    template <class ListFn>
    void grid(float3 lo, float h, uint3 dims, ListFn list, std::uint32_t mode, float eps, float roulette) {
        cellRange_.clear();
        cellEntry_.clear();
        const std::uint32_t n = dims.x * dims.y * dims.z;
        for (std::uint32_t ci = 0; ci < n; ++ci) {
            std::uint32_t emissiveByte = 0, unknown = 0;
            const std::vector<std::uint32_t> entries = list(ci, emissiveByte, unknown);
            cellRange_.push_back(uint4(static_cast<std::uint32_t>(cellEntry_.size()),
                                       static_cast<std::uint32_t>(entries.size()), emissiveByte, unknown));
            cellEntry_.insert(cellEntry_.end(), entries.begin(), entries.end());
        }
        gridParams_.origin = float4(lo, h);
        gridParams_.dims = uint4(dims, n);
        gridParams_.params = float4(eps, 0.1f, 0.01f, roulette);
        gridParams_.mode = uint4(mode, 4u, 1u, 0u);
    }

    void setMode(std::uint32_t mode) { S.grid.mode.x = mode; }

    // Binds everything; call once after the geometry is complete.
    void finish() {
        // Emissive records, chosen in proportion to power.
        std::vector<float> power;
        for (std::size_t t = 0; t < opInfo_.size(); ++t) {
            const Material& m = mats_[opInfo_[t].x];
            if (!(m.emission.w > 0.0f)) continue;
            const float3 a = opPos_[opIdx_[3 * t]], b = opPos_[opIdx_[3 * t + 1]],
                         c = opPos_[opIdx_[3 * t + 2]];
            const float area = 0.5f * glm::length(glm::cross(b - a, c - a));
            opInfo_[t].y = static_cast<std::uint32_t>(emTris_.size());
            emTris_.push_back(
                EmissiveTri{static_cast<std::uint32_t>(t), twoSided_[t] ? EM_TWO_SIDED : 0u, area, 0.0f});
            const float lum = luminance(float3(m.emission));
            power.push_back(std::isfinite(lum) ? area * std::fmax(lum, 1e-6f) : area);
        }
        double total = 0.0;
        for (float p : power) total += p;
        double run = 0.0;
        for (std::size_t k = 0; k < emTris_.size(); ++k) {
            emTris_[k].pmf = static_cast<float>(power[k] / total);
            run += power[k];
            emCdf_.push_back(k + 1 == emTris_.size() ? 1.0f : static_cast<float>(run / total));
        }

        // The lamps' fittings follow the glass in the auxiliary set.
        const std::uint32_t glassTris = static_cast<std::uint32_t>(auxInfo_.size());
        const std::uint32_t base = static_cast<std::uint32_t>(auxPos_.size());
        for (float3 p : lamps.positions) auxPos_.push_back(p);
        for (std::uint32_t i : lamps.indices) auxIdx_.push_back(base + i);
        for (std::uint32_t l : lamps.triLight) auxInfo_.push_back(uint2(AUX_LIGHT, l));

        auto& dev = *Shared::get().device;
        opAS_ = structure(dev, opPos_, opIdx_, opIdx_.size() / 3);
        auxAS_ = structure(dev, auxPos_, auxIdx_, auxIdx_.size() / 3);
        glassAS_ = structure(dev, auxPos_, auxIdx_, glassTris);

        const EnergyTables& et = Shared::get().tables;
        S.opPos = opPos_.data();
        S.opIdx = opIdx_.data();
        S.opNrm = opNrm_.data();
        S.opInfo = opInfo_.data();
        S.opUV = opUV_.data();
        S.auxPos = auxPos_.data();
        S.auxIdx = auxIdx_.data();
        S.auxInfo = auxInfo_.data();
        S.mats = mats_.data();
        S.lights = lamps.lights.empty() ? nullptr : lamps.lights.data();
        S.nodes = lamps.nodes.empty() ? nullptr : lamps.nodes.data();
        S.emTris = emTris_.empty() ? nullptr : emTris_.data();
        S.emCdf = emCdf_.empty() ? nullptr : emCdf_.data();
        if (!skyMap_.empty()) {
            S.sky = skyMap_.data();
            S.skyRowCdf = skyTables_.rowCdf.data();
            S.skyColCdf = skyTables_.colCdf.data();
            S.skyPdf = skyTables_.pdf.data();
            U.counts.z = kSkyW;
            U.counts.w = kSkyH;
        }
        S.dfg = et.dfgBuf->contentsAs<const float2>();
        S.dfgAvg = et.dfgAvgBuf->contentsAs<const float4>();
        S.grid = gridParams_;
        S.cellRange = cellRange_.empty() ? nullptr : cellRange_.data();
        S.cellEntry = cellEntry_.empty() ? nullptr : cellEntry_.data();
        S.hasGlass = glassTris > 0;
        U.counts.x = static_cast<std::uint32_t>(lamps.lights.size());
        U.counts.y = static_cast<std::uint32_t>(emTris_.size());
        U.flags.w = glassTris;
        U.params0 = float4(0.0f, 0.0f, 0.0f, 1.0f);
    }

    const gpu::AccelerationStructure* opAS() const { return opAS_.get(); }
    const gpu::AccelerationStructure* glassAS() const { return glassAS_.get(); }

    template <bool kGuides = false, NeeVariant V = kPlain>
    PathOut trace(float3 o, float3 d, const PathStart& ps, std::uint32_t& seed) const {
        return tracePath<kGuides, V>(U, S, opAS_.get(), auxAS_.get(), glassAS_.get(), nullptr, o, d, ps,
                                     seed);
    }

    float3 shadow(float3 o, float3 d, float tmax) const {
        return shadowTransmittance(opAS_.get(), glassAS_.get(), S, o, d, tmax);
    }

    Uniforms U{};
    SceneData S;

private:
    static constexpr std::uint32_t kSkyW = 32, kSkyH = 16;

    static std::shared_ptr<gpu::AccelerationStructure> structure(gpu::Device& dev,
                                                                 const std::vector<packed_float3>& pos,
                                                                 const std::vector<std::uint32_t>& idx,
                                                                 std::size_t tris) {
        auto as = gpu::AccelerationStructure::make();
        if (tris == 0) return as;
        gpu::PrimitiveAccelerationStructureDescriptor desc;
        desc.geometry.vertexBuffer = dev.makeBuffer(pos.data(), pos.size() * sizeof(packed_float3));
        desc.geometry.indexBuffer = dev.makeBuffer(idx.data(), idx.size() * sizeof(std::uint32_t));
        desc.geometry.triangleCount = tris;
        as->build(desc);
        return as;
    }

    std::vector<packed_float3> opPos_, opNrm_, auxPos_;
    std::vector<std::uint32_t> opIdx_, auxIdx_;
    std::vector<float2> opUV_;
    std::vector<uint2> opInfo_, auxInfo_;
    std::vector<bool> twoSided_;
    std::vector<Material> mats_;
    std::vector<EmissiveTri> emTris_;
    std::vector<float> emCdf_;
    std::vector<float4> skyMap_;
    SkyTables skyTables_;
    std::vector<uint4> cellRange_;
    std::vector<std::uint32_t> cellEntry_;
    LightGridParams gridParams_{};
    std::shared_ptr<gpu::AccelerationStructure> opAS_, auxAS_, glassAS_;
};

PathStart cameraStart(std::uint32_t maxDepth, std::uint32_t rrDepth) {
    PathStart ps;
    ps.coneSpread = 0.001f;
    ps.clampFrom = 2;
    ps.maxDepth = maxDepth;
    ps.rrDepth = rrDepth;
    return ps;
}

// Mean and standard error of the luminance of each region's paths.
struct RegionStats {
    std::vector<double> mean, se;
};

// Traces `spp` jittered camera paths through each pixel of a small image and reduces them per region
// (the image's quadrants). Each path has its own seed, so the result does not depend on the scheduling.
template <class TraceFn>
RegionStats regionMeans(TraceFn trace, int side, int spp, std::uint32_t salt) {
    const int paths = side * side * spp;
    std::vector<float> lum(static_cast<std::size_t>(paths));
    tbb::parallel_for(0, paths, [&](int i) {
        const int pix = i / spp;
        std::uint32_t seed = pcgHash(static_cast<std::uint32_t>(i) ^ pcgHash(salt));
        const float px = (static_cast<float>(pix % side) + rnd(seed)) / side * 2.0f - 1.0f;
        const float py = (static_cast<float>(pix / side) + rnd(seed)) / side * 2.0f - 1.0f;
        lum[static_cast<std::size_t>(i)] = luminance(trace(px, py, seed));
    });
    RegionStats r;
    r.mean.assign(4, 0.0);
    r.se.assign(4, 0.0);
    std::array<double, 4> s{}, s2{};
    std::array<int, 4> n{};
    for (int i = 0; i < paths; ++i) {
        const int pix = i / spp;
        const int region = (pix % side >= side / 2 ? 1 : 0) + (pix / side >= side / 2 ? 2 : 0);
        const double v = lum[static_cast<std::size_t>(i)];
        s[region] += v;
        s2[region] += v * v;
        ++n[region];
    }
    for (int k = 0; k < 4; ++k) {
        r.mean[k] = s[k] / n[k];
        r.se[k] = std::sqrt(std::max(s2[k] / n[k] - r.mean[k] * r.mean[k], 0.0) / n[k]);
    }
    return r;
}

void expectAgree(const RegionStats& a, const RegionStats& b, const char* what) {
    for (std::size_t k = 0; k < a.mean.size(); ++k) {
        const double se = std::sqrt(a.se[k] * a.se[k] + b.se[k] * b.se[k]);
        EXPECT_LT(std::fabs(a.mean[k] - b.mean[k]), 3.0 * se)
            << what << ": region " << k << " " << a.mean[k] << " +- " << a.se[k] << " against " << b.mean[k]
            << " +- " << b.se[k];
        EXPECT_GT(a.mean[k], 0.0) << what;
    }
}

// ---------------------------------------------------------------------------------------------------------
// The test room: floor, two walls, an emissive panel, three lamps of every shape, a clear and a frosted
// pane, the sun and an importance-sampled sky, open to the sky above and on two sides.
// ---------------------------------------------------------------------------------------------------------
class RoomTest : public ::testing::Test {
protected:
    void SetUp() override {
        Scene& s = scene_;
        const std::uint32_t floorM = s.material(makeMaterial(float3(0.6f, 0.55f, 0.5f), 0.8f));
        const std::uint32_t wallM = s.material(makeMaterial(float3(0.7f), 0.45f, 0.5f));
        const std::uint32_t sideM = s.material(makeMaterial(float3(0.4f, 0.5f, 0.6f), 0.6f));
        const std::uint32_t panelM =
            s.material(makeMaterial(float3(0.1f), 0.9f, 0.0f, float3(6.0f, 5.0f, 4.0f)));
        const std::uint32_t clearM = s.material(makeMaterial(float3(0.9f, 0.95f, 0.9f), 0.0f));
        const std::uint32_t frostM =
            s.material(makeMaterial(float3(0.85f), 0.0f, 0.0f, float3(0.0f), 1.5f, 0.4f));
        s.quad({-2, 0, 2}, {2, 0, 2}, {2, 0, -2}, {-2, 0, -2}, floorM);
        s.quad({-2, 0, -2}, {2, 0, -2}, {2, 2.5f, -2}, {-2, 2.5f, -2}, wallM);
        s.quad({-2, 0, 2}, {-2, 0, -2}, {-2, 2.5f, -2}, {-2, 2.5f, 2}, sideM);
        s.quad({-1.98f, 0.8f, -0.5f}, {-1.98f, 0.8f, 0.3f}, {-1.98f, 1.6f, 0.3f}, {-1.98f, 1.6f, -0.5f},
               panelM);
        s.glassQuad({1.2f, 0, -1.5f}, {1.2f, 0, 0.5f}, {1.2f, 1.8f, 0.5f}, {1.2f, 1.8f, -1.5f}, clearM);
        s.glassQuad({-1.5f, 0, -1.0f}, {-0.3f, 0, -1.0f}, {-0.3f, 1.4f, -1.0f}, {-1.5f, 1.4f, -1.0f}, frostM);
        s.lamps.addSphere(std::nullopt, float3(0.6f, 1.6f, -0.6f), 0.25f, 500.0f, float3(1.0f, 0.9f, 0.8f));
        s.lamps.addDisc(std::nullopt, float3(-0.8f, 2.2f, 0.2f), float3(0, -1, 0), 0.3f, 400.0f, 1.5f,
                        float3(1.0f));
        s.lamps.addQuad(std::nullopt, float3(-0.5f, 2.3f, -1.5f), float3(0.7f, 2.3f, -1.5f), float3(0, -1, 0),
                        0.25f, 600.0f, float3(0.9f, 1.0f, 1.0f));
        s.lamps.buildTree();
        s.sky(float3(0.8f, 0.9f, 1.2f), float3(0.2f));
        s.sun(float3(0.5f, 0.7f, 0.3f), 4.0f, float3(6.0f, 5.5f, 5.0f));
        // The caustics rule removes sunlight mirrored by the clear pane, the one path family no estimate
        // can reach, so that every mode converges quickly; it applies alike in all of them.
        s.U.flags.x |= FLAG_SKY_NEE | FLAG_NO_CAUSTICS;
        // A 4 x 3 x 4 grid of 1 m cells: even cells list every lamp, odd cells only the sphere; the back row
        // saw no emissive surface; one cell is solid.
        s.grid(
            float3(-2, 0, -2), 1.0f, uint3(4, 3, 4),
            [](std::uint32_t ci, std::uint32_t& em, std::uint32_t& unknown) {
                em = (ci % 4u) < 2u ? 200u : 0u;
                unknown = ci == 5u ? CELL_UNKNOWN : 0u;
                std::vector<std::uint32_t> e;
                if (ci % 2u == 0u) {
                    for (std::uint32_t l = 0; l < 3; ++l) e.push_back(l | ((60u + 90u * l) << 16u));
                } else {
                    e.push_back(0u | (255u << 16u));
                }
                return e;
            },
            NEE_TREE, 0.15f, 0.1f);
        s.finish();
    }

    // The room's image: a camera at the open side looking in.
    template <NeeVariant V = kPlain>
    RegionStats image(std::uint32_t salt, int spp = 256, std::uint32_t rrDepth = 3) const {
        const float3 eye(0.3f, 1.3f, 1.9f);
        const float3 fwd = glm::normalize(float3(-0.2f, -0.25f, -1.0f));
        const float3 right = glm::normalize(glm::cross(fwd, float3(0, 1, 0)));
        const float3 up = glm::cross(right, fwd);
        const PathStart ps = cameraStart(6, rrDepth);
        return regionMeans(
            [&](float px, float py, std::uint32_t& seed) {
                const float3 d = glm::normalize(fwd + right * px - up * py);
                // Emitters seen directly are the same in every mode; compare the light the surfaces reflect.
                const PathOut p = scene_.trace<true, V>(eye, d, ps, seed);
                return p.L - p.E0;
            },
            8, spp, salt);
    }

    Scene scene_;
};

TEST_F(RoomTest, LightSamplingBsdfSamplingAndTheirCombinationAgree) {
    const RegionStats both = image(1);
    scene_.U.flags.x |= FLAG_NO_LIGHT_NEE;
    const RegionStats bsdfOnly = image(2, 768);
    scene_.U.flags.x &= ~FLAG_NO_LIGHT_NEE;
    scene_.U.flags.x |= FLAG_NEE_ONLY;
    const RegionStats neeOnly = image(3);
    expectAgree(both, bsdfOnly, "BSDF sampling only");
    expectAgree(both, neeOnly, "light sampling only");
}

TEST_F(RoomTest, RouletteAndEveryLampChoiceLeaveTheMeanUnchanged) {
    const RegionStats tree = image(1);
    expectAgree(tree, image(4, 256, 100), "no Russian roulette");
    expectAgree(tree, image(5, 256, 1), "roulette from the first vertex");
    scene_.setMode(NEE_CELL); // cell lists, defensive tree branch and emissive roulette
    const RegionStats cell = image(6);
    expectAgree(tree, cell, "cell lists");
    scene_.setMode(NEE_RIS_CELL);
    expectAgree(cell, image<kRis>(7), "resampled from the cell lists");
    scene_.setMode(NEE_RIS_TREE);
    expectAgree(tree, image<kRis>(8), "resampled from the tree");
}

TEST_F(RoomTest, ClampAndStatisticsVariantsKeepTheRadiance) {
    // The counting build traces the same paths as the plain one.
    std::vector<std::uint32_t> counters(QACounter::count, 0u);
    scene_.S.dbg = counters.data();
    scene_.S.dbgOn = true;
    const float3 eye(0.3f, 1.3f, 1.9f);
    for (std::uint32_t i = 0; i < 64; ++i) {
        const float3 d = glm::normalize(float3(-0.2f + 0.01f * i, -0.3f, -1.0f));
        std::uint32_t s1 = pcgHash(i), s2 = pcgHash(i);
        const PathOut a = scene_.trace<false, kPlain>(eye, d, cameraStart(6, 3), s1);
        const PathOut b = scene_.trace<false, kStats>(eye, d, cameraStart(6, 3), s2);
        EXPECT_EQ(a.L, b.L);
        EXPECT_EQ(s1, s2);
    }
}

TEST_F(RoomTest, CountersAreConsistent) {
    std::vector<std::uint32_t> counters(QACounter::count, 0u);
    scene_.S.dbg = counters.data();
    scene_.S.dbgOn = true;
    const float3 eye(0.3f, 1.3f, 1.9f);
    auto run = [&]<NeeVariant V>() {
        for (std::uint32_t i = 0; i < 2000; ++i) {
            std::uint32_t seed = pcgHash(i + 77u);
            const float3 d =
                glm::normalize(float3(-0.6f + 1.2f * rnd(seed), -0.1f - 0.5f * rnd(seed), -1.0f));
            scene_.trace<false, V>(eye, d, cameraStart(6, 3), seed);
        }
    };

    run.template operator()<kPlain>();
    EXPECT_EQ(std::count(counters.begin(), counters.end(), 0u), static_cast<long>(counters.size()))
        << "the plain build counts nothing";

    for (std::uint32_t mode : {NEE_TREE, NEE_CELL, NEE_RIS_CELL, NEE_RIS_TREE}) {
        std::fill(counters.begin(), counters.end(), 0u);
        scene_.setMode(mode);
        run.template operator()<kRisStats>();
        const auto& c = counters;
        SCOPED_TRACE(mode);
        EXPECT_GT(c[5], 0u);
        EXPECT_LE(c[5], c[4]);
        EXPECT_LE(c[4], c[3]);
        EXPECT_LE(c[3], c[2]);
        EXPECT_LE(c[9], c[8]);
        EXPECT_LE(c[8], c[7]);
        EXPECT_LE(c[7], c[6]);
        for (int k = 6; k <= 9; ++k) EXPECT_LE(c[k], c[k - 4]);
        EXPECT_GT(c[6], 0u);
        EXPECT_LE(c[11], c[10]);
        EXPECT_LE(c[13], c[12]);
        EXPECT_LE(c[15], c[14]);
        EXPECT_GT(c[10], 0u);
        EXPECT_GT(c[12], 0u);
        EXPECT_GT(c[14], 0u);
        // Lamps are estimated at every shaded vertex.
        EXPECT_EQ(c[2], c[16]);
        EXPECT_EQ(c[0], 0u);
        EXPECT_EQ(c[1], 0u);
    }

    // Counting switched off for the dispatch.
    std::fill(counters.begin(), counters.end(), 0u);
    scene_.S.dbgOn = false;
    run.template operator()<kStats>();
    EXPECT_EQ(std::count(counters.begin(), counters.end(), 0u), static_cast<long>(counters.size()));
}

TEST_F(RoomTest, GuidesVariantAccumulatesBitForBitTheSame) {
    const float3 eye(0.3f, 1.3f, 1.9f);
    int withE0 = 0;
    for (std::uint32_t i = 0; i < 400; ++i) {
        std::uint32_t s0 = pcgHash(i * 3u + 1u);
        const float3 d = glm::normalize(float3(-0.8f + 0.004f * i, 0.4f - 0.002f * i, -1.0f));
        std::uint32_t s1 = s0;
        const PathOut a = scene_.trace<false>(eye, d, cameraStart(6, 3), s0);
        const PathOut b = scene_.trace<true>(eye, d, cameraStart(6, 3), s1);
        ASSERT_EQ(a.L, b.L);
        ASSERT_EQ(s0, s1);
        EXPECT_EQ(a.gAlb, b.gAlb);
        EXPECT_EQ(a.gNrm, b.gNrm);
        EXPECT_EQ(a.gDepth, b.gDepth);
        EXPECT_EQ(a.firstDist, b.firstDist);
        EXPECT_EQ(a.firstBack, b.firstBack);
        EXPECT_EQ(a.gDiff, float3(0.0f));
        EXPECT_EQ(a.gSpec, float3(0.0f));
        EXPECT_EQ(a.gRough, 1.0f);
        EXPECT_EQ(a.E0, float3(0.0f));
        EXPECT_TRUE(glm::all(glm::lessThanEqual(b.E0, b.L + float3(1e-6f))));
        if (maxComp(b.E0) > 0.0f) ++withE0;
    }
    EXPECT_GT(withE0, 0) << "some camera rays see an emitter directly";
}

// ---------------------------------------------------------------------------------------------------------
// Closed rooms and glass
// ---------------------------------------------------------------------------------------------------------

TEST(IntegratorFurnace, ClosedEmissiveRoomConvergesToEmissionOverOneMinusAlbedo) {
    for (float a : {0.3f, 0.7f}) {
        Scene s;
        const float3 Le(1.0f);
        const float rough = 1.0f;
        s.box(float3(-1, 0, -1.5f), float3(1.5f, 2, 1), s.material(makeMaterial(float3(a), rough, 0.0f, Le)),
              true);
        s.finish();

        // The surface's hemispherical albedo: the diffuse base keeps what the compensated specular lobe
        // leaves, so the average albedo is a + (1 - a) Eavg for the dielectric F0 of 0.04.
        const float4 av = dfgAvgLookup(s.S.dfgAvg, rough);
        const float F0 = 0.04f;
        const double eavg = av.x + F0 * av.y + F0 * F0 * av.z;
        const double albedo = a + (1.0 - a) * eavg;
        const double expected = 1.0 / (1.0 - albedo);

        const int paths = 160000;
        std::vector<double> L(paths);
        tbb::parallel_for(0, paths, [&](int i) {
            std::uint32_t seed = pcgHash(static_cast<std::uint32_t>(i) + 12345u);
            const float3 d =
                glm::normalize(float3(rnd(seed) - 0.5f, rnd(seed) - 0.5f, rnd(seed) - 0.5f) + float3(1e-3f));
            L[static_cast<std::size_t>(i)] =
                luminance(s.trace(float3(0.2f, 1.0f, -0.3f), d, cameraStart(200, 8), seed).L);
        });
        double sum = 0.0, sum2 = 0.0;
        for (double v : L) {
            sum += v;
            sum2 += v * v;
        }
        const double mean = sum / paths;
        const double se = std::sqrt((sum2 / paths - mean * mean) / paths);
        EXPECT_NEAR(mean, expected, 0.005 * expected) << "albedo " << a << ", standard error " << se;
        EXPECT_LT(se, 0.0015 * expected);
    }
}

TEST(IntegratorGlass, ClearConvexGlassUnderAUniformSkyVanishes) {
    Scene s;
    s.glassSphere(float3(0.0f), 1.0f, s.material(makeMaterial(float3(1.0f), 0.0f, 0.0f, float3(0.0f), 1.5f)));
    const float3 sky(0.7f, 0.8f, 1.1f);
    s.sky(sky, sky);
    s.U.flags.x |= FLAG_SKY_NEE;
    s.finish();
    int reflected = 0;
    for (std::uint32_t i = 0; i < 2000; ++i) {
        std::uint32_t seed = pcgHash(i);
        const float3 d = glm::normalize(float3(0.4f * (rnd(seed) - 0.5f), 0.4f * (rnd(seed) - 0.5f), -1.0f));
        const PathOut p = s.trace(float3(0.0f, 0.0f, 3.0f), d, cameraStart(6, 3), seed);
        ASSERT_NEAR(p.L.x, sky.x, 1e-4f);
        ASSERT_NEAR(p.L.y, sky.y, 1e-4f);
        ASSERT_NEAR(p.L.z, sky.z, 1e-4f);
        EXPECT_FALSE(p.dropped);
        if (p.gDepth < 3.0f) ++reflected; // the guides describe what lies behind the sphere's front face
    }
    EXPECT_EQ(reflected, 0);
}

TEST(IntegratorGlass, TwoClearPanesTransmitTheirFresnelShareAndTintAlongCameraRays) {
    Scene s;
    const float tint = 0.9f;
    const std::uint32_t m = s.material(makeMaterial(float3(tint), 0.0f, 0.0f, float3(0.0f), 1.5f));
    s.glassQuad({-5, 1, -5}, {5, 1, -5}, {5, 1, 5}, {-5, 1, 5}, m);
    s.glassQuad({-5, 2, -5}, {5, 2, -5}, {5, 2, 5}, {-5, 2, 5}, m);
    s.sky(float3(1.0f), float3(0.0f)); // black below the horizon, where reflected rays go
    s.finish();

    const float F = fresnelDielectric(1.0f, 1.5f);
    ASSERT_NEAR(F, 0.04f, 1e-6f);
    const double T = (1.0 - F) * tint;
    // Straight through, plus the light bounced once more between the panes, and so on.
    const double expected = T * T / (1.0 - double(F) * F);
    const int n = 40000;
    double sum = 0.0, sum2 = 0.0;
    for (int i = 0; i < n; ++i) {
        std::uint32_t seed = pcgHash(static_cast<std::uint32_t>(i));
        const double v = s.trace(float3(0.0f), float3(0, 1, 0), cameraStart(6, 100), seed).L.y;
        sum += v;
        sum2 += v * v;
    }
    const double mean = sum / n;
    const double se = std::sqrt((sum2 / n - mean * mean) / n);
    EXPECT_NEAR(mean, expected, 3.0 * se);
    EXPECT_NEAR(expected, 0.746, 0.002);
}

TEST(IntegratorGlass, ShadowTransmittance) {
    struct Case {
        const char* what;
        int clearPanes;
        bool frosted;
        bool opaque;
        bool fitting;
        float tmax;
        double expected;
    };
    const double t1 = 0.96 * 0.9;
    const Case cases[] = {
        {"two clear panes", 2, false, false, false, 100.0f, t1 * t1},
        {"one clear pane, the second beyond the range", 2, false, false, false, 1.05f, t1},
        {"a frosted pane anywhere", 2, true, false, false, 100.0f, 0.0},
        {"an opaque wall", 1, false, true, false, 100.0f, 0.0},
        {"a lamp fitting never blocks", 0, false, false, true, 100.0f, 1.0},
        {"twenty panes: only sixteen count", 20, false, false, false, 100.0f, std::pow(t1, 16)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        const std::uint32_t clear = s.material(makeMaterial(float3(0.9f), 0.0f, 0.0f, float3(0.0f), 1.5f));
        const std::uint32_t frost =
            s.material(makeMaterial(float3(0.9f), 0.0f, 0.0f, float3(0.0f), 1.5f, 0.3f));
        const std::uint32_t wall = s.material(makeMaterial(float3(0.5f), 0.5f));
        for (int k = 0; k < c.clearPanes; ++k) {
            const float z = -1.0f - 0.1f * k;
            s.glassQuad({-1, -1, z}, {1, -1, z}, {1, 1, z}, {-1, 1, z}, clear);
        }
        if (c.frosted) s.glassQuad({-1, -1, -5}, {1, -1, -5}, {1, 1, -5}, {-1, 1, -5}, frost);
        if (c.opaque) s.quad({-1, -1, -6}, {1, -1, -6}, {1, 1, -6}, {-1, 1, -6}, wall);
        if (c.fitting) s.lamps.addSphere(std::nullopt, float3(0, 0, -3), 0.2f, 100.0f, float3(1.0f));
        s.lamps.buildTree();
        s.finish();
        const float3 T = s.shadow(float3(0.0f), float3(0, 0, -1), c.tmax);
        EXPECT_NEAR(T.x, c.expected, 1e-5);
        EXPECT_NEAR(T.y, c.expected, 1e-5);
    }
}

TEST(IntegratorGlass, TriNormalOfADegenerateTriangleIsUp) {
    const packed_float3 P[3] = {float3(0, 0, 0), float3(1, 0, 0), float3(2, 0, 0)};
    const std::uint32_t I[3] = {0, 1, 2};
    EXPECT_EQ(triNormal(P, I, 0), float3(0, 1, 0));
    const packed_float3 Q[3] = {float3(0, 0, 0), float3(2, 0, 0), float3(0, 0, -3)};
    EXPECT_EQ(triNormal(Q, I, 0), float3(0, 1, 0));
}

// ---------------------------------------------------------------------------------------------------------
// Single rays
// ---------------------------------------------------------------------------------------------------------

TEST(IntegratorRays, AnEscapingCameraRaySeesTheSkyAndTheSunDisc) {
    Scene s;
    const float3 sky(0.5f, 0.6f, 0.7f);
    s.sky(sky, sky);
    s.sun(float3(0, 1, 0), 2.0f, float3(10.0f));
    s.U.flags.x |= FLAG_SKY_NEE;
    s.finish();
    std::uint32_t seed = 9;
    const PathOut side = s.trace<true>(float3(0.0f), float3(1, 0, 0), cameraStart(4, 3), seed);
    EXPECT_NEAR(side.L.x, sky.x, 1e-6f);
    EXPECT_EQ(side.gAlb, float3(1.0f));
    EXPECT_EQ(side.gNrm, float3(-1, 0, 0));
    EXPECT_EQ(side.gDepth, 10000.0f);
    EXPECT_EQ(side.firstDist, BIG);
    EXPECT_EQ(side.E0, side.L);
    const PathOut sun = s.trace<true>(float3(0.0f), float3(0, 1, 0), cameraStart(4, 3), seed);
    EXPECT_NEAR(sun.L.x, sky.x + s.U.sunRadiance.x, 1e-3f * s.U.sunRadiance.x);

    // A probe path leaves out the sun it sees on its first segment, not the sky.
    PathStart probe = cameraStart(4, 3);
    probe.skipDirect = true;
    const PathOut p = s.trace(float3(0.0f), float3(0, 1, 0), probe, seed);
    EXPECT_NEAR(p.L.x, sky.x, 1e-6f);
}

TEST(IntegratorRays, LampFittingsAndEmittersSeenDirectly) {
    Scene s;
    const std::uint32_t em = s.material(makeMaterial(float3(0.5f), 0.5f, 0.0f, float3(3.0f)));
    s.quad({-1, -1, -4}, {1, -1, -4}, {1, 1, -4}, {-1, 1, -4}, em); // front faces +z, toward the camera
    s.lamps.addSphere(std::nullopt, float3(0, 3, 0), 0.2f, 800.0f, float3(1.0f));
    s.lamps.buildTree();
    s.finish();
    PathStart ps = cameraStart(0, 3); // nothing beyond what the first segment sees
    std::uint32_t seed = 1;
    EXPECT_NEAR(s.trace(float3(0.0f), float3(0, 0, -1), ps, seed).L.x, 3.0f, 1e-6f);
    // The emitter's back face adds nothing.
    EXPECT_EQ(s.trace(float3(0, 0, -8), float3(0, 0, 1), ps, seed).L, float3(0.0f));
    const float Le = s.lamps.lights[0].radiance.x;
    EXPECT_NEAR(s.trace(float3(0.0f), float3(0, 1, 0), ps, seed).L.x, Le, 1e-4f * Le);
    // A ray through the fitting that misses the sphere inside passes on.
    const float3 graze = glm::normalize(float3(0.2015f, 3.0f, 0.0f));
    EXPECT_EQ(s.trace(float3(0.0f), graze, ps, seed).L, float3(0.0f));
    // The probe bake leaves the lamp out of its first segment, but keeps emissive triangles.
    ps.skipDirect = true;
    EXPECT_EQ(s.trace(float3(0.0f), float3(0, 1, 0), ps, seed).L, float3(0.0f));
    EXPECT_NEAR(s.trace(float3(0.0f), float3(0, 0, -1), ps, seed).L.x, 3.0f, 1e-6f);
}

TEST(IntegratorRays, SectionCapIsTheCutFaceWithAnUpwardNormal) {
    Scene s;
    s.box(float3(-1, 0, -1), float3(1, 1, 1), s.material(makeMaterial(float3(0.5f), 0.5f)), false, false);
    s.U.params1.x = 0.6f;
    s.finish();
    std::uint32_t seed = 3;
    const PathOut open = s.trace(float3(0, 3, 0), float3(0, -1, 0), cameraStart(1, 3), seed);
    EXPECT_TRUE(open.firstBack);
    EXPECT_NEAR(open.gDepth, 3.0f, 1e-5f);
    s.U.flags.x |= FLAG_CLIP;
    const PathOut capped = s.trace(float3(0, 3, 0), float3(0, -1, 0), cameraStart(1, 3), seed);
    EXPECT_FALSE(capped.firstBack);
    EXPECT_NEAR(capped.gDepth, 2.4f, 1e-5f);
    EXPECT_EQ(capped.gNrm, float3(0, 1, 0));
}

TEST(IntegratorRays, NonFiniteContributionsAreDroppedAndReported) {
    Scene s;
    const float nan = std::nanf("");
    const std::uint32_t bad = s.material(makeMaterial(float3(0.5f), 0.5f, 0.0f, float3(nan, 1.0f, 1.0f)));
    const std::uint32_t hot = s.material(makeMaterial(float3(INFINITY), 0.5f));
    s.quad({-1, -1, -4}, {1, -1, -4}, {1, 1, -4}, {-1, 1, -4}, bad);
    s.quad({-1, -1, 4}, {-1, 1, 4}, {1, 1, 4}, {1, -1, 4}, hot);
    const float3 sky(0.5f);
    s.sky(sky, sky);
    s.U.flags.x |= FLAG_SKY_NEE;
    s.finish();
    for (float3 d : {float3(0, 0, -1), float3(0, 0, 1)}) {
        std::uint32_t seed = 5;
        const PathOut p = s.trace(float3(0.0f), d, cameraStart(4, 3), seed);
        EXPECT_TRUE(p.dropped);
        EXPECT_FALSE(badVec(p.L));
    }
}

TEST(IntegratorRays, CausticsRuleKeepsTheSunInAWindowSeenFromTheCameraOnly) {
    // A strongly reflecting pane in front of the camera; the sun shines from behind the camera.
    Scene s;
    const std::uint32_t floorM = s.material(makeMaterial(float3(0.8f), 0.9f));
    const std::uint32_t glassM = s.material(makeMaterial(float3(1.0f), 0.0f, 0.0f, float3(0.0f), 50.0f));
    s.quad({-5, 0, 5}, {5, 0, 5}, {5, 0, -5}, {-5, 0, -5}, floorM);
    s.glassQuad({-5, 0, -2}, {5, 0, -2}, {5, 5, -2}, {-5, 5, -2}, glassM);
    s.sun(float3(0, 0.2f, 1), 8.0f, float3(100.0f));
    s.U.flags.x |= FLAG_NO_CAUSTICS;
    s.finish();
    const float F = fresnelDielectric(glm::normalize(float3(0, 0.2f, 1)).z, 50.0f);
    int seen = 0;
    const int n = 400;
    for (std::uint32_t i = 0; i < n; ++i) {
        std::uint32_t seed = pcgHash(i);
        const PathOut p =
            s.trace(float3(0, 1, 0), glm::normalize(float3(0, 0.2f, -1)), cameraStart(1, 3), seed);
        if (p.L.x > 0.5f * s.U.sunRadiance.x) ++seen;
    }
    EXPECT_NEAR(seen / double(n), F, 0.05);

    // From the floor, sunlight by way of the pane's mirror reflection is left out with the rule on.
    auto floorMean = [&](bool rule) {
        s.U.flags.x = rule ? (s.U.flags.x | FLAG_NO_CAUSTICS) : (s.U.flags.x & ~FLAG_NO_CAUSTICS);
        double sum = 0.0;
        for (std::uint32_t i = 0; i < 4000; ++i) {
            std::uint32_t seed = pcgHash(i + 999u);
            sum += luminance(
                s.trace(float3(0, 3, 3), glm::normalize(float3(0, -1, -0.3f)), cameraStart(3, 100), seed).L);
        }
        return sum / 4000.0;
    };
    EXPECT_GT(floorMean(false), 1.1 * floorMean(true));
}

// ---------------------------------------------------------------------------------------------------------
// Lamp choice by grid cell
// ---------------------------------------------------------------------------------------------------------

class CellChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(0.0f, 4.0f);
        for (int i = 0; i < 12; ++i)
            b_.addSphere(std::nullopt, float3(u(rng), 2.5f, u(rng)), 0.1f, 300.0f + 50.0f * i, float3(1.0f));
        b_.buildTree();
        // 2 x 1 x 2 cells of 2 m: cell 0 lists lamps 1, 4, 7; cell 1 lists none; cell 2 is solid; cell 3
        // lists every lamp.
        ranges_ = {uint4(0, 3, 10, 0), uint4(3, 0, 0, 0), uint4(3, 0, 0, CELL_UNKNOWN), uint4(3, 12, 0, 0)};
        entries_ = {1u | (255u << 16), 4u | (20u << 16), 7u | (128u << 16)};
        for (std::uint32_t l = 0; l < 12; ++l) entries_.push_back(l | ((10u + 20u * l) << 16));
        S_.lights = b_.lights.data();
        S_.nodes = b_.nodes.data();
        S_.cellRange = ranges_.data();
        S_.cellEntry = entries_.data();
        S_.grid.origin = float4(0, 0, 0, 2.0f);
        S_.grid.dims = uint4(2, 1, 2, 4);
        S_.grid.params = float4(0.2f, 0.1f, 0.05f, 0.25f);
        S_.grid.mode = uint4(NEE_CELL, 4, 1, 0);
    }

    LightBuild b_;
    std::vector<uint4> ranges_;
    std::vector<std::uint32_t> entries_;
    SceneData S_;
};

TEST_F(CellChoiceTest, CellLookup) {
    struct Case {
        float3 p;
        int cell;
    };
    const float nan = std::nanf("");
    const Case cases[] = {
        {{0.0f, 0.0f, 0.0f}, 0},  {{3.9f, 1.0f, 0.5f}, 1},     {{3.9f, 1.9f, 3.9f}, 3},
        {{1.0f, 1.0f, 2.5f}, -1}, {{-0.001f, 1.0f, 1.0f}, -1}, {{4.0f, 1.0f, 1.0f}, -1},
        {{1.0f, 2.0f, 1.0f}, -1}, {{nan, 1.0f, 1.0f}, -1},     {{1e30f, 1.0f, 1.0f}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lightCellAt(S_, c.p), c.cell) << c.p.x << " " << c.p.y << " " << c.p.z;
    // The lookup moves along the normal first.
    EXPECT_EQ(lightCellOf(S_, float3(1.98f, 1.0f, 1.0f), float3(1, 0, 0)), 1);
    EXPECT_EQ(lightCellOf(S_, float3(2.02f, 1.0f, 1.0f), float3(-1, 0, 0)), 0);
    // Tree modes and an invalid grid never use cells.
    for (std::uint32_t mode : {NEE_TREE, NEE_RIS_TREE}) {
        S_.grid.mode.x = mode;
        EXPECT_EQ(lightCellAt(S_, float3(0.5f)), -1);
    }
    S_.grid.mode = uint4(NEE_RIS_CELL, 4, 1, 0);
    EXPECT_EQ(lightCellAt(S_, float3(0.5f)), 0);
    S_.grid.mode.z = 0;
    EXPECT_EQ(lightCellAt(S_, float3(0.5f)), -1);
}

TEST_F(CellChoiceTest, ChoiceMatchesItsReplayedProbability) {
    const float3 x(1.0f, 1.0f, 1.0f), n(0, 1, 0);
    for (int cell : {-1, 0, 1, 3}) {
        SCOPED_TRACE(cell);
        double total = 0.0;
        std::vector<double> pmf(12);
        for (int li = 0; li < 12; ++li) total += pmf[li] = lightChoicePmf(S_, li, x, n, cell);
        std::vector<int> hits(12, 0);
        const int draws = 60000;
        int none = 0;
        for (int i = 0; i < draws; ++i) {
            std::uint32_t seed =
                pcgHash(static_cast<std::uint32_t>(i) + 7u * static_cast<std::uint32_t>(cell + 2));
            float q = -1.0f;
            const int li = chooseLight(S_, x, n, cell, seed, q);
            if (li < 0) {
                EXPECT_EQ(q, 0.0f);
                ++none;
                continue;
            }
            ASSERT_EQ(q, lightChoicePmf(S_, li, x, n, cell)) << "lamp " << li;
            ++hits[li];
        }
        EXPECT_LE(total, 1.0 + 1e-5);
        EXPECT_NEAR(none / double(draws), 1.0 - total, 0.01);
        for (int li = 0; li < 12; ++li) EXPECT_NEAR(hits[li] / double(draws), pmf[li], 0.01) << "lamp " << li;
    }
}

TEST_F(CellChoiceTest, DefensiveBranchCoversExactlyTheLampsTheListLacks) {
    const float3 x(1.0f, 1.0f, 1.0f), n(0, 1, 0);
    // eps = 0: only listed lamps can be chosen.
    S_.grid.params.x = 0.0f;
    EXPECT_EQ(lightChoicePmf(S_, 0, x, n, 0), 0.0f);
    EXPECT_GT(lightChoicePmf(S_, 4, x, n, 0), 0.0f);
    // eps = 1: the list is never used; listed lamps cannot be chosen at all.
    S_.grid.params.x = 1.0f;
    EXPECT_EQ(lightChoicePmf(S_, 4, x, n, 0), 0.0f);
    EXPECT_EQ(lightChoicePmf(S_, 0, x, n, 0), lightSelectPmf(S_, 0, x, n));
    // A listed lamp's probability has no tree term.
    S_.grid.params.x = 0.2f;
    double listed = 0.0;
    for (int li : {1, 4, 7}) listed += lightChoicePmf(S_, li, x, n, 0);
    EXPECT_NEAR(listed, 0.8, 1e-5);
    // The emissive estimate's roulette.
    EXPECT_EQ(emissiveNeeProb(S_, -1), 1.0f);
    EXPECT_EQ(emissiveNeeProb(S_, 0), 1.0f);
    EXPECT_EQ(emissiveNeeProb(S_, 1), 0.25f);
}

TEST(IntegratorVariants, LibraryMacrosSelectTheVariant) {
    gpu::CompileOptions none, ris, both;
    ris.preprocessorMacros["QM_NEE_RIS"] = "1";
    both.preprocessorMacros["QM_NEE_RIS"] = "1";
    both.preprocessorMacros["QM_NEE_STATS"] = "1";
    const NeeVariant a = neeVariantFor(gpu::VariantRequest{none});
    const NeeVariant b = neeVariantFor(gpu::VariantRequest{ris});
    const NeeVariant c = neeVariantFor(gpu::VariantRequest{both});
    EXPECT_FALSE(a.ris || a.stats);
    EXPECT_TRUE(b.ris && !b.stats);
    EXPECT_TRUE(c.ris && c.stats);
}

} // namespace
} // namespace qm
