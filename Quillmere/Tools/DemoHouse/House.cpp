/*
 * Builds the demo house as a scene: materials and images, a list of meshes, and a tree of nodes
 * that name, group and place them. One set of wall specifications from wallPlan feeds the wall
 * meshes and the window and door meshes, so the holes and what fills them agree. The helpers for
 * floors, stairs, roof and garden each fill a MeshBuilder and return finished mesh data, which
 * buildHouse registers through addMesh and addNode. Links are plain indices into those two lists,
 * so a mesh is added before the node that shows it and children before their group. World y is up,
 * the street side is +z, and the ground-floor finish lies at y = 0.
 */
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "Furniture.hpp"
#include "HouseModel.hpp"
#include "HousePlan.hpp"
#include "Walls.hpp"

namespace qm::house {

using namespace plan;
using glm::vec3;
namespace fu = furniture;

// Takes ownership of the mesh and returns its index, which is what nodes store. Appending leaves
// earlier indices valid; removing or reordering entries would break the nodes that already hold
// one.
int HouseModel::addMesh(MeshData mesh) {
    meshes.push_back(std::move(mesh));
    return static_cast<int>(meshes.size() - 1);
}

// Returns the node's index for use in a parent's child list or in the roots. Nothing is linked
// here, so a node whose index is dropped stays in the list without a parent.
int HouseModel::addNode(NodeDef node) {
    nodes.push_back(std::move(node));
    return static_cast<int>(nodes.size() - 1);
}

// Counts by placement, not by stored mesh: the dining chair mesh is placed by eight nodes (six at
// the table, two at desks), so its triangles count eight times. Group nodes carry mesh -1 and add
// nothing.
std::size_t HouseModel::placedTriangles() const {
    std::size_t n = 0;
    for (const auto& node : nodes)
        if (node.mesh >= 0) n += meshes[static_cast<std::size_t>(node.mesh)].triangleCount();
    return n;
}

namespace {

// Metres of height gained per metre travelled in z towards the ridge. kRidgeY below is computed
// from it, so it has to be defined first.
const float kRoofRise = std::tan(glm::radians(kRoofPitchDeg));
// The ridge runs along x at z = 0, so the roof climbs over the half depth kOuterZ. The gables and
// the roof slabs both start from this height, which keeps their slopes in the same plane.
const float kRidgeY = kEaves + kOuterZ * kRoofRise;

// A horizontal rectangle facing up (or down), texture coordinates in world metres.
void flat(MeshBuilder& mb, int mat, float x0, float x1, float z0, float z1, float y, bool up = true) {
    // The two branches list the corners in opposite directions, because the winding decides which
    // way the face looks. From (x0, z1) to (x1, z1) to (x1, z0) the cross product of the edges
    // points to +y; the other order gives -y.
    if (up)
        mb.quad(mat, {x0, y, z1}, {x1, y, z1}, {x1, y, z0}, {x0, y, z0}, {x0, z1}, {x1, z1}, {x1, z0},
                {x0, z0});
    else
        mb.quad(mat, {x0, y, z0}, {x1, y, z0}, {x1, y, z1}, {x0, y, z1}, {x0, z0}, {x1, z0}, {x1, z1},
                {x0, z1});
}

// A triangle turned to face `want`.
void facing(MeshBuilder& mb, int mat, vec3 a, vec3 b, vec3 c, vec3 want) {
    // The cross product gives the normal of the current winding. If it points away from `want`,
    // swapping two corners reverses it without moving the triangle, so callers may list corners in
    // either order.
    if (glm::dot(glm::cross(b - a, c - a), want) < 0.0f) std::swap(b, c);
    mb.triangle(mat, a, b, c);
}

// Kept as two lists because the two kinds of wall end up in separate meshes under separate nodes,
// while their openings are gathered into shared window and door meshes.
struct Walls {
    std::vector<WallSpec> exterior, interior;
};

// Each wall starts at a point on its face A, runs along a unit direction (x, z) and gains its
// thickness towards (-dz, dx). That is why the outer walls run in different directions: south
// along +x thickens to +z, north along -x to -z, west along +z to -x and east along -z to +x, in
// each case outward. Reversing a direction would push the wall into the room and mirror its
// openings.
Walls wallPlan() {
    Walls w;
    using O = Opening;
    // The outer walls start level with the underside of the ground slab in floors(), not at the
    // finished floor.
    const float y0 = -0.25f;
    // Exterior walls, face A inside (plaster), face B outside (brick).
    WallSpec south{{-kOuterX, kInnerZ},
                   {1, 0},
                   2 * kOuterX,
                   kExtWall,
                   y0,
                   kEaves,
                   MatPlaster,
                   MatBrick,
                   MatBrick,
                   true,
                   true,
                   true,
                   {}};
    // An opening is {u0, u1, v0, v1, kind}: u in metres along the wall from its start, v as a
    // world height, not a height above the wall's base. The front door therefore has v0 = 0
    // although the wall begins at -0.25. One wall spans both storeys, so the upper windows, from v
    // = 3.75, share the list.
    south.openings = {{1.0f, 3.8f, 0.45f, 2.25f, O::Window}, {5.05f, 6.05f, 0.0f, 2.15f, O::Door},
                      {8.3f, 10.7f, 0.95f, 2.2f, O::Window}, {1.6f, 3.4f, 3.75f, 5.05f, O::Window},
                      {5.2f, 5.9f, 3.75f, 5.05f, O::Window}, {8.6f, 10.4f, 3.75f, 5.05f, O::Window}};
    WallSpec north{{kOuterX, -kInnerZ},
                   {-1, 0},
                   2 * kOuterX,
                   kExtWall,
                   y0,
                   kEaves,
                   MatPlaster,
                   MatBrick,
                   MatBrick,
                   true,
                   true,
                   true,
                   {}};
    // This wall runs towards -x, so u counts from the +x end and x = kOuterX - u. The glass door
    // at 8.6 to 11.0 is thus near the -x end, where the terrace lies.
    north.openings = {{8.6f, 11.0f, 0.0f, 2.2f, O::GlassDoor}, {5.5f, 6.5f, 1.0f, 2.2f, O::Window},
                      {1.4f, 3.4f, 1.05f, 2.2f, O::Window},    {8.6f, 10.4f, 3.75f, 5.05f, O::Window},
                      {5.5f, 6.5f, 3.75f, 5.05f, O::Window},   {1.8f, 3.0f, 4.0f, 5.05f, O::FrostedWindow}};
    // The side walls cover just the inner depth, since the front and back walls run the full outer
    // width and already fill the corners. Here z = -kInnerZ + u; on the east wall, which runs the
    // other way, z = kInnerZ - u.
    WallSpec west{{-kInnerX, -kInnerZ},
                  {0, 1},
                  2 * kInnerZ,
                  kExtWall,
                  y0,
                  kEaves,
                  MatPlaster,
                  MatBrick,
                  MatBrick,
                  false,
                  false,
                  true,
                  {}};
    west.openings = {{3.3f, 5.1f, 0.9f, 2.2f, O::Window},
                     {5.8f, 7.0f, 3.9f, 5.05f, O::Window},
                     {1.4f, 2.6f, 3.9f, 5.05f, O::Window}};
    WallSpec east{{kInnerX, kInnerZ}, {0, -1},  2 * kInnerZ, kExtWall, y0,   kEaves, MatPlaster,
                  MatBrick,           MatBrick, false,       false,    true, {}};
    east.openings = {{1.6f, 3.0f, 0.95f, 2.2f, O::Window}, {1.8f, 3.0f, 3.9f, 5.05f, O::Window}};
    w.exterior = {south, north, west, east};

    // Interior walls: face A toward the hall and landing (or bedroom 2, the bathroom).
    const float t = kWestCross1 - kWestCross0;
    // Room doors share one size, 0.9 m by 2.1 m, so the position along the wall is enough. The
    // flag tells which jamb carries the hinges: the one at u0 or the one at u1.
    auto door = [](float u0, bool hingeAtStart) {
        O o{u0, u0 + 0.9f, 0.0f, 2.1f, O::InteriorDoor};
        o.hingeAtStart = hingeAtStart;
        return o;
    };
    // Lifts an opening by one storey. This is needed because v is a world height and door() gives
    // ground-floor values: 0 to 2.1 becomes kFirstFloor to kFirstFloor + 2.1.
    auto upper = [](O o) {
        o.v0 += kFirstFloor;
        o.v1 += kFirstFloor;
        return o;
    };
    // The ground-floor cross walls stop at the underside of the first-floor slab and the upper
    // ones start on top of it, so the slab passes between them unbroken.
    WallSpec westCross{{kWestCross1, -kInnerZ},
                       {0, 1},
                       2 * kInnerZ,
                       t,
                       0.0f,
                       kSlabBottom,
                       MatPlaster,
                       MatPlaster,
                       MatPlaster,
                       false,
                       false,
                       true,
                       {door(6.0f, true)}};
    WallSpec eastCross{{kEastCross0, kInnerZ},
                       {0, -1},
                       2 * kInnerZ,
                       t,
                       0.0f,
                       kSlabBottom,
                       MatPlaster,
                       MatPlaster,
                       MatPlaster,
                       false,
                       false,
                       true,
                       {door(6.6f, false)}};
    // The upper walls are copies, so they keep the line, direction and thickness of those below.
    // The heights and the openings must both be replaced, or the ground-floor door would be
    // carried along.
    WallSpec westUpper = westCross, eastUpper = eastCross;
    westUpper.y0 = kSlabTop;
    westUpper.y1 = kFirstCeiling;
    westUpper.openings = {upper(door(5.2f, true)), upper(door(1.6f, false))};
    eastUpper.y0 = kSlabTop;
    eastUpper.y1 = kFirstCeiling;
    eastUpper.openings = {upper(door(0.4f, true)), upper(door(5.8f, false))};
    // Fills the gap between the outer wall and the west cross wall, hence the length kWestCross0 +
    // kInnerX. Running along +x it thickens towards +z, so its sage face B looks into the main
    // bedroom.
    WallSpec bedPartition{{-kInnerX, kBedPartition0},
                          {1, 0},
                          kWestCross0 + kInnerX,
                          t,
                          kSlabTop,
                          kFirstCeiling,
                          MatPlaster,
                          MatPaintSage,
                          MatPlaster,
                          false,
                          false,
                          true,
                          {}};
    WallSpec bathPartition{{kEastCross1, kBathPartition0},
                           {1, 0},
                           kInnerX - kEastCross1,
                           t,
                           kSlabTop,
                           kFirstCeiling,
                           MatPlaster,
                           MatPlaster,
                           MatPlaster,
                           false,
                           false,
                           true,
                           {}};
    w.interior = {westCross, eastCross, westUpper, eastUpper, bedPartition, bathPartition};
    return w;
}

// The walls stop level at the eaves, so the triangles up to the ridge are added here.
MeshData exteriorWalls(const std::vector<float>* uv, const Walls& plan) {
    MeshBuilder mb("Exterior walls", {}, uv);
    for (const auto& w : plan.exterior) buildWall(mb, w);
    // Gables under the roof at both ends.
    for (int side = -1; side <= 1; side += 2) {
        // Each gable is two single skins, brick at the outer face and plaster at the inner one,
        // with nothing between. The same corner order would wind oppositely at the two ends of the
        // house, so facing() is given the wanted direction.
        const float xo = side * kOuterX, xi = side * kInnerX;
        const vec3 out(float(side), 0, 0);
        facing(mb, MatBrick, {xo, kEaves, -kOuterZ}, {xo, kEaves, kOuterZ}, {xo, kRidgeY, 0}, out);
        facing(mb, MatPlaster, {xi, kEaves, -kOuterZ}, {xi, kEaves, kOuterZ}, {xi, kRidgeY, 0}, -out);
    }
    // Downpipes at the front and back corners.
    for (int i = 0; i < 4; ++i) {
        // Bit 0 of i picks the side in x and bit 1 the side in z, so 0 to 3 visit the four
        // corners; i = 2 is -x, +z. The 0.08 offset less the 0.035 radius leaves the pipe 4.5 cm
        // clear of the brick.
        const float x = (i & 1 ? 1 : -1) * (kOuterX - 0.15f), z = (i & 2 ? 1 : -1) * (kOuterZ + 0.08f);
        mb.cylinder(MatFascia, {x, -0.05f, z}, 0.035f, kEaves - 0.2f, 16);
    }
    return mb.finish();
}

MeshData interiorWalls(const std::vector<float>* uv, const Walls& plan) {
    MeshBuilder mb("Interior walls", {}, uv);
    for (const auto& w : plan.interior) buildWall(mb, w);
    return mb.finish();
}

// Windows and doors are collected over the outer and inner walls in one pass, because
// buildOpenings takes both builders for each wall. The two outputs are overwritten, so anything
// they held before is lost.
void openings(const std::vector<float>* uv, const Walls& plan, MeshData& windowsOut, MeshData& doorsOut) {
    MeshBuilder windows("Windows", {}, uv), doors("Doors", {}, uv);
    for (const auto& w : plan.exterior) buildOpenings(windows, doors, w);
    for (const auto& w : plan.interior) buildOpenings(windows, doors, w);
    windowsOut = windows.finish();
    doorsOut = doors.finish();
}

MeshData floors(const std::vector<float>* uv) {
    MeshBuilder mb("Floors", {}, uv);
    // The concrete stops 2 cm below the finishes at y = 0. Surfaces at the same height would
    // flicker against each other when drawn.
    mb.box(MatConcrete, {-kInnerX, -0.25f, -kInnerZ}, {kInnerX, -0.02f, kInnerZ});
    // Ground-floor finishes and the thresholds of the doors between rooms.
    flat(mb, MatOakFloor, -kInnerX, kWestCross0, -kInnerZ, kInnerZ, 0.0f);
    flat(mb, MatOakFloor, kWestCross1, kEastCross0, -kInnerZ, kInnerZ, 0.0f);
    flat(mb, MatFloorTiles, kEastCross1, kInnerX, -kInnerZ, kInnerZ, 0.0f);
    // Door thresholds bridge the strip under a cross wall that the room rectangles leave out.
    // Their z ranges are literals and must follow the doors in wallPlan: the west door at u = 6.0
    // to 6.9 starts from -kInnerZ, which gives 1.8 to 2.7 when kInnerZ is 4.2. Moving a door means
    // moving its strip here, upstairs as well.
    flat(mb, MatOakFloor, kWestCross0, kWestCross1, 1.8f, 2.7f, 0.0f);
    flat(mb, MatFloorTiles, kEastCross0, kEastCross1, -3.3f, -2.4f, 0.0f);
    // The first-floor slab round the stairwell.
    const float b = kSlabBottom, t = kSlabTop;
    // Four boxes leave a rectangular hole: the outer two take the full depth on either side of the
    // stairwell, the middle two fill in beyond its head and its foot. The flight climbs towards
    // -z, so kStairHeadZ is the smaller z.
    mb.box(MatConcrete, {-kInnerX, b, -kInnerZ}, {kStairX0, t, kInnerZ});
    mb.box(MatConcrete, {kStairX0, b, -kInnerZ}, {kStairX1, t, kStairHeadZ});
    mb.box(MatConcrete, {kStairX0, b, kStairFootZ}, {kStairX1, t, kInnerZ});
    mb.box(MatConcrete, {kStairX1, b, -kInnerZ}, {kInnerX, t, kInnerZ});
    // Plaster lining of the stairwell from the ceiling up to the floor.
    const float y0 = kGroundCeiling, y1 = kFirstFloor, e = 0.002f;
    // The four lining quads stand 2 mm inside the hole so that they don't coincide with the sides
    // of the slab boxes, and are wound to face into the shaft. They reach from the ceiling to the
    // floor finish, hiding the slab edge.
    mb.quad(MatPlaster, {kStairX0 + e, y0, kStairFootZ}, {kStairX0 + e, y0, kStairHeadZ},
            {kStairX0 + e, y1, kStairHeadZ}, {kStairX0 + e, y1, kStairFootZ});
    mb.quad(MatPlaster, {kStairX1 - e, y0, kStairHeadZ}, {kStairX1 - e, y0, kStairFootZ},
            {kStairX1 - e, y1, kStairFootZ}, {kStairX1 - e, y1, kStairHeadZ});
    mb.quad(MatPlaster, {kStairX0, y0, kStairHeadZ + e}, {kStairX1, y0, kStairHeadZ + e},
            {kStairX1, y1, kStairHeadZ + e}, {kStairX0, y1, kStairHeadZ + e});
    mb.quad(MatPlaster, {kStairX1, y0, kStairFootZ - e}, {kStairX0, y0, kStairFootZ - e},
            {kStairX0, y1, kStairFootZ - e}, {kStairX1, y1, kStairFootZ - e});
    // First-floor finishes.
    const float f = kFirstFloor;
    flat(mb, MatOakFloor, -kInnerX, kWestCross0, kBedPartition1, kInnerZ, f);
    flat(mb, MatOakFloor, -kInnerX, kWestCross0, -kInnerZ, kBedPartition0, f);
    flat(mb, MatOakFloor, kEastCross1, kInnerX, kBathPartition1, kInnerZ, f);
    flat(mb, MatFloorTiles, kEastCross1, kInnerX, -kInnerZ, kBathPartition0, f);
    // The landing needs three pieces to leave the stairwell open; the four narrow strips after
    // them are the upstairs door thresholds.
    flat(mb, MatOakFloor, kWestCross1, kStairX0, -kInnerZ, kInnerZ, f);
    flat(mb, MatOakFloor, kStairX0, kStairX1, -kInnerZ, kStairHeadZ, f);
    flat(mb, MatOakFloor, kStairX0, kStairX1, kStairFootZ, kInnerZ, f);
    flat(mb, MatOakFloor, kWestCross0, kWestCross1, 1.0f, 1.9f, f);
    flat(mb, MatOakFloor, kWestCross0, kWestCross1, -2.6f, -1.7f, f);
    flat(mb, MatOakFloor, kEastCross0, kEastCross1, 2.9f, 3.8f, f);
    flat(mb, MatFloorTiles, kEastCross0, kEastCross1, -2.5f, -1.6f, f);
    return mb.finish();
}

// The rectangles face down, so they are seen from the rooms below. The role "ceil" goes in through
// the builder here because buildHouse gives this mesh's node no role.
MeshData ceilings(const std::vector<float>* uv) {
    MeshBuilder mb("Ceilings", "ceil", uv);
    const float g = kGroundCeiling, c = kFirstCeiling;
    flat(mb, MatCeiling, -kInnerX, kWestCross0, -kInnerZ, kInnerZ, g, false);
    flat(mb, MatCeiling, kEastCross1, kInnerX, -kInnerZ, kInnerZ, g, false);
    flat(mb, MatCeiling, kWestCross1, kStairX0, -kInnerZ, kInnerZ, g, false);
    flat(mb, MatCeiling, kStairX0, kStairX1, -kInnerZ, kStairHeadZ, g, false);
    flat(mb, MatCeiling, kStairX0, kStairX1, kStairFootZ, kInnerZ, g, false);
    // Upper ceilings follow the room list, and the test on the floor height skips the ground-floor
    // rooms. Those are covered above by hand, with the stairwell left open.
    for (const auto& r : rooms())
        if (r.floor > 1.0f) flat(mb, MatCeiling, r.x0, r.x1, r.z0, r.z1, c, false);
    return mb.finish();
}

MeshData stairs(const std::vector<float>* uv) {
    MeshBuilder mb("Staircase", {}, uv);
    // The treads are inset 4 cm on either side, exactly the thickness of the stringers added
    // below.
    const float rise = kFirstFloor / kRisers, x0 = kStairX0 + 0.04f, x1 = kStairX1 - 0.04f;
    for (int k = 0; k < kRisers; ++k) {
        // zf is the front face of riser k. The riser stops 3.5 cm short of the step height to make
        // room for the tread, which projects 2.5 cm in front and runs back under the next riser to
        // that riser's rear face.
        const float zf = kStairFootZ - k * kGoing;
        // Riser k, then the tread on top of it (the last riser meets the landing).
        mb.box(MatPaintedWood, {x0, k * rise, zf - 0.02f}, {x1, (k + 1) * rise - 0.035f, zf});
        if (k + 1 < kRisers)
            mb.box(MatOak, {x0, (k + 1) * rise - 0.035f, zf - kGoing - 0.02f},
                   {x1, (k + 1) * rise, zf + 0.025f});
    }
    // Stringers along the pitch line on both sides.
    const float run = (kRisers - 1) * kGoing + 0.3f;
    // The stringer is modelled flat along -z and then tilted. A positive turn about +x lifts the
    // -z end, so a length of sqrt(run² + height²) at this angle rises by exactly kFirstFloor. The
    // extra 0.3 m in the run, with the start 0.15 m in front of the foot, lets the boards pass the
    // flight at both ends.
    const float len = std::sqrt(run * run + kFirstFloor * kFirstFloor);
    const float pitch = std::atan2(kFirstFloor, run);
    for (int side = 0; side < 2; ++side) {
        const float xa = side == 0 ? kStairX0 : kStairX1 - 0.04f;
        glm::mat4 m = glm::translate(glm::mat4(1.0f), vec3(xa, -0.05f, kStairFootZ + 0.15f));
        m = glm::rotate(m, pitch, vec3(1, 0, 0));
        mb.setTransform(m);
        mb.box(MatPaintedWood, {0.0f, 0.0f, -len}, {0.04f, 0.3f, 0.0f});
    }
    // The remaining parts use house coordinates; without the reset they would be tilted along with
    // the last stringer.
    mb.resetTransform();
    // Balusters up to a handrail on the open side, newel posts at both ends.
    const float xb = kStairX0 + 0.02f;
    const float railZ0 = kStairFootZ - 0.05f, railZ1 = kStairHeadZ + 0.05f;
    const float railY0 = 1.0f + rise, railY1 = kFirstFloor + 0.9f;
    // Height of the handrail's centre line at z, interpolated between the same two end points that
    // the rail itself is drawn from below. Changing those end points moves the balusters' tops
    // with the rail.
    auto railY = [&](float z) { return railY0 + (railZ0 - z) * (railY1 - railY0) / (railZ0 - railZ1); };
    for (int k = 0; k < kRisers - 1; ++k) {
        const float y = (k + 1) * rise;
        for (int j = 0; j < 2; ++j) {
            // Two balusters per tread, 6 cm and 18.5 cm behind the riser's face. Each stands on
            // the tread's top, so its length is the rail height there less y.
            const float z = kStairFootZ - k * kGoing - 0.06f - j * 0.125f;
            mb.cylinder(MatPaintedWood, {xb, y, z}, 0.016f, railY(z) - y, 12);
        }
    }
    mb.box(MatOak, {xb - 0.05f, 0.0f, kStairFootZ - 0.05f}, {xb + 0.05f, 1.2f, kStairFootZ + 0.05f});
    mb.box(MatOak, {xb - 0.05f, kFirstFloor - 0.4f, kStairHeadZ - 0.05f},
           {xb + 0.05f, kFirstFloor + 1.05f, kStairHeadZ + 0.05f});
    mb.rod(MatOak, {xb, railY0, railZ0}, {xb, railY1, railZ1}, 0.03f, 20);
    // A wall rail on the other side.
    mb.rod(MatOak, {kStairX1 - 0.06f, 0.9f + rise, kStairFootZ},
           {kStairX1 - 0.06f, kFirstFloor + 0.9f, kStairHeadZ}, 0.022f, 20);
    // The landing balustrade round the stairwell.
    const float f = kFirstFloor;
    // The balustrade guards the open long side and the edge above the foot of the stairs. The edge
    // at kStairHeadZ is left open because the flight arrives there. Balusters are 0.95 m tall to
    // meet the underside of the rails.
    for (float z = kStairHeadZ + 0.12f; z < kStairFootZ; z += 0.12f)
        mb.cylinder(MatPaintedWood, {xb, f, z}, 0.016f, 0.95f, 12);
    for (float x = kStairX0 + 0.12f; x < kStairX1; x += 0.12f)
        mb.cylinder(MatPaintedWood, {x, f, kStairFootZ - 0.02f}, 0.016f, 0.95f, 12);
    mb.box(MatOak, {xb - 0.035f, f + 0.95f, kStairHeadZ}, {xb + 0.035f, f + 1.0f, kStairFootZ});
    mb.box(MatOak, {kStairX0, f + 0.95f, kStairFootZ - 0.055f}, {kStairX1, f + 1.0f, kStairFootZ + 0.015f});
    mb.box(MatOak, {xb - 0.05f, f, kStairFootZ - 0.07f}, {xb + 0.05f, f + 1.05f, kStairFootZ + 0.03f});
    return mb.finish();
}

MeshData roof(const std::vector<float>* uv) {
    MeshBuilder mb("Roof covering", {}, uv);
    const float over = 0.4f, gableOver = 0.3f, thick = 0.18f;
    // The overhang is measured horizontally, so dividing by the cosine turns the plan distance
    // from ridge to gutter into the length along the slope.
    const float slope = (kOuterZ + over) / std::cos(glm::radians(kRoofPitchDeg));
    for (int side = -1; side <= 1; side += 2) {
        // Read from right to left: tilt the slab so that it falls towards +z, mirror it in z for
        // the back half, then lift it to the ridge. The underside passes through kRidgeY at z = 0
        // and kEaves at kOuterZ, and so rests on the gables.
        glm::mat4 m = glm::translate(glm::mat4(1.0f), vec3(0, kRidgeY, 0));
        m = glm::scale(m, vec3(1, 1, float(side)));
        m = glm::rotate(m, glm::radians(kRoofPitchDeg), vec3(1, 0, 0));
        mb.setTransform(m);
        const float x = kOuterX + gableOver;
        mb.box(MatFascia, {-x, 0.0f, 0.0f}, {x, thick, slope});
        // The tiles lie 4 mm above the slab to keep the two surfaces apart. Texture v is the
        // distance down the slope in metres, 0 at the ridge, so the courses keep their true size
        // whatever the pitch.
        mb.quad(MatRoofTiles, {-x, thick + 0.004f, slope}, {x, thick + 0.004f, slope},
                {x, thick + 0.004f, 0.0f}, {-x, thick + 0.004f, 0.0f}, {-x, slope}, {x, slope}, {x, 0.0f},
                {-x, 0.0f});
        // The gutter along the eaves.
        mb.rod(MatFascia, {-x, -0.02f, slope + 0.06f}, {x, -0.02f, slope + 0.06f}, 0.06f, 16);
    }
    mb.resetTransform();
    // Ridge tiles and a chimney stack.
    mb.rod(MatRoofTiles, {-kOuterX - 0.3f, kRidgeY + 0.2f, 0}, {kOuterX + 0.3f, kRidgeY + 0.2f, 0}, 0.11f,
           24);
    mb.box(MatBrick, {-4.3f, kEaves + 1.0f, -1.6f}, {-3.7f, kRidgeY + 0.9f, -1.0f});
    // The cap overhangs the stack by 5 cm all round. The pots stand at x = -4.15 and -3.85, evenly
    // about the stack's centre at -4.0.
    mb.box(MatConcrete, {-4.35f, kRidgeY + 0.9f, -1.65f}, {-3.65f, kRidgeY + 0.98f, -0.95f});
    for (int i = 0; i < 2; ++i)
        mb.cylinder(MatTerracotta, {-4.15f + 0.3f * i, kRidgeY + 0.98f, -1.3f}, 0.08f, 0.35f, 24);
    return mb.finish();
}

MeshData lawn(const std::vector<float>* uv) {
    MeshBuilder mb("Lawn", {}, uv);
    struct Rect {
        float x0, x1, z0, z1;
    };
    // Areas hidden under the house, terrace, path and drive. The last three repeat the rectangles
    // in hardLandscape and have to be changed together with them.
    const Rect covered[] = {{-kOuterX, kOuterX, -kOuterZ, kOuterZ},
                            {-6.5f, 1.5f, -8.0f, -kOuterZ},
                            {-1.05f, 0.15f, kOuterZ, 16.0f},
                            {2.0f, 5.5f, kOuterZ, 16.0f}};
    const float cell = 0.5f;
    // 56 by 72 cells of 0.5 m cover x from -14 to 14 and z from -20 to 16.
    for (int j = 0; j < 72; ++j) {
        for (int i = 0; i < 56; ++i) {
            const float x0 = -14.0f + i * cell, z0 = -20.0f + j * cell, x1 = x0 + cell, z1 = z0 + cell;
            bool hidden = false;
            // A cell is dropped when a single rectangle contains it whole. Beside the path, which
            // starts at x = -1.05, the cell from -1.0 to -0.5 goes but the one from -1.5 to -1.0
            // stays. Cells kept under an edge don't show, because the grass at -0.03 is below the
            // paving at -0.02 and the gravel at -0.025.
            for (const auto& r : covered) hidden |= x0 >= r.x0 && x1 <= r.x1 && z0 >= r.z0 && z1 <= r.z1;
            if (!hidden) flat(mb, MatLawn, x0, x1, z0, z1, -0.03f);
        }
    }
    return mb.finish();
}

MeshData hardLandscape(const std::vector<float>* uv) {
    MeshBuilder mb("Paving and fence", {}, uv);
    mb.box(MatPaving, {-6.5f, -0.12f, -8.0f}, {1.5f, -0.02f, -kOuterZ});
    mb.box(MatPaving, {-1.05f, -0.12f, kOuterZ}, {0.15f, -0.02f, 16.0f});
    mb.box(MatGravel, {2.0f, -0.1f, kOuterZ}, {5.5f, -0.025f, 16.0f});
    // A close-boarded fence round the back and sides of the plot.
    auto fence = [&](vec3 a, vec3 b) {
        // Builds one straight run from a to b. `side` is u turned a quarter, and the rails and
        // boards go on that side; the three calls are directed so that it points into the plot.
        // The parts are axis-aligned boxes, so a run must lie along x or z, and it must be at
        // least 1 m long for `posts` to be non-zero.
        const vec3 d = b - a;
        const float len = glm::length(d);
        const vec3 u = d / len;
        const vec3 side(-u.z, 0, u.x);
        // Rounds to the number of bays nearest 2 m each, with one post more than bays. The 28 m
        // back run gets 14 bays of 2 m; the 35.5 m sides get 18 bays of about 1.97 m.
        const int posts = static_cast<int>(len / 2.0f + 0.5f);
        for (int p = 0; p <= posts; ++p) {
            const vec3 c = a + u * (len * p / posts);
            mb.box(MatFenceWood, c - vec3(0.05f, 0.1f, 0.05f), c + vec3(0.05f, 1.85f, 0.05f));
        }
        for (float y : {0.3f, 1.5f}) {
            const vec3 lo = glm::min(a, b) + side * 0.05f + vec3(0, y, 0),
                       hi = glm::max(a, b) + side * 0.09f + vec3(0, y + 0.08f, 0);
            // The corners are sorted again because `side` may be negative: on the run at x = 14
            // the first corner comes to 13.95 and the second to 13.91.
            mb.box(MatFenceWood, glm::min(lo, hi), glm::max(lo, hi));
        }
        // Boards are 10 cm wide at 12 cm spacing, and the division rounds down so that none passes
        // the end: 28 m takes 233 boards and leaves 4 cm over.
        const int boards = static_cast<int>(len / 0.12f);
        for (int k = 0; k < boards; ++k) {
            const vec3 c = a + u * (0.06f + k * 0.12f) + side * 0.11f;
            const vec3 e = glm::abs(u) * 0.05f + glm::abs(side) * 0.012f;
            mb.box(MatFenceWood, c - e + vec3(0, 0.05f, 0), c + e + vec3(0, 1.8f, 0));
        }
    };
    fence({-14.0f, 0, -20.0f}, {14.0f, 0, -20.0f});
    fence({14.0f, 0, -20.0f}, {14.0f, 0, 15.5f});
    fence({-14.0f, 0, 15.5f}, {-14.0f, 0, -20.0f});
    return mb.finish();
}

MeshData planting(const std::vector<float>* uv) {
    MeshBuilder mb("Hedge and shrubs", {}, uv);
    std::uint32_t seed = 500;
    // A clipped hedge along the street, broken for the path and the drive.
    for (float x = -13.6f; x < 13.8f; x += 0.7f) {
        // The gaps are wider than the path (-1.05 to 0.15) and the drive (2.0 to 5.5) because x is
        // a blob's centre and 0.5 m is allowed for its half width: a blob at 1.5 reaches just to
        // the drive's edge.
        if ((x > -1.6f && x < 0.7f) || (x > 1.5f && x < 6.0f)) continue;
        // The seed moves on with each blob so that neighbours differ, and the shrubs carry on from
        // where the hedge stops. Adding or removing a hedge blob therefore changes the shrubs'
        // seeds too.
        mb.blob(MatHedge, {x, 0.45f, 15.9f}, {0.5f, 0.55f, 0.45f}, 3, 0.25f, seed++);
    }
    // Shrubs under the front windows and by the terrace.
    const float sx[] = {-5.3f, -4.2f, -3.1f, -2.0f, 2.6f, 3.6f, 4.6f, -7.2f, -7.3f};
    const float sz[] = {5.1f, 5.2f, 5.1f, 5.2f, 5.1f, 5.2f, 5.1f, -5.0f, -7.2f};
    // sx and sz are read in pairs, so both need as many entries as this loop counts. The radius
    // cycles through 0.45, 0.55 and 0.65 m.
    for (int i = 0; i < 9; ++i) {
        mb.resetTransform();
        fu::place(mb, sx[i], -0.03f, sz[i], 37.0f * i);
        fu::shrub(mb, 0.45f + 0.1f * (i % 3), seed++);
    }
    mb.resetTransform();
    return mb.finish();
}

} // namespace

// Materials come first because the texture scales are derived from them, and those scales go to
// the builders. Parts that occur once are modelled in house coordinates under nodes without a
// transform; repeated ones are modelled at the origin and placed by their nodes.
HouseModel buildHouse() {
    HouseModel h;
    h.materials = makeMaterials();
    h.images = {Textures::woodFloor(512), Textures::tiles(512), Textures::brick(512), Textures::fabric(256),
                Textures::roofTiles(512)};
    // Builders receive a pointer to this vector, so it is a named local that outlives them.
    const std::vector<float> uvs = uvScales(h.materials);
    const std::vector<float>* uv = &uvs;

    const Walls plan = wallPlan();
    MeshData windows, doors;
    // Fills both meshes before the Building group below moves them into their nodes.
    openings(uv, plan, windows, doors);

    // Registers a mesh with a node to show it and returns the node's index, not the mesh's, ready
    // for a group's child list.
    auto leaf = [&](const std::string& name, MeshData mesh, std::string role = {}) {
        const int m = h.addMesh(std::move(mesh));
        return h.addNode({name, std::move(role), m, {}, {}, {}, {}});
    };
    // The children are indices of nodes already added, so the tree is built from the leaves up.
    // Nested calls in the braced lists meet this because their elements are evaluated before the
    // enclosing call, from left to right.
    auto group = [&](const std::string& name, std::string role, std::vector<int> children) {
        return h.addNode({name, std::move(role), -1, std::move(children), {}, {}, {}});
    };

    // Structure: roles on the group nodes, inherited by the meshes below them; the ceilings carry their
    // role on the mesh itself.
    const int building = group(
        "Building", {},
        {group("Exterior walls", "wall", {leaf("Exterior wall shell", exteriorWalls(uv, plan))}),
         group("Interior walls", "wall", {leaf("Partitions", interiorWalls(uv, plan))}),
         leaf("Floor slabs", floors(uv), "floor"), leaf("Ceilings", ceilings(uv)),
         leaf("Staircase", stairs(uv), "stairs"), leaf("Windows", std::move(windows), "window"),
         leaf("Doors", std::move(doors), "door"), group("Roof", "roof", {leaf("Roof covering", roof(uv))})});

    // Furniture (no role: fixtures).
    std::vector<int> rooms;
    {
        MeshBuilder mb("Living room furniture", {}, uv);
        // place() sets the frame for the calls that follow, until the next one. Yaw 90 turns the
        // TV unit's front to +x, and -90 turns the sofa to -x to face it.
        fu::place(mb, kTvX - 0.15f, 0, kTvZ, 90);
        fu::tvUnit(mb, 1.8f);
        fu::place(mb, kSofaX, 0, kSofaZ, -90);
        fu::sofa(mb, 2.3f, MatSofaFabric);
        fu::place(mb, -4.0f, 0.0f, kSofaZ, 90);
        fu::coffeeTable(mb);
        fu::place(mb, -4.0f, 0.0f, kSofaZ, 0);
        fu::rug(mb, 2.0f, 2.6f, MatRugFabric);
        fu::place(mb, -4.7f, 0, 0.5f, 40);
        fu::armchair(mb, MatSofaFabric);
        // A piece whose back edge is at z = 0 is placed on the wall's face and turned so that its
        // front looks into the room: here the wall lies on the +x side, hence -90.
        fu::place(mb, kWestCross0, 0, -2.4f, -90);
        fu::bookshelf(mb, 2.0f, 2.1f, 7);
        fu::place(mb, -5.3f, 0, -3.8f, 0);
        fu::plant(mb, 1.2f, 11);
        fu::place(mb, -1.65f, 0, 3.8f, 0);
        fu::plant(mb, 0.9f, 12);
        for (float z : {-0.6f, 1.0f}) {
            fu::place(mb, kWestCross0, 1.9f, z, -90);
            fu::wallSconce(mb);
        }
        mb.resetTransform();
        rooms.push_back(leaf("Living room", mb.finish()));
    }
    {
        MeshBuilder mb("Kitchen furniture", {}, uv);
        fu::place(mb, kEastCross1, 0, -kInnerZ, 0);
        // The sink position is measured from the start of the run, so the world x of 3.6 has
        // kEastCross1 taken off. A negative hob position leaves the hob out.
        fu::kitchenRun(mb, kInnerX - kEastCross1, 3.6f - kEastCross1, -1.0f);
        fu::wallCabinets(mb, 1.18f, 1.45f);
        // At yaw -90 the run's own +x points to world +z. It starts 0.62 m out from the back wall
        // to leave the corner to the first run.
        fu::place(mb, kInnerX, 0, -kInnerZ + 0.62f, -90);
        fu::kitchenRun(mb, 1.98f, -1.0f, 1.0f);
        fu::wallCabinets(mb, 1.98f, 1.45f);
        fu::place(mb, kInnerX, 0, -1.2f, -90);
        fu::tallUnit(mb, 0.7f, 2.1f);
        fu::place(mb, 3.3f, 0, -1.58f, 180);
        fu::island(mb, 1.8f, 0.62f);
        fu::place(mb, kDiningX, 0, kDiningZ, 0);
        fu::diningTable(mb, 1.8f, 0.9f);
        fu::place(mb, kDiningX, 0, kDiningZ, 0);
        fu::pendantCord(mb, kGroundCeiling, kDiningPendantY + 0.12f);
        fu::place(mb, kIslandPendantX, 0, kIslandPendantZ, 0);
        fu::pendantCord(mb, kGroundCeiling, kIslandPendantY + 0.1f);
        fu::place(mb, kInnerX - 0.35f, 0, 3.8f, 0);
        fu::plant(mb, 1.4f, 21);
        mb.resetTransform();
        rooms.push_back(leaf("Kitchen", mb.finish()));
    }
    {
        MeshBuilder mb("Hall furniture", {}, uv);
        fu::place(mb, kWestCross1, 0, -0.9f, 90);
        fu::consoleTable(mb, 1.1f);
        // Uses the console table's frame, so it hangs on the same wall, centred above the table.
        fu::mirror(mb, 0.7f, 0.9f, 1.15f);
        fu::place(mb, -0.45f, 0, 1.6f, 0);
        fu::rug(mb, 0.8f, 2.6f, MatRugFabric);
        fu::place(mb, -0.75f, 0, 3.85f, 0);
        fu::plant(mb, 1.0f, 31);
        fu::place(mb, kWestCross1, 1.9f, 0.6f, 90);
        fu::wallSconce(mb);
        mb.resetTransform();
        rooms.push_back(leaf("Hall", mb.finish()));
    }
    const float f = kFirstFloor;
    // Draws in whatever frame the builder has, so the caller must first place it at the wall and
    // at the height of the lamp.
    auto globeLight = [](MeshBuilder& mb) {
        mb.roundedBox(MatBlackMetal, {-0.05f, -0.06f, 0.0f}, {0.05f, 0.06f, 0.02f}, 0.008f, 6);
        mb.rod(MatBlackMetal, {0.0f, 0.0f, 0.02f}, {0.0f, 0.0f, 0.075f}, 0.008f, 10);
    };
    {
        MeshBuilder mb("Main bedroom furniture", {}, uv);
        fu::place(mb, kBed1X, f, kBedPartition1, 0);
        fu::bed(mb, 1.6f, 2.1f);
        for (int s = -1; s <= 1; s += 2) {
            fu::place(mb, kBed1X + s * 1.08f, f, kBedPartition1, 0);
            fu::bedsideTable(mb);
            fu::place(mb, kBed1X + s * 1.08f, f + 1.25f, kBedPartition1, 0);
            globeLight(mb);
        }
        fu::place(mb, -kInnerX, f, 3.45f, 90);
        fu::wardrobe(mb, 1.3f, 2.2f);
        fu::place(mb, kBed1X, f, 2.0f, 0);
        fu::rug(mb, 2.4f, 1.6f, MatRugFabric);
        mb.resetTransform();
        rooms.push_back(leaf("Main bedroom", mb.finish()));
    }
    {
        MeshBuilder mb("Bedroom 2 furniture", {}, uv);
        // The two beds stand head to head on either side of the partition: this one turns 180 to
        // extend towards -z from face A, the main bed stays at 0 on the other face.
        fu::place(mb, -3.6f, f, kBedPartition0, 180);
        fu::bed(mb, 1.4f, 2.0f);
        fu::place(mb, -3.5f, f, -kInnerZ, 0);
        fu::desk(mb, 1.2f);
        fu::place(mb, -5.45f, f, -0.6f, 0);
        fu::plant(mb, 0.8f, 41);
        fu::place(mb, kWestCross0, f + 1.9f, -3.4f, -90);
        fu::wallSconce(mb);
        mb.resetTransform();
        rooms.push_back(leaf("Bedroom 2", mb.finish()));
    }
    {
        MeshBuilder mb("Bedroom 3 furniture", {}, uv);
        fu::place(mb, 4.9f, f, kBathPartition1, 0);
        fu::bed(mb, 0.9f, 2.0f);
        fu::place(mb, 4.1f, f, kBathPartition1, 0);
        fu::bedsideTable(mb);
        fu::place(mb, 3.5f, f, kInnerZ, 180);
        fu::desk(mb, 1.2f);
        fu::place(mb, kEastCross1, f, 0.3f, 90);
        fu::wardrobe(mb, 1.2f, 2.1f);
        fu::place(mb, kInnerX, f, 3.4f, -90);
        fu::bookshelf(mb, 0.8f, 1.2f, 51);
        mb.resetTransform();
        rooms.push_back(leaf("Bedroom 3", mb.finish()));
    }
    {
        MeshBuilder mb("Bathroom fittings", {}, uv);
        fu::place(mb, 3.6f, f, -4.0f, 0);
        fu::bath(mb, 1.7f, 0.8f);
        fu::place(mb, kInnerX, f, kVanityZ, -90);
        fu::vanity(mb, 1.0f);
        fu::mirror(mb, 0.9f, 0.8f, 1.05f);
        // Still in the vanity's frame, so the bar sits on the wall above the mirror, whose top is
        // at 1.05 + 0.8 = 1.85 m.
        mb.box(MatBlackMetal, {-0.3f, 1.94f, 0.0f}, {0.3f, 2.0f, 0.08f});
        fu::place(mb, 2.2f, f, -kInnerZ, 0);
        fu::toilet(mb);
        fu::place(mb, 3.0f, f, kBathPartition0, 180);
        fu::towelRail(mb, 0.5f);
        // The splashbacks that follow are given in house coordinates, unlike the bar above.
        mb.resetTransform();
        // Tiled splashbacks behind the toilet and the basin.
        mb.box(MatWallTiles, {kEastCross1, f, -kInnerZ}, {3.2f, f + 1.2f, -kInnerZ + 0.01f});
        mb.box(MatWallTiles, {kInnerX - 0.01f, f, -2.8f}, {kInnerX, f + 1.0f, -1.6f});
        rooms.push_back(leaf("Bathroom", mb.finish()));
    }
    {
        MeshBuilder mb("Landing furniture", {}, uv);
        fu::place(mb, kWestCross1, f, -3.2f, 90);
        fu::consoleTable(mb, 0.9f);
        fu::place(mb, -0.7f, f, 3.85f, 0);
        fu::plant(mb, 1.1f, 61);
        mb.resetTransform();
        rooms.push_back(leaf("Landing", mb.finish()));
    }
    {
        // Lanterns by the front door and the terrace door, their cups opening downward.
        MeshBuilder mb("Exterior lights", {}, uv);
        auto lantern = [&](float x, float y, float z, float yaw) {
            fu::place(mb, x, y, z, yaw);
            // The flip is multiplied on the right, so it acts in the sconce's own frame about its
            // mounting point. On the left it would mirror the whole placement and send a lantern
            // at y = 1.9 to -1.9.
            mb.setTransform(mb.transform() * glm::scale(glm::mat4(1.0f), vec3(1, -1, 1)));
            fu::wallSconce(mb);
        };
        lantern(-1.25f, 1.9f, kOuterZ, 0);
        lantern(0.35f, 1.9f, kOuterZ, 0);
        lantern(-2.2f, 2.4f, -kOuterZ, 180);
        mb.resetTransform();
        rooms.push_back(leaf("Exterior lights", mb.finish()));
    }
    // Garden furniture and bollards belong to the site, outside the house's core bounds.
    MeshData gardenFurniture;
    {
        MeshBuilder mb("Garden furniture", {}, uv);
        fu::place(mb, -4.6f, -0.02f, -7.4f, 0);
        fu::bench(mb, 1.6f);
        fu::place(mb, -1.6f, -0.02f, -6.4f, 0);
        fu::gardenTable(mb);
        for (const auto& b : std::vector<glm::vec2>{{0.6f, 8.0f}, {0.6f, 12.0f}, {-6.9f, -6.5f}}) {
            fu::place(mb, b.x, 0.0f, b.y, 0);
            fu::bollard(mb, 0.7f);
        }
        mb.resetTransform();
        gardenFurniture = mb.finish();
    }
    // Pieces used many times are one mesh placed by several nodes.
    MeshBuilder chairB("Dining chair", {}, uv);
    fu::chair(chairB);
    const int chairMesh = h.addMesh(chairB.finish());
    MeshBuilder stoolB("Bar stool", {}, uv);
    fu::barStool(stoolB);
    const int stoolMesh = h.addMesh(stoolB.finish());
    // Adds another node for an existing mesh; yaw turns the same way as in furniture::place. Scale
    // is filled in just when it differs from 1 and is otherwise left at the node's default.
    auto instance = [&](const std::string& name, int mesh, vec3 t, float yawDeg, float s = 1.0f) {
        NodeDef n{name, {}, mesh, {}, t, glm::angleAxis(glm::radians(yawDeg), vec3(0, 1, 0)), {}};
        if (s != 1.0f) n.scale = vec3(s);
        return h.addNode(n);
    };
    std::vector<int> chairs;
    // Each pass adds a facing pair, numbered odd on the -z side and even on the +z side: i = 1
    // gives chairs 3 and 4. The 0.62 offset puts them 17 cm outside the edge of the 0.9 m wide
    // table.
    for (int i = 0; i < 3; ++i) {
        const float x = kDiningX - 0.6f + 0.6f * i;
        chairs.push_back(
            instance("Dining chair " + std::to_string(2 * i + 1), chairMesh, {x, 0, kDiningZ - 0.62f}, 0));
        chairs.push_back(
            instance("Dining chair " + std::to_string(2 * i + 2), chairMesh, {x, 0, kDiningZ + 0.62f}, 180));
    }
    // Stools at x = 2.7, 3.3 and 3.9 are centred on the island at 3.3, and yaw 180 faces them
    // towards it.
    for (int i = 0; i < 3; ++i)
        chairs.push_back(
            instance("Bar stool " + std::to_string(i + 1), stoolMesh, {2.7f + 0.6f * i, 0, -1.0f}, 180));
    chairs.push_back(instance("Desk chair, bedroom 2", chairMesh, {-3.5f, f, -3.55f}, 180));
    chairs.push_back(instance("Desk chair, bedroom 3", chairMesh, {3.5f, f, 3.55f}, 0));
    rooms.push_back(group("Chairs and stools", {}, chairs));
    const int furniture = group("Furniture", {}, rooms);

    // The garden: its role on the group.
    MeshBuilder treeB("Tree", {}, uv);
    fu::tree(treeB, 6.0f, 77);
    const int treeMesh = h.addMesh(treeB.finish());
    // The three trees share one mesh; the different yaws hide the repetition, and scales of 1, 1.2
    // and 0.8 turn the 6 m model into trees of 6, 7.2 and 4.8 m.
    const int garden =
        group("Site", "site",
              {leaf("Lawn", lawn(uv)), leaf("Paving and fence", hardLandscape(uv)),
               leaf("Hedge and shrubs", planting(uv)), instance("Tree 1", treeMesh, {-9.0f, 0, -14.0f}, 0),
               instance("Tree 2", treeMesh, {8.5f, 0, -15.0f}, 130, 1.2f),
               instance("Tree 3", treeMesh, {11.0f, 0, 9.5f}, 250, 0.8f)});
    // The other nodes are reached through the child lists of these three, so a new top-level group
    // must be added here or it will hang from nothing.
    h.roots = {building, furniture, garden};
    return h;
}

} // namespace qm::house
