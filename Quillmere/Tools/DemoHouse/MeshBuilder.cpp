/*
 * Turns simple shapes into indexed triangles, grouped into one primitive per material. Every shape
 * method works out positions, normals and texture coordinates in local space and passes them
 * through addVertex, which applies the current transform and the material's texture scale, and
 * through pushTri, which fixes the winding for mirrored transforms. Simpler shapes build on
 * general ones: box on quad, cylinder on rod, sphere on lathe. Call setTransform before the shapes
 * it should affect, and finish at the end to take the collected mesh out.
 */
#include "MeshBuilder.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace qm::house {

namespace {

constexpr float kPi = std::numbers::pi_v<float>;

// Texture coordinates of a point on a face whose normal lies along `axis`: the two other axes, in metres.
Vec2 projectUV(glm::vec3 p, int axis) {
    // The position itself is used, not the distance from the face's corner, so a pattern runs on
    // unbroken across neighbouring boxes built in the same local space.
    switch (axis) {
    case 0:
        return {p.z, p.y};
    case 1:
        return {p.x, p.z};
    default:
        return {p.x, p.y};
    }
}

// An orthonormal pair perpendicular to a unit vector.
void basisOf(glm::vec3 n, glm::vec3& t1, glm::vec3& t2) {
    // Taking the sign of n.z keeps s + n.z at least 1 in size, so the division below holds for
    // every unit vector. For n = (0, 0, -1), s is -1 and k is 0.5, giving t1 = (1, 0, 0) and t2 =
    // (0, -1, 0), whose cross product is n again.
    const float s = n.z < 0.0f ? -1.0f : 1.0f;
    const float k = -1.0f / (s + n.z);
    const float b = n.x * n.y * k;
    t1 = glm::vec3(1.0f + s * n.x * n.x * k, s * b, -s * n.x);
    t2 = glm::vec3(b, s + n.y * n.y * k, -n.y);
}

} // namespace

std::size_t MeshData::triangleCount() const {
    std::size_t n = 0;
    for (const auto& p : primitives) n += p.triangleCount();
    return n;
}

// Mixes the seed and a counter into a repeatable pseudo-random number: the same pair gives the
// same value on each run, so shapes built from it do not change between runs.
float hash01(std::uint32_t seed, std::uint32_t n) {
    std::uint32_t h = seed * 0x9E3779B1u ^ (n + 0x7F4A7C15u) * 0x85EBCA77u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    h *= 0x297A2D39u;
    h ^= h >> 15;
    // The top 24 bits fit a float exactly, so the result lies in [0, 1) and cannot round up to 1.
    return static_cast<float>(h >> 8) / 16777216.0f;
}

// The scale list is kept as a pointer, so it must outlive the builder. Null means one texture
// repeat per metre for all materials.
MeshBuilder::MeshBuilder(std::string name, std::string role, const std::vector<float>* uvScale)
    : name_(std::move(name)), role_(std::move(role)), uvScale_(uvScale) {}

// Affects only vertices added afterwards. Normals use the inverse transpose so that they stay
// perpendicular under uneven scaling, which means the matrix must be invertible. A negative
// determinant means the transform mirrors, for example a scale of (-1, 1, 1); that would turn
// triangles inside out, so flips_ tells pushTri to reverse them.
void MeshBuilder::setTransform(const glm::mat4& m) {
    xf_ = m;
    const glm::mat3 upper(m);
    nxf_ = glm::transpose(glm::inverse(upper));
    flips_ = glm::determinant(upper) < 0.0f;
}

float MeshBuilder::scaleOf(int mat) const {
    if (uvScale_ && mat >= 0 && static_cast<std::size_t>(mat) < uvScale_->size()) return (*uvScale_)[mat];
    return 1.0f;
}

// Creates the material's entry on first use. Shapes append to whatever is already there, so each
// one that writes indices directly first records the current vertex count as its base.
Primitive& MeshBuilder::primitive(int mat) {
    auto& p = prims_[mat];
    p.material = mat;
    return p;
}

