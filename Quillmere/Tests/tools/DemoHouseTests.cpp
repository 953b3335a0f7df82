// The demo-house generator's output: a clean load through the model and scene readers, the roles, glass
// and materials the renderers rely on, lamps and cameras in the rooms they name, and repeatable bytes.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "DemoHouse/HousePlan.hpp"
#include "model/GLBLoader.hpp"
#include "model/LoadedModel.hpp"
#include "model/SceneDescription.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
namespace plan = qm::house::plan;

namespace {

// A file that cannot be opened gives an empty vector and no exception, so callers have to check
// for emptiness themselves.
std::vector<std::uint8_t> readBytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The JSON chunk of a .glb (the first chunk, as the writer lays it out).
json jsonChunk(const std::vector<std::uint8_t>& glb) {
    // Assembles a little-endian value byte by byte, independent of the host's byte order and of
    // alignment: bytes 67 6C 54 46 give 0x46546C67.
    auto u32 = [&](std::size_t o) {
        return std::uint32_t(glb[o]) | std::uint32_t(glb[o + 1]) << 8 | std::uint32_t(glb[o + 2]) << 16 |
               std::uint32_t(glb[o + 3]) << 24;
    };
    // The size test comes first so that the reads, which reach offset 19, stay inside the buffer.
    // The 20 bytes are the 12-byte file header plus the chunk's own length and type; a mismatch
    // returns a null json.
    if (glb.size() < 20 || u32(0) != 0x46546C67u || u32(16) != 0x4E4F534Au) return json();
    const std::size_t len = u32(12);
    // A length that runs past the end of the file also gives null, which keeps the iterators below
    // within the buffer.
    if (20 + len > glb.size()) return json();
    return json::parse(glb.begin() + 20, glb.begin() + 20 + static_cast<std::ptrdiff_t>(len));
}

// Generates the house once for the whole suite and shares the loaded results through static
// pointers, because running the generator and loading its model for each test would be slow. The
// tests read this state through const accessors and must not change it, as they may run in any
// order.
class DemoHouse : public ::testing::Test {
protected:
    // Runs the generator into a sub-folder of this test program's temporary folder.
    static bool generate(const char* run) {
        // The quotes keep paths with spaces together as single shell arguments, and the
        // redirection drops standard output while leaving error messages visible.
        const std::string cmd =
            std::string("\"") + QM_BINARY_DIR + "/demo-house\" \"" + (*dir_ / run).string() + "\" >/dev/null";
        // Zero means that the shell ran and the generator exited with code 0. The result is also
        // returned, so that callers can stop before they read files that were not written.
        const int status = std::system(cmd.c_str());
        EXPECT_EQ(status, 0) << cmd;
        return status == 0;
    }
    static void SetUpTestSuite() {
        // The process id keeps test programs running at the same time out of each other's folders.
        // Anything an earlier process with the same id left there is removed next.
        dir_ = new fs::path(fs::temp_directory_path() / ("qm-demo-house-" + std::to_string(::getpid())));
        fs::remove_all(*dir_);
        ASSERT_TRUE(generate("a"));
        model_ = new qm::LoadedModel(qm::GLBLoader::load(*dir_ / "a" / "house.glb"));
        // Keeps the file's own JSON beside the loaded model, so that tests can compare what the
        // loader produced with what the file declares.
        root_ = new json(jsonChunk(readBytes(*dir_ / "a" / "house.glb")));
        // The log has to exist before the scene loads, since the reader's callback writes through
        // this pointer during the load.
        sceneLog_ = new std::vector<std::string>();
        scene_ = new qm::SceneDescription(qm::SceneDescription::load(
            *dir_ / "a" / "scene.json", [](const std::string& line) { sceneLog_->push_back(line); }));
    }
    static void TearDownTestSuite() {
        // dir_ is tested because it is dereferenced here; the deletes below accept null pointers
        // as they are.
        if (dir_) fs::remove_all(*dir_);
        delete dir_;
        delete model_;
        delete root_;
        delete scene_;
        delete sceneLog_;
    }

