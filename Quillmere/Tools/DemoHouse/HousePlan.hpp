#pragma once
// The demo house's plan in metres (x east, y up, z south; the street side faces +z), shared by the
// geometry and the scene file so lamps and cameras sit in the rooms they name.
#include <string>
#include <vector>

namespace qm::house::plan {

// Outer faces of the exterior walls and their thickness.
inline constexpr float kOuterX = 6.0f;
inline constexpr float kOuterZ = 4.5f;
inline constexpr float kExtWall = 0.3f;
inline constexpr float kInnerX = kOuterX - kExtWall; // 5.7
inline constexpr float kInnerZ = kOuterZ - kExtWall; // 4.2

// Heights.
inline constexpr float kGroundFloor = 0.0f;
inline constexpr float kGroundCeiling = 2.62f;
inline constexpr float kSlabBottom = 2.70f;
inline constexpr float kSlabTop = 2.81f;
inline constexpr float kFirstFloor = 2.82f;
inline constexpr float kFirstCeiling = 5.40f;
inline constexpr float kEaves = 5.60f;
inline constexpr float kRoofPitchDeg = 35.0f;

// Interior walls: two cross walls running the full depth, and two partitions upstairs.
inline constexpr float kWestCross0 = -1.20f, kWestCross1 = -1.08f;
inline constexpr float kEastCross0 = 1.20f, kEastCross1 = 1.32f;
inline constexpr float kBedPartition0 = -0.06f, kBedPartition1 = 0.06f;    // between bedrooms 1 and 2
inline constexpr float kBathPartition0 = -1.20f, kBathPartition1 = -1.08f; // bathroom and bedroom 3

// The staircase rises toward -z along the east cross wall.
inline constexpr float kStairX0 = 0.25f, kStairX1 = kEastCross0;
inline constexpr float kStairFootZ = 2.60f;
inline constexpr int kRisers = 16;
inline constexpr float kGoing = 0.25f;
inline constexpr float kStairHeadZ = kStairFootZ - (kRisers - 1) * kGoing; // -1.15

struct Room {
    std::string key;  // the lamp's `room`
    std::string name; // the camera's name
    float x0, x1, z0, z1;
    float floor, ceiling;
};

inline const std::vector<Room>& rooms() {
    static const std::vector<Room> r = {
        {"living_room", "Living room", -kInnerX, kWestCross0, -kInnerZ, kInnerZ, kGroundFloor,
         kGroundCeiling},
        {"hall", "Hall", kWestCross1, kEastCross0, -kInnerZ, kInnerZ, kGroundFloor, kGroundCeiling},
        {"kitchen", "Kitchen", kEastCross1, kInnerX, -kInnerZ, kInnerZ, kGroundFloor, kGroundCeiling},
        {"bedroom_1", "Main bedroom", -kInnerX, kWestCross0, kBedPartition1, kInnerZ, kFirstFloor,
         kFirstCeiling},
        {"bedroom_2", "Bedroom 2", -kInnerX, kWestCross0, -kInnerZ, kBedPartition0, kFirstFloor,
         kFirstCeiling},
        {"landing", "Landing", kWestCross1, kEastCross0, -kInnerZ, kInnerZ, kFirstFloor, kFirstCeiling},
        {"bedroom_3", "Bedroom 3", kEastCross1, kInnerX, kBathPartition1, kInnerZ, kFirstFloor,
         kFirstCeiling},
        {"bathroom", "Bathroom", kEastCross1, kInnerX, -kInnerZ, kBathPartition0, kFirstFloor, kFirstCeiling},
    };
    return r;
}

inline const Room& room(const std::string& key) {
    for (const auto& r : rooms())
        if (r.key == key) return r;
    return rooms().front();
}

// Where furniture that lamps and cameras refer to stands.
inline constexpr float kDiningX = 3.55f, kDiningZ = 1.9f; // dining table centre (kitchen)
inline constexpr float kDiningPendantY = 1.62f;           // the pendant over the dining table
inline constexpr float kSofaX = -2.75f, kSofaZ = 2.4f;    // sofa centre, facing -x
inline constexpr float kTvX = -5.55f, kTvZ = 2.4f;        // TV on the west wall
inline constexpr float kBed1X = -3.45f;                   // main bed centre x, headboard at z = 0.06
inline constexpr float kIslandPendantX = 3.3f, kIslandPendantY = 1.75f, kIslandPendantZ = -1.9f;
inline constexpr float kVanityZ = -2.2f; // basin centre on the bathroom's east wall

} // namespace qm::house::plan
