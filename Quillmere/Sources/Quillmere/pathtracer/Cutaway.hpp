#pragma once
// Opening the house for the viewer while the GPU scene is built: materials hidden by name, the cut-away views
// (no roof, first floor, ground floor) and the section clip that removes everything above a chosen height.
//
// How the scene build uses this file. Before its triangle loop it makes one `SceneCut` from the model and a
// `CutSettings` filled from its render settings (`hideMaterials`, `cutaway`, `hideRoof`, `clipAbove`); the
// constructor logs the "no material named" warnings. In the loop it calls `SceneCut::cut` once per model
// triangle with the build's opaque vertex arrays (the model's vertices, texture coordinates already padded to
// one pair per vertex) and sends each returned triangle on to the glass or opaque output of the triangle's
// material; clipping may have appended vertices to the arrays, which the returned indices name. Before the
// lamp builder, after its rooms filter, it passes the scene's lamps through `SceneCut::filterLights` (which
// logs the "section:" line). When it assembles the summary line, `SceneCut::summarySuffix` gives the first
// parts of the suffix and logs their warnings; `counters().hiddenTriangles()` and `clippedTriangles()` are
// the renderer's two counters. The section cap on the GPU (`FLAG_CLIP` with its height) should follow
// `CutSettings::sectionHeight()`, which the triangle and lamp rules use too. A `SceneCut` belongs to one
// build on one thread and reads the model it was made from until the build ends.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/VectorTypes.hpp"
#include "model/LoadedModel.hpp"
#include "model/SceneDescription.hpp"

namespace qm {

// What a triangle is for the cut-away views.
enum class CutRole { roof, ceil, site, fixture, structure };

// The role of a node role name: "roof", "ceil" and "site" (in any letter case) are themselves, the empty
// name (no role) is a fixture, and every other name, "fixture" included, is structure.
CutRole cutRoleOf(std::string_view roleName);

// The cut-away view: a text-valued enumeration. `Cutaway::whole` and the other cases convert to a `Cutaway`
// and back, so values compare, switch and store like a plain enumeration.
class Cutaway {
public:
    enum Case : std::uint8_t { whole, noRoof, firstFloor, groundFloor };

    // What a view does with the triangles of one role.
    enum class StoreyRule : std::uint8_t { storeyCut, storeyCutFixture, storeyCutStructure, keep, hide };

    constexpr Cutaway() noexcept = default;
    constexpr Cutaway(Case value) noexcept : value_(value) {}
    constexpr operator Case() const noexcept { return value_; }

    static const std::array<Cutaway, 4> allCases;

    // The case whose raw value is exactly `text` (case-sensitive), else no value.
    static std::optional<Cutaway> fromRaw(std::string_view text);

    std::string_view rawValue() const noexcept;
    // The label of the app's picker; lower-cased in the geometry summary line.
    std::string_view displayName() const noexcept;
    // The identity text for lists and pickers.
    std::string_view id() const noexcept { return rawValue(); }

    StoreyRule storeyRule(CutRole role) const noexcept;

private:
    Case value_ = whole;
};

inline constexpr std::array<Cutaway, 4> Cutaway::allCases = {Cutaway::whole, Cutaway::noRoof,
                                                             Cutaway::firstFloor, Cutaway::groundFloor};

// The render settings that the cut reads.
struct CutSettings {
    std::vector<std::string> hideMaterials; // material names, matched without regard to letter case
    Cutaway cutaway = Cutaway::whole;
    bool hideRoof = false;          // the whole view with the roof off acts as the no-roof view
    std::optional<float> clipAbove; // section height in metres, world y

    // The view that applies.
    Cutaway view() const noexcept;
    // The section height in effect: `clipAbove`, unless it is NaN (which no plane can be made of).
    std::optional<float> sectionHeight() const noexcept;
};

// The counters of one build.
struct CutCounters {
    std::int64_t hiddenByMaterial = 0;
    std::int64_t roofCeilingHidden = 0;
    std::int64_t storeyHidden = 0;
    std::int64_t storeyClipped = 0; // triangles cut at the storey height, once each however many pieces
    std::int64_t sectionRemoved = 0;
    std::int64_t sectionCut = 0; // triangles (or storey pieces) cut by the section, once each
    std::int64_t lampsOff = 0;   // lamps removed by the ground-floor view