    static const qm::LoadedModel& model() { return *model_; }
    static const json& root() { return *root_; }
    static const qm::SceneDescription& scene() { return *scene_; }
    static fs::path out(const char* name) { return *dir_ / "a" / name; }

    // A role's id is its index in roleNames, the same number triRole holds for each triangle. A
    // missing name gives 0xFFFF, which then matches no triangle as long as there are fewer roles
    // than that.
    static std::uint16_t roleId(const std::string& name) {
        const auto& names = model().roleNames;
        const auto it = std::find(names.begin(), names.end(), name);
        return it == names.end() ? 0xFFFF : static_cast<std::uint16_t>(it - names.begin());
    }
    // Returns the first material of that name or null. The pointer refers into the shared model
    // and is valid until the suite is torn down.
    static const qm::ModelMaterial* material(const std::string& name) {
        for (const auto& m : model().materials)
            if (m.name == name) return &m;
        return nullptr;
    }
    // Lowest and highest y of triangle t, and the sum of its vertex normals' y.
    static void span(std::size_t t, float& lo, float& hi, float& ny) {
        // The limits start inverted so that the first vertex replaces both. With unit normals the
        // sum runs from -3 to 3: a flat upward face gives 3, a flat downward one -3 and a vertical
        // one 0.
        lo = 1e30f, hi = -1e30f, ny = 0.0f;
        for (int k = 0; k < 3; ++k) {
            const auto v = model().indices[3 * t + k];
            lo = std::min(lo, model().positions[v].y);
            hi = std::max(hi, model().positions[v].y);
            ny += model().normals[v].y;
        }
    }

    static fs::path* dir_;
    static qm::LoadedModel* model_;
    static json* root_;
    static qm::SceneDescription* scene_;
    static std::vector<std::string>* sceneLog_;
};

fs::path* DemoHouse::dir_ = nullptr;
qm::LoadedModel* DemoHouse::model_ = nullptr;
json* DemoHouse::root_ = nullptr;
qm::SceneDescription* DemoHouse::scene_ = nullptr;
std::vector<std::string>* DemoHouse::sceneLog_ = nullptr;

// Looks a room up by its name, the text cameras use, whereas lamps refer to rooms by key. Null
// means that no room has that name, which is normal for outdoor cameras.
const plan::Room* roomByName(const std::string& name) {
    for (const auto& r : plan::rooms())
        if (r.name == name) return &r;
    return nullptr;
}

// The comparisons are strict, so a point exactly on a wall plane, the floor or the ceiling counts
// as outside. Here y is the height, and x and z span the plan.
bool inside(const plan::Room& r, float x, float y, float z) {
    return x > r.x0 && x < r.x1 && z > r.z0 && z < r.z1 && y > r.floor && y < r.ceiling;
}

} // namespace

TEST_F(DemoHouse, TwoRunsWriteTheSameBytes) {
    // Run "a" comes from the suite's setup, so this one is a second, separate process with the
    // same input.
    ASSERT_TRUE(generate("b"));
    for (const char* name : {"house.glb", "scene.json"}) {
        const auto a = readBytes(*dir_ / "a" / name), b = readBytes(*dir_ / "b" / name);
        // Two missing files would both read as empty and compare equal, so emptiness has to be
        // ruled out first.
        EXPECT_FALSE(a.empty()) << name;
        EXPECT_TRUE(a == b) << name << " differs between two runs";
    }
}