// Texture coordinates come in as local metres and leave as texture repeats. They do not pass
// through the transform, so a scaling transform stretches the texture along with the shape.
std::uint32_t MeshBuilder::addVertex(Primitive& p, glm::vec3 pos, glm::vec3 nrm, Vec2 uv) {
    const glm::vec4 w = xf_ * glm::vec4(pos, 1.0f);
    glm::vec3 n = nxf_ * nrm;
    const float len = glm::length(n);
    // A normal too short to normalise becomes straight up rather than dividing by zero.
    n = len > 1e-12f ? n / len : glm::vec3(0.0f, 1.0f, 0.0f);
    const float s = scaleOf(p.material);
    p.positions.push_back(glm::vec3(w));
    p.normals.push_back(n);
    p.uvs.push_back(uv * s);
    return static_cast<std::uint32_t>(p.positions.size() - 1);
}

namespace {
void pushTri(Primitive& p, bool flip, std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    if (flip) std::swap(b, c);
    p.indices.insert(p.indices.end(), {a, b, c});
}
} // namespace

// The corners go counter-clockwise as seen from the front and should lie in one plane, because all
// four share one normal and the split runs from p0 to p2. If the first triangle has no area, for
// instance when p0 equals p1, the normal comes from the second one.
void MeshBuilder::quad(int mat, glm::vec3 p0, glm::vec3 p1, glm::vec3 p2, glm::vec3 p3, Vec2 t0, Vec2 t1,
                       Vec2 t2, Vec2 t3) {
    auto& p = primitive(mat);
    glm::vec3 n = glm::cross(p1 - p0, p2 - p0);
    if (glm::length(n) < 1e-12f) n = glm::cross(p2 - p0, p3 - p0);
    n = glm::normalize(n);
    const auto a = addVertex(p, p0, n, t0), b = addVertex(p, p1, n, t1);
    const auto c = addVertex(p, p2, n, t2), d = addVertex(p, p3, n, t3);
    pushTri(p, flips_, a, b, c);
    pushTri(p, flips_, a, c, d);
}

// Makes texture coordinates in metres: p0 is the origin, u runs towards p1 and v lies at right
// angles to it within the face. A slanted quad therefore gets an unstretched texture, unlike with
// projectUV.
void MeshBuilder::quad(int mat, glm::vec3 p0, glm::vec3 p1, glm::vec3 p2, glm::vec3 p3) {
    const glm::vec3 u = p1 - p0;
    const float ul = glm::length(u);
    const glm::vec3 ue = ul > 0.0f ? u / ul : glm::vec3(1, 0, 0);
    const glm::vec3 n = glm::normalize(glm::cross(p1 - p0, p2 - p0));
    const glm::vec3 ve = glm::cross(n, ue);
    auto uv = [&](glm::vec3 q) { return Vec2(glm::dot(q - p0, ue), glm::dot(q - p0, ve)); };
    quad(mat, p0, p1, p2, p3, uv(p0), uv(p1), uv(p2), uv(p3));
}

void MeshBuilder::triangle(int mat, glm::vec3 p0, glm::vec3 p1, glm::vec3 p2) {
    auto& p = primitive(mat);
    const glm::vec3 n = glm::normalize(glm::cross(p1 - p0, p2 - p0));
    const glm::vec3 ue = glm::normalize(p1 - p0), ve = glm::cross(n, ue);
    auto uv = [&](glm::vec3 q) { return Vec2(glm::dot(q - p0, ue), glm::dot(q - p0, ve)); };
    const auto a = addVertex(p, p0, n, uv(p0)), b = addVertex(p, p1, n, uv(p1)),
               c = addVertex(p, p2, n, uv(p2));
    pushTri(p, flips_, a, b, c);
}

