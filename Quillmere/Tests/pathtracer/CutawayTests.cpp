// Opening the house: the cut-away views against roles and heights, the triangle clipper (pieces, area,
// attributes, winding), the section clip, the lamp filters, hidden materials, and the summary parts with
// their warnings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "pathtracer/Cutaway.hpp"
#include "pathtracer/RendererError.hpp"

namespace qm {
namespace {

using ::testing::ElementsAre;
using LightDef = SceneDescription::LightDef;
using Rule = Cutaway::StoreyRule;

// ---------------------------------------------------------------------------------------------------------
// Fixture: a model made of loose triangles, each with its own material, node role, heights and normals.
// ---------------------------------------------------------------------------------------------------------

struct ModelBuilder {
    LoadedModel model;

    // Role id 0 is the empty name, so a triangle added with role "" gets id 0 and counts as having
    // no node role. Its material then decides what it is.
    ModelBuilder() { model.roleNames = {""}; }

    // Appends without looking for an equal name, so two calls with the same name give two
    // materials. The returned index is what triMaterial stores for a triangle.
    std::uint32_t material(const std::string& name) {
        ModelMaterial m;
        m.name = name;
        model.materials.push_back(m);
        return static_cast<std::uint32_t>(model.materials.size() - 1);
    }

    // Looks the name up first and appends it only when it is new, so triangles with equal role
    // text share one id. The comparison is exact here: "roof" and "ROOF" would get two ids.
    std::uint16_t roleID(const std::string& role) {
        for (std::size_t i = 0; i < model.roleNames.size(); ++i)
            if (model.roleNames[i] == role) return static_cast<std::uint16_t>(i);
        model.roleNames.push_back(role);
        return static_cast<std::uint16_t>(model.roleNames.size() - 1);
    }

    // A triangle with corners at the three heights (x and z spread so it is never degenerate), every
    // vertex normal (0, normalY, 0) or, for normalY 0, (1, 0, 0).
    std::size_t triangle(std::uint32_t materialIndex, const std::string& role, float y0, float y1, float y2,
                         float normalY = 0.0f) {
        // Seen from above, the corners are fixed at (0,0), (1,0) and (0,1) in x and z, which keeps
        // the area at 0.5 or more whatever the three heights are. Equal heights give a flat, level
        // triangle.
        return triangle(materialIndex, role, {float3(0, y0, 0), float3(1, y1, 0), float3(0, y2, 1)}, normalY);
    }

    // Gives each triangle three new vertices and shares none, so triangle t has the indices 3t,
    // 3t+1 and 3t+2. Expectations such as (6, 7, 8) for the third triangle rest on this. The
    // return value is the triangle's number.
    std::size_t triangle(std::uint32_t materialIndex, const std::string& role, std::array<float3, 3> corners,
                         float normalY = 0.0f) {
        // The normal is stored at the length given, not normalised. A normalY of -0.5 therefore
        // reaches the cut as (0, -0.5, 0), which the table below uses for a surface that does not
        // count as facing down.
        const float3 normal = normalY == 0.0f ? float3(1, 0, 0) : float3(0, normalY, 0);
        for (const float3& p : corners) {
            model.indices.push_back(static_cast<std::uint32_t>(model.positions.size()));
            model.positions.push_back(p);
            model.normals.push_back(normal);
            model.uvs.push_back(float2(p.x, p.z));
        }
        model.triMaterial.push_back(materialIndex);
        model.triRole.push_back(roleID(role));
        return model.triMaterial.size() - 1;
    }
};

// The build's side of the loop: the vertex arrays it owns and the triangles that pass, per model triangle.
struct CutRun {
    // These start as copies of the model's arrays and grow when the cut appends new vertices. The
    // model itself stays unchanged, so one model can go through several runs.
    std::vector<float3> positions;
    std::vector<float3> normals;
    std::vector<float2> uvs;
    std::vector<std::vector<std::uint32_t>> pieces; // indices per model triangle
    // Receives the lines logged while the cut is constructed, and later those from summarySuffix
    // when a caller passes logger() again. Tests clear it in between to tell the two apart.
    std::vector<std::string> log;
    std::optional<SceneCut> cut;