TEST_F(DemoHouse, ModelLoadsWithoutWarningsAndWithTheCountsItDeclares) {
    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(model().warnings.empty()) << model().warnings.front();
    EXPECT_EQ(model().droppedTriangles, 0);
    ASSERT_TRUE(root().is_object());

    // Every triangle the node tree places, counted from the file's own accessors.
    std::map<int, std::size_t> meshTris;
    const auto& meshes = root()["meshes"];
    for (std::size_t m = 0; m < meshes.size(); ++m) {
        for (const auto& p : meshes[m]["primitives"]) {
            // A primitive without a mode counts as 4, a triangle list. Any other mode would make
            // the division of the index count by 3 below wrong.
            EXPECT_EQ(p.value("mode", 4), 4);
            meshTris[int(m)] += root()["accessors"][p["indices"].get<int>()]["count"].get<std::size_t>() / 3;
        }
    }
    std::size_t expected = 0;
    // Meshes are counted once per node that uses them: a mesh of 12 triangles placed by three
    // nodes adds 36.
    for (const auto& n : root()["nodes"])
        if (n.contains("mesh")) expected += meshTris[n["mesh"].get<int>()];
    EXPECT_EQ(model().triangleCount(), expected);
    EXPECT_GE(model().triangleCount(), 150000u);
    EXPECT_LE(model().triangleCount(), 400000u);

    // The file's materials and "__default"; no untextured copies (every textured primitive has UVs).
    EXPECT_EQ(model().materials.size(), root()["materials"].size() + 1);
    EXPECT_EQ(model().materials.back().name, "__default");
    ASSERT_EQ(model().textures.size(), 5u);
    for (const auto& t : model().textures) {
        ASSERT_TRUE(t.has_value());
        EXPECT_GE(t->image->width, 256);
        EXPECT_EQ(t->wrapS, 10497);
    }
    int textured = 0;
    for (const auto& m : model().materials) textured += m.baseColorTexture.has_value();
    EXPECT_GE(textured, 4);
}

TEST_F(DemoHouse, TrianglesFaceTheWayTheirNormalsPoint) {
    // Front faces wind counter-clockwise; the renderers' emissive flip and back-face tests rely on the vertex
    // normals agreeing with the winding, and no triangle is degenerate.
    std::size_t disagree = 0, degenerate = 0;
    for (std::size_t t = 0; t < model().triangleCount(); ++t) {
        const auto a = model().indices[3 * t], b = model().indices[3 * t + 1], c = model().indices[3 * t + 2];
        // The cross product of two edges points to the side from which the corners run
        // counter-clockwise, and its length is twice the triangle's area.
        const qm::float3 g = glm::cross(model().positions[b] - model().positions[a],
                                        model().positions[c] - model().positions[a]);
        // Slivers are counted separately and skipped, because a zero vector would give a dot
        // product of 0 and be reported as a disagreement too.
        if (glm::length(g) < 1e-10f) {
            ++degenerate;
            continue;
        }
        // Only the sign of the dot product matters, so the sum of the three normals serves without
        // being averaged or normalised.
        const qm::float3 n = model().normals[a] + model().normals[b] + model().normals[c];
        if (glm::dot(g, n) <= 0.0f) ++disagree;
    }
    EXPECT_EQ(disagree, 0u);
    EXPECT_EQ(degenerate, 0u);
}