// lo must be the smaller corner on each axis, as a negative extent would turn faces inward.
void MeshBuilder::box(int mat, glm::vec3 lo, glm::vec3 hi) {
    const glm::vec3 d = hi - lo;
    struct Face {
        glm::vec3 o, u, v;
        int axis;
    };
    // For each face u x v points outward, so o, o+u, o+u+v, o+v run counter-clockwise from
    // outside. The first one has u = -z and v = +y, which gives +x.
    const Face faces[6] = {
        {{hi.x, lo.y, hi.z}, {0, 0, -d.z}, {0, d.y, 0}, 0},
        {{lo.x, lo.y, lo.z}, {0, 0, d.z}, {0, d.y, 0}, 0},
        {{lo.x, lo.y, hi.z}, {d.x, 0, 0}, {0, d.y, 0}, 2},
        {{hi.x, lo.y, lo.z}, {-d.x, 0, 0}, {0, d.y, 0}, 2},
        {{lo.x, hi.y, hi.z}, {d.x, 0, 0}, {0, 0, -d.z}, 1},
        {{lo.x, lo.y, lo.z}, {d.x, 0, 0}, {0, 0, d.z}, 1},
    };
    for (const auto& f : faces) {
        const glm::vec3 a = f.o, b = f.o + f.u, c = f.o + f.u + f.v, e = f.o + f.v;
        quad(mat, a, b, c, e, projectUV(a, f.axis), projectUV(b, f.axis), projectUV(c, f.axis),
             projectUV(e, f.axis));
    }
}

// Lays a grid on each side of the box and pulls its outer points in to a distance r from a smaller
// inner box. This rounds edges and corners in one step.
void MeshBuilder::roundedBox(int mat, glm::vec3 lo, glm::vec3 hi, float r, int n) {
    const glm::vec3 ext = hi - lo;
    // Staying below half the shortest side keeps the inner box from turning inside out: a 0.1 m
    // thick board asked for r = 0.06 gets 0.0499.
    r = std::min(r, 0.499f * std::min({ext.x, ext.y, ext.z}));
    if (r <= 1e-5f) {
        box(mat, lo, hi);
        return;
    }
    // Splits the n cells of a side into nc for each rounding and nf for the flat part. n = 8 gives
    // 2 + 4 + 2 cells and 9 coordinates; a very small n still gives 1 + 1 + 1.
    const int nc = std::max(1, n / 4);
    const int nf = std::max(1, n - 2 * nc);
    // Coordinates along one axis: the corner rounding sampled at even angles, then the flat middle.
    auto coords = [&](float a, float b) {
        // The tangent makes the arc steps equal in angle. With nc = 2 the first three values are
        // a, a + 0.586r and a + r, and the far end mirrors them.
        std::vector<float> c;
        for (int k = 0; k <= nc; ++k)
            c.push_back(a + r - r * std::tan(0.25f * kPi * float(nc - k) / float(nc)));
        for (int k = 1; k < nf; ++k) c.push_back(a + r + (b - a - 2 * r) * float(k) / float(nf));
        for (int k = 0; k <= nc; ++k) c.push_back(b - r + r * std::tan(0.25f * kPi * float(k) / float(nc)));
        return c;
    };
    const glm::vec3 qlo = lo + r, qhi = hi - r;
    auto& p = primitive(mat);
    for (int axis = 0; axis < 3; ++axis) {
        const int au = (axis + 1) % 3, av = (axis + 2) % 3;
        const auto cu = coords(lo[au], hi[au]);
        const auto cv = coords(lo[av], hi[av]);
        for (int side = 0; side < 2; ++side) {
            const float s = side == 0 ? 1.0f : -1.0f;
            const float plane = side == 0 ? hi[axis] : lo[axis];
            const std::uint32_t base = static_cast<std::uint32_t>(p.positions.size());
            for (float v : cv) {
                for (float u : cu) {
                    glm::vec3 q;
                    q[axis] = plane;
                    q[au] = u;
                    q[av] = v;
                    // c is the nearest point of the inner box. Over the flat middle q - c is just
                    // r along the axis, so the point stays put; near an edge it leans outward and
                    // gives the smooth normal as well. The offset is at least r long, so
                    // normalising it is well defined. Neighbouring sides share the same edge
                    // points and so meet without a gap.
                    const glm::vec3 c = glm::clamp(q, qlo, qhi);
                    const glm::vec3 nn = glm::normalize(q - c);
                    const glm::vec3 pos = c + r * nn;
                    addVertex(p, pos, nn, projectUV(pos, axis));
                }
            }
            const std::uint32_t w = static_cast<std::uint32_t>(cu.size());
            // cross(e_au, e_av) = e_axis, so the +side keeps the grid order and the -side reverses it.
            const bool outward = s > 0.0f;
            for (std::uint32_t j = 0; j + 1 < cv.size(); ++j) {
                for (std::uint32_t i = 0; i + 1 < w; ++i) {
                    const std::uint32_t a = base + j * w + i, b = a + 1, c = a + w + 1, d = a + w;
                    if (outward) {
                        pushTri(p, flips_, a, b, c);
                        pushTri(p, flips_, a, c, d);
                    } else {
                        pushTri(p, flips_, a, c, b);
                        pushTri(p, flips_, a, d, c);
                    }
                }
            }
        }
    }
}

