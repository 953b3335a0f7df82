// The GPU scene build: material rows and the glass rule, the opaque and auxiliary sets and their
// acceleration structures, emissive records and their distribution, the ground, lamps, the summary line,
// builds that fail part-way, and the in-place change of lamp and emissive brightness.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <span>
#include <thread>

#include "fixtures/GLBFixtures.hpp"
#include "fixtures/SceneModels.hpp"
#include "gpu/AccelerationStructure.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/RayQuery.hpp"
#include "model/GLBLoader.hpp"
#include "pathtracer/OpaqueTriRecords.hpp"
#include "pathtracer/Renderer.hpp"

namespace qm {
namespace {

using fixtures::addQuad;
using fixtures::addTriangle;
using fixtures::material;

// Copies the first count rows out of a buffer, so that the values stay as they were when a later
// build or brightness change replaces them. T must be trivially copyable, because the bytes are
// copied as they are.
template <class T>
std::vector<T> rows(const std::shared_ptr<gpu::Buffer>& b, std::size_t count) {
    std::vector<T> out(count);
    EXPECT_GE(b->length(), count * sizeof(T));
    std::memcpy(out.data(), b->contents(), count * sizeof(T));
    return out;
}

std::shared_ptr<const ModelImage> image2x2() {
    auto img = std::make_shared<ModelImage>();
    img->width = img->height = 2;
    // Two by two pixels of four bytes each make the 16 bytes.
    img->pixels.assign(16, 200);
    return img;
}

class SceneBuild : public ::testing::Test {
protected:
    void SetUp() override {
        Renderer::Options options;
        options.environment = Environment();
        renderer = Renderer::create(gpu::Device::createSystemDefault(), options);
        // The recorder is attached after create, so lines logged during creation are not in it and
        // the first recorded line belongs to the test's own calls.
        renderer->log = logs.function();
    }

    // The opaque set's material row under a ray, or -1 on a miss.
    std::int64_t opaqueMaterialHit(float3 origin, float3 direction) {
        const gpu::RayHit hit = gpu::closestHit(renderer->opAS.get(), origin, direction, 0.0f, 1e9f);
        // The signed 64-bit result keeps -1 apart from any 32-bit material row.
        if (!hit) return -1;
        // The hit's primitive index is also the row in opInfo, whose x is the material row. This
        // holds only while the structure and opInfo come from the same build.
        return rows<uint2>(renderer->opInfo, std::size_t(renderer->opaqueTriangles))[hit.primitiveIndex].x;
    }

