#pragma once
// Straight walls with rectangular openings, their reveals, and what sits in the openings.
#include <vector>

#include "MeshBuilder.hpp"

namespace qm::house {

struct Opening {
    float u0, u1; // along the wall, metres from its start
    float v0, v1; // heights
    enum Kind { Window, FrostedWindow, Door, GlassDoor, InteriorDoor } kind = Window;
    // Interior doors: which face the leaf swings toward (true: face B) and whether the hinge is at u0.
    bool swingToB = true;
    bool hingeAtStart = true;
};

// A wall runs from `origin` (x, z) along the unit axis `dir` (x, z) for `length`; its thickness grows along
// the left-hand normal n = (-dir.z, dir.x). Face A is at w = 0 (facing -n), face B at w = thickness.
struct WallSpec {
    glm::vec2 origin;
    glm::vec2 dir;
    float length = 0.0f;
    float thickness = 0.0f;
    float y0 = 0.0f, y1 = 0.0f;
    int matA = 0, matB = 0, capMat = 0;
    bool capStart = false, capEnd = false, capTop = true;
    std::vector<Opening> openings;

    glm::vec2 normal() const { return {-dir.y, dir.x}; }
    glm::vec3 at(float u, float w, float y) const;
    // Wall coordinate u of a world coordinate along the wall's axis.
    float uOf(float worldAlong) const;
};

void buildWall(MeshBuilder& mb, const WallSpec& wall);
// An axis-aligned box given in wall coordinates.
void wallBox(MeshBuilder& mb, const WallSpec& wall, int mat, float u0, float u1, float w0, float w1, float y0,
             float y1);
// Frames, glass and leaves for every opening of the wall.
void buildOpenings(MeshBuilder& windows, MeshBuilder& doors, const WallSpec& wall);

} // namespace qm::house