void MeshBuilder::cylinder(int mat, glm::vec3 base, float r, float h, int segments, bool caps) {
    rod(mat, base, base + glm::vec3(0, h, 0), r, segments, caps);
}

// Builds a tube from a to b, with optional end discs. Without caps it is open and has only
// outward-facing triangles.
void MeshBuilder::rod(int mat, glm::vec3 a, glm::vec3 b, float r, int segments, bool caps) {
    const glm::vec3 d = b - a;
    const float h = glm::length(d);
    // Ends that coincide give no direction for the axis, so nothing is added.
    if (h < 1e-6f) return;
    const glm::vec3 ax = d / h;
    glm::vec3 t1, t2;
    basisOf(ax, t1, t2);
    // basisOf gives t1 x t2 = ax; the side winds counter-clockwise about ax seen from outside.
    auto& p = primitive(mat);
    const std::uint32_t base = static_cast<std::uint32_t>(p.positions.size());
    // One column more than there are segments: the last repeats the first position with u at the
    // full circumference, so the texture does not run backwards across the seam. Each column adds
    // its vertex at a, then the one at b, hence the steps of 2 in the indices below.
    for (int i = 0; i <= segments; ++i) {
        const float ang = 2.0f * kPi * float(i) / float(segments);
        const glm::vec3 rad = std::cos(ang) * t1 + std::sin(ang) * t2;
        const float u = ang * r;
        addVertex(p, a + r * rad, rad, {u, 0.0f});
        addVertex(p, b + r * rad, rad, {u, h});
    }
    for (int i = 0; i < segments; ++i) {
        const std::uint32_t a0 = base + 2 * i, a1 = a0 + 1, b0 = a0 + 2, b1 = a0 + 3;
        pushTri(p, flips_, a0, b0, b1);
        pushTri(p, flips_, a0, b1, a1);
    }
    if (!caps) return;
    // The caps need their own vertices because their normals point along the axis. The disc at a
    // faces the other way, so its triangles are wound in reverse.
    for (int end = 0; end < 2; ++end) {
        const glm::vec3 c = end == 0 ? a : b;
        const glm::vec3 n = end == 0 ? -ax : ax;
        const std::uint32_t cb = static_cast<std::uint32_t>(p.positions.size());
        addVertex(p, c, n, {0.0f, 0.0f});
        for (int i = 0; i < segments; ++i) {
            const float ang = 2.0f * kPi * float(i) / float(segments);
            const glm::vec3 rad = std::cos(ang) * t1 + std::sin(ang) * t2;
            addVertex(p, c + r * rad, n, Vec2(std::cos(ang), std::sin(ang)) * r);
        }
        for (int i = 0; i < segments; ++i) {
            const std::uint32_t x = cb + 1 + i, y = cb + 1 + (i + 1) % segments;
            if (end == 1)
                pushTri(p, flips_, cb, x, y);
            else
                pushTri(p, flips_, cb, y, x);
        }
    }
}