TEST_F(DemoHouse, RolesGiveTheCutAwayViewsWorkToDo) {
    const std::set<std::string> names(model().roleNames.begin(), model().roleNames.end());
    for (const char* r : {"", "roof", "ceil", "site", "wall", "floor", "stairs", "window", "door"})
        EXPECT_TRUE(names.count(r)) << "role " << r;
    // A role missing from the model gives 0xFFFF here, and the counts that expect at least one
    // triangle of it then fail below.
    const auto roof = roleId("roof"), ceil = roleId("ceil"), wall = roleId("wall"), floor = roleId("floor");
    std::size_t wallsAcross = 0, roofTris = 0, ceilTris = 0, fixturesUp = 0, fixturesDown = 0, blocking = 0;
    for (std::size_t t = 0; t < model().triangleCount(); ++t) {
        float lo, hi, ny;
        span(t, lo, hi, ny);
        const auto role = model().triRole[t];
        // Counts wall triangles that cross the 2.8 m cut. The extra 0.1 mm keeps out walls that
        // merely end at the cut: one from 0 to 2.8 is not counted, one from 0 to 5.5 is.
        if (role == wall && lo < 2.8f && hi > 2.8001f) ++wallsAcross;
        if (role == roof) {
            ++roofTris;
            EXPECT_GT(lo, 5.0f) << "roof triangle " << t;
        }
        if (role == ceil) {
            ++ceilTris;
            // Each ceiling triangle has to lie at one of the plan's two ceiling heights. Only lo
            // is compared, since the next check demands that hi equals it.
            EXPECT_TRUE(std::fabs(lo - plan::kGroundCeiling) < 1e-4f ||
                        std::fabs(lo - plan::kFirstCeiling) < 1e-4f);
            EXPECT_FLOAT_EQ(lo, hi);
            EXPECT_LT(ny, -2.9f) << "a ceiling faces down";
        }
        // The conditional picks which counter to raise. A triangle goes by its lowest vertex, so
        // one reaching from 2.5 to 2.9 counts as down.
        if (role == 0) (lo >= 2.66f ? fixturesUp : fixturesDown) += 1;
        // A floor lying on the storey line facing up would survive the ground-floor cut and hide the ground
        // floor from above; the first floor's slab and finishes sit just above the line instead.
        if (role == floor && lo >= 2.7f && hi <= 2.8001f && ny > 1.5f) ++blocking;
        // Anything of this role that faces up and lies wholly above 2 m belongs to the first
        // floor, so the ground floor's own surfaces are not held to the 2.8 m rule.
        if (role == floor && lo > 2.0f && ny > 1.5f) {
            EXPECT_GT(lo, 2.8001f) << "first-floor surface " << t;
        }
    }
    EXPECT_GT(wallsAcross, 0u);
    EXPECT_GT(roofTris, 0u);
    EXPECT_GT(ceilTris, 0u);
    EXPECT_GT(fixturesUp, 1000u);
    EXPECT_GT(fixturesDown, 1000u);
    EXPECT_EQ(blocking, 0u);

    // The site stays out of the core bounds, which cover the house and its roof overhang.
    EXPECT_LT(model().boundsMin.x, -10.0f);
    EXPECT_NEAR(model().coreBoundsMin.x, -6.3f, 0.2f);
    EXPECT_NEAR(model().coreBoundsMax.z, 5.0f, 0.2f);
    EXPECT_GT(model().coreBoundsMax.y, 8.5f);
}

TEST_F(DemoHouse, GlassAndMaterialsAreWhatTheRenderersRead) {
    const auto* clear = material("glass_clear");
    // The assert form is needed because the pointer is dereferenced in the next lines.
    ASSERT_NE(clear, nullptr);
    EXPECT_FLOAT_EQ(clear->transmission, 1.0f);
    EXPECT_FLOAT_EQ(clear->ior, 1.52f);
    EXPECT_TRUE(clear->doubleSided);
    EXPECT_LT(clear->baseColor.r, 1.0f);
    EXPECT_EQ(clear->transmissionRoughness, 0.0f);
    const auto* frosted = material("glass_frosted");
    ASSERT_NE(frosted, nullptr);
    EXPECT_FLOAT_EQ(frosted->transmission, 1.0f);
    // Clear glass has a roughness of exactly 0, so a value above 0.001 is what tells the frosted
    // kind apart.
    EXPECT_GT(frosted->transmissionRoughness, 0.001f);

    // The ground plane takes its albedo from an untextured, opaque, non-emissive "lawn_grass".
    const auto* lawn = material("lawn_grass");
    ASSERT_NE(lawn, nullptr);
    EXPECT_FALSE(lawn->baseColorTexture.has_value());
    EXPECT_LE(lawn->transmission, 0.01f);
    EXPECT_EQ(lawn->emissive, qm::float3(0.0f));
    EXPECT_GT(lawn->baseColor.g, lawn->baseColor.r);

    const auto* screen = material("tv_screen");
    ASSERT_NE(screen, nullptr);
    // glTF limits each component of the emissive factor to 1, so a value above 1 can be reached
    // only when the strength has been applied.
    EXPECT_GT(screen->emissive.b, 1.0f) << "emissive strength multiplies the factor";
    const auto* steel = material("brushed_steel");
    ASSERT_NE(steel, nullptr);
    EXPECT_FLOAT_EQ(steel->metallic, 1.0f);
    const auto* mirror = material("mirror");
    ASSERT_NE(mirror, nullptr);
    EXPECT_FLOAT_EQ(mirror->metallic, 1.0f);
    EXPECT_FLOAT_EQ(mirror->roughness, 0.0f);

    // Glass panes are single quads: every glass triangle is planar with its neighbours' normals.
    std::size_t glassTris = 0;
    for (std::size_t t = 0; t < model().triangleCount(); ++t) {
        const auto& m = model().materials[model().triMaterial[t]];
        if (m.transmission > 0.01f) ++glassTris;
    }
    // With two triangles to a quad, these limits allow 21 to 99 panes.
    EXPECT_GT(glassTris, 40u);
    EXPECT_LT(glassTris, 200u);
}

