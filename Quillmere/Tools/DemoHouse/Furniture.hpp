#pragma once
// Furniture and fittings, each modelled in its own frame: the origin on the floor at the piece's centre (or
// at its back edge where it stands against a wall), its front facing +z.
#include <cstdint>

#include "MeshBuilder.hpp"

namespace qm::house::furniture {

// Sets the builder's transform to stand a piece at (x, y, z) turned by `yawDeg` about +y (0: front to +z,
// 90: front to +x).
void place(MeshBuilder& mb, float x, float y, float z, float yawDeg);

void sofa(MeshBuilder& mb, float width, int fabric);
void armchair(MeshBuilder& mb, int fabric);
void coffeeTable(MeshBuilder& mb);
void tvUnit(MeshBuilder& mb, float width); // back edge at z = 0
void rug(MeshBuilder& mb, float w, float d, int mat);
void bookshelf(MeshBuilder& mb, float width, float height, std::uint32_t seed); // back edge at z = 0
void plant(MeshBuilder& mb, float height, std::uint32_t seed);
void floorLamp(MeshBuilder& mb);
void diningTable(MeshBuilder& mb, float length, float width);
void chair(MeshBuilder& mb);
void barStool(MeshBuilder& mb);
// A run of kitchen base units along +x from 0 to `length`, back edge at z = 0; a sink centred at `sinkX`
// and a hob at `hobX` (negative: none).
void kitchenRun(MeshBuilder& mb, float length, float sinkX, float hobX);
void wallCabinets(MeshBuilder& mb, float length, float bottom); // along +x, back edge at z = 0
void tallUnit(MeshBuilder& mb, float width, float height);      // back edge at z = 0
void island(MeshBuilder& mb, float length, float depth);
void bed(MeshBuilder& mb, float width, float length); // headboard at z = 0
void bedsideTable(MeshBuilder& mb);                   // back edge at z = 0
void wardrobe(MeshBuilder& mb, float width, float height);
void desk(MeshBuilder& mb, float width);                               // back edge at z = 0
void bath(MeshBuilder& mb, float length, float width);                 // along x, back edge at z = 0
void vanity(MeshBuilder& mb, float width);                             // back edge at z = 0, basin and tap
void toilet(MeshBuilder& mb);                                          // back edge at z = 0
void towelRail(MeshBuilder& mb, float width);                          // back edge at z = 0
void mirror(MeshBuilder& mb, float width, float height, float bottom); // on a wall at z = 0
void wallSconce(MeshBuilder& mb);                                      // backplate on a wall at z = 0
void pendantCord(MeshBuilder& mb, float ceilingY, float lampTopY);     // at the origin in x and z
void bollard(MeshBuilder& mb, float height);
void bench(MeshBuilder& mb, float length);
void gardenTable(MeshBuilder& mb);
void consoleTable(MeshBuilder& mb, float width); // back edge at z = 0
void tree(MeshBuilder& mb, float height, std::uint32_t seed);
void shrub(MeshBuilder& mb, float radius, std::uint32_t seed);

} // namespace qm::house::furniture