    std::int64_t hiddenTriangles() const noexcept {
        return hiddenByMaterial + roofCeilingHidden + storeyHidden;
    }
    std::int64_t clippedTriangles() const noexcept { return sectionRemoved; }
};

// The build's opaque vertex arrays, one entry per vertex in each; clipping appends to all three.
struct CutVertices {
    std::vector<float3>& positions;
    std::vector<float3>& normals;
    std::vector<float2>& uvs;
};

// Up to N / 3 triangles as 32-bit vertex indices, three per triangle, held without allocation.
template <std::size_t N>
struct TriangleIndices {
    std::array<std::uint32_t, N> indices{};
    std::size_t count = 0; // indices in use, a multiple of 3

    std::size_t triangleCount() const noexcept { return count / 3; }
    bool empty() const noexcept { return count == 0; }
    const std::uint32_t* begin() const noexcept { return indices.data(); }
    const std::uint32_t* end() const noexcept { return indices.data() + count; }
    std::span<const std::uint32_t> span() const noexcept { return {indices.data(), count}; }
};

// The part of triangle (i0, i1, i2) at or below y = h: no triangle, one, or two (a fan that keeps the input's
// winding). Crossing vertices are appended to `vertices` (position at height h exactly, interpolated normal
// normalised, interpolated texture coordinates) and are not shared with neighbouring triangles. Throws
// `RendererError::buildFailed` when a new vertex could not be addressed by a 32-bit index, or when an index
// names no vertex of the arrays.
TriangleIndices<6> clipTriangle(std::uint32_t i0, std::uint32_t i1, std::uint32_t i2, float h,
                                CutVertices& vertices);

// One build's cut-away, section clip and hidden materials: the rules per triangle and per lamp, their
// counters, their part of the summary line and their warnings.
class SceneCut {
public:
    using Log = SceneDescription::LogFunction;

    static constexpr float kStoreyHeight = 2.8f;
    static constexpr float kStoreyReachesAbove = 2.8001f; // a triangle whose top is above this is cut
    static constexpr float kStoreyWhollyAbove = 2.7999f;  // ... or removed when its bottom is at least this
    static constexpr float kFixtureRemovedFrom = 2.66f;
    static constexpr float kDownwardStructureFrom = 2.7f;
    static constexpr float kDownwardNormalSum = -1.5f; // sum of the three vertex normals' y below this
    static constexpr float kGroundFloorLampsOffFrom = 2.8f;

    // The hidden set (with its "no material named" warnings, one per unmatched entry in list order), the
    // view and the role of every role name and material.
    SceneCut(const LoadedModel& model, const CutSettings& settings, const Log& log);

    Cutaway view() const noexcept { return view_; }
    std::optional<float> sectionHeight() const noexcept { return section_; }
    bool isHidden(std::uint32_t material) const noexcept;
    // The role that decides triangle `triangle` of material `material` in the cut-away views.
    CutRole role(std::size_t triangle, std::uint32_t material) const noexcept;

    // The rules for model triangle `triangle` of material `material` with vertices a, b, c, in order: hidden
    // material, cut-away, section. Returns what remains (up to four triangles), counting what it removed or
    // cut; clipping appends vertices to `vertices`.
    TriangleIndices<12> cut(std::size_t triangle, std::uint32_t material, std::uint32_t a, std::uint32_t b,
                            std::uint32_t c, CutVertices& vertices);

    // The section filter and then the ground-floor filter over the scene's lamps; logs the number the
    // section removed, counts the lamps the ground floor turns off.
    std::vector<SceneDescription::LightDef> filterLights(std::vector<SceneDescription::LightDef> lights,
                                                         const Log& log);

    // The hidden-material, cut-away (with its storey part) and section parts of the summary suffix, in this
    // order, each present only when it applies; logs the warning of each part as it is made.
    std::string summarySuffix(const Log& log) const;

    const CutCounters& counters() const noexcept { return counters_; }

private:
    TriangleIndices<6> cutStorey(Cutaway::StoreyRule rule, std::uint32_t a, std::uint32_t b, std::uint32_t c,
                                 CutVertices& vertices);

    Cutaway view_;
    std::optional<float> section_;
    std::set<std::string> requested_;                  // the hidden names, lower-cased
    std::set<std::string> matchedNames_;               // model materials they match, as the model spells them
    std::vector<std::uint8_t> hidden_;                 // per material
    std::vector<CutRole> roleOfName_;                  // per role name id
    std::vector<std::optional<CutRole>> materialRole_; // per material
    std::span<const std::uint16_t> triRole_;           // empty when the model has no role per triangle
    CutCounters counters_;
};

} // namespace qm

template <>
struct std::hash<qm::Cutaway> {
    std::size_t operator()(qm::Cutaway value) const noexcept {
        return std::hash<std::string_view>{}(value.rawValue());
    }
};