    std::size_t trianglesOf(std::size_t t) const { return pieces[t].size() / 3; }
    // An empty piece list gives minus infinity, so a triangle that was removed by mistake cannot
    // pass a comparison with a cut height.
    float maxYOf(std::size_t t) const {
        float y = -std::numeric_limits<float>::infinity();
        for (std::uint32_t i : pieces[t]) y = std::max(y, positions[i].y);
        return y;
    }
    // The returned function captures this object by pointer. Use it only while this CutRun exists
    // at the same address, and ask for a new one after the run has been returned or copied.
    SceneCut::Log logger() {
        return [this](const std::string& line) { log.push_back(line); };
    }
};

// Drives one SceneCut over the whole model in triangle order, as a build would: construct it, then
// call cut once per triangle with its number, material and three indices. Counters and vertices
// accumulate over the loop, so the checks afterwards see totals for the model.
CutRun runCut(const LoadedModel& model, const CutSettings& settings) {
    CutRun run;
    run.positions = model.positions;
    run.normals = model.normals;
    run.uvs = model.uvs;
    // The cut is built in place inside the optional because it needs the model and the settings.
    // Warnings about hidden material names that match nothing are logged already at this point,
    // before a triangle is cut.
    run.cut.emplace(model, settings, run.logger());
    // This refers to the run's own vectors and does not copy them. Vertices added during the loop
    // are therefore found in run.positions, run.normals and run.uvs afterwards.
    CutVertices vertices{run.positions, run.normals, run.uvs};
    for (std::size_t t = 0; t < model.triMaterial.size(); ++t) {
        const auto out = run.cut->cut(t, model.triMaterial[t], model.indices[3 * t], model.indices[3 * t + 1],
                                      model.indices[3 * t + 2], vertices);
        // A removed triangle still pushes an empty list. This keeps pieces[t] lined up with model
        // triangle t, which trianglesOf and maxYOf depend on.
        run.pieces.emplace_back(out.begin(), out.end());
    }
    return run;
}

// With clipAbove left out there is no section, so only the view decides what is cut.
CutSettings viewSettings(Cutaway view, std::optional<float> clipAbove = std::nullopt) {
    CutSettings s;
    s.cutaway = view;
    s.clipAbove = clipAbove;
    return s;
}

// Adds up half the cross product length of each index triple, so the result does not depend on
// winding. Writing the bound as k + 2 < size avoids an unsigned wrap for an empty list, which
// gives 0.
float areaOf(const std::vector<float3>& positions, std::span<const std::uint32_t> indices) {
    float area = 0.0f;
    for (std::size_t k = 0; k + 2 < indices.size(); k += 3) {
        const float3 a = positions[indices[k]], b = positions[indices[k + 1]], c = positions[indices[k + 2]];
        area += 0.5f * glm::length(glm::cross(b - a, c - a));
    }
    return area;
}

// ---------------------------------------------------------------------------------------------------------
// The view, the role and the rule table
// ---------------------------------------------------------------------------------------------------------

TEST(CutawayView, RawValuesDisplayNamesAndCaseOrder) {
    // ASSERT rather than EXPECT, because the loop below indexes allCases up to 3 and must not run
    // on a shorter list.
    ASSERT_EQ(Cutaway::allCases.size(), 4u);
    const char* raw[] = {"whole", "no-roof", "first-floor", "ground-floor"};
    const char* label[] = {"Whole house", "No roof", "First floor", "Ground floor"};
    const Cutaway::Case cases[] = {Cutaway::whole, Cutaway::noRoof, Cutaway::firstFloor,
                                   Cutaway::groundFloor};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(raw[i]);
        EXPECT_EQ(Cutaway::allCases[i], cases[i]);
        EXPECT_EQ(Cutaway::allCases[i].rawValue(), raw[i]);
        EXPECT_EQ(Cutaway::allCases[i].id(), raw[i]);
        EXPECT_EQ(Cutaway::allCases[i].displayName(), label[i]);
        EXPECT_EQ(Cutaway::fromRaw(raw[i]), cases[i]);
    }
    EXPECT_EQ(Cutaway(), Cutaway::whole);
}

TEST(CutawayView, FromRawTakesTheExactTextOnly) {
    // Letter case, underscores and surrounding blanks all count, and the empty text is no view
    // either. This differs from role and material names, where letter case is ignored.
    for (const char* text : {"No-Roof", "no_roof", "noRoof", "house", " whole", "whole ", "", "WHOLE"}) {
        EXPECT_FALSE(Cutaway::fromRaw(text).has_value()) << text;
    }
}

TEST(CutawayView, HashesAndComparesByCase) {
    std::unordered_set<Cutaway> set(Cutaway::allCases.begin(), Cutaway::allCases.end());
    // noRoof is already in the set from allCases. The size stays 4 only if equal views also hash
    // alike.
    set.insert(Cutaway::noRoof);
    EXPECT_EQ(set.size(), 4u);
    EXPECT_EQ(set.count(Cutaway::firstFloor), 1u);
    EXPECT_NE(Cutaway(Cutaway::firstFloor), Cutaway(Cutaway::groundFloor));
}

TEST(CutawayRole, FromNodeRoleName) {
    struct Case {
        const char* name;
        CutRole role;
    };
    // Only the whole word counts, in any letter case: "roofs", "ceiling" and " roof" are ordinary
    // structure. The name "fixture" is structure too, since a fixture is a node with an empty role
    // and not one called so.
    const Case cases[] = {
        {"roof", CutRole::roof},         {"ROOF", CutRole::roof},       {"Ceil", CutRole::ceil},
        {"site", CutRole::site},         {"SiTe", CutRole::site},       {"", CutRole::fixture},
        {"fixture", CutRole::structure}, {"wall", CutRole::structure},  {"roofs", CutRole::structure},
        {"ceiling", CutRole::structure}, {" roof", CutRole::structure},
    };
    for (const Case& c : cases) EXPECT_EQ(cutRoleOf(c.name), c.role) << "'" << c.name << "'";
}

TEST(CutawayRole, StoreyRuleTable) {
    const CutRole roles[] = {CutRole::roof, CutRole::ceil, CutRole::site, CutRole::fixture,
                             CutRole::structure};
    // Rows: roles in the order above; columns: the views in case order.
    const Rule table[5][4] = {
        {Rule::keep, Rule::hide, Rule::hide, Rule::hide},
        {Rule::keep, Rule::hide, Rule::storeyCut, Rule::hide},
        {Rule::keep, Rule::keep, Rule::keep, Rule::keep},
        {Rule::keep, Rule::keep, Rule::keep, Rule::storeyCutFixture},
        {Rule::keep, Rule::keep, Rule::keep, Rule::storeyCutStructure},
    };
    // The columns follow allCases, so a change to the order of the views shifts this table as
    // well. The trace prints row and column numbers to find the failing cell.
    for (int r = 0; r < 5; ++r)
        for (int v = 0; v < 4; ++v)
            EXPECT_EQ(Cutaway::allCases[v].storeyRule(roles[r]), table[r][v])
                << "role " << r << " view " << v;
}

TEST(CutawayView, HideRoofTurnsOnlyTheWholeViewIntoNoRoof) {
    // The default view is whole, so setting hideRoof alone is enough to get the no-roof view.
    // Views that already open the house keep their own rules, as the loop below checks.
    CutSettings s;
    s.hideRoof = true;
    EXPECT_EQ(s.view(), Cutaway::noRoof);
    for (Cutaway view : {Cutaway::noRoof, Cutaway::firstFloor, Cutaway::groundFloor}) {
        s.cutaway = view;
        EXPECT_EQ(s.view(), view);
    }
    s.hideRoof = false;
    s.cutaway = Cutaway::whole;
    EXPECT_EQ(s.view(), Cutaway::whole);
}

// ---------------------------------------------------------------------------------------------------------
// Per triangle: view x role x height
// ---------------------------------------------------------------------------------------------------------

enum class Outcome { kept, removed, clipped };

// One row describes a model of a single triangle, the view it is seen in, and the one result
// expected. The heights are passed to the three corners in order.
struct TriangleCase {
    const char* name;
    Cutaway::Case view;
    const char* role;     // node role
    const char* material; // material name
    float y0, y1, y2;
    float normalY;
    Outcome outcome;
    // A pointer to member lets the row name the counter itself. Null means that the triangle
    // passes without moving one, as a kept triangle does.
    std::int64_t CutCounters::*counter; // the counter that the triangle moves, or null
};

class CutawayTriangleTable : public ::testing::TestWithParam<TriangleCase> {};

// Runs the one triangle through the cut, then checks the pieces and the vertex arrays by outcome,
// and last the counters. Both halves matter: the same empty result can come from the roof rule or
// the storey rule, and the counter tells which one acted.
TEST_P(CutawayTriangleTable, OutcomeAndCounter) {
    const TriangleCase& c = GetParam();
    ModelBuilder b;
    const std::uint32_t m = b.material(c.material);
    b.triangle(m, c.role, c.y0, c.y1, c.y2, c.normalY);
    CutRun run = runCut(b.model, viewSettings(c.view));

    switch (c.outcome) {
    case Outcome::kept:
        // A kept triangle must come back with its own three indices in their order and without new
        // vertices. Returning an equal copy would fail here.
        EXPECT_THAT(run.pieces[0], ElementsAre(0u, 1u, 2u));
        EXPECT_EQ(run.positions.size(), 3u);
        break;
    case Outcome::removed:
        EXPECT_TRUE(run.pieces[0].empty());
        EXPECT_EQ(run.positions.size(), 3u);
        break;
    case Outcome::clipped:
        EXPECT_GE(run.trianglesOf(0), 1u);
        // Exact equality is meant. The highest corner of what is left is a new vertex, and those
        // get the plane's height itself and not an interpolated value close to it.
        EXPECT_EQ(run.maxYOf(0), SceneCut::kStoreyHeight);
        EXPECT_GT(run.positions.size(), 3u);
        break;
    }

    // All counters are compared with a fresh set in which at most one is 1. A triangle counted
    // twice, or under a second heading too, fails even though its pieces are right.
    CutCounters expected;
    if (c.counter) expected.*(c.counter) = 1;
    const CutCounters& got = run.cut->counters();
    EXPECT_EQ(got.hiddenByMaterial, expected.hiddenByMaterial);
    EXPECT_EQ(got.roofCeilingHidden, expected.roofCeilingHidden);
    EXPECT_EQ(got.storeyHidden, expected.storeyHidden);
    EXPECT_EQ(got.storeyClipped, expected.storeyClipped);
    // These rows set no clipAbove, so the section counters have to stay at zero even when the
    // storey cut removes or clips the triangle.
    EXPECT_EQ(got.sectionRemoved, 0);
    EXPECT_EQ(got.sectionCut, 0);
}

constexpr auto kRoofHidden = &CutCounters::roofCeilingHidden;
constexpr auto kStoreyHidden = &CutCounters::storeyHidden;
constexpr auto kStoreyClipped = &CutCounters::storeyClipped;

// Pairs of rows fix the limits around the storey height of 2.8. A ceiling with its lowest corner
// at 2.7999 counts as wholly above, and one reaching 2.8001 as wholly below. On the ground floor a
// fixture goes when its lowest corner is at 2.66 and stays at 2.65. Structure facing down goes at
// 2.7 and stays at 2.69, and with a normal of -0.5 it stays at 2.7 as well.
const TriangleCase kTriangleCases[] = {
    // The whole view keeps everything.
    {"wholeRoof", Cutaway::whole, "roof", "Tile", 5.0f, 6.0f, 5.5f, 0, Outcome::kept, nullptr},
    {"wholeCeilAbove", Cutaway::whole, "ceil", "Plaster", 2.6f, 3.0f, 2.8f, 0, Outcome::kept, nullptr},
    // No roof: roof and ceiling go, nothing is cut by height.
    {"noRoofRoof", Cutaway::noRoof, "roof", "Tile", 5.0f, 6.0f, 5.5f, 0, Outcome::removed, kRoofHidden},
    {"noRoofCeil", Cutaway::noRoof, "ceil", "Plaster", 2.7f, 2.7f, 2.7f, 0, Outcome::removed, kRoofHidden},
    {"noRoofUpperWall", Cutaway::noRoof, "wall", "Paint", 2.0f, 6.0f, 4.0f, 0, Outcome::kept, nullptr},
    {"noRoofSite", Cutaway::noRoof, "site", "Grass", 0.0f, 0.0f, 0.0f, 0, Outcome::kept, nullptr},
    // First floor: the ceilings are cut at the storey height, structure and fixtures stay at any height.
    {"firstCeilSpans", Cutaway::firstFloor, "ceil", "Plaster", 2.6f, 3.0f, 2.6f, 0, Outcome::clipped,
     kStoreyClipped},
    {"firstCeilWhollyAbove", Cutaway::firstFloor, "ceil", "Plaster", 2.7999f, 3.0f, 3.0f, 0, Outcome::removed,
     kStoreyHidden},
    {"firstCeilAt27", Cutaway::firstFloor, "ceil", "Plaster", 2.7f, 2.7f, 2.7f, 0, Outcome::kept, nullptr},
    {"firstCeilWithinTolerance", Cutaway::firstFloor, "ceil", "Plaster", 2.7f, 2.8001f, 2.7f, 0,
     Outcome::kept, nullptr},
    {"firstCeilDownwardHigh", Cutaway::firstFloor, "ceil", "Plaster", 2.75f, 2.75f, 2.75f, -1, Outcome::kept,
     nullptr},
    {"firstRoof", Cutaway::firstFloor, "roof", "Tile", 0.0f, 0.0f, 0.0f, 0, Outcome::removed, kRoofHidden},
    {"firstStructureHigh", Cutaway::firstFloor, "wall", "Paint", 5.0f, 6.0f, 5.0f, 0, Outcome::kept, nullptr},
    {"firstFixtureHigh", Cutaway::firstFloor, "", "Chrome", 5.0f, 6.0f, 5.0f, 0, Outcome::kept, nullptr},
    // Ground floor: everything is cut at the storey height; fixtures near it and ceilings of structure go.
    {"groundFixtureAt266", Cutaway::groundFloor, "", "Chrome", 2.66f, 2.8f, 2.7f, 0, Outcome::removed,
     kStoreyHidden},
    {"groundFixtureAt265", Cutaway::groundFloor, "", "Chrome", 2.65f, 2.8f, 2.7f, 0, Outcome::kept, nullptr},
    {"groundStructureDown", Cutaway::groundFloor, "wall", "Paint", 2.7f, 2.7f, 2.7f, -1, Outcome::removed,
     kStoreyHidden},
    {"groundStructureUp", Cutaway::groundFloor, "wall", "Paint", 2.7f, 2.7f, 2.7f, 1, Outcome::kept, nullptr},
    {"groundStructureDownLow", Cutaway::groundFloor, "wall", "Paint", 2.69f, 2.7f, 2.7f, -1, Outcome::kept,
     nullptr},
    {"groundStructureHalfDown", Cutaway::groundFloor, "wall", "Paint", 2.7f, 2.7f, 2.7f, -0.5f, Outcome::kept,
     nullptr},
    {"groundFixtureDownLow", Cutaway::groundFloor, "", "Chrome", 2.65f, 2.7f, 2.7f, -1, Outcome::kept,
     nullptr},
    {"groundStructureSpans", Cutaway::groundFloor, "wall", "Paint", 0.0f, 4.0f, 0.0f, 0, Outcome::clipped,
     kStoreyClipped},
    {"groundStructureAbove", Cutaway::groundFloor, "wall", "Paint", 3.0f, 4.0f, 3.5f, 0, Outcome::removed,
     kStoreyHidden},
    {"groundFixtureSpans", Cutaway::groundFloor, "", "Chrome", 1.0f, 3.5f, 1.0f, 0, Outcome::clipped,
     kStoreyClipped},
    {"groundCeil", Cutaway::groundFloor, "ceil", "Plaster", 2.5f, 2.5f, 2.5f, 0, Outcome::removed,
     kRoofHidden},
    {"groundSiteHigh", Cutaway::groundFloor, "site", "Grass", 9.0f, 10.0f, 9.0f, 0, Outcome::kept, nullptr},
    // The material names the role where the node gives none, never over a node role.
    {"materialRoof", Cutaway::noRoof, "", "Roof", 5.0f, 6.0f, 5.0f, 0, Outcome::removed, kRoofHidden},
    {"materialCeilUpperCase", Cutaway::noRoof, "", "CEIL", 2.0f, 2.0f, 2.0f, 0, Outcome::removed,
     kRoofHidden},
    {"siteOverMaterialRoof", Cutaway::groundFloor, "site", "Roof", 5.0f, 6.0f, 5.0f, 0, Outcome::kept,
     nullptr},
    {"fixtureRoleIsStructure", Cutaway::groundFloor, "fixture", "Roof", 2.7f, 2.7f, 2.7f, -1,
     Outcome::removed, kStoreyHidden},
    {"materialRoofNameOnly", Cutaway::noRoof, "", "Roof tiles", 5.0f, 6.0f, 5.0f, 0, Outcome::kept, nullptr},
};

// The row's name becomes part of the test's name. GoogleTest needs such names to be unique and
// made of letters and digits, so a new row must not use blanks or hyphens.
INSTANTIATE_TEST_SUITE_P(ViewRoleHeight, CutawayTriangleTable, ::testing::ValuesIn(kTriangleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Both triangles carry the node role "site", which the ground floor would keep at any height. With
// the role list shorter than the triangle list that role is ignored for both, so the roof material
// is hidden and the wall material counts as a fixture.
TEST(CutawayRoles, WithoutPerTriangleRolesTheMaterialDecides) {
    ModelBuilder b;
    const std::uint32_t roof = b.material("Roof");
    const std::uint32_t wall = b.material("Wall");
    b.triangle(roof, "site", 5, 6, 5);
    b.triangle(wall, "site", 1, 1, 1);
    b.model.triRole.pop_back(); // one role short: per-triangle roles do not count
    CutRun run = runCut(b.model, viewSettings(Cutaway::groundFloor));
    EXPECT_EQ(run.cut->role(0, roof), CutRole::roof);
    EXPECT_EQ(run.cut->role(1, wall), CutRole::fixture);
    EXPECT_TRUE(run.pieces[0].empty());
    // As a fixture the second triangle is kept because it lies at 1, well below both the storey
    // height and the band under it where fixtures are removed.
    EXPECT_EQ(run.trianglesOf(1), 1u);
}

TEST(CutawayRoles, RoleIdsOutsideTheNamesAndMaterialsOutsideTheListAreFixtures) {
    ModelBuilder b;
    const std::uint32_t m = b.material("Wall");
    b.triangle(m, "wall", 1, 1, 1);
    // An id far beyond the role names is treated like no role. The material "Wall" then decides,
    // and since it is neither roof nor ceil the triangle is a fixture and not structure.
    b.model.triRole[0] = 40000;
    SceneCut cut(b.model, viewSettings(Cutaway::groundFloor), nullptr);
    EXPECT_EQ(cut.role(0, m), CutRole::fixture);
    EXPECT_EQ(cut.role(0, 99), CutRole::fixture);
    // Here both the triangle number and the material are out of range. The lookup must still
    // answer, without reading past the end of either list.
    EXPECT_EQ(cut.role(5, 99), CutRole::fixture);
    EXPECT_FALSE(cut.isHidden(99));
}

TEST(CutawayRoles, AMissingVertexIsABuildError) {
    ModelBuilder b;
    const std::uint32_t m = b.material("Wall");
    b.triangle(m, "wall", 0, 4, 0);
    std::vector<float3> positions = b.model.positions, normals = b.model.normals;
    std::vector<float2> uvs = b.model.uvs;
    CutVertices vertices{positions, normals, uvs};
    SceneCut cut(b.model, viewSettings(Cutaway::groundFloor), nullptr);
    // The arrays hold three vertices, so index 7 does not exist. The storey cut needs the heights
    // of all three corners and must raise the error before it reads one.
    EXPECT_THROW(cut.cut(0, m, 0, 1, 7, vertices), RendererError);
    // The whole view has no storey cut, so this reaches the vertices through the section instead.
    // The bad index is now the first one, to show that the check is not limited to the last
    // corner.
    SceneCut section(b.model, viewSettings(Cutaway::whole, 1.0f), nullptr);
    EXPECT_THROW(section.cut(0, m, 9, 1, 2, vertices), RendererError);
}

// ---------------------------------------------------------------------------------------------------------
// The triangle clipper
// ---------------------------------------------------------------------------------------------------------

struct ClipFixture {
    std::vector<float3> positions;
    std::vector<float3> normals;
    std::vector<float2> uvs;
    // Refers to the three vectors above, so corners pushed in the constructor and vertices added
    // by the clipper show up in both places. A copied fixture would still refer to the vectors of
    // the original, so build a new one for each input.
    CutVertices vertices{positions, normals, uvs};

    ClipFixture(std::array<float3, 3> corners) {
        for (const float3& p : corners) {
            positions.push_back(p);
            normals.push_back(float3(0, 0, 1));
            uvs.push_back(float2(p.x, p.y));
        }
    }
    // The cross product is not normalised, because callers look only at the sign of its dot
    // product with another face normal. Swapping two corners reverses it, which is how a change of
    // winding is noticed.
    float3 faceNormal(std::span<const std::uint32_t> tri) const {
        return glm::cross(positions[tri[1]] - positions[tri[0]], positions[tri[2]] - positions[tri[0]]);
    }
};

// The area of triangle (0,0)-(2,0)-(0,2) in the x-y plane at or below y = h, for 0 <= h <= 2.
float rightTriangleAreaBelow(float h) {
    // The whole triangle has area 2, and the part above h is a right triangle with both legs 2 -
    // h. For h = 1 this gives 2 - 0.5 = 1.5, and for h = 0.3 it gives 2 - 1.445 = 0.555.
    return 2.0f - 0.5f * (2.0f - h) * (2.0f - h);
}

TEST(ClipTriangle, WhollyBelowOrOnThePlaneIsKeptAsIs) {
    ClipFixture f({float3(0, 0, 0), float3(2, 0, 0), float3(0, 2, 0)});
    // At 2.0 the top corner lies exactly on the plane and still counts as below, so nothing is
    // split. The same fixture serves both heights because no vertex may be added.
    for (float h : {2.0f, 3.0f}) {
        const auto out = clipTriangle(0, 1, 2, h, f.vertices);
        EXPECT_THAT(std::vector<std::uint32_t>(out.begin(), out.end()), ElementsAre(0u, 1u, 2u)) << h;
        EXPECT_EQ(f.positions.size(), 3u);
    }
}

TEST(ClipTriangle, WhollyAboveGivesNothing) {
    ClipFixture f({float3(0, 1, 0), float3(2, 1, 0), float3(0, 3, 0)});
    EXPECT_TRUE(clipTriangle(0, 1, 2, 0.5f, f.vertices).empty());
    // The lowest corner is at 1, so 0.999 is only just under it. The clipper itself grants no
    // tolerance here and gives nothing, unlike the storey rule, which has one around its height.
    EXPECT_TRUE(clipTriangle(0, 1, 2, 0.999f, f.vertices).empty());
    EXPECT_EQ(f.positions.size(), 3u);
}

TEST(ClipTriangle, PiecesAreaHeightAndWindingForEveryCornerOrder) {
    // Corners (0,0), (2,0), (0,2): the plane at h = 1 leaves two corners below (two triangles), at h = 0.5
    // too, and, with the triangle upside down, one corner below (one triangle). Every rotation and both
    // windings of the input must give the same kept area, faces turned like the input and new vertices on the
    // plane exactly.
    struct Case {
        std::array<float3, 3> corners;
        float h;
        std::size_t triangles;
        float area;
    };
    // The upside-down triangle is the first one mirrored at y = 1, so its area below h equals the
    // first one's area above 2 - h. For h = 1.7 that is 2 - 0.555 = 1.445, the same as half of 1.7
    // squared.
    const Case cases[] = {
        {{float3(0, 0, 0), float3(2, 0, 0), float3(0, 2, 0)}, 1.0f, 2, rightTriangleAreaBelow(1.0f)},
        {{float3(0, 0, 0), float3(2, 0, 0), float3(0, 2, 0)}, 0.3f, 2, rightTriangleAreaBelow(0.3f)},
        {{float3(0, 2, 0), float3(2, 2, 0), float3(0, 0, 0)}, 1.0f, 1, 2.0f - rightTriangleAreaBelow(1.0f)},
        {{float3(0, 2, 0), float3(2, 2, 0), float3(0, 0, 0)}, 1.7f, 1, 2.0f - rightTriangleAreaBelow(0.3f)},
    };
    for (const Case& c : cases) {
        for (int flip = 0; flip < 2; ++flip) {
            for (int rotate = 0; rotate < 3; ++rotate) {
                SCOPED_TRACE(testing::Message() << "h " << c.h << " flip " << flip << " rotate " << rotate);
                // A new fixture for each combination, because clipping appends vertices. The
                // checks on indices 3 and 4 hold only when the arrays start with three entries.
                ClipFixture f(c.corners);
                std::uint32_t order[3] = {0, 1, 2};
                // Swapping the last two corners reverses the winding, and the rotation below then
                // changes which corner comes first. Together they give all six orders of three
                // corners, so each position of the lone corner is covered.
                if (flip) std::swap(order[1], order[2]);
                const std::uint32_t i0 = order[rotate], i1 = order[(rotate + 1) % 3],
                                    i2 = order[(rotate + 2) % 3];
                const std::uint32_t input[3] = {i0, i1, i2};
                // Taken in the order handed to the clipper, not the order of the fixture. With
                // flip set the expected facing is therefore reversed as well.
                const float3 inputNormal = f.faceNormal(input);

                const auto out = clipTriangle(i0, i1, i2, c.h, f.vertices);
                ASSERT_EQ(out.triangleCount(), c.triangles);
                EXPECT_EQ(f.positions.size(), 5u); // two crossings, not shared
                EXPECT_EQ(f.normals.size(), 5u);
                EXPECT_EQ(f.uvs.size(), 5u);
                EXPECT_EQ(f.positions[3].y, c.h);
                EXPECT_EQ(f.positions[4].y, c.h);
                EXPECT_NEAR(areaOf(f.positions, out.span()), c.area, 1e-5f);
                for (std::size_t k = 0; k < out.count; k += 3) {
                    // A positive dot product means that the piece faces the same way as the input.
                    // It also rules out pieces without area, whose cross product would be zero.
                    EXPECT_GT(glm::dot(f.faceNormal(out.span().subspan(k, 3)), inputNormal), 0.0f);
                    for (std::size_t j = 0; j < 3; ++j) EXPECT_LE(f.positions[out.indices[k + j]].y, c.h);
                }
            }
        }
    }
}

TEST(ClipTriangle, CornerOnThePlaneAddsNoArea) {
    // One corner on the plane, one above and one below: the kept part is the lower half exactly.
    ClipFixture f({float3(0, 1, 0), float3(1, 2, 0), float3(1, 0, 0)});
    // The edge from (1,2) to (1,0) is 2 long and the third corner is 1 away from it, so the whole
    // area is 1 and the half below y = 1 is 0.5. The number of pieces is left open, since a piece
    // without area would do no harm.
    const auto out = clipTriangle(0, 1, 2, 1.0f, f.vertices);
    EXPECT_NEAR(areaOf(f.positions, out.span()), 0.5f, 1e-6f);
    for (std::uint32_t i : out) EXPECT_LE(f.positions[i].y, 1.0f);

    // Resting on the plane from above: nothing of any area is kept.
    ClipFixture g({float3(0, 1, 0), float3(1, 2, 0), float3(-1, 2, 0)});
    const auto touching = clipTriangle(0, 1, 2, 1.0f, g.vertices);
    // Only the area is checked. The clipper may return nothing or a flat piece lying on the plane,
    // and both add up to exactly 0.
    EXPECT_EQ(areaOf(g.positions, touching.span()), 0.0f);
}

TEST(ClipTriangle, InterpolatesNormalsAndTextureCoordinates) {
    // Vertex 1 is the only corner above the plane, at y = 2. The two crossings at 0.5 therefore
    // lie on the edges 0-1 and 1-2, and they are appended as vertices 3 and 4 in that order.
    std::vector<float3> positions = {float3(0, 0, 0), float3(4, 2, 8), float3(0, 0, 1)};
    std::vector<float3> normals = {float3(1, 0, 0), float3(0, 1, 0), float3(1, 0, 0)};
    std::vector<float2> uvs = {float2(0, 0), float2(1, 2), float2(0, 0)};
    CutVertices vertices{positions, normals, uvs};
    clipTriangle(0, 1, 2, 0.5f, vertices);
    ASSERT_EQ(positions.size(), 5u);
    const float3 p01 = positions[3]; // from vertex 0 toward vertex 1, t = 0.25
    EXPECT_FLOAT_EQ(p01.x, 1.0f);
    EXPECT_EQ(p01.y, 0.5f);
    EXPECT_FLOAT_EQ(p01.z, 2.0f);
    // Blending the normals (1,0,0) and (0,1,0) at t = 0.25 gives (0.75, 0.25, 0). Its length is
    // the root of 0.5625 + 0.0625 = 0.625, so the division brings the stored normal back to length
    // 1.
    EXPECT_NEAR(normals[3].x, 0.75f / std::sqrt(0.625f), 1e-6f);
    EXPECT_NEAR(normals[3].y, 0.25f / std::sqrt(0.625f), 1e-6f);
    EXPECT_NEAR(glm::length(normals[3]), 1.0f, 1e-6f);
    EXPECT_FLOAT_EQ(uvs[3].x, 0.25f);
    EXPECT_FLOAT_EQ(uvs[3].y, 0.5f);
    const float3 p12 = positions[4]; // from vertex 1 toward vertex 2, t = 0.75
    EXPECT_FLOAT_EQ(p12.x, 1.0f);
    EXPECT_EQ(p12.y, 0.5f);
    // From vertex 1 down to vertex 2 the plane is met at t = (2 - 0.5) / 2 = 0.75. So z is 0.25 *
    // 8 + 0.75 * 1 = 2.75, and x is 0.25 * 4 = 1.
    EXPECT_FLOAT_EQ(p12.z, 2.75f);
    EXPECT_FLOAT_EQ(uvs[4].x, 0.25f);
}

TEST(ClipTriangle, NewVerticesLieOnThePlaneExactly) {
    // A height that the interpolation would not hit exactly in single precision.
    std::vector<float3> positions = {float3(0, 0.1f, 0), float3(1, 7.3f, 0.3f), float3(0.7f, 0.1f, 1)};
    std::vector<float3> normals(3, float3(0, 1, 0));
    std::vector<float2> uvs(3, float2(0));
    CutVertices vertices{positions, normals, uvs};
    // Two of the heights lie just inside the lowest and highest corner, where t is close to 0 or 1
    // and rounding matters most. The original three corners are not changed, so each round clips
    // the same triangle again.
    for (float h : {3.7f, 0.1000001f, 7.2999997f, 1.0f / 3.0f}) {
        // Each round leaves its two vertices in the arrays, so the new ones have to be found from
        // the size before the call.
        const std::size_t before = positions.size();
        clipTriangle(0, 1, 2, h, vertices);
        ASSERT_EQ(positions.size(), before + 2) << h;
        EXPECT_EQ(positions[before].y, h);
        EXPECT_EQ(positions[before + 1].y, h);
    }
}

TEST(ClipTriangle, OpposedNormalsGiveAZeroNormal) {
    std::vector<float3> positions = {float3(0, 0, 0), float3(1, 4, 0), float3(0, 0, 1)};
    std::vector<float3> normals = {float3(0, 1, 0), float3(0, -1, 0), float3(0, 1, 0)};
    std::vector<float2> uvs(3, float2(0));
    CutVertices vertices{positions, normals, uvs};
    // At the halfway point the normals (0,1,0) and (0,-1,0) add up to zero. Dividing by that
    // length would give NaN, so the zero vector has to be stored as it is.
    clipTriangle(0, 1, 2, 2.0f, vertices); // halfway along both crossing edges
    ASSERT_EQ(positions.size(), 5u);
    EXPECT_EQ(normals[3], float3(0.0f));
    EXPECT_EQ(normals[4], float3(0.0f));
}

TEST(ClipTriangle, RefusesIndicesOutsideTheArraysAndArraysOfDifferentLength) {
    ClipFixture f({float3(0, 0, 0), float3(2, 0, 0), float3(0, 2, 0)});
    // Index 3 is one past the last vertex, the smallest index that has to be refused.
    EXPECT_THROW(clipTriangle(0, 1, 3, 1.0f, f.vertices), RendererError);
    // Removing one texture coordinate leaves three positions but two uvs. The indices 0, 1 and 2
    // are valid for the positions, so the error must come from the arrays' lengths or from a check
    // against each of them.
    f.uvs.pop_back();
    EXPECT_THROW(clipTriangle(0, 1, 2, 1.0f, f.vertices), RendererError);
}

// ---------------------------------------------------------------------------------------------------------
// The section
// ---------------------------------------------------------------------------------------------------------

TEST(CutawaySection, RemovesCutsAndKeepsByTheTrianglesOwnHeights) {
    ModelBuilder b;
    const std::uint32_t m = b.material("Wall");
    b.triangle(m, "wall", 0.0f, 0.0f, 3.0f); // one corner above: four outputs, two triangles
    b.triangle(m, "wall", 0.0f, 3.0f, 3.0f); // two corners above: one triangle
    b.triangle(m, "wall", 1.0f, 2.5f, 2.0f); // touching the plane from below: kept whole
    b.triangle(m, "wall", 2.5f, 2.5f, 2.5f); // lying in the plane: kept whole
    b.triangle(m, "wall", 2.6f, 3.0f, 2.7f); // wholly above
    b.triangle(m, "roof", 9.0f, 9.0f, 9.0f); // wholly above, in the whole view a roof is kept until here
    CutRun run = runCut(b.model, viewSettings(Cutaway::whole, 2.5f));

    EXPECT_EQ(run.trianglesOf(0), 2u);
    EXPECT_EQ(run.trianglesOf(1), 1u);
    EXPECT_THAT(run.pieces[2], ElementsAre(6u, 7u, 8u));
    EXPECT_THAT(run.pieces[3], ElementsAre(9u, 10u, 11u));
    EXPECT_TRUE(run.pieces[4].empty());
    EXPECT_TRUE(run.pieces[5].empty());
    EXPECT_EQ(run.maxYOf(0), 2.5f);
    EXPECT_EQ(run.maxYOf(1), 2.5f);

    const CutCounters& n = run.cut->counters();
    EXPECT_EQ(n.sectionCut, 2);
    EXPECT_EQ(n.sectionRemoved, 2);
    EXPECT_EQ(n.clippedTriangles(), 2);
    // Triangles taken away by the section are not part of the hidden total, though the ones it
    // cuts do count as clipped. The two totals therefore do not cover the same steps.
    EXPECT_EQ(n.hiddenTriangles(), 0);
    // Six triangles bring 18 vertices. Only the first two cross the plane, and each adds two,
    // including the one that is split into two pieces.
    EXPECT_EQ(run.positions.size(), 18u + 4u);
}

TEST(CutawaySection, StoreyPiecesAreCutOneByOne) {
    // Cut at the storey height first (once), then each of its two pieces by a lower section.
    ModelBuilder b;
    const std::uint32_t m = b.material("Wall");
    b.triangle(m, "wall", 0.0f, 0.0f, 4.0f);
    CutRun run = runCut(b.model, viewSettings(Cutaway::groundFloor, 1.0f));
    const CutCounters& n = run.cut->counters();
    EXPECT_EQ(n.storeyClipped, 1);
    // The storey cut at 2.8 leaves a four-sided shape, passed on as two triangles. Each reaches
    // from 0 up to 2.8 and so crosses y = 1, which makes the section count 2 for a single model
    // triangle.
    EXPECT_EQ(n.sectionCut, 2);
    EXPECT_EQ(n.sectionRemoved, 0);
    EXPECT_EQ(run.maxYOf(0), 1.0f);
    // Each of the two storey pieces gives one or two triangles at the section, hence between 2 and
    // 4. Which it is depends on the diagonal that splits the four-sided shape, so the test leaves
    // it open.
    EXPECT_GE(run.trianglesOf(0), 2u);
    EXPECT_LE(run.trianglesOf(0), 4u);
    // Triangle (0,0,0) (1,0,0) (0,4,1): the part below y = 1 has a quarter of the height.
    const float full = areaOf(b.model.positions, std::vector<std::uint32_t>{0, 1, 2});
    const float kept = areaOf(run.positions, run.pieces[0]);
    // The part above y = 1 is a copy of the triangle scaled by 0.75, with 0.5625 of its area. The
    // kept share is 0.4375, and it must come out the same although the cut was made in two steps.
    EXPECT_NEAR(kept, full * (1.0f - 0.75f * 0.75f), 1e-5f);
}

TEST(CutawaySection, NaNHeightIsNoSection) {
    // NaN compares false with everything, so used as a height it would give results that depend on
    // how each comparison is written. It is dropped when the settings are read, and the summary
    // then names no section.
    CutSettings s = viewSettings(Cutaway::whole, std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE(s.sectionHeight().has_value());
    ModelBuilder b;
    b.triangle(b.material("Wall"), "wall", 0.0f, 1.0f, 2.0f);
    CutRun run = runCut(b.model, s);
    EXPECT_EQ(run.trianglesOf(0), 1u);
    EXPECT_EQ(run.cut->summarySuffix(nullptr), "");

    const float inf = std::numeric_limits<float>::infinity();
    // Infinite heights are real sections, unlike NaN. Plus infinity lies above each corner and
    // keeps the triangle, while minus infinity removes it.
    EXPECT_EQ(runCut(b.model, viewSettings(Cutaway::whole, inf)).trianglesOf(0), 1u);
    EXPECT_EQ(runCut(b.model, viewSettings(Cutaway::whole, -inf)).trianglesOf(0), 0u);
}

// ---------------------------------------------------------------------------------------------------------
// Lamps
// ---------------------------------------------------------------------------------------------------------

LightDef lampAt(std::string id, std::vector<float> position) {
    // The position is taken as a plain list of any length, so that lamps with too few or too many
    // numbers can be made as well.
    LightDef d;
    d.id = std::move(id);
    d.position = std::move(position);
    return d;
}

std::vector<std::string> idsOf(const std::vector<LightDef>& lights) {
    std::vector<std::string> ids;
    // A lamp without an id shows as "?", so it still takes its place in the compared list.
    for (const LightDef& d : lights) ids.push_back(d.id.value_or("?"));
    return ids;
}

TEST(CutawayLamps, SectionKeepsLampsAtOrBelowTheHeight) {
    ModelBuilder b;
    // The last two lamps have malformed positions. "short" has two numbers, and its 9.0 is not
    // used as a height: it stays at a section of 0.0 and goes at -1.0. "long" has four, and its
    // second number, 2.0, counts as usual, so it goes at 1.0 and stays at 2.5.
    const std::vector<LightDef> lamps = {lampAt("above", {0, 3.0f, 0}), lampAt("at", {0, 2.5f, 0}),
                                         lampAt("below", {0, 1.0f, 0}), lampAt("short", {0, 9.0f}),
                                         lampAt("long", {0, 2.0f, 0, 7.0f})};
    struct Case {
        float h;
        std::vector<std::string> kept;
        std::vector<std::string> log;
    };
    // The log prints the height with at least one decimal, as in 0.0, and without the extra digits
    // of a float, as in 0.1. When no lamp is removed there is no line at all, as for 3.0.
    const Case cases[] = {
        {2.5f, {"at", "below", "short", "long"}, {"section: 1 light(s) above y=2.5 removed"}},
        {3.0f, {"above", "at", "below", "short", "long"}, {}},
        {0.0f, {"short"}, {"section: 4 light(s) above y=0.0 removed"}},
        {-1.0f, {}, {"section: 5 light(s) above y=-1.0 removed"}},
        {1.0f, {"below", "short"}, {"section: 3 light(s) above y=1.0 removed"}},
        {0.1f, {"short"}, {"section: 4 light(s) above y=0.1 removed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.h);
        SceneCut cut(b.model, viewSettings(Cutaway::whole, c.h), nullptr);
        std::vector<std::string> log;
        const auto kept = cut.filterLights(lamps, [&](const std::string& line) { log.push_back(line); });
        EXPECT_EQ(idsOf(kept), c.kept);
        EXPECT_EQ(log, c.log);
        // The lampsOff counter belongs to the ground-floor rule. Lamps removed by the section are
        // reported in the log line only.
        EXPECT_EQ(cut.counters().lampsOff, 0);
    }
}

TEST(CutawayLamps, GroundFloorTurnsOffLampsFromTheStoreyHeight) {
    ModelBuilder b;
    b.triangle(b.material("Roof"), "", 5, 6, 5);
    // The limit includes the storey height: a lamp at 2.8 goes off and one at 2.79 stays on. The
    // section is different, since it keeps a lamp that is exactly at its height.
    const std::vector<LightDef> lamps = {lampAt("upstairs", {0, 2.8f, 0}), lampAt("hall", {0, 2.79f, 0}),
                                         lampAt("loft", {0, 5.0f, 0}), lampAt("short", {1, 9})};
    for (Cutaway view : Cutaway::allCases) {
        SCOPED_TRACE(view.rawValue());
        CutRun run = runCut(b.model, viewSettings(view));
        std::vector<std::string> log;
        const auto kept = run.cut->filterLights(lamps, [&](const std::string& line) { log.push_back(line); });
        // Turning lamps off for the ground floor writes no log line. It is reported in the summary
        // instead, so filterLights has to run before summarySuffix for the count to be there.
        EXPECT_TRUE(log.empty());
        if (view == Cutaway::groundFloor) {
            EXPECT_EQ(idsOf(kept), (std::vector<std::string>{"hall", "short"}));
            EXPECT_EQ(run.cut->counters().lampsOff, 2);
            EXPECT_THAT(run.cut->summarySuffix(nullptr), testing::HasSubstr(", 2 first-floor light(s) off)"));
        } else {
            EXPECT_EQ(kept.size(), 4u);
            EXPECT_EQ(run.cut->counters().lampsOff, 0);
            EXPECT_THAT(run.cut->summarySuffix(nullptr), testing::Not(testing::HasSubstr("light(s) off")));
        }
    }
}

TEST(CutawayLamps, SectionComesFirstAndTheGroundFloorCountsOnlyItsOwn) {
    ModelBuilder b;
    const std::vector<LightDef> lamps = {lampAt("a", {0, 5.0f, 0}), lampAt("b", {0, 3.0f, 0}),
                                         lampAt("c", {0, 1.0f, 0})};
    // The lamp at 5.0 is above both limits but is taken by the section at 4.0 first, so it is not
    // counted again. The one at 3.0 passes the section and is turned off by the storey rule, which
    // gives lampsOff = 1.
    SceneCut cut(b.model, viewSettings(Cutaway::groundFloor, 4.0f), nullptr);
    std::vector<std::string> log;
    const auto kept = cut.filterLights(lamps, [&](const std::string& line) { log.push_back(line); });
    EXPECT_EQ(idsOf(kept), std::vector<std::string>{"c"});
    EXPECT_THAT(log, ElementsAre("section: 1 light(s) above y=4.0 removed"));
    EXPECT_EQ(cut.counters().lampsOff, 1);
}

// ---------------------------------------------------------------------------------------------------------
// Hidden materials
// ---------------------------------------------------------------------------------------------------------

CutSettings hiding(std::vector<std::string> names, Cutaway view = Cutaway::whole) {
    // Names are passed on as written. Folding the letter case is left to the cut, so tests can
    // give any spelling.
    CutSettings s;
    s.hideMaterials = std::move(names);
    s.cutaway = view;
    return s;
}

TEST(CutawayHiddenMaterials, MatchIgnoresLetterCaseAndTheSummaryNamesTheModelsSpelling) {
    ModelBuilder b;
    const std::uint32_t wall = b.material("Wall");
    const std::uint32_t glass = b.material("glass");
    b.triangle(wall, "wall", 0, 0, 0);
    b.triangle(glass, "wall", 0, 0, 0);
    b.triangle(glass, "wall", 1, 1, 1);
    CutRun run = runCut(b.model, hiding({"Glass"}));
    EXPECT_EQ(run.trianglesOf(0), 1u);
    EXPECT_TRUE(run.pieces[1].empty());
    EXPECT_TRUE(run.pieces[2].empty());
    EXPECT_EQ(run.cut->counters().hiddenByMaterial, 2);
    EXPECT_EQ(run.cut->counters().hiddenTriangles(), 2);
    // The request says "Glass" but the summary prints "glass", as in the model. The number counts
    // triangles, not materials: one material hid two.
    EXPECT_EQ(run.cut->summarySuffix(run.logger()), ", 2 tris hidden (glass)");
    EXPECT_TRUE(run.log.empty());
}

TEST(CutawayHiddenMaterials, UnmatchedNamesWarnPerEntryAndOnceForTheWholeRequest) {
    ModelBuilder b;
    b.triangle(b.material("Wall"), "wall", 0, 0, 0);
    // The names are folded to small letters before they are reported, and repeated entries are not
    // merged at this stage, so the same warning appears twice. The summary's warning below lists
    // the name once.
    CutRun run = runCut(b.model, hiding({"Foo", "foo"}));
    EXPECT_THAT(run.log, ElementsAre("warning: --hide-material: no material named 'foo'",
                                     "warning: --hide-material: no material named 'foo'"));
    // Drops the warnings from construction, so that the next check sees only what summarySuffix
    // logs.
    run.log.clear();
    EXPECT_EQ(run.cut->summarySuffix(run.logger()), ", 0 tris hidden (none matched)");
    EXPECT_THAT(run.log, ElementsAre("warning: hiding foo removed no triangles"));
}

TEST(CutawayHiddenMaterials, SeveralSpellingsSortedAndAMatchThatHidNothing) {
    ModelBuilder b;
    const std::uint32_t upper = b.material("GLASS");
    b.material("Glass"); // no triangles
    const std::uint32_t tile = b.material("Tile");
    b.material("Zinc"); // no triangles
    b.triangle(tile, "roof", 5, 5, 5);
    b.triangle(upper, "roof", 5, 5, 5);
    CutRun run = runCut(b.model, hiding({"zinc", "glass", "Ghost"}, Cutaway::noRoof));
    EXPECT_THAT(run.log, ElementsAre("warning: --hide-material: no material named 'ghost'"));
    run.log.clear();
    // Hidden by material before the roof rule sees it.
    EXPECT_EQ(run.cut->counters().hiddenByMaterial, 1);
    EXPECT_EQ(run.cut->counters().roofCeilingHidden, 1);
    // One requested name can match several materials: "glass" brings in both GLASS and Glass.
    // Matched materials are listed even when no triangle uses them, and "Ghost" does not appear
    // because it matched none.
    EXPECT_EQ(run.cut->summarySuffix(run.logger()),
              ", 1 tris hidden (GLASS, Glass, Zinc), cut-away no roof: 1 roof/ceiling tris hidden");
    EXPECT_TRUE(run.log.empty());

    // Moves the second triangle to the tile material, so the requested names still match materials
    // but no triangle uses them. This is a different case from an unmatched name: the names are
    // listed, and the warning says that nothing was removed.
    b.model.triMaterial[1] = tile;
    CutRun nothingHidden = runCut(b.model, hiding({"zinc", "Glass"}));
    nothingHidden.log.clear();
    EXPECT_EQ(nothingHidden.cut->summarySuffix(nothingHidden.logger()),
              ", 0 tris hidden (GLASS, Glass, Zinc)");
    // The warning uses the requested names in small letters, with glass before zinc although the
    // request had them the other way round. The summary above uses the model's spellings.
    EXPECT_THAT(nothingHidden.log, ElementsAre("warning: hiding glass, zinc removed no triangles"));
}

TEST(CutawayHiddenMaterials, LetterCaseBeyondASCII) {
    ModelBuilder b;
    const std::uint32_t m = b.material("ÄUSSERE Fläche");
    b.triangle(m, "wall", 0, 0, 0);
    // Both directions are covered: the first letter is a capital in the model, and the second word
    // is in capitals in the request. Folding ASCII letters alone would leave the two umlauts
    // unequal.
    CutRun run = runCut(b.model, hiding({"äussere FLÄCHE"}));
    EXPECT_TRUE(run.log.empty());
    EXPECT_TRUE(run.pieces[0].empty());
    EXPECT_EQ(run.cut->summarySuffix(nullptr), ", 1 tris hidden (ÄUSSERE Fläche)");

    // Bytes that are not UTF-8 are compared as they are.
    ModelBuilder raw;
    // A single byte C3 starts a two-byte character that never comes, so the name is not valid
    // UTF-8. The capital T must still match the small t, while the odd byte has to be equal on
    // both sides.
    raw.triangle(raw.material("Tile\xC3"), "wall", 0, 0, 0);
    EXPECT_TRUE(runCut(raw.model, hiding({"tile\xC3"})).pieces[0].empty());
    // With A4 added the request is valid UTF-8 and one byte longer. It must not match the name
    // that stops after C3.
    EXPECT_EQ(runCut(raw.model, hiding({"tile\xC3\xA4"})).trianglesOf(0), 1u);
    // An over-long encoding of "A" is not a letter.
    ModelBuilder overlong;
    overlong.triangle(overlong.material("\xC1\x81"), "wall", 0, 0, 0);
    // A lenient decoder would read C1 81 as code 41 hex, the letter A, and fold it to "a". The
    // triangle must stay, because such a sequence is not accepted as a character.
    EXPECT_EQ(runCut(overlong.model, hiding({"a"})).trianglesOf(0), 1u);
}

// ---------------------------------------------------------------------------------------------------------
// Summary parts and their warnings
// ---------------------------------------------------------------------------------------------------------

TEST(CutawaySummary, NothingAskedForSaysNothing) {
    // The model has a roof, yet default settings leave it in place. The suffix is empty and no
    // warning is logged, so an ordinary build reads the same as if there were no cut.
    ModelBuilder b;
    b.triangle(b.material("Roof"), "roof", 5, 6, 5);
    CutRun run = runCut(b.model, CutSettings{});
    EXPECT_EQ(run.trianglesOf(0), 1u);
    EXPECT_EQ(run.cut->summarySuffix(run.logger()), "");
    EXPECT_TRUE(run.log.empty());
}

TEST(CutawaySummary, HideRoofNamesTheNoRoofView) {
    ModelBuilder b;
    b.triangle(b.material("Tile"), "roof", 5, 6, 5);
    b.triangle(b.material("Plaster"), "ceil", 2.7f, 2.7f, 2.7f);
    CutSettings s;
    s.hideRoof = true;
    CutRun run = runCut(b.model, s);
    EXPECT_EQ(run.cut->view(), Cutaway::noRoof);
    // The text is the same as for the no-roof view chosen directly, because the summary works from
    // the resolved view and not from the hideRoof flag. Roof and ceiling share one number.
    EXPECT_EQ(run.cut->summarySuffix(run.logger()), ", cut-away no roof: 2 roof/ceiling tris hidden");
    EXPECT_TRUE(run.log.empty());
}

TEST(CutawaySummary, StoreyViewsAddTheStoreyPart) {
    ModelBuilder b;
    // "Plaster" is neither roof nor ceil, so the same material can serve a ceiling, a wall and a
    // fixture here. Only the node role sets them apart.
    const std::uint32_t plaster = b.material("Plaster");
    b.triangle(b.material("Tile"), "roof", 5, 6, 5);
    b.triangle(plaster, "ceil", 2.6f, 3.0f, 2.6f); // clipped
    b.triangle(plaster, "ceil", 2.9f, 3.0f, 2.9f); // above
    b.triangle(plaster, "wall", 3.0f, 4.0f, 3.0f); // structure: kept on the first floor
    b.triangle(plaster, "", 2.7f, 2.7f, 2.7f);     // fixture near the storey height
    CutRun first = runCut(b.model, viewSettings(Cutaway::firstFloor));
    EXPECT_EQ(
        first.cut->summarySuffix(first.logger()),
        ", cut-away first floor: 1 roof/ceiling tris hidden, storey cut at y=2.80 (1 tris above it hidden, "
        "1 clipped)");
    EXPECT_TRUE(first.log.empty());

    // The same model gives other numbers on the ground floor. Both ceilings now go whole with the
    // roof, which makes 3 and leaves nothing to clip. The wall at 3.0 and the fixture at 2.7 fall
    // to the storey rule, which makes 2, so 5 are hidden in total.
    CutRun ground = runCut(b.model, viewSettings(Cutaway::groundFloor));
    EXPECT_EQ(
        ground.cut->summarySuffix(ground.logger()),
        ", cut-away ground floor: 3 roof/ceiling tris hidden, storey cut at y=2.80 (2 tris above it hidden, "
        "0 clipped)");
    EXPECT_EQ(ground.cut->counters().hiddenTriangles(), 5);
    EXPECT_EQ(ground.cut->counters().clippedTriangles(), 0);
}

TEST(CutawaySummary, AModelWithoutRoofOrCeilingWarnsAndStillCutsTheStorey) {
    ModelBuilder b;
    const std::uint32_t m = b.material("Paint");
    b.triangle(m, "wall", 0.0f, 4.0f, 0.0f);
    b.triangle(m, "wall", 3.0f, 4.0f, 3.0f);
    for (Cutaway view : {Cutaway::noRoof, Cutaway::firstFloor, Cutaway::groundFloor}) {
        SCOPED_TRACE(view.rawValue());
        CutRun run = runCut(b.model, viewSettings(view));
        const std::string suffix = run.cut->summarySuffix(run.logger());
        // The warning names the view by its raw value, such as "no-roof", which is what a user
        // types. The summary uses the spoken form, "no roof". Each view that hides a roof gives
        // this one warning.
        EXPECT_THAT(run.log, ElementsAre("warning: cut-away " + std::string(view.rawValue()) +
                                         ": the model has no roof or ceiling (no node role or material named "
                                         "roof / ceil)"));
        if (view == Cutaway::groundFloor) {
            EXPECT_EQ(suffix,
                      ", cut-away ground floor: 0 roof/ceiling tris hidden, storey cut at y=2.80 (1 tris "
                      "above it hidden, 1 clipped)");
            // The missing roof leads to a warning and not to an early end. The wall from 0 to 4 is
            // still clipped at the storey height, and the one from 3 upward is still removed.
            EXPECT_EQ(run.maxYOf(0), SceneCut::kStoreyHeight);
            EXPECT_TRUE(run.pieces[1].empty());
        }
    }
}

TEST(CutawaySummary, AllThreePartsInOrderWithTheirWarnings) {
    ModelBuilder b;
    const std::uint32_t m = b.material("Paint");
    b.triangle(m, "wall", 0.0f, 0.0f, 2.0f); // cut by the section
    b.triangle(m, "wall", 1.5f, 2.0f, 1.5f); // removed by the section
    b.triangle(m, "wall", 0.0f, 0.5f, 0.0f); // kept
    // The no-roof view has no storey cut, so its part of the summary ends after the roof count.
    // The section at 1.25 is then the only rule here that depends on height.
    CutSettings s = viewSettings(Cutaway::noRoof, 1.25f);
    s.hideMaterials = {"Velvet"};
    CutRun run = runCut(b.model, s);
    // The one line is the warning from construction that no material is called velvet. It is
    // cleared so that the two warnings of the summary can be compared on their own.
    EXPECT_EQ(run.log.size(), 1u);
    run.log.clear();
    // The parts come in a fixed order: hidden materials, cut-away, section. The section height has
    // three decimals, 1.250, where the storey height has two. Triangles touched by the section do
    // not enter the first two parts.
    EXPECT_EQ(
        run.cut->summarySuffix(run.logger()),
        ", 0 tris hidden (none matched), cut-away no roof: 0 roof/ceiling tris hidden, section at y=1.250 (1 "
        "tris removed, 1 cut)");
    EXPECT_THAT(run.log,
                ElementsAre("warning: hiding velvet removed no triangles",
                            "warning: cut-away no-roof: the model has no roof or ceiling (no node role or "
                            "material named roof / ceil)"));
}

} // namespace
} // namespace qm