// Turns a profile of (radius, height) points round the vertical axis through centre. The surface
// faces outward where the profile rises and inward where it falls, so a cup is drawn up its
// outside and down its inside. Fewer than two points add nothing.
void MeshBuilder::lathe(int mat, glm::vec3 centre, const std::vector<Vec2>& profile, int segments) {
    const std::size_t m = profile.size();
    if (m < 2) return;
    // Unit normals of the profile's segments in the (radius, height) plane.
    std::vector<Vec2> seg(m - 1);
    for (std::size_t i = 0; i + 1 < m; ++i) {
        const Vec2 t = profile[i + 1] - profile[i];
        const float len = glm::length(t);
        // The direction turned by a quarter: a rising segment (0, 1) gets the outward normal (1,
        // 0). Repeated points get a zero normal, which adds nothing to the mean below.
        seg[i] = len > 1e-9f ? Vec2(t.y, -t.x) / len : Vec2(0.0f);
    }
    // Rows of vertices round the axis: a smooth profile point gives one row with the mean of its segments'
    // normals; a crease (segments more than 40 degrees apart, such as a rim) gives one row per side.
    struct Row {
        Vec2 p, n;
        float v;
    };
    std::vector<Row> rows;
    // Rows that each profile segment starts and ends on. Three points with a crease in the middle
    // make rows 0 to 3, where segment 0 uses 0 and 1, and segment 1 uses 2 and 3; nothing joins
    // the twin rows 1 and 2.
    std::vector<std::size_t> segStart(m - 1), segEnd(m - 1);
    float arc = 0.0f;
    for (std::size_t i = 0; i < m; ++i) {
        if (i > 0) arc += glm::length(profile[i] - profile[i - 1]);
        // 0.766 is the cosine of 40 degrees. A wall that turns into a flat top has normals (1, 0)
        // and (0, 1) with a product of 0, so it is split.
        const bool crease = i > 0 && i + 1 < m && glm::dot(seg[i - 1], seg[i]) < 0.766f;
        if (crease) {
            segEnd[i - 1] = rows.size();
            rows.push_back({profile[i], seg[i - 1], arc});
            segStart[i] = rows.size();
            rows.push_back({profile[i], seg[i], arc});
            continue;
        }
        Vec2 nn(0.0f);
        if (i > 0) nn += seg[i - 1];
        if (i + 1 < m) nn += seg[i];
        const float len = glm::length(nn);
        if (i > 0) segEnd[i - 1] = rows.size();
        if (i + 1 < m) segStart[i] = rows.size();
        rows.push_back({profile[i], len > 1e-9f ? nn / len : Vec2(1, 0), arc});
    }
    auto& p = primitive(mat);
    const std::uint32_t base = static_cast<std::uint32_t>(p.positions.size());
    const std::uint32_t R = static_cast<std::uint32_t>(rows.size());
    // The last column repeats the first for the texture seam. u depends on the angle alone, so the
    // pattern narrows towards the axis, while v follows the length along the profile.
    for (int s = 0; s <= segments; ++s) {
        const float ang = 2.0f * kPi * float(s) / float(segments);
        const float ca = std::cos(ang), sa = std::sin(ang);
        for (const Row& r : rows) {
            const glm::vec3 pos = centre + glm::vec3(r.p.x * ca, r.p.y, -r.p.x * sa);
            addVertex(p, pos, glm::vec3(r.n.x * ca, r.n.y, -r.n.x * sa), {ang * 0.2f, r.v});
        }
    }
    for (int s = 0; s < segments; ++s) {
        for (std::size_t j = 0; j + 1 < m; ++j) {
            const std::uint32_t a = base + s * R + static_cast<std::uint32_t>(segStart[j]), b = a + R;
            const std::uint32_t d = base + s * R + static_cast<std::uint32_t>(segEnd[j]), c = d + R;
            // The angle runs counter-clockwise seen from above, so (a, b, c) faces outward.
            if (profile[j].x > 1e-7f) pushTri(p, flips_, a, b, c);
            // A profile point on the axis gives the same position in every column, so one triangle
            // of each cell would have no area. The test above drops it at the lower end, this one
            // at the upper end.
            if (profile[j + 1].x > 1e-7f) pushTri(p, flips_, a, c, d);
        }
    }
}

