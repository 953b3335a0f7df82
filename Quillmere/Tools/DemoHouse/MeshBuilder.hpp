#pragma once
// Triangle geometry for the demo house: per-material vertex and index lists with flat or smooth normals and
// texture coordinates in metres scaled per material. Shapes are placed through the builder's current
// transform, so a furniture piece is modelled in its own frame and set down in the room.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <glm/glm.hpp>

namespace qm::house {

// One primitive's worth of geometry: every triangle uses one material.
struct Primitive {
    int material = 0;
    std::vector<glm::vec3> positions;
    std::vector<glm::vec3> normals;
    std::vector<glm::vec2> uvs;
    std::vector<std::uint32_t> indices;

    std::size_t triangleCount() const { return indices.size() / 3; }
};

// A named mesh with an optional role (written as the mesh's extras.role).
struct MeshData {
    std::string name;
    std::string role;
    std::vector<Primitive> primitives; // ordered by material index
    std::size_t triangleCount() const;
};

// A two-dimensional outline point (x, z in a shape's own plan, or u, v along a wall).
using Vec2 = glm::vec2;

class MeshBuilder {
public:
    // `uvScale` gives, per material index, how many texture repeats a metre holds (1 when not listed).
    explicit MeshBuilder(std::string name, std::string role = {},
                         const std::vector<float>* uvScale = nullptr);

    // The transform applied to everything added after it (model space to the mesh's space).
    void setTransform(const glm::mat4& m);
    void resetTransform() { setTransform(glm::mat4(1.0f)); }
    const glm::mat4& transform() const { return xf_; }

    // A planar quad p0 p1 p2 p3, counter-clockwise seen from its front; UVs are given in metres.
    void quad(int mat, glm::vec3 p0, glm::vec3 p1, glm::vec3 p2, glm::vec3 p3, Vec2 t0, Vec2 t1, Vec2 t2,
              Vec2 t3);
    // A planar quad with UVs projected onto its own edges (p0 at the origin, p0->p1 along u).
    void quad(int mat, glm::vec3 p0, glm::vec3 p1, glm::vec3 p2, glm::vec3 p3);
    void triangle(int mat, glm::vec3 p0, glm::vec3 p1, glm::vec3 p2);

    // An axis-aligned box in the current frame, flat shaded, UVs projected per face.
    void box(int mat, glm::vec3 lo, glm::vec3 hi);
    // A box with rounded edges and corners (radius r), smooth shaded; `n` segments across each face.
    void roundedBox(int mat, glm::vec3 lo, glm::vec3 hi, float r, int n);
    // A cylinder along +y from `base` with radius r and height h; smooth sides, flat caps.
    void cylinder(int mat, glm::vec3 base, float r, float h, int segments, bool caps = true);
    // A cylinder between two points.
    void rod(int mat, glm::vec3 a, glm::vec3 b, float r, int segments, bool caps = true);
    // A surface of revolution about the y axis through `centre`: profile points (radius, height), from
    // bottom to top; radius 0 closes the surface at that point.
    void lathe(int mat, glm::vec3 centre, const std::vector<Vec2>& profile, int segments);
    // A UV sphere.
    void sphere(int mat, glm::vec3 centre, float r, int rings, int segments);
    // A torus in the x-z plane about `centre`: ring radius R, tube radius r.
    void torus(int mat, glm::vec3 centre, float R, float r, int ringSegments, int tubeSegments);
    // A prism of a simple polygon in the x-z plane (counter-clockwise seen from above), from y0 to y1.
    void extrudeY(int mat, const std::vector<Vec2>& outline, float y0, float y1);
    // An icosphere whose vertices are pushed out by `noise` (a deterministic hash of the direction): tree
    // crowns and shrubs.
    void blob(int mat, glm::vec3 centre, glm::vec3 radii, int subdivisions, float noise, std::uint32_t seed);

    // The primitive that collects one material's triangles (made on first use).
    Primitive& primitive(int mat);
    MeshData finish();

private:
    std::uint32_t addVertex(Primitive& p, glm::vec3 pos, glm::vec3 nrm, Vec2 uv);
    float scaleOf(int mat) const;

    std::string name_;
    std::string role_;
    const std::vector<float>* uvScale_;
    std::map<int, Primitive> prims_;
    glm::mat4 xf_{1.0f};
    glm::mat3 nxf_{1.0f};
    bool flips_ = false;
};

// Triangulates a simple polygon (counter-clockwise) by ear clipping; returns index triples.
std::vector<std::uint32_t> triangulate(const std::vector<Vec2>& outline);

// A stable pseudo-random number in [0, 1) from a seed and a counter.
float hash01(std::uint32_t seed, std::uint32_t n);

} // namespace qm::house