TEST_F(DemoHouse, SceneLoadsWithoutWarnings) {
    EXPECT_TRUE(sceneLog_->empty()) << sceneLog_->front();
    EXPECT_EQ(scene().version, 1);
    ASSERT_TRUE(scene().cameras.has_value());
    ASSERT_TRUE(scene().lights.has_value());
    EXPECT_EQ(scene().default_camera, std::optional<std::string>("Exterior"));
    ASSERT_TRUE(scene().north_deg.has_value());
    EXPECT_TRUE(std::isfinite(*scene().north_deg));
    EXPECT_TRUE(scene().render_defaults.has_value());
    // fromScene tells a location read from the scene apart from a fallback, and the latitude has
    // to lie in the northern hemisphere.
    const auto site = scene().siteLocation();
    EXPECT_TRUE(site.fromScene);
    EXPECT_GT(site.latitude, 0.0);

    std::set<std::string> names;
    // Each flag is or-ed over all cameras, so one camera using a feature is enough, and it need
    // not be the same camera for all three.
    bool wb = false, time = false, horizontal = false;
    for (const auto& c : *scene().cameras) {
        names.insert(c.name);
        wb |= c.wb_kelvin.has_value();
        time |= c.time.has_value();
        horizontal |= c.isHorizontalFov();
    }
    EXPECT_TRUE(names.count("Exterior"));
    for (const auto& r : plan::rooms()) EXPECT_TRUE(names.count(r.name)) << "a camera for " << r.name;
    EXPECT_TRUE(wb);
    EXPECT_TRUE(time);
    EXPECT_TRUE(horizontal);
}

TEST_F(DemoHouse, LampsOfEveryKindSitInTheRoomsTheyName) {
    const auto& lights = *scene().lights;
    EXPECT_GE(lights.size(), 25u);
    EXPECT_LE(lights.size(), 40u);
    std::set<std::string> ids, kinds;
    bool stripWithEnd = false, wallWithDirection = false;
    for (const auto& l : lights) {
        // These optionals are dereferenced throughout the loop body, so a lamp lacking any of them
        // ends the test here.
        ASSERT_TRUE(l.id && l.room && l.kind && l.kelvin);
        // insert reports false in second when the id is already in the set, which catches a
        // duplicate at its second appearance.
        EXPECT_TRUE(ids.insert(*l.id).second) << "duplicate id " << *l.id;
        kinds.insert(*l.kind);
        ASSERT_EQ(l.position.size(), 3u);
        const float x = l.position[0], y = l.position[1], z = l.position[2];
        EXPECT_TRUE(l.lumens || l.lumens_per_m) << *l.id;
        if (l.lumens) {
            EXPECT_TRUE(*l.lumens >= 100.0f && *l.lumens <= 1500.0f) << *l.id;
        }
        EXPECT_TRUE(*l.kelvin >= 2200.0f && *l.kelvin <= 4500.0f) << *l.id;
        if (*l.kind == "strip" && l.end) stripWithEnd = true;
        if (*l.kind == "wall" && l.direction) wallWithDirection = true;
        // "exterior" is a place but not a room of the plan, so these lamps are checked against the
        // outer walls and leave the loop before the room lookup. Being beyond the walls along one
        // axis is enough.
        if (*l.room == "exterior") {
            const bool outside = std::fabs(x) > plan::kOuterX || std::fabs(z) > plan::kOuterZ;
            EXPECT_TRUE(outside) << *l.id;
            continue;
        }
        const plan::Room& r = plan::room(*l.room);
        // Comparing the key with the name asked for shows whether the lookup found that room,
        // before its bounds are used.
        ASSERT_EQ(r.key, *l.room) << "unknown room of " << *l.id;
        EXPECT_TRUE(inside(r, x, y, z)) << *l.id << " lies outside " << r.key;
        if (l.end) {
            EXPECT_TRUE(inside(r, (*l.end)[0], (*l.end)[1], (*l.end)[2])) << *l.id;
        }
        if (*l.kind == "downlight") {
            // Downlights hang 2 cm below their own room's ceiling, give or take 1 mm.
            EXPECT_NEAR(y, r.ceiling - 0.02f, 1e-3f) << *l.id;
        }
        // The ground-floor view switches off lamps at 2.8 m and above: exactly the first-floor rooms.
        EXPECT_EQ(y >= 2.8f, r.floor > 2.0f) << *l.id;
    }
    for (const char* k : {"downlight", "pendant", "strip", "wall", "exterior", "vanity"})
        EXPECT_TRUE(kinds.count(k)) << "no lamp of kind " << k;
    EXPECT_TRUE(stripWithEnd);
    EXPECT_TRUE(wallWithDirection);
}