// Runs a half-circle profile from the bottom pole to the top, with the pole radius set to exactly
// 0 so that lathe treats those points as lying on the axis. Neighbouring profile segments turn by
// 180 / rings degrees: 5 rings give 36 and smooth shading, but 4 give 45, which lathe splits as a
// crease.
void MeshBuilder::sphere(int mat, glm::vec3 centre, float r, int rings, int segments) {
    std::vector<Vec2> prof;
    for (int i = 0; i <= rings; ++i) {
        const float t = -0.5f * kPi + kPi * float(i) / float(rings);
        prof.push_back({i == 0 || i == rings ? 0.0f : r * std::cos(t), r * std::sin(t)});
    }
    lathe(mat, centre, prof, segments);
}

// The ring lies flat around centre: R reaches the middle of the tube and r is the tube's own
// radius. Both directions repeat their first row of vertices at the end, so u and v can run a full
// turn.
void MeshBuilder::torus(int mat, glm::vec3 centre, float R, float r, int ringSegments, int tubeSegments) {
    auto& p = primitive(mat);
    const std::uint32_t base = static_cast<std::uint32_t>(p.positions.size());
    for (int i = 0; i <= ringSegments; ++i) {
        const float a = 2.0f * kPi * float(i) / float(ringSegments);
        const glm::vec3 dir(std::cos(a), 0.0f, -std::sin(a));
        for (int j = 0; j <= tubeSegments; ++j) {
            const float b = 2.0f * kPi * float(j) / float(tubeSegments);
            const glm::vec3 nn = std::cos(b) * dir + glm::vec3(0, std::sin(b), 0);
            addVertex(p, centre + R * dir + r * nn, nn, {a * R, b * r});
        }
    }
    const std::uint32_t w = static_cast<std::uint32_t>(tubeSegments + 1);
    for (int i = 0; i < ringSegments; ++i) {
        for (int j = 0; j < tubeSegments; ++j) {
            const std::uint32_t a = base + i * w + j, b = a + w, c = b + 1, d = a + 1;
            pushTri(p, flips_, a, b, c);
            pushTri(p, flips_, a, c, d);
        }
    }
}

// Cuts off one corner ("ear") at a time until three points remain. The outline must be
// counter-clockwise, without holes or self-crossings. The result holds indices into pts, n - 2
// triangles for a simple outline: a square gives (3, 0, 1) and then (1, 2, 3). Fewer than three
// points give none.
std::vector<std::uint32_t> triangulate(const std::vector<Vec2>& pts) {
    std::vector<std::uint32_t> out;
    std::vector<std::uint32_t> idx(pts.size());
    for (std::uint32_t i = 0; i < idx.size(); ++i) idx[i] = i;
    auto cross2 = [](Vec2 a, Vec2 b, Vec2 c) {
        return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
    };
    std::size_t guard = 0;
    while (idx.size() > 3 && guard++ < 100000) {
        bool clipped = false;
        for (std::size_t i = 0; i < idx.size(); ++i) {
            const std::uint32_t a = idx[(i + idx.size() - 1) % idx.size()], b = idx[i],
                                c = idx[(i + 1) % idx.size()];
            // Skips corners that bend inward or run straight, as they cannot be cut off.
            if (cross2(pts[a], pts[b], pts[c]) <= 1e-12f) continue;
            bool inside = false;
            for (std::uint32_t k : idx) {
                if (k == a || k == b || k == c) continue;
                // Points on the triangle's border count as inside too, so a cut does not pass
                // through another corner.
                if (cross2(pts[a], pts[b], pts[k]) >= 0 && cross2(pts[b], pts[c], pts[k]) >= 0 &&
                    cross2(pts[c], pts[a], pts[k]) >= 0) {
                    inside = true;
                    break;
                }
            }
            if (inside) continue;
            out.insert(out.end(), {a, b, c});
            idx.erase(idx.begin() + static_cast<std::ptrdiff_t>(i));
            clipped = true;
            break;
        }
        // With no corner left to cut, another pass would find the same, so the loop ends with the
        // triangles found so far.
        if (!clipped) break;
    }
    if (idx.size() == 3) out.insert(out.end(), {idx[0], idx[1], idx[2]});
    return out;
}