    std::shared_ptr<Renderer> renderer;
    fixtures::LogRecorder logs;
};

TEST_F(SceneBuild, MaterialRowsAndTheGlassRule) {
    LoadedModel m;
    // The last two numbers are the glTF wrap modes for clamp to edge and mirrored repeat. They
    // appear again as 1 and 2 in the material row that samples this texture.
    m.textures.push_back(ModelTexture{"t0", image2x2(), 2, 2, 33071, 33648});
    m.textures.push_back(std::nullopt); // a texture that failed to load
    // The order of these calls fixes the row numbers checked below: white is row 0, blend999 row
    // 1, and so on up to nanRough at row 11.
    auto add = [&](ModelMaterial mat) { m.materials.push_back(std::move(mat)); };
    add(material("white", float4(1, 1, 1, 0.7f)));
    auto blend999 = material("blend999", float4(0.5f, 0.5f, 0.5f, 0.999f));
    blend999.alphaMode = "BLEND";
    add(blend999);
    auto blend998 = material("blend998", float4(1, 0, 0, 0.998f));
    blend998.alphaMode = "BLEND";
    add(blend998);
    auto lowerBlend = material("lowerBlend", float4(0.5f, 0.5f, 0.5f, 0.5f));
    lowerBlend.alphaMode = "blend";
    add(lowerBlend);
    auto trans = material("trans", float4(0.2f, 0.4f, 0.6f, 1));
    // Just above the 0.01 at which nanRough stays opaque, so the two materials hold the
    // transmission threshold from both sides.
    trans.transmission = 0.011f;
    trans.doubleSided = true;
    trans.transmissionRoughness = 0.3f;
    add(trans);
    auto tint = material("tint", float4(1, 0, 0, 0.5f));
    tint.alphaMode = "BLEND";
    add(tint);
    auto rough = material("rough");
    rough.roughness = 2.0f;
    rough.metallic = -1.0f;
    rough.ior = 1.33f;
    rough.doubleSided = true;
    add(rough);
    auto emit = material("emit");
    emit.emissive = float3(0.5f, 0.25f, 0.0f);
    add(emit);
    auto texGlass = material("texGlass");
    texGlass.transmission = 0.5f;
    texGlass.baseColorTexture = 0;
    add(texGlass);
    auto texOpaque = material("texOpaque");
    texOpaque.baseColorTexture = 0;
    add(texOpaque);
    auto texMissing = material("texMissing");
    texMissing.baseColorTexture = 1;
    add(texMissing);
    auto nanRough = material("nanRough");
    nanRough.roughness = std::nanf("");
    nanRough.transmission = 0.01f; // not above the threshold: opaque
    add(nanRough);

    renderer->load(m, SceneDescription{});
    const std::size_t n = m.materials.size();
    // Twelve model materials and the ground make 13 rows.
    ASSERT_EQ(renderer->matBuf->length(), (n + 1) * sizeof(GPUMaterial));
    const auto mats = rows<GPUMaterial>(renderer->matBuf, n + 1);
    auto flags = [&](std::size_t i) { return mats[i].params.w; };

    // Colour channels are held to at most 0.98, so a white surface still absorbs a little; alpha
    // is kept as given.
    EXPECT_EQ(mats[0].baseColor, float4(0.98f, 0.98f, 0.98f, 0.7f));
    EXPECT_EQ(flags(0), 0.0f);
    EXPECT_EQ(flags(1), 0.0f) << "BLEND at alpha 0.999 is opaque";
    EXPECT_EQ(mats[1].baseColor, float4(0.5f, 0.5f, 0.5f, 0.999f));
    EXPECT_EQ(flags(2), float(MAT_GLASS)) << "BLEND at alpha 0.998 is glass";
    EXPECT_EQ(flags(3), 0.0f) << "the alpha mode is matched exactly";
    EXPECT_EQ(flags(4), float(MAT_GLASS | MAT_DOUBLE_SIDED));
    EXPECT_FLOAT_EQ(mats[4].extra.y, 0.3f);
    EXPECT_EQ(mats[4].extra.x, -1.0f);
    // The numbers are those of a halfway mix of the colour with its own luminance. Pure red has
    // luminance 0.2126, so at alpha 0.5 red becomes 0.5 + 0.1063 = 0.6063, and green and blue
    // become 0.1063.
    EXPECT_NEAR(mats[5].baseColor.r, 0.6063f, 1e-6f);
    EXPECT_NEAR(mats[5].baseColor.g, 0.1063f, 1e-6f);
    EXPECT_NEAR(mats[5].baseColor.b, 0.1063f, 1e-6f);
    EXPECT_EQ(mats[5].baseColor.a, 0.5f);
    // Roughness 2 and metallic -1 are brought back into the range 0 to 1, while the index of
    // refraction passes unchanged.
    EXPECT_EQ(mats[6].params, float4(1.0f, 0.0f, 1.33f, float(MAT_DOUBLE_SIDED)));
    // The default strength is 1000 nits, so a factor of 0.5 becomes 500 and 0.25 becomes 250. The
    // last component is 1 for an emitting material and 0 for the others.
    EXPECT_EQ(mats[7].emission, float4(500.0f, 250.0f, 0.0f, 1.0f));
    EXPECT_EQ(mats[0].emission, float4(0.0f));
    EXPECT_EQ(mats[8].extra, float4(-1.0f, 0.0f, 0.0f, 0.0f)) << "glass never samples its texture";
    EXPECT_EQ(mats[9].extra, float4(0.0f, 0.0f, 1.0f, 2.0f)) << "layer 0, clamp in s, mirrored in t";
    EXPECT_EQ(mats[10].extra.x, -1.0f) << "a texture without a layer";
    // A roughness that is not a number becomes 0, so it can't spread into shading results.
    EXPECT_EQ(mats[11].params.x, 0.0f);
    EXPECT_EQ(flags(11), 0.0f);

    // The ground row follows the model's rows.
    EXPECT_EQ(mats[n].baseColor, float4(Renderer::defaultGroundAlbedo, 1.0f));
    EXPECT_EQ(mats[n].emission, float4(0.0f));
    EXPECT_EQ(mats[n].params, float4(0.95f, 0.0f, 1.5f, 2.0f));
    EXPECT_EQ(mats[n].extra, float4(-1.0f, 0.0f, 0.0f, 0.0f));

    // Only texOpaque counts as textured: texGlass is glass, and the texture of texMissing has no
    // layer. Only trans counts as frosted, through its transmission roughness of 0.3.
    EXPECT_EQ(renderer->texturedMaterials, 1);
    EXPECT_EQ(renderer->frostedMaterials, 1);
    EXPECT_EQ(renderer->textureLayers, 1);
    EXPECT_TRUE(renderer->textures);
    EXPECT_TRUE(renderer->model->textures.empty()) << "decoded images are released once the array holds them";
    // The 2 x 2 source image is stored in a 64 x 64 layer, so the reported size is the layer's and
    // not the image's.
    EXPECT_NE(logs.lineStartingWith("textures: 1 layer(s) at 64 x 64 px with mips ("), "");
    const std::string summary = logs.lineStartingWith("geometry: ");
    EXPECT_NE(summary.find(", 1 textured material(s), 1 frosted glass material(s)"), std::string::npos)
        << summary;
}

TEST_F(SceneBuild, OpaqueAndAuxiliarySetsAndTheirStructures) {
    LoadedModel m;
    m.materials = {material("floor"), material("pane")};
    m.materials[1].transmission = 1.0f;
    addQuad(m, 0.0f, 0.0f, 0.0f, 2.0f, 0);                                    // opaque, 2 tris
    addQuad(m, 0.0f, 1.0f, 0.0f, 2.0f, 1);                                    // glass, 2 tris
    addTriangle(m, float3(-5, 2, -5), float3(-5, 2, 5), float3(5, 2, -5), 1); // glass, 1 tri
    const SceneDescription scene = fixtures::sceneWith({fixtures::pendant(float3(3, 3, 3), 600.0f)});
    renderer->load(m, scene);

    // Two floor triangles and the two of the ground.
    EXPECT_EQ(renderer->opaqueTriangles, 4);
    EXPECT_EQ(renderer->glassTriangles, 3);
    EXPECT_EQ(renderer->lightCount, 1);
    // The lamp adds proxy triangles after the three glass ones. The test relies only on there
    // being some, not on how many the lamp's shape takes.
    ASSERT_GT(renderer->auxTriangles, 3);
    EXPECT_EQ(renderer->opPos->length(), (m.positions.size() + 4) * 12) << "model vertices, then the ground";
    // Three unshared vertices of 12 bytes make 36 bytes a triangle.
    EXPECT_EQ(renderer->auxPos->length(), std::size_t(renderer->auxTriangles) * 36);

    const auto auxInfo = rows<uint2>(renderer->auxInfo, std::size_t(renderer->auxTriangles));
    for (std::int64_t k = 0; k < renderer->auxTriangles; ++k) {
        // The second value depends on the kind: for glass it is the material row, here 1 for the
        // pane, and for a lamp it is the lamp's index, here 0.
        if (k < 3)
            EXPECT_EQ(auxInfo[k], uint2(AUX_GLASS, 1));
        else
            EXPECT_EQ(auxInfo[k], uint2(AUX_LIGHT, 0));
    }
    const auto auxIdx = rows<std::uint32_t>(renderer->auxIdx, std::size_t(renderer->auxTriangles) * 3);
    for (std::size_t i = 0; i < auxIdx.size(); ++i) EXPECT_EQ(auxIdx[i], i) << "not indexed";

    // The glass structure is the auxiliary set's prefix: one primitive index, one triangle.
    ASSERT_NE(renderer->glassAS, renderer->auxAS);
    EXPECT_EQ(renderer->glassAS->triangleCount(), 3u);
    EXPECT_EQ(renderer->auxAS->triangleCount(), std::size_t(renderer->auxTriangles));
    const auto auxPos = rows<packed_float3>(renderer->auxPos, std::size_t(renderer->auxTriangles) * 3);
    // The first ray starts below the pane at height 1. The second starts above it and meets the
    // larger triangle at height 2, so both glass shapes are checked for the same primitive index
    // in the two structures.
    for (const float3 origin : {float3(0.3f, 0.5f, 0.2f), float3(-0.7f, 1.5f, -0.4f)}) {
        const gpu::RayHit inGlass = gpu::closestHit(renderer->glassAS.get(), origin, float3(0, 1, 0), 0, 100);
        const gpu::RayHit inAux = gpu::closestHit(renderer->auxAS.get(), origin, float3(0, 1, 0), 0, 100);
        ASSERT_TRUE(inGlass && inAux);
        EXPECT_EQ(inGlass.primitiveIndex, inAux.primitiveIndex);
        EXPECT_FLOAT_EQ(inGlass.distance, inAux.distance);
        EXPECT_LT(inGlass.primitiveIndex, 3u);
        // Builds a vector with the same height in each component. The triangle's first vertex is
        // enough, because both glass shapes are horizontal and all their vertices lie at one
        // height.
        const float3 hitY(auxPos[3 * inGlass.primitiveIndex].y);
        EXPECT_NEAR(origin.y + inGlass.distance, hitY.y, 1e-5f);
    }
    // The lamp's proxy is in the auxiliary structure only.
    EXPECT_TRUE(gpu::closestHit(renderer->auxAS.get(), float3(3, 0, 3), float3(0, 1, 0), 2.5f, 100));
    EXPECT_FALSE(gpu::closestHit(renderer->glassAS.get(), float3(3, 0, 3), float3(0, 1, 0), 2.5f, 100));

    // Opaque primitive indices name opInfo rows: the floor, then the ground far away.
    EXPECT_EQ(opaqueMaterialHit(float3(0.3f, 0.5f, 0.2f), float3(0, -1, 0)), 0);
    // Row 2 is the ground, which follows the two model materials. The next check comes from below,
    // so the ground is hit from both sides.
    EXPECT_EQ(opaqueMaterialHit(float3(100, 5, 100), float3(0, -1, 0)), 2);
    EXPECT_EQ(opaqueMaterialHit(float3(100, -5, 100), float3(0, 1, 0)), 2);
    const gpu::RayHit ground =
        gpu::closestHit(renderer->opAS.get(), float3(100, 5, 100), float3(0, -1, 0), 0, 1e9f);
    // The ground lies at height -0.09, a little under a floor at 0, so the two surfaces don't
    // coincide. From height 5 the distance is 5.09.
    EXPECT_NEAR(ground.distance, 5.09f, 1e-4f);
    EXPECT_GE(ground.primitiveIndex, 2u) << "the ground's triangles are the last";
    EXPECT_TRUE(renderer->sceneBindings().has_value());
}

TEST_F(SceneBuild, EmptyModelAndTheExactSummaryLine) {
    renderer->load(LoadedModel{}, SceneDescription{});
    // The ground's two triangles are there even without a model, so the opaque structure has
    // something to hold.
    EXPECT_EQ(renderer->opaqueTriangles, 2);
    // With no glass and no lamps, the auxiliary set gets a single tiny triangle 10,000 units below
    // the scene instead of being empty. The summary line counts it too.
    EXPECT_EQ(renderer->auxTriangles, 1);
    EXPECT_EQ(renderer->glassTriangles, 0);
    EXPECT_EQ(renderer->glassAS, renderer->auxAS) << "without glass the glass structure is the auxiliary one";
    EXPECT_EQ(rows<uint2>(renderer->auxInfo, 1)[0], uint2(2, 0));
    const auto aux = rows<packed_float3>(renderer->auxPos, 3);
    EXPECT_EQ(float3(aux[1]), float3(0.001f, -10000.0f, 0.0f));
    EXPECT_EQ(renderer->emissiveCount, 0);
    EXPECT_EQ(renderer->lightCount, 0);
    for (const auto& b : {renderer->lightBuf, renderer->nodeBuf, renderer->emTriBuf, renderer->emCdfBuf})
        EXPECT_GE(b->length(), 16u) << "empty lists still get a buffer";
    EXPECT_EQ(
        logs.lineStartingWith("geometry: "),
        "geometry: 2 opaque tris, 1 glass/light-proxy tris, 0 lights (0 lm, 0 tree nodes), 0 emissive tris");
    // Both counters start at zero and go up by one for the first load.
    EXPECT_EQ(renderer->geometryGeneration, 1);
    EXPECT_EQ(renderer->accumulationGeneration, 1);
    EXPECT_EQ(renderer->grid->lightGrid.mode.z, 0u) << "no lamps and no emitters: no grid";
    EXPECT_EQ(renderer->grid->lightGridToken.load(), 1) << "every build makes a request";
    EXPECT_FALSE(logs.contains("light grid: "));
}

TEST_F(SceneBuild, LampsBakeTheGridWithinTheBuildInCellModeOnly) {
    LoadedModel m;
    m.materials = {material("floor")};
    addQuad(m, 0, 0, 0, 2, 0);
    // Set by hand, since the grid's box is clipped against these bounds and this model was not
    // read by a loader that would fill them.
    m.coreBoundsMin = float3(-1, 0, -1);
    m.coreBoundsMax = float3(1, 2.5f, 1);
    const SceneDescription scene = fixtures::sceneWith({fixtures::pendant(float3(0, 2, 0), 600.0f)});
    renderer->settings.lightGridCell = 0.5f;
    renderer->settings.lightGridRays = 4;

    struct Case {
        NEEMode mode;
        bool baked;
    };
    // The cell mode runs first, so the tree pass also shows that a build without a bake clears the
    // grid left by the one before: mode.z goes from 1 back to 0.
    for (const Case c : {Case{NEEMode::cell, true}, Case{NEEMode::tree, false}}) {
        SCOPED_TRACE(c.baked ? "cell" : "tree");
        logs.lines.clear();
        renderer->settings.neeMode = c.mode;
        renderer->load(m, scene);
        const GPULightGridParams& g = renderer->grid->lightGrid;
        EXPECT_EQ(g.mode.z, c.baked ? 1u : 0u);
        EXPECT_EQ(logs.contains("light grid: "), c.baked);
        if (!c.baked) continue;
        // The box is the lamp grown by 2 m sideways, clipped to the core bounds widened by 0.75 m.
        EXPECT_EQ(float3(g.origin), float3(-1.75f, -0.1f, -1.75f));
        EXPECT_EQ(g.origin.w, 0.5f);
        // Sideways the box runs from -1.75 to 1.75, which is 3.5 m or 7 cells of 0.5 m. Upwards, 6
        // cells reach from -0.1 to 2.9. The last number is the total, 294 cells.
        EXPECT_EQ(g.dims, uint4(7, 6, 7, 7 * 6 * 7));
        EXPECT_GT(renderer->grid->lightGridSeconds, 0.0);
        ASSERT_TRUE(renderer->sceneBindings());
        EXPECT_EQ(renderer->sceneBindings()->grid.mode.z, 1u) << "the kernels see the installed grid";
    }
}

TEST_F(SceneBuild, SummaryLineWithCutAndLamps) {
    LoadedModel m;
    m.materials = {material("floor"), material("glass")};
    addQuad(m, 0, 0, 0, 2, 0);
    addQuad(m, 0, 1, 0, 2, 1);
    addQuad(m, 0, 4, 0, 2, 0);
    // The material is named "glass", so this entry also shows that hidden names match whatever
    // their case.
    renderer->settings.hideMaterials = {"Glass"};
    // Takes away the quad at height 4 and the lamp at 3.5, and leaves the lamp at height 2.
    renderer->settings.clipAbove = 3.0f;
    renderer->settings.lightScale = 2.0f;
    const SceneDescription scene = fixtures::sceneWith(
        {fixtures::pendant(float3(0, 2, 0), 600.0f), fixtures::pendant(float3(0, 3.5f, 0), 600.0f)});
    renderer->load(m, scene);
    EXPECT_EQ(renderer->hiddenTriangles, 2);
    EXPECT_EQ(renderer->clippedTriangles, 2);
    EXPECT_EQ(renderer->lightCount, 1);
    // Read back from the renderer, because the number of proxy triangles for a lamp is not fixed
    // by this test.
    const std::int64_t proxy = renderer->auxTriangles;
    // The 4 opaque triangles are the lower floor and the ground. The remaining lamp gives 600 lm
    // times the scale of 2, so 1200. Nothing crosses the section, hence "0 cut".
    EXPECT_EQ(logs.lineStartingWith("geometry: "),
              "geometry: 4 opaque tris, " + std::to_string(proxy) +
                  " glass/light-proxy tris, 1 lights (1200 lm, 1 tree nodes), 0 emissive tris, 2 tris hidden "
                  "(glass), section at y=3.000 (2 tris removed, 0 cut)");
    EXPECT_TRUE(logs.contains("section: 1 light(s) above y=3.0 removed"));
}

TEST_F(SceneBuild, CutAwayViewsAndSectionClipReachTheBuffers) {
    LoadedModel m;
    m.materials = {material("floor"), material("shingles")};
    m.roleNames = {"", "Roof"};
    addQuad(m, 0, 0, 0, 2, 0);
    addQuad(m, 0, 5, 0, 2, 1);
    // One role index per triangle: the first quad has the unnamed role, the second is the roof.
    m.triRole = {0, 0, 1, 1};
    // A wall triangle from y 0 to 2 with one vertex above the section at 1.
    addTriangle(m, float3(3, 0, 0), float3(3, 0, 1), float3(3, 2, 0), 0, float3(1, 0, 0));
    // The wall triangle was added after the list was written, so it needs its own entry to keep
    // one role per triangle.
    m.triRole.push_back(0);

    // Both routes, the cut-away without a roof and the separate switch on the whole view, must
    // hide the same triangles and log the same text.
    for (const bool viaHideRoof : {false, true}) {
        SCOPED_TRACE(viaHideRoof ? "whole with hideRoof" : "noRoof");
        logs.lines.clear();
        renderer->settings.cutaway = viaHideRoof ? Cutaway::whole : Cutaway::noRoof;
        renderer->settings.hideRoof = viaHideRoof;
        renderer->load(m, SceneDescription{});
        EXPECT_EQ(renderer->hiddenTriangles, 2);
        // The floor has two triangles, the wall one and the ground two.
        EXPECT_EQ(renderer->opaqueTriangles, 2 + 1 + 2);
        EXPECT_NE(logs.lineStartingWith("geometry: ").find(", cut-away no roof: 2 roof/ceiling tris hidden"),
                  std::string::npos)
            << logs.lineStartingWith("geometry: ");
        EXPECT_EQ(opaqueMaterialHit(float3(0.2f, 10, 0.2f), float3(0, -1, 0)), 0) << "the roof is gone";
    }

    // The section cuts the wall: two crossing vertices join the model's, before the ground's four.
    renderer->settings.cutaway = Cutaway::whole;
    renderer->settings.hideRoof = false;
    renderer->settings.clipAbove = 1.0f;
    renderer->load(m, SceneDescription{});
    // The wall's edges cross height 1 at (3, 1, 0) and (3, 1, 0.5), which adds two vertices. The
    // model's own vertices are kept in place, even those no longer used, so existing indices stay
    // valid.
    EXPECT_EQ(renderer->opPos->length(), (m.positions.size() + 2 + 4) * 12);
    EXPECT_EQ(renderer->clippedTriangles, 2) << "the roof lies wholly above the section";
    const auto pos = rows<packed_float3>(renderer->opPos, m.positions.size() + 6);
    EXPECT_EQ(pos[m.positions.size()].y, 1.0f);
    EXPECT_EQ(pos[m.positions.size() + 1].y, 1.0f);
    // The ground's height identifies this vertex as the first of its four.
    EXPECT_EQ(pos[m.positions.size() + 2].y, -0.09f);
    EXPECT_EQ(opaqueMaterialHit(float3(2, 0.5f, 0.1f), float3(1, 0, 0)), 0) << "the wall below the cut";
    // The uncut wall would span z from 0 to 0.4 at this height, so a ray at z 0.1 would hit it.
    // The miss therefore shows that the upper part is gone.
    EXPECT_EQ(opaqueMaterialHit(float3(2, 1.2f, 0.1f), float3(1, 0, 0)), -1) << "nothing of it above";
}

TEST_F(SceneBuild, ModelReadFromAGLBFile) {
    glbw::Document doc;
    glbw::Material floor, pane, panel;
    floor.name = "floor";
    pane.name = "pane";
    pane.transmissionFactor = 1.0;
    panel.name = "panel";
    panel.emissiveFactor = std::array<double, 3>{1.0, 0.5, 0.25};
    // The returned indices are kept so that a ray hit can be compared with the panel's own
    // material index rather than with a fixed number.
    const int floorMat = doc.addMaterial(floor), paneMat = doc.addMaterial(pane),
              panelMat = doc.addMaterial(panel);
    glbw::Node root;
    root.children = {
        fixtures::addMeshNode(doc,
                              fixtures::addTriangleMesh(doc, fixtures::square(0, 0, 0, 1), {}, floorMat)),
        fixtures::addMeshNode(doc, fixtures::addTriangleMesh(doc, fixtures::square(0, 1, 0, 1), {}, paneMat)),
        fixtures::addMeshNode(doc,
                              fixtures::addTriangleMesh(doc, fixtures::square(0, 2, 0, 1), {}, panelMat)),
        fixtures::addMeshNode(doc, fixtures::addTriangleMesh(doc, fixtures::square(0, 5, 0, 1), {}, floorMat),
                              {{"role", "Roof"}})};
    doc.setDefaultScene(doc.addScene({"", {doc.addNode(root)}}));
    const LoadedModel model = GLBLoader::loadBytes(doc.toGLB());
    // A fatal check, since the counts below assume four squares of two triangles each.
    ASSERT_EQ(model.triangleCount(), 8u);

    renderer->settings.cutaway = Cutaway::noRoof;
    renderer->load(model, SceneDescription{});
    // Floor, panel and ground. An emissive triangle is also an opaque one, so the panel counts
    // here and among the emitters.
    EXPECT_EQ(renderer->opaqueTriangles, 2 + 2 + 2);
    EXPECT_EQ(renderer->glassTriangles, 2);
    EXPECT_EQ(renderer->emissiveCount, 2);
    EXPECT_EQ(renderer->hiddenTriangles, 2);
    EXPECT_EQ(
        logs.lineStartingWith("geometry: "),
        "geometry: 6 opaque tris, 2 glass/light-proxy tris, 0 lights (0 lm, 0 tree nodes), 2 emissive tris, "
        "cut-away no roof: 2 roof/ceiling tris hidden");
    // The panel is seen from below through the pane, the roof is gone.
    EXPECT_EQ(opaqueMaterialHit(float3(0.1f, 1.5f, 0.2f), float3(0, 1, 0)), panelMat);
    // Starts above the panel, where the only thing overhead would have been the roof at height 5.
    EXPECT_EQ(opaqueMaterialHit(float3(0.1f, 2.5f, 0.2f), float3(0, 1, 0)), -1);
}

TEST_F(SceneBuild, LampsFollowRoomsScaleAndTheSwitch) {
    const SceneDescription scene = fixtures::sceneWith(
        {fixtures::pendant(float3(0, 2, 0), 600.0f, "kitchen"), fixtures::pendant(float3(4, 2, 0), 300.0f)});
    renderer->load(LoadedModel{}, scene);
    ASSERT_EQ(renderer->lightCount, 2);
    // Copied now, because each rebuild below changes what lightRadiance returns.
    const float4 r0 = *renderer->lightRadiance(0), r1 = *renderer->lightRadiance(1);
    // An index past either end gives an empty result instead of a neighbouring row.
    EXPECT_FALSE(renderer->lightRadiance(2));
    EXPECT_FALSE(renderer->lightRadiance(-1));

    renderer->settings.lightScale = 2.0f;
    // Rebuilds from the model and scene that were loaded last, using the settings as they are now.
    renderer->buildGeometry();
    EXPECT_EQ(*renderer->lightRadiance(0), r0 * 2.0f);
    EXPECT_EQ(*renderer->lightRadiance(1), r1 * 2.0f);
    EXPECT_EQ(renderer->builtLightScale, 2.0f);
    // (600 + 300) times 2 gives 1800 lm.
    EXPECT_NE(logs.lines.back().find("(1800 lm, "), std::string::npos) << logs.lines.back();

    renderer->settings.disabledRooms = {"kitchen"};
    renderer->buildGeometry();
    EXPECT_EQ(renderer->lightCount, 1);
    // This replaces the list, so the kitchen lamp is back and the other one is off; the count
    // alone stays at 1.
    renderer->settings.disabledRooms = {""};
    renderer->buildGeometry();
    EXPECT_EQ(renderer->lightCount, 1) << "a lamp without a room is in the empty-named room";
    renderer->settings.sceneLights = false;
    renderer->buildGeometry();
    EXPECT_EQ(renderer->lightCount, 0);
    EXPECT_EQ(renderer->lightNodes, 0);
    EXPECT_EQ(renderer->auxTriangles, 1);
    // One load and four rebuilds.
    EXPECT_EQ(renderer->geometryGeneration, 5);
}

// Emissive test model: a two-sided unit triangle, a flipped 2 m^2 one, a 1e-11 m^2 and a 1e-9 m^2 sliver, and
// a plain triangle.
LoadedModel emissiveModel() {
    LoadedModel m;
    m.materials = {material("lampshade"), material("red"), material("plain")};
    m.materials[0].emissive = float3(1, 1, 1);
    m.materials[0].doubleSided = true;
    m.materials[1].emissive = float3(1, 0, 0);
    addTriangle(m, float3(0, 1, 0), float3(0, 1, 1), float3(1, 1, 0), 0);
    // The corner order gives a normal pointing up, but the shading normal given here points down.
    // That disagreement is what sets EM_FLIP in the record.
    addTriangle(m, float3(0, 2, 0), float3(0, 2, 2), float3(2, 2, 0), 1, float3(0, -1, 0));
    // A right triangle with two equal legs has half the leg squared as its area, so legs of
    // sqrt(2e-11) give 1e-11 and legs of sqrt(2e-9) give 1e-9. The two areas fall on either side
    // of the limit below which no record is made.
    const float tiny = std::sqrt(2e-11f), small = std::sqrt(2e-9f);
    addTriangle(m, float3(0, 0, 0), float3(0, 0, tiny), float3(tiny, 0, 0), 1);
    addTriangle(m, float3(0, 0, 0), float3(0, 0, small), float3(small, 0, 0), 1);
    addTriangle(m, float3(5, 0, 5), float3(5, 0, 6), float3(6, 0, 5), 2);
    return m;
}

TEST_F(SceneBuild, EmissiveRecordsAndTheirDistribution) {
    renderer->load(emissiveModel(), SceneDescription{});
    ASSERT_EQ(renderer->emissiveCount, 3);
    const auto em = rows<GPUEmissiveTri>(renderer->emTriBuf, 3);
    const auto cdf = rows<float>(renderer->emCdfBuf, 3);
    // Five model triangles and the two of the ground.
    const auto info = rows<uint2>(renderer->opInfo, 7);

    EXPECT_EQ(em[0].tri, 0u);
    EXPECT_EQ(em[1].tri, 1u);
    EXPECT_EQ(em[2].tri, 3u) << "the 1e-11 m^2 sliver has no record";
    EXPECT_EQ(em[0].flags, EM_TWO_SIDED);
    EXPECT_EQ(em[1].flags, EM_FLIP);
    EXPECT_EQ(em[2].flags, 0u);
    EXPECT_FLOAT_EQ(em[0].area, 0.5f);
    EXPECT_FLOAT_EQ(em[1].area, 2.0f);
    EXPECT_NEAR(em[2].area, 1e-9f, 1e-12f);
    // The y value links a triangle to its record. Records are packed, so triangle 3 names record
    // 2, and triangles without a record carry NO_EMISSIVE.
    EXPECT_EQ(info[0].y, 0u);
    EXPECT_EQ(info[1].y, 1u);
    EXPECT_EQ(info[2].y, NO_EMISSIVE);
    EXPECT_EQ(info[3].y, 2u);
    EXPECT_EQ(info[4].y, NO_EMISSIVE);
    EXPECT_EQ(info[5], uint2(3, NO_EMISSIVE)) << "ground";

    // Power: two-sided doubles; luminance weights the colour.
    const double p0 = 2.0 * 0.5 * PI * 1000.0, p1 = 2.0 * PI * 212.6, p2 = double(em[2].area) * PI * 212.6;
    const double total = p0 + p1 + p2;
    EXPECT_NEAR(em[0].pmf, p0 / total, 1e-6);
    EXPECT_NEAR(em[1].pmf, p1 / total, 1e-6);
    EXPECT_NEAR(em[2].pmf, p2 / total, 1e-9);
    EXPECT_NEAR(cdf[0], em[0].pmf, 1e-7);
    EXPECT_NEAR(cdf[1], em[0].pmf + em[1].pmf, 1e-7);
    // Exact and not just close, so a search for a number below 1 ends within the list whatever
    // rounding the running sum has gathered.
    EXPECT_EQ(cdf[2], 1.0f);

    // One-sided emission halves the first triangle's power and drops its flag.
    renderer->settings.emissiveOneSided = true;
    renderer->buildGeometry();
    const auto em1 = rows<GPUEmissiveTri>(renderer->emTriBuf, 3);
    EXPECT_EQ(em1[0].flags, 0u);
    // The first triangle now has 500 pi against 425.2 pi, so its probability drops from about
    // 0.702 to about 0.540.
    EXPECT_NEAR(em1[0].pmf, (p0 / 2) / (p0 / 2 + p1 + p2), 1e-6);
}

TEST_F(SceneBuild, ZeroEmissiveNitsKeepsNoRecords) {
    renderer->settings.emissiveNits = 0.0f;
    renderer->load(emissiveModel(), SceneDescription{});
    EXPECT_EQ(renderer->emissiveCount, 0);
    // No triangle may name a record when the list is empty, since a kernel would then read a row
    // that isn't there.
    for (const uint2& info : rows<uint2>(renderer->opInfo, 7)) EXPECT_EQ(info.y, NO_EMISSIVE);
    // The material is still marked as emitting by the last component, with a radiance of zero.
    EXPECT_EQ(rows<GPUMaterial>(renderer->matBuf, 1)[0].emission, float4(0, 0, 0, 1));
}

TEST_F(SceneBuild, GroundAlbedoAndTextureCoordinates) {
    LoadedModel m;
    m.textures.push_back(ModelTexture{"grass", image2x2(), 2, 2, 10497, 10497});
    // The three names differ only in case, so each could give the ground its colour by name. The
    // first has a texture and the second is glass by its alpha, and the plain opaque third is the
    // one chosen.
    m.materials = {material("Lawn_Grass", float4(0.1f, 0.9f, 0.1f, 1)),
                   material("LAWN_GRASS", float4(0.1f, 0.9f, 0.1f, 0.5f)),
                   material("lawn_grass", float4(0.005f, 0.5f, 1.0f, 1))};
    m.materials[0].baseColorTexture = 0;
    m.materials[1].alphaMode = "BLEND";
    addQuad(m, 0, 0, 0, 1, 2);
    m.uvs.pop_back(); // one pair short: every vertex gets (0, 0)
    renderer->load(m, SceneDescription{});
    // Each channel is held between 0.01 and 0.98: 0.005 rises to 0.01 and 1.0 falls to 0.98.
    EXPECT_EQ(renderer->groundAlbedo, float3(0.01f, 0.5f, 0.98f));
    EXPECT_EQ(rows<GPUMaterial>(renderer->matBuf, 4)[3].baseColor, float4(0.01f, 0.5f, 0.98f, 1.0f));
    EXPECT_NE(logs.lineStartingWith("geometry: ").find(", ground plane lawn_grass (0.010, 0.500, 0.980)"),
              std::string::npos);
    for (const float2& uv : rows<float2>(renderer->opUV, m.positions.size() + 4)) EXPECT_EQ(uv, float2(0.0f));
}

// The path tracer's record of every opaque triangle is its indexed data: corners, normals and coordinates
// through opIdx, and its opInfo row. The model has vertices shared by two triangles, distinct normals and
// coordinates per vertex, an emissive triangle, a triangle the section cuts (its crossing vertices are
// appended), a glass triangle (not in the opaque set) and the ground.
TEST_F(SceneBuild, OpaqueTriRecordsAreTheIndexedArrays) {
    LoadedModel m;
    m.materials = {material("floor"), material("panel"), material("pane")};
    m.materials[1].emissive = float3(1.0f, 0.5f, 0.25f);
    m.materials[2].transmission = 1.0f;
    const float3 shared[4] = {{0, 0, 0}, {2, 0, 0}, {2, 0, 2}, {0, 0.5f, 2}};
    for (int k = 0; k < 4; ++k) {
        m.positions.push_back(shared[k]);
        // Each vertex gets its own normal and coordinates, so a record filled from the wrong
        // vertex can't match by chance.
        m.normals.push_back(glm::normalize(float3(0.1f * k, 1.0f, -0.2f * k)));
        m.uvs.push_back(float2(0.25f * k, 1.0f - 0.5f * k));
    }
    // The two triangles share vertices 0 and 2, so the test fails if records are filled in vertex
    // order instead of through the indices.
    m.indices = {0, 2, 1, 0, 3, 2};
    m.triMaterial = {0, 1};
    addTriangle(m, float3(3, 0, 0), float3(3, 0, 1), float3(3, 2, 0), 0, float3(1, 0, 0));
    addTriangle(m, float3(0, 1, 0), float3(1, 1, 0), float3(0, 1, 1), 2);
    renderer->settings.clipAbove = 1.0f;
    renderer->load(m, SceneDescription{});

    const std::size_t n = std::size_t(renderer->opaqueTriangles);
    // The wall loses its tip at height 1, and the four-sided rest becomes two triangles. The pane
    // is glass and is not counted.
    ASSERT_EQ(n, 2u + 2u + 2u) << "the quad, the cut wall's two pieces and the ground";
    EXPECT_EQ(renderer->emissiveCount, 1);
    ASSERT_EQ(renderer->opTri->length(), n * sizeof(GPUOpaqueTri)) << "two 64-byte lines a triangle";
    // With the start on a 64-byte boundary and a record of 128 bytes, each record covers exactly
    // two lines and never straddles a third.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(renderer->opTri->contents()) % 64, 0u);
    const std::size_t vertices = renderer->opPos->length() / sizeof(packed_float3);
    const auto idx = rows<std::uint32_t>(renderer->opIdx, 3 * n);
    const auto pos = rows<packed_float3>(renderer->opPos, vertices);
    const auto nrm = rows<packed_float3>(renderer->opNrm, vertices);
    const auto uv = rows<float2>(renderer->opUV, vertices);
    const auto info = rows<uint2>(renderer->opInfo, n);
    const auto rec = rows<GPUOpaqueTri>(renderer->opTri, n);
    // Compares bits and not values, so even a change of sign on a zero would count as a
    // difference.
    auto same = [](packed_float3 a, packed_float3 b) { return std::memcmp(&a, &b, sizeof(a)) == 0; };
    for (std::size_t t = 0; t < n; ++t) {
        SCOPED_TRACE(t);
        const std::uint32_t* i = &idx[3 * t];
        // Stops the test before the lookups below could read past the copied arrays.
        ASSERT_TRUE(i[0] < vertices && i[1] < vertices && i[2] < vertices);
        EXPECT_TRUE(same(rec[t].p0, pos[i[0]]) && same(rec[t].p1, pos[i[1]]) && same(rec[t].p2, pos[i[2]]));
        EXPECT_TRUE(same(rec[t].n0, nrm[i[0]]) && same(rec[t].n1, nrm[i[1]]) && same(rec[t].n2, nrm[i[2]]));
        EXPECT_EQ(rec[t].uv0, uv[i[0]]);
        EXPECT_EQ(rec[t].uv1, uv[i[1]]);
        EXPECT_EQ(rec[t].uv2, uv[i[2]]);
        EXPECT_EQ(rec[t].info, info[t]);
        // The spare words are written as zero, so the buffer's content doesn't depend on what the
        // memory held before.
        for (std::uint32_t word : rec[t].unused) EXPECT_EQ(word, 0u);
    }
    EXPECT_EQ(rec[1].info, uint2(1u, 0u)) << "the emissive triangle names its record";
    // Indices 6 to 11 belong to triangles 2 and 3, the two pieces of the wall. Appended vertices
    // come after the model's own, so at least one index must be that high.
    EXPECT_GE(*std::max_element(idx.begin() + 6, idx.begin() + 12), m.positions.size())
        << "the cut wall uses an appended vertex";
    EXPECT_EQ(rec[n - 1].info.x, 3u) << "the ground's row";
}

// The records refuse arrays that disagree instead of reading past them.
TEST(OpaqueTriRecords, ArraysThatDisagreeAreRefused) {
    const std::vector<packed_float3> pos = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}, {1, 0, 1}};
    const std::vector<float2> uv = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    const std::vector<uint2> info = {{0, NO_EMISSIVE}, {1, 7}};
    struct Case {
        const char* name;
        std::vector<std::uint32_t> idx;
        // How many normals, coordinates and output records to hand over. The positions stay at
        // four.
        std::size_t normals, uvs, out;
        bool filled;
    };
    // Two info rows stand for two triangles, so a consistent set has six indices, two output
    // records and enough normals and coordinates for the highest index, 3. Each other case breaks
    // one of those agreements.
    const Case cases[] = {
        {"consistent", {0, 2, 1, 1, 2, 3}, 4, 4, 2, true},
        {"an index past the positions", {0, 2, 1, 1, 2, 4}, 4, 4, 2, false},
        {"an index past the normals", {0, 2, 1, 1, 2, 3}, 3, 4, 2, false},
        {"an index past the coordinates", {0, 2, 1, 3, 2, 1}, 4, 3, 2, false},
        {"too few indices", {0, 2, 1, 1, 2}, 4, 4, 2, false},
        {"too few records", {0, 2, 1, 1, 2, 3}, 4, 4, 1, false},
        {"too many records", {0, 2, 1, 1, 2, 3}, 4, 4, 3, false},
        {"a huge index", {0, 2, 1, 1, 0xFFFFFFFFu, 3}, 4, 4, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<GPUOpaqueTri> out(c.out);
        // Views on the vectors, not copies, so those must outlive the call. The positions serve as
        // normals too, because only the number of normals matters here.
        const OpaqueTriArrays a{pos, std::span(pos).first(c.normals), std::span(uv).first(c.uvs), c.idx,
                                info};
        EXPECT_EQ(fillOpaqueTriRecords(a, out), c.filled);
        if (!c.filled) continue;
        // The second triangle is (1, 2, 3), so its first corner is position 1, its last is
        // position 3, and its middle coordinates are entry 2, which is (0, 1).
        EXPECT_EQ(float3(out[1].p0), float3(1, 0, 0));
        EXPECT_EQ(float3(out[1].p2), float3(1, 0, 1));
        EXPECT_EQ(out[1].uv1, float2(0, 1));
        EXPECT_EQ(out[1].info, uint2(1, 7));
    }
}

// Everything a failed build must leave as it was.
struct SceneSnapshot {
    std::vector<const void*> objects;
    std::vector<std::int64_t> counts;
    std::vector<std::string> logLines;

