/*
 * Decides which triangles and lights of a model survive a cut-away view, a horizontal section and
 * a list of hidden materials. SceneCut resolves names into per-material tables once; cut then
 * takes each triangle through the material test, the storey rule and the section in that order,
 * and returns the indices of what is left. Clipping appends vertices to the caller's arrays, so
 * these grow while triangles are processed. Counters gathered by cut and filterLights feed
 * summarySuffix, which therefore has to come last.
 */
#include "pathtracer/Cutaway.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cwctype>
#include <limits>
#include <locale.h>
#include <utility>

#include "pathtracer/RendererError.hpp"
#include "support/FloatFormat.hpp"
#include "support/TextCase.hpp"

namespace qm {

namespace {

// The names come out in the set's sorted order, so the text does not depend on the order in which
// they were found.
std::string joined(const std::set<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

// The format must take exactly one double. snprintf returns the length the full text would have
// had, so it is capped at the 511 characters that fit beside the terminator; a formatting error
// gives an empty string.
std::string formatted(const char* format, double value) {
    char text[512];
    const int n = std::snprintf(text, sizeof text, format, value);
    return n < 0 ? std::string() : std::string(text, std::min<std::size_t>(static_cast<std::size_t>(n), 511));
}

// An index must be valid in all three arrays, because a cut reads position, normal and uv
// together. A bad index ends the build with an error instead of reading outside an array.
void checkVertex(std::uint32_t index, const CutVertices& vertices) {
    if (index >= vertices.positions.size() || index >= vertices.normals.size() ||
        index >= vertices.uvs.size())
        throw RendererError::buildFailed("triangle refers to vertex " + std::to_string(index) + " of " +
                                         std::to_string(vertices.positions.size()));
}

} // namespace

// Case does not matter, so "Roof" and "roof" are the same role. An empty name becomes fixture,
// which SceneCut::role treats as undecided, while an unknown name such as "wall" becomes
// structure.
CutRole cutRoleOf(std::string_view roleName) {
    const std::string name = lowercased(roleName);
    if (name == "roof") return CutRole::roof;
    if (name == "ceil") return CutRole::ceil;
    if (name == "site") return CutRole::site;
    if (name.empty()) return CutRole::fixture;
    return CutRole::structure;
}

std::optional<Cutaway> Cutaway::fromRaw(std::string_view text) {
    for (Cutaway view : allCases) {
        if (view.rawValue() == text) return view;
    }
    return std::nullopt;
}

std::string_view Cutaway::rawValue() const noexcept {
    switch (value_) {
    case whole:
        return "whole";
    case noRoof:
        return "no-roof";
    case firstFloor:
        return "first-floor";
    case groundFloor:
        return "ground-floor";
    }
    return "whole";
}

std::string_view Cutaway::displayName() const noexcept {
    switch (value_) {
    case whole:
        return "Whole house";
    case noRoof:
        return "No roof";
    case firstFloor:
        return "First floor";
    case groundFloor:
        return "Ground floor";
    }
    return "Whole house";
}

// Maps view and role to what happens to a triangle. Only the two floor views give rules that look
// at height; the others keep or hide by role alone.
Cutaway::StoreyRule Cutaway::storeyRule(CutRole role) const noexcept {
    switch (value_) {
    case whole:
        return StoreyRule::keep;
    case noRoof:
        return role == CutRole::roof || role == CutRole::ceil ? StoreyRule::hide : StoreyRule::keep;
    case firstFloor:
        switch (role) {
        case CutRole::roof:
            return StoreyRule::hide;
        case CutRole::ceil:
            // Ceilings are judged by height here, so those low enough stay, while the ground floor
            // view hides all of them.
            return StoreyRule::storeyCut;
        case CutRole::site:
        case CutRole::fixture:
        case CutRole::structure:
            return StoreyRule::keep;
        }
        return StoreyRule::keep;
    case groundFloor:
        switch (role) {
        case CutRole::roof:
        case CutRole::ceil:
            return StoreyRule::hide;
        case CutRole::site:
            return StoreyRule::keep;
        case CutRole::fixture:
            return StoreyRule::storeyCutFixture;
        case CutRole::structure:
            return StoreyRule::storeyCutStructure;
        }
        return StoreyRule::keep;
    }
    return StoreyRule::keep;
}

// The hide-roof switch matters only for the whole view. The other views already hide the roof, so
// they win and the switch changes nothing.
Cutaway CutSettings::view() const noexcept {
    return cutaway == Cutaway::whole && hideRoof ? Cutaway(Cutaway::noRoof) : cutaway;
}

// NaN counts as no section. Every comparison with it is false, so cut would send each triangle to
// clipTriangle, which would find no corner below the plane and drop them all.
std::optional<float> CutSettings::sectionHeight() const noexcept {
    if (clipAbove && std::isnan(*clipAbove)) return std::nullopt;
    return clipAbove;
}

// Returns the part of the triangle at or below height h as zero, one or two triangles. New
// vertices are appended for each call and not shared with neighbouring triangles; existing
// vertices stay unchanged.
TriangleIndices<6> clipTriangle(std::uint32_t i0, std::uint32_t i1, std::uint32_t i2, float h,
                                CutVertices& vertices) {
    if (vertices.normals.size() != vertices.positions.size() ||
        vertices.uvs.size() != vertices.positions.size())
        throw RendererError::buildFailed("the vertex arrays to clip differ in length");
    checkVertex(i0, vertices);
    checkVertex(i1, vertices);
    checkVertex(i2, vertices);

    // Walk the edges, keeping the corners at or below the plane and a new vertex where an edge crosses it.
    const std::uint32_t corners[3] = {i0, i1, i2};
    // Four slots are enough: a crossed triangle has two crossings and at most two corners kept,
    // and an uncrossed one keeps three corners or none.
    std::array<std::uint32_t, 4> kept{};
    std::size_t keptCount = 0;
    for (int e = 0; e < 3; ++e) {
        const std::uint32_t p = corners[e];
        const std::uint32_t q = corners[(e + 1) % 3];
        // Copies, not references, because the push_back calls below may move the arrays.
        const float3 pp = vertices.positions[p];
        const float3 pq = vertices.positions[q];
        const bool pBelow = pp.y <= h;
        const bool qBelow = pq.y <= h;
        if (pBelow && keptCount < kept.size()) kept[keptCount++] = p;
        if (pBelow == qBelow || keptCount >= kept.size()) continue;

        // The size before the append is the index of the new vertex, so it has to fit in 32 bits.
        if (vertices.positions.size() > std::numeric_limits<std::uint32_t>::max())
            throw RendererError::buildFailed("the cut made more vertices than 32-bit indices can address");
        // One end is at or below h and the other is not, so with finite heights the divisor is not
        // zero. For an edge from y = 0 to y = 4 and h = 1, t is 0.25; walked the other way it is
        // 0.75.
        const float t = (h - pp.y) / (pq.y - pp.y);
        // The height is set to h itself and not interpolated, so rounding cannot lift the new
        // vertex above the plane and fail a later test against the same height.
        const float3 position(pp.x + t * (pq.x - pp.x), h, pp.z + t * (pq.z - pp.z));
        const float3 np = vertices.normals[p];
        const float3 nq = vertices.normals[q];
        float3 normal = np + t * (nq - np);
        const float length = std::sqrt(normal.x * normal.x + normal.y * normal.y + normal.z * normal.z);
        // Opposite normals can cancel, as (0, 1, 0) and (0, -1, 0) do at t = 0.5. The result is
        // then a zero normal instead of a division by almost nothing.
        normal = length > 1e-12f ? normal / length : float3(0.0f);
        const float2 up = vertices.uvs[p];
        const float2 uq = vertices.uvs[q];
        const float2 uv = up + t * (uq - up);
        vertices.positions.push_back(position);
        vertices.normals.push_back(normal);
        vertices.uvs.push_back(uv);
        kept[keptCount++] = static_cast<std::uint32_t>(vertices.positions.size() - 1);
    }

    // Fan over the kept corners: the winding of the input triangle is kept.
    TriangleIndices<6> out;
    // With corners at y = 0, 0 and 4 and h = 1, four vertices are kept and the fan gives two
    // triangles. With 0, 4 and 4 three are kept, giving one. With none kept the loop does not run.
    for (std::size_t k = 2; k < keptCount; ++k) {
        out.indices[out.count++] = kept[0];
        out.indices[out.count++] = kept[k - 1];
        out.indices[out.count++] = kept[k];
    }
    return out;
}

// Names are compared here once, in lower case, so that the work for each triangle is only table
// look-ups by index.
SceneCut::SceneCut(const LoadedModel& model, const CutSettings& settings, const Log& log)
    : view_(settings.view()), section_(settings.sectionHeight()) {
    // The hidden set.
    std::vector<std::string> lowerNames;
    lowerNames.reserve(model.materials.size());
    for (const ModelMaterial& material : model.materials) lowerNames.push_back(lowercased(material.name));
    for (const std::string& entry : settings.hideMaterials) requested_.insert(lowercased(entry));
    hidden_.assign(model.materials.size(), 0);
    for (std::size_t m = 0; m < lowerNames.size(); ++m) {
        if (requested_.count(lowerNames[m]) != 0) {
            hidden_[m] = 1;
            // The report shows the model's own spelling, whereas requested_ holds the lower-case
            // form.
            matchedNames_.insert(model.materials[m].name);
        }
    }
    // A second pass over the request, since the loop above only finds materials that match. A name
    // that matches nothing is reported but does not stop the build.
    for (const std::string& entry : settings.hideMaterials) {
        const std::string lower = lowercased(entry);
        if (std::find(lowerNames.begin(), lowerNames.end(), lower) == lowerNames.end() && log)
            log("warning: --hide-material: no material named '" + lower + "'");
    }

    // The roles of role names and materials.
    roleOfName_.reserve(model.roleNames.size());
    for (const std::string& name : model.roleNames) roleOfName_.push_back(cutRoleOf(name));
    materialRole_.reserve(lowerNames.size());
    for (const std::string& name : lowerNames) {
        // Only these two material names carry a role. Any other stays without a value, so a
        // material called "site" does not make its triangles part of the site.
        if (name == "roof")
            materialRole_.emplace_back(CutRole::roof);
        else if (name == "ceil")
            materialRole_.emplace_back(CutRole::ceil);
        else
            materialRole_.emplace_back(std::nullopt);
    }
    // Roles are taken over only when there is one for each triangle. Otherwise triRole_ stays
    // empty and role decides by material alone.
    if (model.triRole.size() == model.triMaterial.size()) triRole_ = model.triRole;
}

// A material index outside the table counts as visible.
bool SceneCut::isHidden(std::uint32_t material) const noexcept {
    return material < hidden_.size() && hidden_[material] != 0;
}

// The node's role wins unless it is fixture, and then the material may decide. A triangle with an
// empty role name and the material "Roof" is roof; one with the role "wall" and the same material
// stays structure. An unknown role id counts as fixture.
CutRole SceneCut::role(std::size_t triangle, std::uint32_t material) const noexcept {
    if (triangle < triRole_.size()) {
        const std::uint16_t id = triRole_[triangle];
        const CutRole byNode = id < roleOfName_.size() ? roleOfName_[id] : CutRole::fixture;
        if (byNode != CutRole::fixture) return byNode;
    }
    if (material < materialRole_.size() && materialRole_[material]) return *materialRole_[material];
    return CutRole::fixture;
}

// Applies the height rules to one triangle. The caller must have checked the three indices, since
// they are used here directly.
TriangleIndices<6> SceneCut::cutStorey(Cutaway::StoreyRule rule, std::uint32_t a, std::uint32_t b,
                                       std::uint32_t c, CutVertices& vertices) {
    TriangleIndices<6> out;
    const float3 pa = vertices.positions[a];
    const float3 pb = vertices.positions[b];
    const float3 pc = vertices.positions[c];
    const float ymin = std::min({pa.y, pb.y, pc.y});
    const float ymax = std::max({pa.y, pb.y, pc.y});
    // Height comes before the role-specific tests: a triangle reaching above the limit is dropped
    // when its lowest corner is high enough, and otherwise clipped at kStoreyHeight whatever its
    // rule.
    if (ymax > kStoreyReachesAbove) {
        if (ymin >= kStoreyWhollyAbove) {
            ++counters_.storeyHidden;
            return out;
        }
        ++counters_.storeyClipped;
        return clipTriangle(a, b, c, kStoreyHeight, vertices);
    }
    // This drops structure that faces down and lies wholly at or above a set height. For unit
    // normals the sum runs from -3, all straight down, to 3, all straight up.
    if (rule == Cutaway::StoreyRule::storeyCutStructure && ymin >= kDownwardStructureFrom &&
        vertices.normals[a].y + vertices.normals[b].y + vertices.normals[c].y < kDownwardNormalSum) {
        ++counters_.storeyHidden;
        return out;
    }
    // The lowest corner decides, so a fixture triangle that begins below the limit stays whole.
    if (rule == Cutaway::StoreyRule::storeyCutFixture && ymin >= kFixtureRemovedFrom) {
        ++counters_.storeyHidden;
        return out;
    }
    out.indices = {a, b, c};
    out.count = 3;
    return out;
}

// Returns up to four triangles: the storey clip can make two, and the section can split each of
// those in two, hence room for 12 indices. An empty result means the triangle is gone.
TriangleIndices<12> SceneCut::cut(std::size_t triangle, std::uint32_t material, std::uint32_t a,
                                  std::uint32_t b, std::uint32_t c, CutVertices& vertices) {
    TriangleIndices<12> out;
    if (isHidden(material)) {
        ++counters_.hiddenByMaterial;
        return out;
    }

    TriangleIndices<6> pieces;
    pieces.indices = {a, b, c};
    pieces.count = 3;
    // The whole view skips the role look-up. In other views a hidden triangle returns here and
    // never reaches the section, so each removal is counted under one cause.
    if (view_ != Cutaway::whole) {
        const Cutaway::StoreyRule rule = view_.storeyRule(role(triangle, material));
        if (rule == Cutaway::StoreyRule::hide) {
            ++counters_.roofCeilingHidden;
            return out;
        }
        if (rule != Cutaway::StoreyRule::keep) {
            checkVertex(a, vertices);
            checkVertex(b, vertices);
            checkVertex(c, vertices);
            pieces = cutStorey(rule, a, b, c, vertices);
        }
    }

    if (!section_) {
        std::copy(pieces.begin(), pieces.end(), out.indices.begin());
        out.count = pieces.count;
        return out;
    }
    const float h = *section_;
    for (std::size_t k = 0; k < pieces.count; k += 3) {
        const std::uint32_t i0 = pieces.indices[k], i1 = pieces.indices[k + 1], i2 = pieces.indices[k + 2];
        checkVertex(i0, vertices);
        checkVertex(i1, vertices);
        checkVertex(i2, vertices);
        const float y0 = vertices.positions[i0].y, y1 = vertices.positions[i1].y,
                    y2 = vertices.positions[i2].y;
        const float ymin = std::min({y0, y1, y2});
        const float ymax = std::max({y0, y1, y2});
        // A piece that just touches the plane stays: with h = 2.5, a flat piece at y = 2.5 is kept
        // whole and needs no new vertices. The section counters count pieces, so one triangle
        // split by the storey cut can add two.
        if (ymin > h) {
            ++counters_.sectionRemoved;
        } else if (ymax <= h) {
            out.indices[out.count++] = i0;
            out.indices[out.count++] = i1;
            out.indices[out.count++] = i2;
        } else {
            ++counters_.sectionCut;
            for (std::uint32_t index : clipTriangle(i0, i1, i2, h, vertices))
                out.indices[out.count++] = index;
        }
    }
    return out;
}

// Works on its own list and returns the lights that remain. The section goes first, so lampsOff
// counts only lights it left. Call this before summarySuffix, or the lamps are missing from the
// text.
std::vector<SceneDescription::LightDef> SceneCut::filterLights(std::vector<SceneDescription::LightDef> lights,
                                                               const Log& log) {
    if (section_) {
        const float h = *section_;
        const std::size_t before = lights.size();
        std::erase_if(lights, [h](const SceneDescription::LightDef& light) {
            // A light without a full position is treated as if at height 0, so it goes only when
            // the section lies below 0.
            const bool stays = light.position.size() >= 3 ? light.position[1] <= h : h >= 0.0f;
            return !stays;
        });
        const std::size_t removed = before - lights.size();
        if (removed > 0 && log)
            log("section: " + std::to_string(removed) + " light(s) above y=" + formatFloat(h) + " removed");
    }
    if (view_ == Cutaway::groundFloor) {
        const std::size_t before = lights.size();
        std::erase_if(lights, [](const SceneDescription::LightDef& light) {
            // Lights without a full position stay on in the ground floor view.
            const bool stays = light.position.size() < 3 || light.position[1] < kGroundFloorLampsOffFrom;
            return !stays;
        });
        counters_.lampsOff = static_cast<std::int64_t>(before - lights.size());
    }
    return lights;
}

// Builds the text from the counters as they stand, so every triangle must have gone through cut
// first. Each part begins with a comma and is meant to follow other text; with nothing cut or
// hidden the suffix is empty.
std::string SceneCut::summarySuffix(const Log& log) const {
    std::string suffix;
    if (!requested_.empty()) {
        const std::string names = matchedNames_.empty() ? std::string("none matched") : joined(matchedNames_);
        suffix += ", " + std::to_string(counters_.hiddenByMaterial) + " tris hidden (" + names + ")";
        // This also covers materials that exist but are used by no triangle, which the
        // constructor's name check cannot notice.
        if (counters_.hiddenByMaterial == 0 && log)
            log("warning: hiding " + joined(requested_) + " removed no triangles");
    }
    if (view_ != Cutaway::whole) {
        suffix += ", cut-away " + lowercased(view_.displayName()) + ": " +
                  std::to_string(counters_.roofCeilingHidden) + " roof/ceiling tris hidden";
        if (view_ == Cutaway::firstFloor || view_ == Cutaway::groundFloor) {
            // Only the ground floor view switches lamps off, so for the first floor the count
            // stays 0 and this part is left out.
            const std::string lampsOff = counters_.lampsOff >= 1 ? ", " + std::to_string(counters_.lampsOff) +
                                                                       " first-floor light(s) off"
                                                                 : std::string();
            suffix += formatted(", storey cut at y=%.2f", kStoreyHeight) + " (" +
                      std::to_string(counters_.storeyHidden) + " tris above it hidden, " +
                      std::to_string(counters_.storeyClipped) + " clipped" + lampsOff + ")";
        }
        if (counters_.roofCeilingHidden == 0 && log)
            log("warning: cut-away " + std::string(view_.rawValue()) +
                ": the model has no roof or ceiling (no node role or material named roof / ceil)");
    }
    // With a section at 2.5, 10 pieces removed and 3 cut, this adds ", section at y=2.500 (10 tris
    // removed, 3 cut)".
    if (section_) {
        suffix += formatted(", section at y=%.3f", *section_) + " (" +
                  std::to_string(counters_.sectionRemoved) + " tris removed, " +
                  std::to_string(counters_.sectionCut) + " cut)";
    }
    return suffix;
}

} // namespace qm
