// The lamp builder: entries to lamp records (shape, flux, radius, exponent, proxies, warnings), emitted flux
// against the entry's lumens, the icosphere, and the light tree's shape, paths and normal cones.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "pathtracer/LightBuild.hpp"
#include "shaders/LightSampling.hpp"
#include "shaders/Utility.hpp"

namespace qm {
namespace {

using LightDef = SceneDescription::LightDef;

// Builds a minimal entry: with no arguments it has no kind and sits at (0, 2.5, 0), and every
// other field keeps LightDef's own default. Tests change just the fields they study, so an
// expected value that isn't set in a test comes from the builder's defaults.
LightDef lamp(std::optional<std::string> kind = std::nullopt,
              std::vector<float> position = {0.0f, 2.5f, 0.0f}) {
    LightDef d;
    d.kind = std::move(kind);
    d.position = std::move(position);
    return d;
}

// Pairs what the builder returned with the warnings it issued, in the order they were issued, so a
// test can check records and messages from the same run.
struct Result {
    LightBuild build;
    std::vector<std::string> log;
};

// Runs the real builder with a callback that appends each message to the result's log. The
// callback captures the local result by reference, so it is valid just for the duration of this
// call. The log is compared as a whole list elsewhere, so an extra or missing warning fails a test
// as surely as a wrong one.
Result run(const std::vector<LightDef>& defs) {
    Result r;
    r.build = LightBuild::build(defs, [&](const std::string& line) { r.log.push_back(line); });
    return r;
}

// Unit normal from the triangle's index order by the right-hand rule: swapping two indices flips
// its sign. That is what lets the winding test detect a proxy facing the wrong way. A triangle of
// zero area would give NaN, which fails the comparisons made with it.
float3 triNormalOf(const LightBuild& b, std::size_t tri) {
    const float3 p0 = b.positions[b.indices[3 * tri]];
    const float3 p1 = b.positions[b.indices[3 * tri + 1]];
    const float3 p2 = b.positions[b.indices[3 * tri + 2]];
    return glm::normalize(glm::cross(p1 - p0, p2 - p0));
}

// Mean of the three corners. For a sphere's proxy, the direction from the lamp's centre to this
// point serves as the outward reference for the face.
float3 triCentroid(const LightBuild& b, std::size_t tri) {
    return (b.positions[b.indices[3 * tri]] + b.positions[b.indices[3 * tri + 1]] +
            b.positions[b.indices[3 * tri + 2]]) /
           3.0f;
}

// ---------------------------------------------------------------------------------------------------------
// Entries to lamps
// ---------------------------------------------------------------------------------------------------------

struct EntryCase {
    // Rows fill these fields by position, so inserting or reordering a member shifts the values of
    // all rows in the table. The name is printed through SCOPED_TRACE when a row fails.
    const char* name;
    LightDef def;
    int shape; // -1: skipped
    float lumens;
    // For a strip this slot holds half the length, not a radius: the 2 m strip expects 1.0 and the
    // 1.5 m strip 0.75.
    float radius; // normalRadius.w
    float exponent;
    // Proxy sizes follow from the shape: a disc is a fan of 24 triangles around a centre, so 24 +
    // 1 = 25 vertices; a strip is one quad of 4 vertices and 2 triangles; a sphere has 162
    // vertices and 320 triangles, the counts of an icosphere subdivided twice.
    std::size_t vertices;
    std::size_t triangles;
    std::vector<std::string> warnings;
};

// Takes the entry by value, edits the copy and returns it, which lets a table row adjust fields
// inside one expression. The edit is a plain function pointer, so the lambdas passed here cannot
// capture anything.
LightDef with(LightDef d, void (*edit)(LightDef&)) {
    edit(d);
    return d;
}

// One row per rule for turning an entry into a lamp. Rows differ from a default entry in as few
// fields as possible, so a failure points to one rule. For skipped rows, the zeros after the shape
// are placeholders that the test doesn't compare.
std::vector<EntryCase> entryCases() {
    // Each row is built as a list of one entry, so its index in the messages is 0. The strip
    // fallback message has its own form: it gives the id, or "?" when there is none, instead of
    // this prefix.
    const std::string p = "warning: light 0 (no id)";
    // The exponent 1.5684 is ln 0.5 / ln cos(50°), the value for a 100° beam, and appears wherever
    // a downlight gives no usable cone. Cones of 0° and 179° both give 1.0: the first has no
    // finite solution because ln cos 0 = 0, and the second would give about 0.15, below the floor
    // of 1.
    return {
        {"downlight defaults", lamp(), 0, 800.0f, 0.045f, 1.5684f, 25, 24, {}},
        {"absent kind is a downlight", lamp(std::nullopt), 0, 800.0f, 0.045f, 1.5684f, 25, 24, {}},
        {"unknown kind is a downlight without warning",
         lamp("Chandelier"),
         0,
         800.0f,
         0.045f,
         1.5684f,
         25,
         24,
         {}},
        {"pendant", lamp("pendant"), 1, 600.0f, 0.12f, 1.0f, 162, 320, {}},
        {"strip of 2 m at 600 lm/m",
         with(lamp("strip"),
              [](LightDef& d) {
                  // Length 2 m times the default 600 lm/m gives the expected 1200 lm.
                  d.end = {{2.0f, 2.5f, 0.0f}};
              }),
         2,
         1200.0f,
         1.0f,
         1.0f,
         4,
         2,
         {}},
        {"strip lumens win over lumens_per_m",
         with(lamp("strip"),
              [](LightDef& d) {
                  d.end = {{2.0f, 2.5f, 0.0f}};
                  d.lumens = 500.0f;
                  // The negative value is deliberate: once lumens is given, lumens_per_m must not
                  // even be validated, so this row expects no warning.
                  d.lumens_per_m = -3.0f;
              }),
         2,
         500.0f,
         1.0f,
         1.0f,
         4,
         2,
         {}},
        {"strip lumens_per_m",
         with(lamp("STRIP"),
              [](LightDef& d) {
                  d.end = {{0.0f, 2.5f, 1.5f}};
                  // 1000 lm/m over 1.5 m gives 1500 lm. The kind is written in capitals to check
                  // that matching ignores case.
                  d.lumens_per_m = 1000.0f;
              }),
         2,
         1500.0f,
         0.75f,
         1.0f,
         4,
         2,
         {}},
        {"strip without end falls back to a disc",
         with(lamp("strip"), [](LightDef& d) { d.id = "s1"; }),
         0,
         300.0f,
         0.03f,
         1.0f,
         25,
         24,
         {"warning: strip light s1 has no usable 'end'; using a disc"}},
        {"strip end on the position",
         with(lamp("strip"),
              [](LightDef& d) {
                  d.end = {{0.0f, 2.5f, 0.0f}};
              }),
         0,
         300.0f,
         0.03f,
         1.0f,
         25,
         24,
         {"warning: strip light ? has no usable 'end'; using a disc"}},
        {"strip end 1 mm away",
         with(lamp("strip"),
              [](LightDef& d) {
                  // The end differs from the position, yet 1 mm is still too short for a strip.
                  // The check is therefore on a minimum length and not just on the two points
                  // being equal, which the row before covers.
                  d.end = {{0.001f, 2.5f, 0.0f}};
              }),
         0,
         300.0f,
         0.03f,
         1.0f,
         25,
         24,
         {"warning: strip light ? has no usable 'end'; using a disc"}},
        {"strip end with two numbers",
         with(lamp("strip"),
              [](LightDef& d) {
                  d.end = {{2.0f, 2.5f}};
              }),
         0,
         300.0f,
         0.03f,
         1.0f,
         25,
         24,
         {"warning: strip light ? has no usable 'end'; using a disc"}},
        {"strip lumens_per_m not positive",
         with(lamp("strip"),
              [](LightDef& d) {
                  d.end = {{2.0f, 2.5f, 0.0f}};
                  // A bad lumens_per_m drops the entry, while a bad end merely changes its shape.
                  // The message quotes the value as given, not its product with the length.
                  d.lumens_per_m = -1.0f;
              }),
         -1,
         0,
         0,
         0,
         0,
         0,
         {p + " skipped: lumens_per_m -1.0 must be finite and > 0"}},
        {"strip width below 2 mm",
         with(lamp("strip"),
              [](LightDef& d) {
                  d.end = {{2.0f, 2.5f, 0.0f}};
                  // The width is raised to its minimum and the strip is kept; lumens and half
                  // length don't depend on the width, so they stay at 1200 and 1.0.
                  d.width = 0.001f;
              }),
         2,
         1200.0f,
         1.0f,
         1.0f,
         4,
         2,
         {p + ": width 0.001 m is below 0.002 m - using 0.002 m"}},
        {"wall without direction is a sphere", lamp("wall"), 1, 400.0f, 0.06f, 1.0f, 162, 320, {}},
        {"exterior without direction is a sphere", lamp("Exterior"), 1, 400.0f, 0.06f, 1.0f, 162, 320, {}},
        {"vanity with direction is a Lambertian disc",
         with(lamp("vanity"),
              [](LightDef& d) {
                  // Giving a direction turns this kind from a sphere into a disc. Lumens and
                  // radius stay at the 400 lm and 0.06 m of the sphere rows, and the exponent is
                  // 1.0 because no cone is given, unlike a downlight's 1.5684.
                  d.direction = {{1.0f, 0.0f, 0.0f}};
              }),
         0,
         400.0f,
         0.06f,
         1.0f,
         25,
         24,
         {}},
        {"wall with direction and beam",
         with(lamp("wall"),
              [](LightDef& d) {
                  d.direction = {{0.0f, 0.0f, 1.0f}};
                  // A 60° beam gives ln 0.5 / ln cos(30°) = 4.8188, so a cone narrows a wall lamp
                  // too once it has a direction.
                  d.cone_deg = 60.0f;
              }),
         0,
         400.0f,
         0.06f,
         4.8188f,
         25,
         24,
         {}},
        {"wall with an unusable direction is still a disc",
         with(lamp("wall"),
              [](LightDef& d) {
                  // The presence of a direction picks the disc, not its usability: with a broken
                  // vector the lamp stays a disc and faces down instead of reverting to a sphere.
                  d.direction = {{0.0f, 0.0f}};
              }),
         0,
         400.0f,
         0.06f,
         1.0f,
         25,
         24,
         {p + ": direction [0.0, 0.0] is not a usable vector - using (0,-1,0)"}},
        {"zero direction",
         with(lamp(),
              [](LightDef& d) {
                  d.direction = {{0.0f, 0.0f, 0.0f}};
              }),
         0,
         800.0f,
         0.045f,
         1.5684f,
         25,
         24,
         {p + ": direction [0.0, 0.0, 0.0] is not a usable vector - using (0,-1,0)"}},
        {"direction of huge numbers",
         with(lamp(),
              [](LightDef& d) {
                  // The square of 1e30 overflows a float, so a plain length would be infinite. The
                  // row expects no warning: such a vector is large but usable.
                  d.direction = {{1e30f, 0.0f, 1e30f}};
              }),
         0,
         800.0f,
         0.045f,
         1.5684f,
         25,
         24,
         {}},
        {"cone 0", with(lamp(), [](LightDef& d) { d.cone_deg = 0.0f; }), 0, 800.0f, 0.045f, 1.0f, 25, 24, {}},
        {"cone 179",
         with(lamp(), [](LightDef& d) { d.cone_deg = 179.0f; }),
         0,
         800.0f,
         0.045f,
         1.0f,
         25,
         24,
         {}},
        {"cone not finite",
         with(lamp(), [](LightDef& d) { d.cone_deg = NAN; }),
         0,
         800.0f,
         0.045f,
         1.5684f,
         25,
         24,
         {p + ": cone_deg is not finite - using the default"}},
        {"kelvin below range",
         with(lamp(), [](LightDef& d) { d.kelvin = 500.0f; }),
         0,
         800.0f,
         0.045f,
         1.5684f,
         25,
         24,
         {p + ": kelvin 500.0 is outside 1000-25000 K - using 1000.0"}},
        {"kelvin above range",
         with(lamp(), [](LightDef& d) { d.kelvin = 30000.0f; }),
         0,
         800.0f,
         0.045f,
         1.5684f,
         25,
         24,
         {p + ": kelvin 30000.0 is outside 1000-25000 K - using 25000.0"}},
        {"kelvin not finite",
         with(lamp(), [](LightDef& d) { d.kelvin = NAN; }),
         0,
         800.0f,
         0.045f,
         1.5684f,
         25,
         24,
         {p + ": kelvin nan is outside 1000-25000 K - using 3000.0"}},
        {"lumens at the limit",
         with(lamp(), [](LightDef& d) { d.lumens = 1000000.0f; }),
         0,
         1000000.0f,
         0.045f,
         1.5684f,
         25,
         24,
         {}},
        {"lumens above the limit",
         with(lamp(), [](LightDef& d) { d.lumens = 1000001.0f; }),
         -1,
         0,
         0,
         0,
         0,
         0,
         {p + " skipped: lumens 1000001.0 must be finite, > 0 and <= 1000000"}},
        {"lumens zero",
         with(lamp("pendant"), [](LightDef& d) { d.lumens = 0.0f; }),
         -1,
         0,
         0,
         0,
         0,
         0,
         {p + " skipped: lumens 0.0 must be finite, > 0 and <= 1000000"}},
        {"lumens negative",
         with(lamp(), [](LightDef& d) { d.lumens = -5.0f; }),
         -1,
         0,
         0,
         0,
         0,
         0,
         {p + " skipped: lumens -5.0 must be finite, > 0 and <= 1000000"}},
        {"lumens infinite",
         with(lamp(), [](LightDef& d) { d.lumens = INFINITY; }),
         -1,
         0,
         0,
         0,
         0,
         0,
         {p + " skipped: lumens inf must be finite, > 0 and <= 1000000"}},
        {"radius below 5 mm",
         with(lamp("pendant"), [](LightDef& d) { d.radius = 0.001f; }),
         1,
         600.0f,
         0.005f,
         1.0f,
         162,
         320,
         {p + ": radius 0.001 m is below 0.005 m - using 0.005 m"}},
        {"radius not finite",
         with(lamp(), [](LightDef& d) { d.radius = NAN; }),
         0,
         800.0f,
         0.005f,
         1.5684f,
         25,
         24,
         {p + ": radius nan m is below 0.005 m - using 0.005 m"}},
        {"radius given",
         with(lamp(), [](LightDef& d) { d.radius = 0.1f; }),
         0,
         800.0f,
         0.1f,
         1.5684f,
         25,
         24,
         {}},
        {"position with two numbers",
         lamp(std::nullopt, {1.0f, 2.0f}),
         -1,
         0,
         0,
         0,
         0,
         0,
         {p + " skipped: position must be 3 finite numbers"}},
        {"position not finite",
         lamp(std::nullopt, {1.0f, NAN, 2.0f}),
         -1,
         0,
         0,
         0,
         0,
         0,
         {p + " skipped: position must be 3 finite numbers"}},
        {"position with extra numbers",
         lamp(std::nullopt, {1.0f, 2.0f, 3.0f, NAN}),
         0,
         800.0f,
         0.045f,
         1.5684f,
         25,
         24,
         {}},
    };
}

// Runs each row alone and compares warnings, record and proxy. It relies on the record layout:
// posType.w is the shape (0 disc, 1 sphere, 2 strip), extra.y the lumens, normalRadius.w the
// radius or half length, and vExp.w the exponent.
TEST(LightBuildEntries, EntryBecomesTheExpectedLamp) {
    for (const EntryCase& c : entryCases()) {
        SCOPED_TRACE(c.name);
        const Result r = run({c.def});
        EXPECT_EQ(r.log, c.warnings);
        // A skipped entry must leave no trace: no record, no vertices, no tree node and no share
        // of the total. The checks below index lights[0], so they must not run for it.
        if (c.shape < 0) {
            EXPECT_EQ(r.build.skipped, 1);
            EXPECT_TRUE(r.build.lights.empty());
            EXPECT_TRUE(r.build.positions.empty());
            EXPECT_TRUE(r.build.nodes.empty());
            EXPECT_EQ(r.build.totalLumens, 0.0f);
            continue;
        }
        EXPECT_EQ(r.build.skipped, 0);
        ASSERT_EQ(r.build.lights.size(), 1u);
        const GPULight& L = r.build.lights[0];
        EXPECT_EQ(L.posType.w, static_cast<float>(c.shape));
        EXPECT_FLOAT_EQ(L.extra.y, c.lumens);
        EXPECT_FLOAT_EQ(r.build.totalLumens, c.lumens);
        EXPECT_NEAR(L.normalRadius.w, c.radius, 1e-6f);
        EXPECT_NEAR(L.vExp.w, c.exponent, 1e-4f);
        EXPECT_EQ(r.build.positions.size(), c.vertices);
        EXPECT_EQ(r.build.indices.size(), 3 * c.triangles);
        // With a single lamp, every proxy triangle maps to record 0. The vector has one element
        // per triangle, so this also checks its length against the index count.
        EXPECT_EQ(r.build.triLight, std::vector<std::uint32_t>(c.triangles, 0u));
        // extra.x is 24 for a disc, the number of its rim points, and 0 for the other shapes.
        EXPECT_EQ(L.extra.x, c.shape == 0 ? 24.0f : 0.0f);
        ASSERT_EQ(r.build.nodes.size(), 1u);
        // One lamp makes one leaf: first record 0, count 1, leaf flag 1.
        EXPECT_EQ(r.build.nodes[0].info, uint4(0, 1, 1, 0));
    }
}

// An empty scene is valid input: all arrays stay empty, including the tree, which gets no dummy
// root, and nothing is logged. Code that reads node 0 therefore has to check for lamps first.
TEST(LightBuildEntries, EmptyListBuildsNothing) {
    const Result r = run({});
    EXPECT_TRUE(r.build.lights.empty());
    EXPECT_TRUE(r.build.positions.empty());
    EXPECT_TRUE(r.build.indices.empty());
    EXPECT_TRUE(r.build.triLight.empty());
    EXPECT_TRUE(r.build.nodes.empty());
    EXPECT_EQ(r.build.totalLumens, 0.0f);
    EXPECT_EQ(r.build.skipped, 0);
    EXPECT_TRUE(r.log.empty());
}

// Fixes the order of checks within an entry: position, kelvin, direction, cone, strip end, lumens,
// radius. A skip ends the sequence, so entry 2, dropped for its lumens, logs no radius warning,
// and entry 0 logs its position alone. The numbers are indices in the input list, not in the
// surviving records.
TEST(LightBuildEntries, WarningsOfOneEntryComeInTheirOrder) {
    LightDef d = lamp("strip");
    d.id = "x";
    d.kelvin = 500.0f;
    d.direction = {{0.0f, 0.0f}};
    d.cone_deg = INFINITY;
    d.radius = 0.001f;
    LightDef skippedLater = d;
    skippedLater.lumens = 0.0f;
    const Result r = run({lamp(std::nullopt, {}), d, skippedLater});
    const std::vector<std::string> expected = {
        "warning: light 0 (no id) skipped: position must be 3 finite numbers",
        "warning: light 1 (x): kelvin 500.0 is outside 1000-25000 K - using 1000.0",
        "warning: light 1 (x): direction [0.0, 0.0] is not a usable vector - using (0,-1,0)",
        "warning: light 1 (x): cone_deg is not finite - using the default",
        "warning: strip light x has no usable 'end'; using a disc",
        "warning: light 1 (x): radius 0.001 m is below 0.005 m - using 0.005 m",
        "warning: light 2 (x): kelvin 500.0 is outside 1000-25000 K - using 1000.0",
        "warning: light 2 (x): direction [0.0, 0.0] is not a usable vector - using (0,-1,0)",
        "warning: light 2 (x): cone_deg is not finite - using the default",
        "warning: strip light x has no usable 'end'; using a disc",
        "warning: light 2 (x) skipped: lumens 0.0 must be finite, > 0 and <= 1000000",
    };
    EXPECT_EQ(r.log, expected);
    EXPECT_EQ(r.build.skipped, 2);
    ASSERT_EQ(r.build.lights.size(), 1u);
    // The strip without an end became a disc, so the one surviving lamp carries the disc
    // fallback's 300 lm.
    EXPECT_FLOAT_EQ(r.build.totalLumens, 300.0f);
}

// The exponent p solves cos(beam / 2)^p = 0.5, so intensity falls to half at the beam's edge. For
// 60° that is 0.8660^4.8188 = 0.5. It isn't allowed below 1.
TEST(LightBuildEntries, ExponentFromBeamAngleHalvesIntensityAtTheEdge) {
    EXPECT_NEAR(LightBuild::cosineExponent(100.0f), 1.5684f, 1e-4f);
    EXPECT_NEAR(LightBuild::cosineExponent(60.0f), 4.8188f, 1e-4f);
    for (const float beam : {20.0f, 45.0f, 90.0f, 120.0f, 170.0f}) {
        const float p = LightBuild::cosineExponent(beam);
        const double edge = std::cos(beam * 0.5 * M_PI / 180.0);
        // Above 120° the solution would be less than 1 and is held at 1, so the edge value is
        // simply the cosine: at 170° it is cos 85° = 0.087, not 0.5. At 120° both branches agree,
        // since cos 60° is 0.5.
        EXPECT_NEAR(std::pow(edge, p), p > 1.0f ? 0.5 : std::pow(edge, 1.0), 1e-5) << beam;
    }
    // Angles outside the usable range give the plain cosine lobe rather than NaN or a negative
    // exponent.
    EXPECT_EQ(LightBuild::cosineExponent(-10.0f), 1.0f);
    EXPECT_EQ(LightBuild::cosineExponent(200.0f), 1.0f);
}

// Each middle entry has finite numbers that pass the earlier checks but give an infinite result in
// float, whose maximum is about 3.4e38. Ordinary lamps on both sides show that dropping an entry
// leaves no partial geometry behind: the survivors' arrays hold exactly 25 + 162 vertices and 24 +
// 320 triangles.
TEST(LightBuildEntries, LampsThatOverflowSinglePrecisionAreSkipped) {
    LightDef huge = lamp("pendant");
    huge.radius = 1e20f; // its area overflows
    LightDef far = lamp(std::nullopt, {3e38f, 2.5f, 0.0f});
    far.radius = 1e38f; // its rim points overflow
    LightDef longStrip = lamp("strip", {-3e38f, 2.5f, 0.0f});
    longStrip.end = {{3e38f, 2.5f, 0.0f}}; // its length overflows
    // Explicit lumens keep the flux from being derived from the length, so the size is the one
    // thing out of range here.
    longStrip.lumens = 500.0f;
    const Result r = run({lamp(), huge, far, longStrip, lamp("pendant", {1, 2, 3})});
    EXPECT_EQ(r.log, (std::vector<std::string>{
                         "warning: light 1 (no id) skipped: its position or size is too large",
                         "warning: light 2 (no id) skipped: its position or size is too large",
                         "warning: light 3 (no id) skipped: its position or size is too large",
                     }));
    EXPECT_EQ(r.build.skipped, 3);
    ASSERT_EQ(r.build.lights.size(), 2u);
    EXPECT_EQ(r.build.positions.size(), 25u + 162u);
    EXPECT_EQ(r.build.triLight.size(), 24u + 320u);
    EXPECT_FLOAT_EQ(r.build.totalLumens, 1400.0f);
    // The tree stays usable for the lamps that remain.
    EXPECT_TRUE(std::isfinite(r.build.nodes[0].bmin.w));
    // A comparison with NaN is false, so this rejects a NaN importance as well as zero.
    EXPECT_GT(nodeImportance(r.build.nodes[0], float3(0.5f, 0.0f, 1.0f), float3(0, 1, 0)), 0.0f);
}

// The list has one entry more than the limit. The first 65536 are kept and the last, index 65536,
// is dropped with a warning: the limit counts lamps already accepted, in input order.
TEST(LightBuildEntries, LampsBeyondTheGridAddressRangeAreSkipped) {
    std::vector<LightDef> defs(LightBuild::kMaxLights + 1, lamp());
    // Lays the lamps on a grid 256 wide so that no two share a position; the extra one lands at x
    // = 0, z = 256.
    for (std::size_t i = 0; i < defs.size(); ++i)
        defs[i].position = {static_cast<float>(i % 256), 2.5f, static_cast<float>(i / 256)};
    const Result r = run(defs);
    EXPECT_EQ(r.build.lights.size(), LightBuild::kMaxLights);
    EXPECT_EQ(r.build.skipped, 1);
    EXPECT_EQ(r.log,
              std::vector<std::string>{"warning: light 65536 (no id) skipped: the scene already has 65536 "
                                       "lights"});
}

// ---------------------------------------------------------------------------------------------------------
// Shapes and proxies
// ---------------------------------------------------------------------------------------------------------

TEST(LightBuildShapes, DownlightDiscHangsBelowItsPointAndFacesDown) {
    // A default downlight at height 2.5 m, whose record is checked field by field. Its centre is
    // expected 5 mm below the given point, at 2.495 m.
    const Result r = run({lamp()});
    const GPULight& L = r.build.lights[0];
    EXPECT_NEAR(glm::distance(float3(L.posType), float3(0.0f, 2.495f, 0.0f)), 0.0f, 1e-6f);
    EXPECT_EQ(float3(L.normalRadius), float3(0.0f, -1.0f, 0.0f));
    // The xyz parts of uArea and vExp are the disc's tangents and have unit length here, whereas
    // for a strip they are scaled to its half length and half width.
    EXPECT_EQ(float3(L.uArea), float3(1.0f, 0.0f, 0.0f));
    EXPECT_EQ(float3(L.vExp), float3(0.0f, 0.0f, 1.0f));
    const float r2 = 0.045f * 0.045f;
    // The area is that of the 24-sided polygon, not of the circle: 24 triangles of r² sin(15°) / 2
    // each, with sin 15° = 0.258819. That is about 0.00629 m² against 0.00636 m² for the circle.
    // Using the circle's area with this proxy would lose about 1% of the flux.
    EXPECT_FLOAT_EQ(L.uArea.w, 12.0f * r2 * 0.258819f);
    // Integrating I0 cos^p over the hemisphere gives I0 · 2π / (p + 1), so I0 = lumens (p + 1) /
    // 2π. With 800 lm and p = 1.5684 that is about 327 cd, stored in radiance.w; dividing by the
    // area gives the luminance on the axis.
    const float I0 = 800.0f * (L.vExp.w + 1.0f) / (2.0f * PI);
    EXPECT_FLOAT_EQ(L.radiance.w, I0);
    EXPECT_NEAR(luminance(float3(L.radiance)), I0 / L.uArea.w, 1e-3f * I0 / L.uArea.w);

    // The fan: centre first, then 24 rim points at the radius in the disc's plane.
    EXPECT_EQ(r.build.positions[0], float3(L.posType));
    for (int k = 0; k < 24; ++k) {
        const float3 q = r.build.positions[1 + k] - float3(L.posType);
        EXPECT_NEAR(glm::length(q), 0.045f, 1e-6f);
        EXPECT_NEAR(q.y, 0.0f, 1e-7f);
    }
    EXPECT_NEAR(r.build.positions[1].x, 0.045f, 1e-7f); // a_0 lies along the first tangent
}

// The scale must have no effect on the result. At 1e30 and 3e38 the squared components overflow a
// float, so the vector has to be scaled down before its length is taken; 1e-5 must not be mistaken
// for a zero vector.
TEST(LightBuildShapes, DirectionIsNormalisedWhateverItsScale) {
    for (const float scale : {1e-5f, 1.0f, 1e30f, 3e38f}) {
        LightDef d = lamp();
        d.direction = {{scale, 0.0f, -scale}};
        const Result r = run({d});
        ASSERT_EQ(r.build.lights.size(), 1u) << scale;
        EXPECT_NEAR(glm::distance(float3(r.build.lights[0].normalRadius), glm::normalize(float3(1, 0, -1))),
                    0.0f, 1e-6f)
            << scale;
    }
}

// Covers both flat shapes with slanted directions and a sphere in one run. Flat proxies are
// compared with the record's normal and not the entry's direction, because a strip's normal is
// altered to be perpendicular to its axis.
TEST(LightBuildShapes, ProxyWindingFacesTheEmittingSide) {
    LightDef disc = lamp();
    disc.direction = {{0.3f, -1.0f, 0.2f}};
    LightDef strip = lamp("strip");
    strip.end = {{1.0f, 2.5f, 1.0f}};
    strip.direction = {{0.5f, -1.0f, 0.0f}};
    const Result r = run({disc, strip, lamp("pendant", {3.0f, 2.0f, 1.0f})});
    ASSERT_EQ(r.build.lights.size(), 3u);
    for (std::size_t t = 0; t < r.build.triLight.size(); ++t) {
        const GPULight& L = r.build.lights[r.build.triLight[t]];
        const float3 n = triNormalOf(r.build, t);
        if (L.posType.w == 1.0f) {
            // A flat facet's normal needn't match the radial direction exactly, so 0.95 is enough;
            // an inverted face would come out near -1.
            EXPECT_GT(glm::dot(n, glm::normalize(triCentroid(r.build, t) - float3(L.posType))), 0.95f) << t;
        } else {
            EXPECT_NEAR(glm::dot(n, float3(L.normalRadius)), 1.0f, 1e-5f) << t;
        }
    }
}

// Removing the part along the x axis from (0.5, -1, 0) leaves (0, -1, 0). The second strip's
// direction lies wholly along its axis, so nothing remains after that step and another
// perpendicular must be chosen.
TEST(LightBuildShapes, StripNormalIsMadePerpendicularToItsAxis) {
    LightDef tilted = lamp("strip");
    tilted.end = {{2.0f, 2.5f, 0.0f}};
    tilted.direction = {{0.5f, -1.0f, 0.0f}};
    tilted.width = 0.02f;
    LightDef along = lamp("strip", {0.0f, 2.5f, 1.0f});
    along.end = {{2.0f, 2.5f, 1.0f}};
    along.direction = {{1.0f, 0.0f, 0.0f}};
    const Result r = run({tilted, along});
    ASSERT_EQ(r.build.lights.size(), 2u);
    // Two lamps make one leaf in input order.
    const GPULight& a = r.build.lights[0];
    EXPECT_NEAR(glm::distance(float3(a.normalRadius), float3(0.0f, -1.0f, 0.0f)), 0.0f, 1e-6f);
    // The centre is the midpoint (1, 2.5, 0) moved 2 mm along the emitting normal.
    EXPECT_NEAR(glm::distance(float3(a.posType), float3(1.0f, 2.498f, 0.0f)), 0.0f, 1e-6f);
    EXPECT_NEAR(glm::distance(float3(a.uArea), float3(1.0f, 0.0f, 0.0f)), 0.0f, 1e-6f);
    // vExp.xyz spans half the width, 0.01 m, and uArea.xyz half the length, so the area is 4 · 1.0
    // · 0.01 = 0.04 m², the same as length times width.
    EXPECT_NEAR(glm::length(float3(a.vExp)), 0.01f, 1e-7f);
    EXPECT_NEAR(a.uArea.w, 2.0f * 0.02f, 1e-6f);
    // With exponent 1 the peak intensity (p + 1) / 2π · lumens becomes lumens / π, about 382 cd
    // for 1200 lm.
    EXPECT_FLOAT_EQ(a.radiance.w, 1200.0f / PI);

    // A normal along the strip takes the axis's basis tangent.
    const GPULight& b = r.build.lights[1];
    const float3 expected = makeBasis(float3(1.0f, 0.0f, 0.0f)).t;
    EXPECT_NEAR(glm::distance(float3(b.normalRadius), expected), 0.0f, 1e-6f);
    EXPECT_NEAR(glm::dot(float3(b.normalRadius), float3(1.0f, 0.0f, 0.0f)), 0.0f, 1e-6f);
    EXPECT_NEAR(glm::length(float3(b.vExp)), 0.006f, 1e-7f); // width 2 x the default radius 0.006
}

// Each subdivision splits a face into four, so levels 0, 1 and 2 have 20, 80 and 320 faces and 12,
// 42 and 162 vertices. The vertex count also catches midpoints that aren't shared between
// neighbouring faces, since duplicates would raise it.
TEST(LightBuildShapes, IcosphereIsClosedUnitAndOutward) {
    for (const int m : {0, 1, 2}) {
        const LightBuild::Icosphere ico = LightBuild::icosphere(m);
        const std::size_t faces = 20u << (2 * m);
        EXPECT_EQ(ico.faces.size(), faces);
        EXPECT_EQ(ico.vertices.size(), faces / 2 + 2); // Euler: V = F / 2 + 2 for a closed triangle mesh
        for (const float3& v : ico.vertices) EXPECT_NEAR(glm::length(v), 1.0f, 1e-6f);
        for (const auto& f : ico.faces) {
            const float3 p0 = ico.vertices[f[0]], p1 = ico.vertices[f[1]], p2 = ico.vertices[f[2]];
            // The sum of the corners points from the origin through the face, so a positive dot
            // product means the winding faces outward.
            EXPECT_GT(glm::dot(glm::cross(p1 - p0, p2 - p0), p0 + p1 + p2), 0.0f);
        }
    }
    const LightBuild::Icosphere& enc = LightBuild::enclosingIcosphere();
    // Equal addresses show that the mesh is built once and shared, so callers must treat it as
    // read-only.
    EXPECT_EQ(&enc, &LightBuild::enclosingIcosphere());
    float nearest = 10.0f;
    for (const auto& f : enc.faces) {
        const float3 p0 = enc.vertices[f[0]], p1 = enc.vertices[f[1]], p2 = enc.vertices[f[2]];
        // The dot product of a corner with the unit normal is the distance of the face's plane
        // from the origin. The closest plane must lie at 1.002, so the whole unit sphere fits
        // inside with a 0.2% margin; with vertices on the unit sphere the flat faces would cut
        // into it.
        nearest = std::min(nearest, glm::dot(p0, glm::normalize(glm::cross(p1 - p0, p2 - p0))));
    }
    EXPECT_NEAR(nearest, 1.002f, 1e-5f);
}

// ---------------------------------------------------------------------------------------------------------
// Emitted flux equals the entry's lumens
// ---------------------------------------------------------------------------------------------------------

// Luminous flux leaving the lamp: emitted luminance over every outgoing direction, projected onto the
// surface, integrated by the midpoint rule (directions on a (theta, phi) grid about the lamp's normal).
double integratedFlux(const GPULight& L) {
    // Emission is treated as varying mainly with theta, which gets 1500 steps of 0.12° to resolve
    // narrow beams, while 64 steps suffice around the normal.
    const int nt = 1500, np = 64;
    const float3 n = float3(L.normalRadius);
    const Basis f = makeBasis(n);
    const bool sphere = L.posType.w == 1.0f;
    double flux = 0.0;
    for (int i = 0; i < nt; ++i) {
        const double theta = (i + 0.5) * M_PI / nt;
        for (int j = 0; j < np; ++j) {
            const double phi = (j + 0.5) * 2.0 * M_PI / np;
            const float3 w = glm::normalize(f.t * static_cast<float>(std::sin(theta) * std::cos(phi)) +
                                            f.b * static_cast<float>(std::sin(theta) * std::sin(phi)) +
                                            n * static_cast<float>(std::cos(theta)));
            // The direction is negated because lightLe is given the direction of travel toward the
            // lamp, while w points away from it.
            const double Le = luminance(lightLe(L, -w));
            // Projected area toward w: a flat emitter's A cos(theta); a sphere's disc pi r^2.
            const double r = L.normalRadius.w;
            // Clamping the cosine removes the back half of a flat emitter, as theta runs over the
            // full sphere. A sphere shows the same disc from every side: with r = 0.12 m, a
            // luminance of 1143 cd/m² gives 1143 · π · 0.0144 · 4π ≈ 650 lm.
            const double projected = sphere ? M_PI * r * r : L.uArea.w * std::max(0.0, std::cos(theta));
            // sin(theta) times the two step sizes is the solid angle of one cell; over all cells
            // these add up to about 4π.
            flux += Le * projected * std::sin(theta) * (M_PI / nt) * (2.0 * M_PI / np);
        }
    }
    return flux;
}

// Covers spheres, discs with wide and narrow beams, a tilted disc and a strip, with several colour
// temperatures: tinting the light must not change its luminous flux. The strip's 1.7 m at 600 lm/m
// should integrate to 1020 lm.
TEST(LightBuildFlux, EveryShapeEmitsItsLumens) {
    std::vector<LightDef> defs;
    defs.push_back(with(lamp("pendant", {0, 2, 0}), [](LightDef& d) { d.lumens = 650.0f; }));
    defs.push_back(with(lamp("wall", {1, 2, 0}), [](LightDef& d) { d.radius = 0.3f; }));
    defs.push_back(lamp(std::nullopt, {2, 2, 0}));
    defs.push_back(with(lamp(std::nullopt, {3, 2, 0}), [](LightDef& d) { d.cone_deg = 60.0f; }));
    defs.push_back(with(lamp(std::nullopt, {4, 2, 0}), [](LightDef& d) {
        d.cone_deg = 25.0f;
        d.kelvin = 6500.0f;
        d.direction = {{0.2f, -1.0f, 0.4f}};
    }));
    defs.push_back(with(lamp("wall", {5, 2, 0}), [](LightDef& d) { d.direction = {{1.0f, 0.0f, 0.0f}}; }));
    defs.push_back(with(lamp("strip", {6, 2, 0}), [](LightDef& d) {
        d.end = {{6.0f, 2.0f, 1.7f}};
        d.kelvin = 2700.0f;
    }));
    const Result r = run(defs);
    ASSERT_EQ(r.build.lights.size(), defs.size());
    for (const GPULight& L : r.build.lights) {
        SCOPED_TRACE(::testing::Message() << "shape " << L.posType.w << " exponent " << L.vExp.w);
        // Compares with the lumens in the record instead of the input entry, because with seven
        // lamps the tree may reorder the records. The 0.2% tolerance covers the integration error.
        EXPECT_NEAR(integratedFlux(L), L.extra.y, 2e-3 * L.extra.y);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Light tree
// ---------------------------------------------------------------------------------------------------------

// n downlights along x at x = 0, 1, ..., each with lumens 100 + its input index.
std::vector<LightDef> row(int n) {
    // The distinct lumens double as a tag that survives reordering, which inputIndexOf reads back.
    std::vector<LightDef> defs;
    for (int i = 0; i < n; ++i) {
        defs.push_back(lamp(std::nullopt, {static_cast<float>(i), 2.5f, 0.0f}));
        defs.back().lumens = 100.0f + static_cast<float>(i);
    }
    return defs;
}

// Inverts the 100 + index tag. It is valid just for lamps whose lumens were set that way; rounding
// absorbs float error.
int inputIndexOf(const GPULight& L) {
    return static_cast<int>(std::lround(L.extra.y - 100.0f));
}

// In a node's info, z is the leaf flag. For a leaf, x is the first record and y the count; for an
// inner node, x and y are the left and right child indices.
struct TreeCase {
    int lights;
    std::vector<uint4> info;                                    // per node, pre-order
    std::vector<std::pair<std::uint32_t, std::uint32_t>> paths; // per light in leaf order: (bits, depth)
};

// Up to four lamps share a leaf; larger sets split in half with the odd one going right, so 5
// becomes 2 + 3. Path bits start at the root with bit 0, and 1 means right. With 10 lamps, records
// 2 to 4 go left then right, giving bits 10 in binary = 2, while records 5 and 6 go right then
// left, giving 1.
TEST(LightTree, ShapeTable) {
    const std::vector<TreeCase> cases = {
        {1, {uint4(0, 1, 1, 0)}, {{0, 0}}},
        {4, {uint4(0, 4, 1, 0)}, {{0, 0}, {0, 0}, {0, 0}, {0, 0}}},
        {5,
         {uint4(1, 2, 0, 0), uint4(0, 2, 1, 0), uint4(2, 3, 1, 0)},
         {{0, 1}, {0, 1}, {1, 1}, {1, 1}, {1, 1}}},
        {10,
         {uint4(1, 4, 0, 0), uint4(2, 3, 0, 0), uint4(0, 2, 1, 0), uint4(2, 3, 1, 0), uint4(5, 6, 0, 0),
          uint4(5, 2, 1, 0), uint4(7, 3, 1, 0)},
         {{0, 2}, {0, 2}, {2, 2}, {2, 2}, {2, 2}, {1, 2}, {1, 2}, {3, 2}, {3, 2}, {3, 2}}},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.lights);
        const Result r = run(row(c.lights));
        ASSERT_EQ(r.build.nodes.size(), c.info.size());
        for (std::size_t k = 0; k < c.info.size(); ++k) EXPECT_EQ(r.build.nodes[k].info, c.info[k]) << k;
        ASSERT_EQ(r.build.lights.size(), c.paths.size());
        for (std::size_t k = 0; k < c.paths.size(); ++k) {
            EXPECT_EQ(lightPathBits(r.build.lights[k]), c.paths[k].first) << k;
            EXPECT_EQ(lightPathDepth(r.build.lights[k]), c.paths[k].second) << k;
        }
    }
}

TEST(LightTree, NodesBoundTheirLampsAndTrianglesFollowTheirLamp) {
    // Input in a scrambled order with mixed shapes; the tree reorders the records.
    std::vector<LightDef> defs;
    for (int i = 0; i < 37; ++i) {
        // 17 and 37 have no common factor, so this visits 37 different x positions in a scrambled
        // order.
        const float x = static_cast<float>((i * 17) % 37) * 0.4f;
        const float z = static_cast<float>((i * 5) % 7) * 0.9f;
        LightDef d = lamp(i % 3 == 0 ? "pendant" : (i % 3 == 1 ? "downlight" : "strip"), {x, 2.4f, z});
        // Without an end the strip would fall back to a disc and the mix would lose its third
        // shape.
        if (i % 3 == 2) d.end = {{x + 0.8f, 2.4f, z + 0.3f}};
        d.lumens = 100.0f + static_cast<float>(i);
        defs.push_back(d);
    }
    const Result r = run(defs);
    const LightBuild& b = r.build;
    ASSERT_EQ(b.lights.size(), defs.size());

    // Every input lamp appears exactly once.
    std::vector<int> seen(defs.size(), 0);
    // The lumens tag tells which input each record came from. Counting one of each rules out both
    // lost and duplicated lamps.
    for (const GPULight& L : b.lights) ++seen[inputIndexOf(L)];
    EXPECT_EQ(seen, std::vector<int>(defs.size(), 1));

    // Pre-order: a left child follows its parent; leaves partition the records in order.
    std::uint32_t nextFirst = 0;
    for (std::size_t k = 0; k < b.nodes.size(); ++k) {
        const GPULightNode& N = b.nodes[k];
        if (N.info.z == 1u) {
            // Leaves must be met in record order with no gap or overlap, so that a leaf's first
            // index and count describe one contiguous run.
            EXPECT_EQ(N.info.x, nextFirst);
            nextFirst += N.info.y;
        } else {
            EXPECT_EQ(N.info.x, k + 1);
            EXPECT_GT(N.info.y, N.info.x);
            // bmin.w adds up over children, so an inner node carries the total of the lamps
            // beneath it.
            EXPECT_FLOAT_EQ(N.bmin.w, b.nodes[N.info.x].bmin.w + b.nodes[N.info.y].bmin.w);
        }
    }
    EXPECT_EQ(nextFirst, b.lights.size());

    // Replaying each lamp's path from the root reaches the leaf that holds it, and every node on the way
    // bounds it.
    for (std::size_t li = 0; li < b.lights.size(); ++li) {
        const GPULight& L = b.lights[li];
        std::uint32_t node = 0;
        // The loop has no bound of its own: it ends at a leaf, which it must reach because
        // children have larger indices than their parent, as checked above.
        for (std::uint32_t k = 0;; ++k) {
            const GPULightNode& N = b.nodes[node];
            const float3 c = float3(L.posType);
            EXPECT_TRUE(glm::all(glm::lessThanEqual(float3(N.bmin), c)) &&
                        glm::all(glm::lessThanEqual(c, float3(N.bmax))));
            if (N.info.z == 1u) {
                // The stored depth must equal the number of steps taken. A path that is too short
                // would stop at an inner node, and one that is too long would read bits past the
                // leaf.
                EXPECT_EQ(k, lightPathDepth(L));
                EXPECT_GE(li, N.info.x);
                EXPECT_LT(li, N.info.x + N.info.y);
                break;
            }
            // Bit k picks the child at depth k, lowest bit first.
            node = ((lightPathBits(L) >> k) & 1u) ? N.info.y : N.info.x;
        }
    }

    // Each proxy triangle belongs to the lamp it surrounds.
    for (std::size_t t = 0; t < b.triLight.size(); ++t) {
        // triLight must hold indices of the reordered records. If it still held input indices, the
        // triangles would be matched with lamps elsewhere in the room and exceed the reach below.
        const GPULight& L = b.lights[b.triLight[t]];
        // A strip's surface stays within half its length plus half its width of the centre. Discs
        // and spheres get 10% of slack over the radius, as a sphere's proxy may stand slightly
        // outside it.
        const float reach = L.posType.w == 2.0f ? glm::length(float3(L.uArea)) + glm::length(float3(L.vExp))
                                                : L.normalRadius.w * 1.1f;
        EXPECT_LE(glm::distance(triCentroid(b, t), float3(L.posType)), reach) << t;
    }
}

// Tie order matters because it makes the record order, and with it every path, reproducible. Six
// lamps split into 3 + 3: the ones at x = 0 have inputs 1, 3, 5 and the ones at x = 1 have 0, 2,
// 4.
TEST(LightTree, EqualCoordinatesKeepTheirInputOrder) {
    // x alternates 1, 0, 1, 0, ...: the split sorts on x and must keep ties in input order.
    std::vector<LightDef> defs;
    for (int i = 0; i < 6; ++i) {
        defs.push_back(lamp(std::nullopt, {static_cast<float>((i + 1) % 2), 2.5f, 0.0f}));
        defs.back().lumens = 100.0f + static_cast<float>(i);
    }
    const Result r = run(defs);
    std::vector<int> order;
    for (const GPULight& L : r.build.lights) order.push_back(inputIndexOf(L));
    EXPECT_EQ(order, (std::vector<int>{1, 3, 5, 0, 2, 4}));

    // All at one point: no axis separates them, the order is the input order.
    std::vector<LightDef> same = row(9);
    // Overwrites the positions but keeps the lumens tags, so the order can still be read back.
    // Nine lamps are enough to force splits even though every extent is zero.
    for (LightDef& d : same) d.position = {1.0f, 2.0f, 3.0f};
    const Result s = run(same);
    for (std::size_t k = 0; k < s.build.lights.size(); ++k)
        EXPECT_EQ(inputIndexOf(s.build.lights[k]), int(k));
}

TEST(LightTree, NormalConesOfTheRoot) {
    // Returns a copy of the root, since the build it comes from is a temporary that dies with the
    // call. In a node, axis is the cone's centre direction and bmax.w the cosine of its half
    // angle: 1 is zero width and -1 is all directions.
    const auto rootCone = [](std::vector<LightDef> defs) { return run(defs).build.nodes.at(0); };
    LightDef down = lamp(std::nullopt, {0, 2.5f, 0});
    LightDef up = lamp(std::nullopt, {1, 0.5f, 0});
    up.direction = {{0.0f, 1.0f, 0.0f}};
    LightDef side = lamp(std::nullopt, {2, 1.5f, 0});
    side.direction = {{1.0f, 0.0f, 0.0f}};

    EXPECT_EQ(rootCone({down, up}).bmax.w, -1.0f);
    EXPECT_EQ(rootCone({down, down, down}).bmax.w, 1.0f);
    // A sphere emits in all directions, so one pendant opens the whole cone whatever the other
    // lamps face.
    EXPECT_EQ(rootCone({down, lamp("pendant")}).bmax.w, -1.0f);

    const GPULightNode n = rootCone({down, side});
    // Normals 90° apart fit in a cone of half angle 45° around their bisector.
    EXPECT_NEAR(n.bmax.w, std::cos(PI / 4.0f), 1e-5f);
    EXPECT_NEAR(glm::distance(float3(n.axis), glm::normalize(float3(1.0f, -1.0f, 0.0f))), 0.0f, 1e-5f);

    // Lamps facing one arbitrary direction keep a cone of (nearly) zero width, although a normalised
    // vector's dot product with itself may fall just short of 1.
    LightDef tilted = lamp();
    tilted.direction = {{0.1f, -1.0f, 0.4f}};
    std::vector<LightDef> same(4, tilted);
    for (int i = 0; i < 4; ++i) same[i].position = {static_cast<float>(i), 2.5f, 0.0f};
    const GPULightNode t = rootCone(same);
    // 0.9999 corresponds to about 0.8°, so rounding may widen the cone slightly, but it must not
    // be opened noticeably or collapse to NaN.
    EXPECT_GT(t.bmax.w, 0.9999f);
    EXPECT_NEAR(glm::distance(float3(t.axis), glm::normalize(float3(0.1f, -1.0f, 0.4f))), 0.0f, 1e-5f);
}

// For cones of half angles a and b whose axes are d apart, the smallest cover has half angle (a +
// b + d) / 2. Two 30° cones at 90° give 75°, which is 45° + 30°. If one cone already contains the
// other, it is returned as it is; if the result reaches 180°, it becomes all directions, as with
// 2.5 + 1.0 + π radians.
TEST(LightTree, ConeUnionTable) {
    using C = LightBuild::NormalCone;
    const float3 y(0, 1, 0), x(1, 0, 0), z(0, 0, 1);
    struct Case {
        const char* name;
        C a, b;
        float cosTheta;
        float3 axis;
    };
    const float c45 = std::cos(PI / 4.0f), c30 = std::cos(PI / 6.0f);
    const std::vector<Case> cases = {
        {"all directions wins", {y, -1.0f}, {x, 1.0f}, -1.0f, y},
        {"all directions on the other side", {y, 1.0f}, {x, -1.0f}, -1.0f, y},
        {"same axis", {y, 1.0f}, {y, 1.0f}, 1.0f, y},
        {"narrow inside wide", {y, c45}, {glm::normalize(float3(0.1f, 1.0f, 0.0f)), 0.999f}, c45, y},
        {"wide other cone contains the running one",
         {glm::normalize(float3(0.1f, 1.0f, 0.0f)), 0.999f},
         {y, c45},
         c45,
         y},
        {"perpendicular axes", {y, 1.0f}, {x, 1.0f}, c45, glm::normalize(float3(1, 1, 0))},
        {"perpendicular 30-degree cones",
         {y, c30},
         {z, c30},
         std::cos(PI / 4.0f + PI / 6.0f),
         glm::normalize(float3(0, 1, 1))},
        {"opposite axes", {y, 1.0f}, {-y, 1.0f}, -1.0f, y},
        {"covering more than a sphere", {y, std::cos(2.5f)}, {-y, std::cos(1.0f)}, -1.0f, y},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const C u = LightBuild::unionCone(c.a, c.b);
        EXPECT_NEAR(u.cosTheta, c.cosTheta, 1e-5f);
        // The union bounds both cones: each input's axis lies within it, widened by its own angle.
        if (u.cosTheta > -1.0f) {
            EXPECT_NEAR(glm::distance(u.axis, c.axis), 0.0f, 1e-5f);
            for (const C& in : {c.a, c.b}) {
                // Clamping matters because the dot product of two unit vectors can round to just
                // above 1, where acos gives NaN and the comparison below would fail.
                const float angle = std::acos(std::clamp(glm::dot(u.axis, in.axis), -1.0f, 1.0f)) +
                                    std::acos(std::min(in.cosTheta, 1.0f));
                EXPECT_LE(angle, std::acos(u.cosTheta) + 1e-4f);
            }
        }
    }
}

} // namespace
} // namespace qm
