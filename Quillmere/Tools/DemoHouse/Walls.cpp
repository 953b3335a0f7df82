/*
 * Turns wall descriptions into triangles in two independent passes. One cuts the wall's faces
 * around its openings and closes the cut edges, and the other fills those openings with frames,
 * glass, boards and door leaves. Both work in wall coordinates (u along the wall, w through its
 * thickness, y up) and go to world space through WallSpec::at, so a wall's position and heading
 * enter in one place. The box helper and uOf rely on walls that run along the world x or z axis.
 * Face A, at w = 0, is treated as the indoor side and face B as the outdoor side wherever the two
 * differ.
 */
#include "Walls.hpp"

#include <algorithm>
#include <cmath>

#include "HouseModel.hpp"

namespace qm::house {

glm::vec3 WallSpec::at(float u, float w, float y) const {
    // The 2D vectors hold world x and z, so p.y below is a world z and the height goes in between.
    const glm::vec2 n = normal();
    const glm::vec2 p = origin + u * dir + w * n;
    return {p.x, y, p.y};
}

// Inverse of at() along the wall, for axis-aligned walls only. With origin.x = 10 and dir = (-1,
// 0), world x = 7 gives (7 - 10) * -1 = 3 metres from the start.
float WallSpec::uOf(float worldAlong) const {
    // One component of a unit axis is 1 or -1 and the other 0, so 0.5 separates them with room for
    // rounding.
    const float start = std::fabs(dir.x) > 0.5f ? origin.x : origin.y;
    const float sign = std::fabs(dir.x) > 0.5f ? dir.x : dir.y;
    return (worldAlong - start) * sign;
}

namespace {

// A quad given by corners in wall coordinates (u, w, y), listed so that they wind counter-clockwise in world
// space seen from the side the face looks to. Texture coordinates run along the wall and up on faces, across
// and up on jambs, along and across on sills.
void wallQuad(MeshBuilder& mb, const WallSpec& wl, int mat, glm::vec3 a, glm::vec3 b, glm::vec3 c,
              glm::vec3 d) {
    // Taken in wall coordinates, where x is u, y is w and z is the height. The largest component
    // names the axis the quad is perpendicular to: w for a face, u for a jamb, height for a sill
    // or lintel. The absolute value makes opposite sides choose the same mapping.
    const glm::vec3 n = glm::abs(glm::cross(b - a, c - a));
    auto uv = [&](glm::vec3 q) -> Vec2 {
        if (n.y >= n.x && n.y >= n.z) return {q.x, q.z};
        if (n.x >= n.z) return {q.y, q.z};
        return {q.x, q.y};
    };
    mb.quad(mat, wl.at(a.x, a.y, a.z), wl.at(b.x, b.y, b.z), wl.at(c.x, c.y, c.z), wl.at(d.x, d.y, d.z),
            uv(a), uv(b), uv(c), uv(d));
}

// Meant for the midpoint of a grid cell. Cell borders include the opening edges, so a midpoint
// lies clearly in or out and the strict comparisons never meet a tie.
bool insideOpening(const WallSpec& wl, float u, float y) {
    for (const auto& o : wl.openings)
        if (u > o.u0 && u < o.u1 && y > o.v0 && y < o.v1) return true;
    return false;
}

} // namespace

void buildWall(MeshBuilder& mb, const WallSpec& wl) {
    const float T = wl.thickness, L = wl.length;
    std::vector<float> us = {0.0f, L}, vs = {wl.y0, wl.y1};
    for (const auto& o : wl.openings) {
        // Heights are clipped to the wall but u is not, so openings must lie between 0 and L along
        // it.
        us.insert(us.end(), {o.u0, o.u1});
        vs.insert(vs.end(), {std::max(o.v0, wl.y0), std::min(o.v1, wl.y1)});
    }
    std::sort(us.begin(), us.end());
    // Openings that share an edge would otherwise leave cells of zero width. The comparison is
    // exact, so edges meant to line up need equal values.
    us.erase(std::unique(us.begin(), us.end()), us.end());
    std::sort(vs.begin(), vs.end());
    vs.erase(std::unique(vs.begin(), vs.end()), vs.end());
    // Both faces, one quad per run of solid cells in each band of heights.
    for (std::size_t j = 0; j + 1 < vs.size(); ++j) {
        const float va = vs[j], vb = vs[j + 1];
        std::size_t i = 0;
        while (i + 1 < us.size()) {
            if (insideOpening(wl, 0.5f * (us[i] + us[i + 1]), 0.5f * (va + vb))) {
                ++i;
                continue;
            }
            // Extends the run until the next cell is open or the wall ends. Cell i is already
            // known to be solid, so k starts one past it and each quad has some width.
            std::size_t k = i + 1;
            while (k + 1 < us.size() && !insideOpening(wl, 0.5f * (us[k] + us[k + 1]), 0.5f * (va + vb))) ++k;
            const float ua = us[i], ub = us[k];
            wallQuad(mb, wl, wl.matB, {ua, T, va}, {ub, T, va}, {ub, T, vb}, {ua, T, vb});
            // Face A looks the other way, so u runs backwards here to keep the winding
            // counter-clockwise from its own side.
            wallQuad(mb, wl, wl.matA, {ub, 0, va}, {ua, 0, va}, {ua, 0, vb}, {ub, 0, vb});
            i = k;
        }
    }
    // Reveals: the inner half takes face A's material, the outer half face B's.
    const float half = 0.5f * T;
    for (const auto& o : wl.openings) {
        const float v0 = std::max(o.v0, wl.y0), v1 = std::min(o.v1, wl.y1);
        for (int part = 0; part < 2; ++part) {
            const float wa = part == 0 ? 0.0f : half, wb = part == 0 ? half : T;
            const int mat = part == 0 ? wl.matA : wl.matB;
            wallQuad(mb, wl, mat, {o.u0, wb, v0}, {o.u0, wa, v0}, {o.u0, wa, v1}, {o.u0, wb, v1});
            wallQuad(mb, wl, mat, {o.u1, wa, v0}, {o.u1, wb, v0}, {o.u1, wb, v1}, {o.u1, wa, v1});
            // An opening that reaches the wall's top has no lintel, and one that starts at its
            // foot, such as a door, has no sill.
            if (v1 < wl.y1)
                wallQuad(mb, wl, mat, {o.u0, wa, v1}, {o.u1, wa, v1}, {o.u1, wb, v1}, {o.u0, wb, v1});
            if (v0 > wl.y0)
                wallQuad(mb, wl, mat, {o.u0, wb, v0}, {o.u1, wb, v0}, {o.u1, wa, v0}, {o.u0, wa, v0});
        }
    }
    // Caps close the ends and the top where asked for; the underside is left open.
    if (wl.capStart) wallQuad(mb, wl, wl.capMat, {0, 0, wl.y0}, {0, T, wl.y0}, {0, T, wl.y1}, {0, 0, wl.y1});
    if (wl.capEnd) wallQuad(mb, wl, wl.capMat, {L, T, wl.y0}, {L, 0, wl.y0}, {L, 0, wl.y1}, {L, T, wl.y1});
    if (wl.capTop) wallQuad(mb, wl, wl.capMat, {0, T, wl.y1}, {L, T, wl.y1}, {L, 0, wl.y1}, {0, 0, wl.y1});
}

void wallBox(MeshBuilder& mb, const WallSpec& wl, int mat, float u0, float u1, float w0, float w1, float y0,
             float y1) {
    // On a wall that runs toward negative x or z, a larger u gives a smaller world coordinate, so
    // the corners are sorted again before they become a box.
    const glm::vec3 a = wl.at(u0, w0, y0), b = wl.at(u1, w1, y1);
    mb.box(mat, glm::min(a, b), glm::max(a, b));
}

namespace {

// The leaf of an interior door, opened by `angleDeg` about its hinge.
void doorLeaf(MeshBuilder& mb, const WallSpec& wl, const Opening& o, float wc, float angleDeg) {
    // The side gap equals the lining thickness used for interior doors. A 0.9 by 2.1 opening gets
    // a leaf 0.86 wide whose top is at 2.07, just under the lining at 2.08.
    const float gap = 0.02f, width = o.u1 - o.u0 - 2 * gap, height = o.v1 - o.v0 - 0.03f, t = 0.04f;
    const float uh = o.hingeAtStart ? o.u0 + gap : o.u1 - gap;
    const glm::vec2 d = o.hingeAtStart ? wl.dir : -wl.dir;
    const glm::vec2 n = o.swingToB ? wl.normal() : -wl.normal();
    const float a = glm::radians(angleDeg);
    // At 0 degrees the leaf lies along the wall and closes the opening; at 90 it stands straight
    // out on the swing side.
    const glm::vec2 e = std::cos(a) * d + std::sin(a) * n;
    // Taking the third axis as a cross product keeps the frame a pure rotation for each mix of
    // hinge side and swing, so the box winding is not mirrored.
    const glm::vec3 ex(e.x, 0.0f, e.y), ey(0.0f, 1.0f, 0.0f), ez = glm::cross(ex, ey);
    const glm::vec3 hinge = wl.at(uh, wc, o.v0);
    glm::mat4 m(1.0f);
    m[0] = glm::vec4(ex, 0.0f);
    m[1] = glm::vec4(ey, 0.0f);
    m[2] = glm::vec4(ez, 0.0f);
    m[3] = glm::vec4(hinge, 1.0f);
    // The leaf in its own frame: width along local x from the hinge, thickness centred on local z = 0.
    mb.setTransform(m);
    mb.box(MatPaintedWood, {0.0f, 0.005f, -0.5f * t}, {width, height, 0.5f * t});
    for (int side = -1; side <= 1; side += 2) {
        const float z = side * 0.5f * t;
        const float z1 = side * (0.5f * t + 0.05f);
        mb.rod(MatChrome, {width - 0.07f, 1.0f, z}, {width - 0.07f, 1.0f, z1}, 0.009f, 12);
        mb.rod(MatChrome, {width - 0.07f, 1.0f, z1}, {width - 0.2f, 1.0f, z1}, 0.009f, 12);
    }
    // The same builder goes on to receive world-space boxes, which a leftover door transform would
    // displace.
    mb.resetTransform();
}

// Frame bars round an opening, with `panes` glazed bays (mullions between them); the glass is one pane
// per bay in the frame's middle plane.
void glazedFrame(MeshBuilder& mb, const WallSpec& wl, float u0, float u1, float v0, float v1, float wc,
                 float depth, float bar, int panes, int glassMat, bool bottomBar) {
    const float w0 = wc - 0.5f * depth, w1 = wc + 0.5f * depth;
    wallBox(mb, wl, MatWindowFrame, u0, u0 + bar, w0, w1, v0, v1);
    wallBox(mb, wl, MatWindowFrame, u1 - bar, u1, w0, w1, v0, v1);
    wallBox(mb, wl, MatWindowFrame, u0 + bar, u1 - bar, w0, w1, v1 - bar, v1);
    const float vb = bottomBar ? v0 + bar : v0;
    if (bottomBar) wallBox(mb, wl, MatWindowFrame, u0 + bar, u1 - bar, w0, w1, v0, v0 + bar);
    // What is left after both side bars and the mullions is shared equally. A 2.4 wide frame with
    // 0.06 bars and 3 panes gives (2.4 - 0.12 - 0.12) / 3 = 0.72 per bay.
    const float inner = (u1 - u0 - 2 * bar - (panes - 1) * bar) / float(panes);
    for (int p = 0; p < panes; ++p) {
        const float pa = u0 + bar + p * (inner + bar), pb = pa + inner;
        if (p + 1 < panes) wallBox(mb, wl, MatWindowFrame, pb, pb + bar, w0, w1, vb, v1 - bar);
        const glm::vec3 a = wl.at(pa, wc, vb), b = wl.at(pb, wc, vb), c = wl.at(pb, wc, v1 - bar),
                        d = wl.at(pa, wc, v1 - bar);
        mb.quad(glassMat, a, b, c, d);
    }
}

} // namespace

void buildOpenings(MeshBuilder& windows, MeshBuilder& doors, const WallSpec& wl) {
    const float T = wl.thickness, wc = 0.5f * T;
    // Thickness alone decides whether a wall counts as an outside wall, and so whether its windows
    // get an outer sill.
    const bool exterior = T > 0.2f;
    for (const auto& o : wl.openings) {
        const float width = o.u1 - o.u0;
        switch (o.kind) {
        case Opening::Window:
        case Opening::FrostedWindow: {
            // A 1.2 wide window has one pane, a 1.5 wide one two and a 2.4 wide one three.
            const int panes = width > 2.2f ? 3 : (width > 1.3f ? 2 : 1);
            glazedFrame(windows, wl, o.u0, o.u1, o.v0, o.v1, wc, 0.07f, 0.06f, panes,
                        o.kind == Opening::FrostedWindow ? MatGlassFrosted : MatGlass, true);
            // Windows that start near the floor get no projecting sill.
            if (exterior && o.v0 > 0.1f)
                wallBox(windows, wl, MatConcrete, o.u0 - 0.05f, o.u1 + 0.05f, T - 0.04f, T + 0.05f,
                        o.v0 - 0.05f, o.v0);
            // An inner window board.
            wallBox(windows, wl, MatPaintedWood, o.u0, o.u1, -0.03f, wc - 0.035f, o.v0 - 0.02f, o.v0);
            break;
        }
        case Opening::Door: {
            const float bar = 0.07f;
            wallBox(doors, wl, MatWindowFrame, o.u0, o.u0 + bar, wc - 0.035f, wc + 0.035f, o.v0, o.v1);
            wallBox(doors, wl, MatWindowFrame, o.u1 - bar, o.u1, wc - 0.035f, wc + 0.035f, o.v0, o.v1);
            wallBox(doors, wl, MatWindowFrame, o.u0 + bar, o.u1 - bar, wc - 0.035f, wc + 0.035f, o.v1 - bar,
                    o.v1);
            wallBox(doors, wl, MatDoorOak, o.u0 + bar, o.u1 - bar, wc - 0.027f, wc + 0.027f, o.v0 + 0.01f,
                    o.v1 - bar);
            // Raised panels on the outer face and a letter plate.
            for (int r = 0; r < 3; ++r) {
                // The panels have fixed heights: 0.15-0.65, 0.77-1.27 and 1.39-1.89 above the
                // door's foot.
                const float y0 = o.v0 + 0.15f + r * 0.62f;
                wallBox(doors, wl, MatDoorOak, o.u0 + bar + 0.1f, o.u1 - bar - 0.1f, wc + 0.027f, wc + 0.037f,
                        y0, y0 + 0.5f);
            }
            // Sits on the middle raised panel, whose front is at wc + 0.037. This height and those
            // of the handles are world heights, so they expect a door standing on floor level 0.
            wallBox(doors, wl, MatChrome, o.u0 + 0.35f, o.u1 - 0.35f, wc + 0.037f, wc + 0.045f, 0.85f, 0.9f);
            const glm::vec3 hOut = wl.at(o.u1 - bar - 0.09f, wc + 0.027f, 1.05f);
            const glm::vec3 hIn = wl.at(o.u1 - bar - 0.09f, wc - 0.027f, 1.05f);
            const glm::vec2 n = wl.normal();
            const glm::vec3 n3(n.x, 0.0f, n.y);
            doors.rod(MatChrome, hOut, hOut + 0.06f * n3, 0.01f, 12);
            doors.rod(MatChrome, hOut + glm::vec3(0, -0.15f, 0) + 0.06f * n3,
                      hOut + glm::vec3(0, 0.15f, 0) + 0.06f * n3, 0.012f, 16);
            // Inside there is a lever, pointing away from the jamb, instead of the upright pull
            // bar outside.
            doors.rod(MatChrome, hIn, hIn - 0.06f * n3, 0.01f, 12);
            doors.rod(MatChrome, hIn - 0.06f * n3,
                      hIn - 0.06f * n3 - 0.12f * glm::vec3(wl.dir.x, 0, wl.dir.y), 0.01f, 12);
            // Threshold.
            wallBox(doors, wl, MatConcrete, o.u0, o.u1, 0.0f, T + 0.08f, -0.03f, 0.0f);
            break;
        }
        case Opening::GlassDoor: {
            // Outer frame, then two sliding leaves, each a narrow frame round one pane.
            const float bar = 0.06f;
            wallBox(doors, wl, MatWindowFrame, o.u0, o.u0 + bar, wc - 0.05f, wc + 0.05f, o.v0, o.v1);
            wallBox(doors, wl, MatWindowFrame, o.u1 - bar, o.u1, wc - 0.05f, wc + 0.05f, o.v0, o.v1);
            wallBox(doors, wl, MatWindowFrame, o.u0 + bar, o.u1 - bar, wc - 0.05f, wc + 0.05f, o.v1 - bar,
                    o.v1);
            wallBox(doors, wl, MatWindowFrame, o.u0 + bar, o.u1 - bar, wc - 0.05f, wc + 0.05f, o.v0,
                    o.v0 + 0.03f);
            const float mid = 0.5f * (o.u0 + o.u1);
            // The leaves overlap by 0.06 at the middle and sit 0.022 either side of the centre
            // plane. Being 0.04 deep, they pass each other with 0.004 to spare.
            glazedFrame(doors, wl, o.u0 + bar, mid + 0.03f, o.v0 + 0.03f, o.v1 - bar, wc - 0.022f, 0.04f,
                        0.07f, 1, MatGlass, true);
            glazedFrame(doors, wl, mid - 0.03f, o.u1 - bar, o.v0 + 0.03f, o.v1 - bar, wc + 0.022f, 0.04f,
                        0.07f, 1, MatGlass, true);
            wallBox(doors, wl, MatChrome, mid - 0.12f, mid - 0.1f, wc - 0.07f, wc - 0.045f, 0.85f, 1.25f);
            wallBox(doors, wl, MatConcrete, o.u0, o.u1, 0.0f, T + 0.05f, -0.03f, 0.0f);
            break;
        }
        case Opening::InteriorDoor: {
            // Linings in the reveal, architraves on both faces, the leaf standing open.
            const float lt = 0.02f, ar = 0.07f;
            wallBox(doors, wl, MatPaintedWood, o.u0, o.u0 + lt, 0.0f, T, o.v0, o.v1);
            wallBox(doors, wl, MatPaintedWood, o.u1 - lt, o.u1, 0.0f, T, o.v0, o.v1);
            wallBox(doors, wl, MatPaintedWood, o.u0 + lt, o.u1 - lt, 0.0f, T, o.v1 - lt, o.v1);
            for (int side = 0; side < 2; ++side) {
                // The architraves stand 0.015 proud of each face, clear of the wall surface.
                const float w0 = side == 0 ? -0.015f : T, w1 = side == 0 ? 0.0f : T + 0.015f;
                wallBox(doors, wl, MatPaintedWood, o.u0 - ar, o.u0, w0, w1, o.v0, o.v1 + ar);
                wallBox(doors, wl, MatPaintedWood, o.u1, o.u1 + ar, w0, w1, o.v0, o.v1 + ar);
                wallBox(doors, wl, MatPaintedWood, o.u0, o.u1, w0, w1, o.v1, o.v1 + ar);
            }
            // The hinge line is half a leaf thickness inside the face it swings toward, so a
            // closed leaf would be flush with that face. At 92 degrees it stands just past square.
            doorLeaf(doors, wl, o, o.swingToB ? T - 0.02f : 0.02f, 92.0f);
            break;
        }
        }
    }
}

} // namespace qm::house