    explicit SceneSnapshot(const Renderer& r) {
        objects = {r.opAS.get(),
                   r.auxAS.get(),
                   r.glassAS.get(),
                   r.opPos.get(),
                   r.opIdx.get(),
                   r.opNrm.get(),
                   r.opInfo.get(),
                   r.opUV.get(),
                   r.opTri.get(),
                   r.auxPos.get(),
                   r.auxIdx.get(),
                   r.auxInfo.get(),
                   r.matBuf.get(),
                   r.lightBuf.get(),
                   r.nodeBuf.get(),
                   r.emTriBuf.get(),
                   r.emCdfBuf.get(),
                   r.model.get(),
                   r.textures ? r.textures->array.get() : nullptr};
        // The order matters to a test further down, which reads the geometry generation from
        // position 11.
        counts = {r.opaqueTriangles,
                  r.auxTriangles,
                  r.glassTriangles,
                  r.lightCount,
                  r.lightNodes,
                  r.emissiveCount,
                  r.hiddenTriangles,
                  r.clippedTriangles,
                  r.texturedMaterials,
                  r.frostedMaterials,
                  r.textureLayers,
                  r.geometryGeneration,
                  r.accumulationGeneration,
                  std::int64_t(r.builtLightScale)};
    }
    bool operator==(const SceneSnapshot& o) const { return objects == o.objects && counts == o.counts; }
};

// Has glass but no emitters and no texture, while secondModel has emitters and a texture but no
// glass. A build that replaced just part of the scene would therefore change the counts.
LoadedModel firstModel() {
    LoadedModel m;
    m.materials = {material("floor"), material("pane")};
    m.materials[1].transmission = 1.0f;
    addQuad(m, 0, 0, 0, 2, 0);
    addQuad(m, 0, 1, 0, 2, 1);
    return m;
}

LoadedModel secondModel() {
    LoadedModel m = emissiveModel();
    m.textures.push_back(ModelTexture{"t", image2x2(), 2, 2, 10497, 10497});
    m.materials[2].baseColorTexture = 0;
    return m;
}

TEST_F(SceneBuild, FailedStructureBuildLeavesThePreviousSceneWhole) {
    const SceneDescription scene = fixtures::sceneWith({fixtures::pendant(float3(0, 2, 0), 600.0f)});
    renderer->load(firstModel(), scene);
    const SceneSnapshot before(*renderer);
    const std::int64_t opaque = renderer->opaqueTriangles;

    struct Case {
        const char* name;
        // A pointer to the flag's member, so that one loop can switch on a different fault for
        // each case.
        std::atomic<bool> gpu::FaultInjection::*fault;
        const char* messagePrefix;
    };
    const Case cases[] = {
        {"build", &gpu::FaultInjection::failAccelerationStructureBuild,
         "acceleration structure build failed: "},
        {"encoder", &gpu::FaultInjection::failAccelerationStructureEncoder,
         "could not allocate acceleration structure"},
        {"command buffer", &gpu::FaultInjection::failCommandBuffer,
         "could not allocate acceleration structure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        renderer->device->faults().*c.fault = true;
        logs.lines.clear();
        // The first pass tries to load a new model, the second to rebuild the current one. The
        // second also fails, as the fault stays on, and neither may leave the new model behind.
        for (int reload = 0; reload < 2; ++reload) {
            try {
                if (reload == 0)
                    renderer->load(secondModel(), SceneDescription{});
                else
                    renderer->buildGeometry();
                ADD_FAILURE() << "the build succeeded";
            } catch (const RendererError& e) {
                EXPECT_EQ(e.kind(), RendererError::Kind::buildFailed);
                EXPECT_EQ(std::string(e.what()).rfind(c.messagePrefix, 0), 0u) << e.what();
            }
        }
        // Cleared before the checks and the next case, so that each case runs with a single fault.
        renderer->device->faults().reset();
        EXPECT_TRUE(SceneSnapshot(*renderer) == before);
        EXPECT_EQ(logs.lineStartingWith("geometry: "), "") << "no summary for a failed build";
        // The previous scene still traces.
        EXPECT_EQ(renderer->opAS->triangleCount(), std::size_t(opaque));
        EXPECT_EQ(opaqueMaterialHit(float3(0.3f, 0.5f, 0.2f), float3(0, -1, 0)), 0);
        EXPECT_TRUE(renderer->sceneBindings().has_value());
    }
    renderer->load(secondModel(), SceneDescription{});
    EXPECT_EQ(renderer->emissiveCount, 3);
    // Six failed attempts came before this load, and the generation has still gone up by just one.
    EXPECT_EQ(renderer->geometryGeneration, before.counts[11] + 1);
}

TEST_F(SceneBuild, FailedAllocationIsABuildErrorAndLeavesThePreviousScene) {
    renderer->load(firstModel(), fixtures::sceneWith({fixtures::pendant(float3(0, 2, 0), 600.0f)}));
    // Allocation n of the load fails, for every n until a load makes fewer allocations than that.
    int failures = 0;
    // Must be true at the end: it shows that 80 lies beyond the number of allocations in a load,
    // so that none of them went untested.
    bool lastSucceeded = false;
    for (int n = 1; n <= 80; ++n) {
        // Taken again on each pass, because a load that succeeds changes the scene that the next
        // failure would have to preserve.
        const SceneSnapshot before(*renderer);
        renderer->device->faults().failAllocation(n);
        try {
            renderer->load(secondModel(), SceneDescription{});
            lastSucceeded = true;
        } catch (const RendererError& e) {
            ++failures;
            lastSucceeded = false;
            EXPECT_EQ(e.kind(), RendererError::Kind::buildFailed);
            const std::string what = e.what();
            EXPECT_TRUE(what.rfind("could not allocate", 0) == 0 ||
                        what.rfind("acceleration structure build failed: ", 0) == 0)
                << what;
            EXPECT_TRUE(SceneSnapshot(*renderer) == before) << "allocation " << n;
        }
        renderer->device->faults().reset();
    }
    EXPECT_TRUE(lastSucceeded);
    EXPECT_GE(failures, 14) << "every scene buffer and structure allocation was tried";
}

TEST_F(SceneBuild, InconsistentModelIsRefused) {
    renderer->load(firstModel(), SceneDescription{});
    const SceneSnapshot before(*renderer);
    struct Case {
        const char* name;
        std::function<void(LoadedModel&)> spoil;
    };
    const Case cases[] = {
        {"vertex index", [](LoadedModel& m) { m.indices[4] = 1000; }},
        {"material index", [](LoadedModel& m) { m.triMaterial[1] = 7; }},
        {"missing normals", [](LoadedModel& m) { m.normals.pop_back(); }},
        {"missing indices", [](LoadedModel& m) { m.indices.resize(m.indices.size() - 3); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy each time, so that damage from one case doesn't add to the next.
        LoadedModel m = firstModel();
        c.spoil(m);
        // The model is checked before anything of the current scene is replaced, so the snapshot
        // still matches afterwards.
        EXPECT_THROW(renderer->load(m, SceneDescription{}), RendererError);
        EXPECT_TRUE(SceneSnapshot(*renderer) == before);
    }
}

TEST_F(SceneBuild, LoadReportsModelWarningsFirst) {
    LoadedModel m = firstModel();
    m.warnings = {"first", "second"};
    renderer->load(m, SceneDescription{});
    // A fatal check, so that the two lines below can be read by index.
    ASSERT_GE(logs.lines.size(), 3u);
    EXPECT_EQ(logs.lines[0], "warning: first");
    EXPECT_EQ(logs.lines[1], "warning: second");
}

TEST_F(SceneBuild, UpdateLightIntensityCases) {
    const SceneDescription scene = fixtures::sceneWith({fixtures::pendant(float3(3, 2, 3), 600.0f)});
    EXPECT_FALSE(renderer->updateLightIntensity(1, 1000)) << "no scene yet";

    renderer->load(emissiveModel(), scene);
    const float4 radiance = *renderer->lightRadiance(0);
    const float4 emission = rows<GPUMaterial>(renderer->matBuf, 1)[0].emission;

    std::int64_t generation = renderer->geometryGeneration;
    std::int64_t resets = renderer->accumulationGeneration;
    EXPECT_TRUE(renderer->updateLightIntensity(1, 1000)) << "the values already built";
    // Even a change to the same values counts as a new generation and restarts accumulation. The
    // increments inside the checks keep the expected numbers in step.
    EXPECT_EQ(renderer->geometryGeneration, ++generation);
    EXPECT_EQ(renderer->accumulationGeneration, ++resets);

    // A lamp scale must be finite and above zero. Here the scene has emissive records, so the nits
    // must be above zero too. A refused call changes no generation.
    for (const auto& [s, e] :
         {std::pair{0.0f, 1000.0f}, std::pair{std::nanf(""), 1000.0f}, std::pair{-1.0f, 1000.0f},
          std::pair{INFINITY, 1000.0f}, std::pair{1.0f, 0.0f}, std::pair{1.0f, std::nanf("")}}) {
        EXPECT_FALSE(renderer->updateLightIntensity(s, e)) << s << " " << e;
        EXPECT_EQ(renderer->geometryGeneration, generation);
    }

    EXPECT_TRUE(renderer->updateLightIntensity(2, 500));
    // The new value is worked out from what was built: the scale goes from 1 to 2, and 500 nits
    // against the built 1000 halve the emission.
    EXPECT_EQ(*renderer->lightRadiance(0), radiance * 2.0f);
    const auto mats = rows<GPUMaterial>(renderer->matBuf, 4);
    EXPECT_EQ(mats[0].emission, float4(float3(emission) * 0.5f, 1.0f));
    EXPECT_EQ(mats[2].emission, float4(0.0f)) << "rows that do not emit stay";
    EXPECT_EQ(renderer->builtLightScale, 2.0f);
    // The settings follow as well, so that a later rebuild gives the same brightness instead of
    // returning to the old one.
    EXPECT_EQ(renderer->settings.lightScale, 2.0f);
    EXPECT_EQ(renderer->builtEmissiveNits, 500.0f);
    EXPECT_EQ(renderer->settings.emissiveNits, 500.0f);

    // Without emissive records, zero nits is accepted and only the setting follows.
    renderer->load(firstModel(), scene);
    EXPECT_TRUE(renderer->updateLightIntensity(2, 0));
    EXPECT_EQ(renderer->settings.emissiveNits, 0.0f);
    // There were no emissive records to scale, so the built value stays at the 500 nits the load
    // used.
    EXPECT_EQ(renderer->builtEmissiveNits, 500.0f);
}

TEST_F(SceneBuild, UpdateLightIntensityNeverChangesRowsUnderRunningWork) {
    const SceneDescription scene = fixtures::sceneWith({fixtures::pendant(float3(3, 2, 3), 600.0f)});
    renderer->load(emissiveModel(), scene);
    const float4 radiance = *renderer->lightRadiance(0);
    const float emission = rows<GPUMaterial>(renderer->matBuf, 1)[0].emission.r;

    // Work in flight reads the rows the way a kernel does, until the host has made its change.
    std::atomic<bool> started{false}, changed{false};
    std::atomic<int> mismatches{0};
    auto cb = renderer->queue->makeCommandBuffer();
    // The work holds its own shared pointers to the two buffers, so it goes on reading the same
    // rows even if the renderer moves to others. The flags are held by reference, so the test must
    // wait for the work before it returns.
    cb->encodeWork([lights = renderer->lightBuf, mats = renderer->matBuf, radiance, emission, &started,
                    &changed, &mismatches] {
        started = true;
        // A limit in case the update itself waits for running work: changed would then never be
        // set in time, and the two would block each other for good.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Checks at least once, even when the change has already been made.
        do {
            if (lights->contentsAs<const GPULight>()[0].radiance != radiance) ++mismatches;
            if (mats->contentsAs<const GPUMaterial>()[0].emission.r != emission) ++mismatches;
        } while (!changed && std::chrono::steady_clock::now() < deadline);
    });
    cb->commit();
    while (!started) std::this_thread::yield();
    EXPECT_TRUE(renderer->updateLightIntensity(3, 2000));
    EXPECT_EQ(*renderer->lightRadiance(0), radiance * 3.0f);
    // Set only after the update has returned, so the reads go on during the whole of it.
    changed = true;
    cb->waitUntilCompleted();
    EXPECT_EQ(cb->status(), gpu::CommandBufferStatus::completed);
    EXPECT_EQ(mismatches.load(), 0);
    // Read through the renderer's current pointer, where the new value must be visible: 2000 nits
    // against 1000 doubles it.
    EXPECT_EQ(rows<GPUMaterial>(renderer->matBuf, 1)[0].emission.r, emission * 2.0f);
}

} // namespace
} // namespace qm