// Raises an outline of (x, z) points into a solid between y0 and y1, where y0 must be the lower
// one. The outline may be given in either direction.
void MeshBuilder::extrudeY(int mat, const std::vector<Vec2>& outline, float y0, float y1) {
    std::vector<Vec2> o = outline;
    float area = 0.0f;
    for (std::size_t i = 0; i < o.size(); ++i) {
        const Vec2 a = o[i], b = o[(i + 1) % o.size()];
        // Sums to twice the signed area; only the sign is used, to bring the outline into the
        // order triangulate needs.
        area += a.x * b.y - b.x * a.y;
    }
    if (area < 0.0f) std::reverse(o.begin(), o.end());
    const auto tris = triangulate(o);
    auto& p = primitive(mat);
    for (int cap = 0; cap < 2; ++cap) {
        const float y = cap == 0 ? y0 : y1;
        const glm::vec3 n(0.0f, cap == 0 ? -1.0f : 1.0f, 0.0f);
        const std::uint32_t base = static_cast<std::uint32_t>(p.positions.size());
        for (const Vec2& q : o) addVertex(p, {q.x, y, q.y}, n, {q.x, q.y});
        // Since x cross z points down, triangles in outline order face downward. That suits the
        // bottom cap, and the top swaps two corners.
        for (std::size_t t = 0; t + 2 < tris.size(); t += 3) {
            if (cap == 0)
                pushTri(p, flips_, base + tris[t], base + tris[t + 1], base + tris[t + 2]);
            else
                pushTri(p, flips_, base + tris[t], base + tris[t + 2], base + tris[t + 1]);
        }
    }
    for (std::size_t i = 0; i < o.size(); ++i) {
        const Vec2 a = o[i], b = o[(i + 1) % o.size()];
        // Going from b to a makes the wall face away from the solid. Each wall has its own
        // vertices and so a hard edge, and its texture starts afresh at b.
        quad(mat, {b.x, y0, b.y}, {a.x, y0, a.y}, {a.x, y1, a.y}, {b.x, y1, b.y});
    }
}

