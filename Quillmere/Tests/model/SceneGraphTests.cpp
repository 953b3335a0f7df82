/*
 * Builds small glTF documents in memory, turns them into GLB bytes, loads them and checks the
 * resulting model or the exact error text. The usual path runs from a Document through load() to a
 * LoadedModel; expected failures are read through loadError() or a catch of GLBError, and two
 * tests pass raw JSON straight to GLBLoader::parse. Where a mesh holds a single triangle, the
 * triangle count tells how often the walk over the nodes reached it.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/GLBFixtures.hpp"
#include "model/GLBLoader.hpp"

using namespace qm;
using fixtures::Vec3;
using glbw::Document;

namespace {

// One triangle, so each visited mesh node adds exactly 1 to the count. NodeTransforms follows
// vertex 1, at (1, 0, 0).
const std::vector<Vec3> kTriangle = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};

LoadedModel load(const Document& doc) {
    return GLBLoader::loadBytes(doc.toGLB());
}

// Only GLBError becomes text; an exception of another type still reaches the test runner. A load
// that succeeds gives "(loaded)", which then shows up as a plain mismatch.
std::string loadError(const Document& doc) {
    try {
        load(doc);
    } catch (const GLBError& e) {
        return e.what();
    }
    return "(loaded)";
}

// Three consecutive nodes where node i names the next ones in `children`.
Document chain(int nodes, std::vector<int> (*children)(int), bool withMesh) {
    Document doc;
    // Added even when withMesh is false, so mesh index 0 exists and a caller can give it to one
    // chosen node afterwards.
    const int mesh = fixtures::addTriangleMesh(doc, kTriangle);
    for (int i = 0; i < nodes; ++i) {
        glbw::Node n;
        if (withMesh) n.mesh = mesh;
        n.children = children(i);
        doc.addNode(n);
    }
    return doc;
}

} // namespace

TEST(SceneGraph, RootChoiceAndWalk) {
    struct Case {
        const char* name;
        std::function<Document()> make;
        std::size_t triangles;
    };
    const std::vector<Case> cases = {
        {"a node that is a root and another root's child is assembled twice",
         [] {
             Document d = chain(
                 2, [](int i) { return i == 0 ? std::vector<int>{1} : std::vector<int>{}; }, false);
             // Only node 1 has a mesh. It is visited below node 0 and again as a root; skipping
             // nodes already seen would give 1.
             d.node(1).mesh = 0;
             d.setDefaultScene(d.addScene({"", {0, 1}}));
             return d;
         },
         2},
        {"a cycle 0 -> 1 -> 0 stops below 64 levels",
         [] {
             // 1 - i sends node 0 to node 1 and back. With one triangle per visit, 64 triangles
             // mean visits at depths 0 to 63, after which the walk stops without an error.
             Document d = chain(
                 2, [](int i) { return std::vector<int>{1 - i}; }, true);
             d.setDefaultScene(d.addScene({"", {0}}));
             return d;
         },
         64},
        {"a root list naming a node beyond the list",
         [] {
             Document d = chain(
                 3, [](int) { return std::vector<int>{}; }, true);
             // Only nodes 0 to 2 exist, so the entry is passed over. The scene still decides the
             // roots: a fallback to the parentless nodes would give 3.
             d.setDefaultScene(d.addScene({"", {5}}));
             return d;
         },
         0},
        {"no scenes: nodes that are nobody's child are the roots",
         [] {
             return chain(
                 2, [](int i) { return i == 0 ? std::vector<int>{1} : std::vector<int>{}; }, true);
         },
         2},
        {"no nodes: every mesh once",
         [] {
             Document d;
             fixtures::addTriangleMesh(d, kTriangle);
             fixtures::addTriangleMesh(d, kTriangle);
             return d;
         },
         2},
        {"a scene index beyond the list falls back to the parentless nodes",
         [] {
             Document d = chain(
                 2, [](int) { return std::vector<int>{}; }, true);
             d.addScene({"", {0}});
             // Scene 0 exists but is not the one asked for. Using it anyway would give 1 triangle,
             // not 2.
             d.setDefaultScene(3);
             return d;
         },
         2},
        {"an empty scene gives an empty model",
         [] {
             Document d = chain(
                 2, [](int) { return std::vector<int>{}; }, true);
             d.setDefaultScene(d.addScene({"", {}}));
             return d;
         },
         0},
    };
    for (const auto& c : cases) EXPECT_EQ(load(c.make()).triangleCount(), c.triangles) << c.name;
}

namespace {
// 63 levels of children [i + 1, i + 1] below the scene's one root: 2^63 visits.
Document doubledChain(bool withMesh) {
    // The 64 nodes lie at depths 0 to 63, which the depth limit seen in the cycle case still lets
    // through. Visits double with each level (1, 2, 4, ...), so only a limit on their number ends
    // the walk in time.
    Document d = chain(
        64,
        [](int i) {
            return i < 63 ? std::vector<int>{i + 1, i + 1} : std::vector<int>{};
        },
        withMesh);
    d.setDefaultScene(d.addScene({"", {0}}));
    return d;
}
} // namespace

TEST(SceneGraph, DoubledChildrenCannotExplodeTheWalk) {
    const Document d = doubledChain(false);
    // The default budget ends the walk; without it the load would not return at all.
    EXPECT_EQ(loadError(d), "unsupported glTF feature: node tree with more than " +
                                std::to_string(GLBLoader::Limits{}.nodeVisits) +
                                " node visits (nodes instanced too often or in a cycle)");
}

TEST(SceneGraph, AnExplodingWalkFailsBeforeAnyMeshIsCopied) {
    // The same doubling with a mesh on every node: the walk's size is known before the first copy, so the
    // node budget fails the load while the accessor budget, which each copy spends, is still untouched.
    const Document d = doubledChain(true);
    GLBLoader::Limits limits;
    // One copy of the triangle reads 3 x 3 = 9 components, so 1000 would be spent after 111
    // copies. Copying during the walk would therefore fail on this budget and not on node visits.
    limits.components = 1000;
    try {
        GLBLoader::loadBytes(d.toGLB(), limits);
        FAIL();
    } catch (const GLBError& e) {
        EXPECT_THAT(std::string(e.what()), ::testing::HasSubstr(" node visits (nodes instanced too often"));
    }
}

TEST(SceneGraph, NodeTransforms) {
    struct Case {
        const char* name;
        glbw::Node node;
        nlohmann::json patch; // replaces node 0's keys
        Vec3 expected1;       // where vertex (1, 0, 0) lands
    };
    auto nodeWith = [](auto f) {
        glbw::Node n;
        n.mesh = 0;
        f(n);
        return n;
    };
    const std::vector<Case> cases = {
        {"translation",
         nodeWith([](glbw::Node& n) {
             n.translation = {{1, 2, 3}};
         }),
         nullptr,
         {2, 2, 3}},
        {"matrix column major",
         nodeWith([](glbw::Node& n) {
             n.matrix = {{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 5, 6, 7, 1}};
         }),
         nullptr,
         {6, 6, 7}},
        {"matrix of 15 numbers is ignored for the translation",
         nodeWith([](glbw::Node&) {}),
         {{"matrix", {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 5, 6, 7}}, {"translation", {1, 0, 0}}},
         {2, 0, 0}},
        {"rotation of three numbers is ignored",
         nodeWith([](glbw::Node&) {}),
         {{"rotation", {0, 1, 0}}, {"scale", {2, 2, 2}}},
         {2, 0, 0}},
        {"90 degrees about y",
         nodeWith([](glbw::Node& n) {
             n.rotation = {{0, std::sqrt(0.5), 0, std::sqrt(0.5)}};
         }),
         nullptr,
         {0, 0, -1}},
        {"non-number entries count as 0",
         nodeWith([](glbw::Node&) {}),
         {{"translation", {1, "x", 3}}},
         {2, 0, 3}},
        {"T x R x S order",
         nodeWith([](glbw::Node& n) {
             // Traced from the right: the scale gives (3, 0, 0), the rotation (0, 0, -3), and the
             // translation adds 1 to z, giving -2. Scaling after the rotation would leave z at -1
             // and end at 0.
             n.translation = {{0, 0, 1}};
             n.rotation = {{0, std::sqrt(0.5), 0, std::sqrt(0.5)}};
             n.scale = {{3, 1, 1}};
         }),
         nullptr,
         {0, 0, -2}},
    };
    for (const auto& c : cases) {
        Document d;
        fixtures::addTriangleMesh(d, kTriangle);
        d.addNode(c.node);
        // A patched case writes node 0 as raw JSON, starting from its mesh alone, which lets it
        // hold ill-formed values such as 15 matrix numbers. A bad matrix or rotation is ignored as
        // a whole while the other keys still apply.
        if (!c.patch.is_null())
            d.rootPatch = {{"nodes", nlohmann::json::array({nlohmann::json{{"mesh", 0}}})}};
        if (!c.patch.is_null())
            for (auto it = c.patch.begin(); it != c.patch.end(); ++it)
                d.rootPatch["nodes"][0][it.key()] = it.value();
        LoadedModel m = load(d);
        ASSERT_EQ(m.positions.size(), 3u) << c.name;
        EXPECT_NEAR(m.positions[1].x, c.expected1[0], 1e-5) << c.name;
        EXPECT_NEAR(m.positions[1].y, c.expected1[1], 1e-5) << c.name;
        EXPECT_NEAR(m.positions[1].z, c.expected1[2], 1e-5) << c.name;
    }
}

TEST(SceneGraph, MirroringFlipsWindingAndNormalsUseTheInverseTranspose) {
    Document d;
    glbw::Primitive p;
    p.attributes["POSITION"] = d.addPositions(kTriangle);
    p.attributes["NORMAL"] = d.addNormals({{0, 1, 0}, {1, 1, 0}, {0, 0, 0}});
    glbw::Mesh mesh;
    mesh.primitives.push_back(p);
    d.addMesh(mesh);
    glbw::Node mirrored;
    mirrored.mesh = 0;
    mirrored.scale = {{-1, 1, 1}};
    glbw::Node stretched;
    stretched.mesh = 0;
    stretched.scale = {{1, 2, 1}};
    d.addNode(mirrored);
    d.addNode(stretched);
    LoadedModel m = load(d);
    ASSERT_EQ(m.indices.size(), 6u);
    // Node 0 has a negative determinant, so its last two indices are swapped to keep the front
    // side in front. The stretched copy has determinant 2 and keeps its order.
    EXPECT_EQ(std::vector<std::uint32_t>(m.indices.begin(), m.indices.begin() + 3),
              (std::vector<std::uint32_t>{0, 2, 1}));
    EXPECT_EQ(std::vector<std::uint32_t>(m.indices.begin() + 3, m.indices.end()),
              (std::vector<std::uint32_t>{3, 4, 5}));
    // (1, 1, 0) under a y-stretch of 2 becomes (1, 0.5, 0) normalised; a zero normal stays zero.
    EXPECT_NEAR(m.normals[4].x, 1 / std::sqrt(1.25f), 1e-6);
    // Entry 4 is the second vertex of the second copy. Multiplying by the scale would give (1, 2,
    // 0), which is no longer perpendicular to the stretched surface.
    EXPECT_NEAR(m.normals[4].y, 0.5f / std::sqrt(1.25f), 1e-6);
    EXPECT_EQ(m.normals[5], float3(0, 0, 0));
    EXPECT_EQ(m.normals[0], float3(0, 1, 0));
    EXPECT_EQ(m.normals.size(), m.positions.size());
    EXPECT_EQ(m.uvs.size(), m.positions.size());
}

TEST(SceneGraph, PrimitiveSkipsAndWarnings) {
    Document d;
    const int pos = d.addPositions(kTriangle);
    glbw::Material mask;
    mask.alphaMode = "MASK";
    // No alphaCutoff is set here, so glTF's default of 0.5 applies. An alpha of 0.4 lies below it
    // and hides the primitive; 0.5 is not below and stays visible.
    mask.baseColorFactor = {{1, 1, 1, 0.4}};
    const int hidden = d.addMaterial(mask);
    mask.baseColorFactor = {{1, 1, 1, 0.5}};
    const int shown = d.addMaterial(mask);
    glbw::Mesh mesh;
    auto prim = [&](std::optional<int> mode, std::optional<int> material) {
        glbw::Primitive p;
        p.attributes["POSITION"] = pos;
        p.mode = mode;
        p.material = material;
        return p;
    };
    // In order: mode 1 is skipped, mode 4 and an absent mode are both triangles, the hidden mask
    // is skipped, then come material 1 and an index that does not exist. The default material
    // follows the document's two as number 2, hence 2, 2, 1, 2 below.
    mesh.primitives = {prim(1, {}),      prim(4, {}),     prim({}, {}),
                       prim({}, hidden), prim({}, shown), prim({}, 99)};
    glbw::Primitive noPosition;
    noPosition.attributes["NORMAL"] = pos;
    mesh.primitives.push_back(noPosition);
    d.addMesh(mesh);
    testing::internal::CaptureStderr();
    LoadedModel m = load(d);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "warning: skipping glTF primitive with mode 1 (only triangles)\n");
    EXPECT_EQ(m.triMaterial, (std::vector<std::uint32_t>{2, 2, 1, 2}));
    EXPECT_EQ(m.materials[2].name, "__default");
    EXPECT_TRUE(m.warnings.empty());
}

TEST(SceneGraph, TrianglesAndDroppedVertices) {
    // The very next float above 100000, so the first two primitives together pin the limit as
    // inclusive.
    const float beyond = std::nextafter(100000.0f, 200000.0f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Document d;
    glbw::Mesh mesh;
    auto addPrim = [&](std::vector<Vec3> positions, std::vector<std::uint32_t> indices) {
        glbw::Primitive p;
        std::vector<double> v;
        for (auto& q : positions) v.insert(v.end(), q.begin(), q.end());
        p.attributes["POSITION"] = d.addAccessor(v, glbw::ComponentType::Float, "VEC3");
        if (!indices.empty()) p.indices = d.addIndicesU32(indices);
        mesh.primitives.push_back(p);
    };
    addPrim({{100000, 0, 0}, {0, 0, 0}, {0, 0, 1}}, {}); // valid at 100 km
    // Triangles (0, 1, 2) and (3, 1, 0) use the far vertex and are dropped; (1, 2, 3) stays.
    addPrim({{beyond, 0, 0}, {0, 0, 0}, {0, 0, 1}, {1, 0, 1}}, {0, 1, 2, 1, 2, 3, 3, 1, 0}); // one far vertex
    addPrim({{nan, 0, 0}, {0, 0, 0}, {0, 0, 1}}, {});                                        // NaN
    addPrim({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {0, 1, 2, 0, 2, 1, 0});                       // seven indices
    // The triple with index 3 is left out but not counted in droppedTriangles, which is 2 for the
    // far vertex plus 1 for the NaN.
    addPrim({{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}, {0, 1, 3, 0, 1, 2}); // index beyond n skipped
    d.addMesh(mesh);
    testing::internal::CaptureStderr();
    LoadedModel m = load(d);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(m.droppedTriangles, 3);
    EXPECT_EQ(m.triangleCount(), 1u + 1u + 2u + 1u);
    EXPECT_EQ(err,
              "warning: mesh 0 (material '__default'): dropped 2 triangle(s) with non-finite or out-of-range "
              "(> 100 km) vertex positions\n"
              "warning: mesh 0 (material '__default'): dropped 1 triangle(s) with non-finite or out-of-range "
              "(> 100 km) vertex positions\n");
    // The first primitive fills entries 0 to 2, so this is the far vertex of the second. It keeps
    // its place, since removing it would shift the indices behind it.
    EXPECT_EQ(m.positions[3], float3(0, 0, 0)); // the far vertex is stored as the origin
    EXPECT_EQ(m.boundsMax.x, 100000.0f);
    for (std::uint32_t i : m.indices) {
        const float3 p = m.positions[i];
        EXPECT_TRUE(std::isfinite(p.x) && std::fabs(p.x) <= 100000.0f);
    }
}

TEST(SceneGraph, MissingAttributeAccessorEndsTheLoad) {
    Document d;
    glbw::Primitive p;
    p.attributes["POSITION"] = d.addPositions(kTriangle);
    // The document holds accessor 0 only. A material index beyond the list falls back to the
    // default, but this ends the load.
    p.attributes["NORMAL"] = 9;
    glbw::Mesh mesh;
    mesh.primitives.push_back(p);
    d.addMesh(mesh);
    EXPECT_EQ(loadError(d), "missing glTF data: accessor 9");
}

TEST(SceneGraph, RolesAndCoreBounds) {
    Document d;
    const int house = fixtures::addTriangleMesh(d, kTriangle, {}, {}, {{"role", "Wall"}});
    const int ground = fixtures::addTriangleMesh(d, {{-50, 0, -50}, {50, 0, -50}, {0, 0, 50}});
    glbw::Node site;
    site.extras = {{"role", "Site"}};
    site.children = {1};
    d.addNode(site);
    glbw::Node groundNode;
    groundNode.mesh = ground;
    d.addNode(groundNode); // inherits "site"
    glbw::Node roofNode;
    roofNode.mesh = house;
    roofNode.extras = {{"role", "ROOF"}};
    d.addNode(roofNode); // node role over mesh role
    glbw::Node wallNode;
    wallNode.mesh = house;
    wallNode.extras = {{"role", 7}}; // not a string: the mesh's role applies
    d.addNode(wallNode);
    LoadedModel m = load(d);
    // Id 0 is the empty role. The others are numbered in the order the walk meets them, in lower
    // case; nodes 2 and 3 are parentless and so roots as well.
    EXPECT_EQ(m.roleNames, (std::vector<std::string>{"", "site", "roof", "wall"}));
    EXPECT_EQ(m.triRole, (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_EQ(m.boundsMin, float3(-50, 0, -50));
    // Core bounds leave out triangles with the role site, so the wide ground counts in boundsMin
    // but not here.
    EXPECT_EQ(m.coreBoundsMin, float3(0, 0, 0));
    EXPECT_EQ(m.coreBoundsMax, float3(1, 0, 1));

    Document unicode;
    fixtures::addMeshNode(unicode, fixtures::addTriangleMesh(unicode, kTriangle), {{"role", "KÜCHE-ÄÖ"}});
    EXPECT_EQ(load(unicode).roleNames[1], "küche-äö");

    Document onlySite;
    fixtures::addMeshNode(onlySite, fixtures::addTriangleMesh(onlySite, kTriangle), {{"role", "site"}});
    LoadedModel s = load(onlySite);
    // With nothing but site triangles the core would be empty, so it takes the whole bounds.
    EXPECT_EQ(s.coreBoundsMin, s.boundsMin);
    EXPECT_EQ(s.coreBoundsMax, s.boundsMax);

    LoadedModel empty = load(Document());
    // Empty bounds are inverted: the minimum is the largest float and the maximum its negative.
    // The default material exists even then.
    EXPECT_EQ(empty.boundsMin, float3(3.4028235e38f));
    EXPECT_EQ(empty.coreBoundsMax, float3(-3.4028235e38f));
    EXPECT_EQ(empty.materials.size(), 1u);
}

TEST(SceneGraph, RoofTest) {
    Document d;
    // Floor at y 0 and a roof at y 3 made of two triangles sharing the diagonal x == z.
    fixtures::addMeshNode(d, fixtures::addTriangleMesh(d, fixtures::square(0, 0, 0, 5)));
    fixtures::addMeshNode(d, fixtures::addTriangleMesh(d, fixtures::square(0, 3, 0, 2)));
    LoadedModel m = load(d);
    struct Case {
        float3 eye;
        bool under;
    };
    // The gap to the ceiling must exceed 0.05: from 2.9 it is 0.1 and counts, from 2.95 it does
    // not. A point on the shared diagonal must hit at least one triangle, and a NaN must end as
    // false.
    const std::vector<Case> cases = {
        {{0.5f, 1.6f, 0.5f}, true}, // on the shared edge
        {{1.9f, 1.6f, -1.9f}, true},
        {{3.0f, 1.6f, 0.0f}, false},  // beside the roof
        {{0.5f, 2.95f, 0.2f}, false}, // ceiling exactly 0.05 m above
        {{0.5f, 2.9f, 0.2f}, true},
        {{0.5f, 3.0f, 0.2f}, false},  // at the top of the bounds
        {{0.5f, -10.0f, 0.2f}, true}, // the lower bound is not tested
        {{9.0f, 1.0f, 0.0f}, false},  // outside the bounds
        {{std::numeric_limits<float>::quiet_NaN(), 1.0f, 0.0f}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m.isUnderRoof(c.eye), c.under) << c.eye.x << " " << c.eye.y << " " << c.eye.z;
    EXPECT_FALSE(LoadedModel().isUnderRoof(float3(0)));
}

TEST(SceneGraph, RobustCentre) {
    Document one;
    fixtures::addTriangleMesh(one, {{1, 5, -2}, {3, 4, 7}, {2, 9, 0}});
    // Each axis takes its own middle value: x from 1, 2, 3, y from 4, 5, 9, z from -2, 0, 7. The
    // mean would give y = 6.
    EXPECT_EQ(load(one).robustCentre(), float3(2, 5, 0));

    std::vector<Vec3> many;
    for (int i = 0; i < 1000; ++i) many.push_back({static_cast<float>(i % 10), 1.0f, 2.0f});
    // Six outliers among 1006 vertices would pull the mean of y to about 538.
    for (int i = 0; i < 6; ++i) many.push_back({90000.0f, 90000.0f, 90000.0f});
    Document outliers;
    fixtures::addTriangleMesh(outliers, many);
    const float3 c = load(outliers).robustCentre();
    EXPECT_EQ(c.y, 1.0f);
    EXPECT_EQ(c.z, 2.0f);
    EXPECT_LE(c.x, 9.0f);

    Document far;
    fixtures::addTriangleMesh(far, {{20000, 0, 0}, {20001, 0, 0}, {20000, 0, 1}});
    // The middle x is 20000, and the centre is limited to 10000.
    EXPECT_EQ(load(far).robustCentre().x, 10000.0f);
    EXPECT_EQ(LoadedModel().robustCentre(), float3(0));
}

TEST(SceneGraph, LoadedModelInvariants) {
    Document d;
    // The square has 6 vertices, so the triple 9, 9, 9 points beyond them and must not reach the
    // model's indices.
    const int mesh = fixtures::addTriangleMesh(d, fixtures::square(0, 0, 0, 1), {0, 1, 2, 3, 4, 5, 9, 9, 9});
    fixtures::addMeshNode(d, mesh, {{"role", "floor"}});
    glbw::Node copy;
    copy.mesh = mesh;
    copy.scale = {{-1, 1, 1}};
    d.addNode(copy);
    LoadedModel m = load(d);
    EXPECT_EQ(m.positions.size(), m.normals.size());
    EXPECT_EQ(m.positions.size(), m.uvs.size());
    EXPECT_EQ(m.indices.size(), 3 * m.triMaterial.size());
    EXPECT_EQ(m.triRole.size(), m.triMaterial.size());
    for (auto i : m.indices) EXPECT_LT(i, m.positions.size());
    for (auto t : m.triMaterial) EXPECT_LT(t, m.materials.size());
    for (auto r : m.triRole) EXPECT_LT(r, m.roleNames.size());
}

TEST(SceneGraph, RoleIdsAreCappedAt65535) {
    // Zero-filled positions need no BIN: every node adds one triangle at the origin with its own role.
    nlohmann::json nodes = nlohmann::json::array();
    // Node 0 gets id 1, so node 65534 gets the last id that fits 16 bits. The two nodes after it
    // share that id instead of wrapping to 0 and 1, while the name list keeps growing.
    for (int i = 0; i < 65537; ++i)
        nodes.push_back({{"mesh", 0}, {"extras", {{"role", "R" + std::to_string(i)}}}});
    nlohmann::json root = {{"accessors", {{{"count", 3}, {"type", "VEC3"}}}},
                           {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}}}}}}}}},
                           {"nodes", nodes}};
    LoadedModel m = GLBLoader::parse(root, {});
    ASSERT_EQ(m.triangleCount(), 65537u);
    EXPECT_EQ(m.roleNames.size(), 65538u);
    EXPECT_EQ(m.roleNames[1], "r0");
    EXPECT_EQ(m.triRole[65533], 65534);
    EXPECT_EQ(m.triRole[65534], 65535);
    EXPECT_EQ(m.triRole[65536], 65535);
}

TEST(SceneGraph, IllTypedListsCountAsAbsent) {
    // The number 5 among the primitives and the string for materials add nothing: each node yields
    // one triangle, and only the default material exists.
    nlohmann::json root = {{"accessors", {{{"count", 3}, {"type", "VEC3"}}}},
                           {"meshes", {{{"primitives", {{{"attributes", {{"POSITION", 0}}}}, 5}}}}},
                           {"nodes", {{{"mesh", 0}, {"children", {1, "x"}}}, {{"mesh", 0}}}},
                           {"scenes", {{{"nodes", {0, "y"}}}}},
                           {"materials", "none"}};
    // The scene's list and node 0's children are not lists of integers: both nodes are roots.
    LoadedModel m = GLBLoader::parse(root, {});
    EXPECT_EQ(m.triangleCount(), 2u);
    EXPECT_EQ(m.materials.size(), 1u);
}

TEST(SceneGraph, TriangleAndComponentBudgets) {
    Document d;
    const int mesh = fixtures::addTriangleMesh(d, fixtures::square(0, 0, 0, 1)); // 2 triangles, 18 components
    fixtures::addMeshNode(d, mesh);
    fixtures::addMeshNode(d, mesh);
    GLBLoader::Limits limits;
    limits.triangles = 4;
    EXPECT_EQ(GLBLoader::loadBytes(d.toGLB(), limits).triangleCount(), 4u);
    limits.triangles = 3;
    try {
        GLBLoader::loadBytes(d.toGLB(), limits);
        FAIL();
    } catch (const GLBError& e) {
        EXPECT_EQ(std::string(e.what()), "unsupported glTF feature: model with more than 3 triangles");
    }
    // Each instance reads its accessors again, and the reads share one budget.
    limits = {};
    // Two instances read 2 x 18 = 36 components, so 35 runs out in the second one and 36 is just
    // enough. The reset above takes the triangle limit out of play.
    limits.components = 35;
    EXPECT_THROW(GLBLoader::loadBytes(d.toGLB(), limits), GLBError);
    limits.components = 36;
    EXPECT_EQ(GLBLoader::loadBytes(d.toGLB(), limits).triangleCount(), 4u);
    limits.nodeVisits = 1;
    // loadError uses the default limits, so this shows that the document itself loads. Below, two
    // root nodes need two visits and only nodeVisits is too small.
    EXPECT_THAT(std::string(loadError(d)), ::testing::HasSubstr("(loaded)"));
    try {
        GLBLoader::loadBytes(d.toGLB(), limits);
        FAIL();
    } catch (const GLBError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "unsupported glTF feature: node tree with more than 1 node visits (nodes "
                  "instanced too often or in a cycle)");
    }
}