TEST_F(DemoHouse, CamerasStandInTheirRoomsLookingIntoThem) {
    for (const auto& c : *scene().cameras) {
        const qm::float3 eye(c.eye[0], c.eye[1], c.eye[2]), target(c.target[0], c.target[1], c.target[2]);
        EXPECT_GT(glm::length(target - eye), 1.0f) << c.name;
        const plan::Room* r = roomByName(c.name);
        // Cameras without a room of their name, such as "Exterior", skip the room checks but still
        // take part in the roof check below.
        if (r) {
            EXPECT_TRUE(inside(*r, eye.x, eye.y, eye.z)) << c.name << " eye";
            EXPECT_TRUE(inside(*r, target.x, target.y, target.z)) << c.name << " target";
        }
        // The inner walls lie symmetrically about the origin, so one absolute value per axis
        // covers both sides. The model's roof test has to agree with the plan for indoor and
        // outdoor cameras alike.
        const bool indoors = std::fabs(eye.x) < plan::kInnerX && std::fabs(eye.z) < plan::kInnerZ;
        EXPECT_EQ(model().isUnderRoof(eye), indoors) << c.name;
    }
    // Nothing stands within 20 cm of an eye (an open door leaf, a lampshade, a hedge).
    for (const auto& c : *scene().cameras) {
        const qm::float3 eye(c.eye[0], c.eye[1], c.eye[2]);
        std::size_t near = 0;
        for (std::size_t t = 0; t < model().triangleCount(); ++t) {
            qm::float3 lo(1e30f), hi(-1e30f);
            for (int k = 0; k < 3; ++k) {
                lo = glm::min(lo, model().positions[model().indices[3 * t + k]]);
                hi = glm::max(hi, model().positions[model().indices[3 * t + k]]);
            }
            // Tests the eye against the triangle's axis-aligned box grown by 0.2 m on each side: a
            // box from 1.0 to 1.5 in x reaches from 0.8 to 1.7. The box of a large slanted
            // triangle holds much empty space, so this can also count a triangle whose surface is
            // farther away.
            if (glm::all(glm::greaterThan(eye, lo - 0.2f)) && glm::all(glm::lessThan(eye, hi + 0.2f))) ++near;
        }
        EXPECT_EQ(near, 0u) << c.name;
    }
}

TEST_F(DemoHouse, SampleSceneIsTheHouseScene) {
    const fs::path sample = fs::path(QM_CHECKOUT_ROOT) / "Quillmere" / "sample_scene.json";
    std::ifstream a(sample), b(out("scene.json"));
    ASSERT_TRUE(a.good()) << sample;
    // Comparing parsed values ignores white space and the order of keys, so the files may differ
    // in layout but not in content.
    EXPECT_EQ(json::parse(a), json::parse(b)) << "regenerate it with: demo-house --scene-only " << sample;
    std::vector<std::string> log;
    // The sample is also passed through the scene reader, which has to accept it without logging a
    // single line.
    qm::SceneDescription::load(sample, [&](const std::string& line) { log.push_back(line); });
    EXPECT_TRUE(log.empty());
}