// Makes a lumpy ellipsoid from a 20-sided solid. Each subdivision turns one triangle into four, so
// 2 give 320 triangles on 162 vertices.
void MeshBuilder::blob(int mat, glm::vec3 centre, glm::vec3 radii, int subdivisions, float noise,
                       std::uint32_t seed) {
    const float t = 1.618034f;
    std::vector<glm::vec3> v = {{-1, t, 0},  {1, t, 0},  {-1, -t, 0}, {1, -t, 0}, {0, -1, t},  {0, 1, t},
                                {0, -1, -t}, {0, 1, -t}, {t, 0, -1},  {t, 0, 1},  {-t, 0, -1}, {-t, 0, 1}};
    for (auto& x : v) x = glm::normalize(x);
    std::vector<std::uint32_t> f = {0, 11, 5,  0, 5,  1, 0, 1, 7, 0, 7,  10, 0, 10, 11, 1, 5, 9, 5, 11,
                                    4, 11, 10, 2, 10, 7, 6, 7, 1, 8, 3,  9,  4, 3,  4,  2, 3, 2, 6, 3,
                                    6, 8,  3,  8, 9,  4, 9, 5, 2, 4, 11, 6,  2, 10, 8,  6, 7, 9, 8, 1};
    for (int s = 0; s < subdivisions; ++s) {
        std::map<std::uint64_t, std::uint32_t> cache;
        auto mid = [&](std::uint32_t a, std::uint32_t b) {
            // The smaller index goes first, so both triangles on an edge find the same midpoint.
            // Without that the vertices would be doubled and the shading would show every facet.
            const std::uint64_t key = (std::uint64_t(std::min(a, b)) << 32) | std::max(a, b);
            auto it = cache.find(key);
            if (it != cache.end()) return it->second;
            v.push_back(glm::normalize(v[a] + v[b]));
            const auto i = static_cast<std::uint32_t>(v.size() - 1);
            cache.emplace(key, i);
            return i;
        };
        std::vector<std::uint32_t> nf;
        for (std::size_t k = 0; k < f.size(); k += 3) {
            const auto a = f[k], b = f[k + 1], c = f[k + 2];
            const auto ab = mid(a, b), bc = mid(b, c), ca = mid(c, a);
            // Three corner triangles and the middle one, all wound like their parent.
            nf.insert(nf.end(), {a, ab, ca, b, bc, ab, c, ca, bc, ab, bc, ca});
        }
        f.swap(nf);
    }
    // Lumps: a few seeded waves over the direction.
    glm::vec3 k[4];
    float ph[4];
    for (int i = 0; i < 4; ++i) {
        // Wave vectors of length 3, 5, 7 and 9 in seeded directions. The small offset prevents
        // normalising a zero vector.
        k[i] = glm::normalize(glm::vec3(hash01(seed, 3 * i) - 0.5f, hash01(seed, 3 * i + 1) - 0.5f,
                                        hash01(seed, 3 * i + 2) - 0.5f) +
                              glm::vec3(1e-3f)) *
               (3.0f + 2.0f * float(i));
        ph[i] = 6.2831853f * hash01(seed, 100 + i);
    }
    std::vector<glm::vec3> pos(v.size()), nrm(v.size(), glm::vec3(0.0f));
    for (std::size_t i = 0; i < v.size(); ++i) {
        float d = 0.0f;
        // Faster waves count for less, so the sum stays within about 2.08 either way. A noise of
        // 0.2 changes the radius by at most some 21 percent, and values below about 0.96 keep it
        // positive.
        for (int j = 0; j < 4; ++j) d += std::sin(glm::dot(k[j], v[i]) + ph[j]) / float(j + 1);
        pos[i] = centre + v[i] * radii * (1.0f + noise * 0.5f * d);
    }
    for (std::size_t q = 0; q < f.size(); q += 3) {
        // Left unnormalised, so larger triangles weigh more in the shared vertex normals.
        const glm::vec3 n = glm::cross(pos[f[q + 1]] - pos[f[q]], pos[f[q + 2]] - pos[f[q]]);
        for (int j = 0; j < 3; ++j) nrm[f[q + j]] += n;
    }
    auto& p = primitive(mat);
    const std::uint32_t base = static_cast<std::uint32_t>(p.positions.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        const float len = glm::length(nrm[i]);
        addVertex(p, pos[i], len > 0 ? nrm[i] / len : v[i], {std::atan2(v[i].x, v[i].z), v[i].y});
    }
    for (std::size_t q = 0; q < f.size(); q += 3)
        pushTri(p, flips_, base + f[q], base + f[q + 1], base + f[q + 2]);
}

// Hands over the collected primitives, leaving out those without triangles, and empties the
// builder. Name, role and transform stay as they were, so shapes added later start a new mesh
// under the same settings.
MeshData MeshBuilder::finish() {
    MeshData m;
    m.name = name_;
    m.role = role_;
    for (auto& [mat, prim] : prims_) {
        if (!prim.indices.empty()) m.primitives.push_back(std::move(prim));
    }
    prims_.clear();
    return m;
}

} // namespace qm::house
