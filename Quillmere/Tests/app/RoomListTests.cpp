// The room list: lamp outputs, the display order by NFC code points, and the disabled rooms kept to rooms
// that still exist.
#include <gtest/gtest.h>

#include "app/RoomList.hpp"
#include "fixtures/SessionFixtures.hpp"

namespace qm {
namespace {

// Builds one light at (0, 2.4, 0) with the optional values passed through untouched, so a test can
// tell an unset value from a zero one. An empty end leaves the field unset, and such a light is a
// point lamp rather than a strip of no length.
SceneDescription::LightDef lamp(std::optional<std::string> room, std::optional<float> lumens,
                                std::optional<float> perMetre = std::nullopt, std::vector<float> end = {},
                                std::optional<bool> enabled = std::nullopt) {
    SceneDescription::LightDef l;
    l.room = std::move(room);
    l.position = {0, 2.4f, 0};
    l.lumens = lumens;
    l.lumens_per_m = perMetre;
    if (!end.empty()) l.end = end;
    l.enabled = enabled;
    return l;
}

// The lights are listed out of room order on purpose, so the result shows both the grouping and
// the sorting of the rooms.
TEST(RoomList, CountsAndLumensPerRoom) {
    const float inf = std::numeric_limits<float>::infinity();
    SceneDescription scene;
    scene.lights = std::vector<SceneDescription::LightDef>{
        lamp("Kitchen", 800),
        lamp("Kitchen", 800),
        lamp("Kitchen", 450),
        lamp(std::nullopt, 600),
        lamp("Hall", std::nullopt, 1000, {3, 2.4f, 4}), // a 5 m strip
        lamp("Hall", 100, 1000, {3, 2.4f, 4}),          // lumens win over lumens_per_m
        lamp("Porch", std::nullopt, 1000, {3, 2.4f}),   // too short an end: 0 lm, still a lamp
        lamp("Cellar", 500, std::nullopt, {}, false),   // switched off in the file: no room
        lamp("Attic", inf),
        lamp("Attic", -20), // not finite counts 0; negatives sum
    };
    // Kitchen sums to 800 + 800 + 450 = 2050. The Hall strip runs from (0, 2.4, 0) to (3, 2.4, 4),
    // which is 5 m at 1000 lm per metre, and the second Hall lamp adds its own 100, giving 5100.
    // In the Attic the infinite lamp adds 0 but is still counted. The lamp with no room is listed
    // under the empty key.
    const std::vector<RoomInfo> expected = {
        {"", 1, 600}, {"Attic", 2, -20}, {"Hall", 2, 5100}, {"Kitchen", 3, 2050}, {"Porch", 1, 0}};
    EXPECT_EQ(RoomList::rooms(scene), expected);
    EXPECT_TRUE(RoomList::rooms(SceneDescription{}).empty());
}

// Each case gives the keys in one order and expects them back in code point order, so capitals
// come before small letters and "Room 10" before "Room 2", because '1' is below '2'.
TEST(RoomList, OrderIsByNormalisedCodePoints) {
    struct Case {
        std::vector<std::string> keys;
        std::vector<std::string> ordered;
    };
    const Case cases[] = {
        {{"bath", "Bedroom", "Attic", "2nd floor"}, {"2nd floor", "Attic", "Bedroom", "bath"}},
        {{"Room 2", "Room 10"}, {"Room 10", "Room 2"}},
        {{"Attic", "", "1st"}, {"", "1st", "Attic"}}, // "(no room)" before letters and digits
        {{"Caf\u00e9s", "Cafe\u0301 b"}, {"Cafe\u0301 b", "Caf\u00e9s"}}, // decomposed é sorts as composed é
        {{"\u00c5sa", "Zoe", "Ola"}, {"Ola", "Zoe", "\u00c5sa"}},         // no locale rules
    };
    for (const Case& c : cases) {
        SceneDescription scene;
        scene.lights.emplace();
        // An empty key stands for a lamp with no room, which the list gives back under the key "".
        for (const auto& k : c.keys)
            scene.lights->push_back(lamp(k.empty() ? std::nullopt : std::optional(k), 1));
        std::vector<std::string> got;
        for (const RoomInfo& r : RoomList::rooms(scene)) got.push_back(r.key);
        EXPECT_EQ(got, c.ordered);
    }
    // Composed and decomposed names compare equal.
    const RoomInfo composed{"Caf\u00e9", 1, 0}, decomposed{"Cafe\u0301", 1, 0};
    // False in both directions makes the two names equivalent for a sort, so neither spelling has
    // a fixed place before the other.
    EXPECT_FALSE(RoomList::comesBefore(composed, decomposed));
    EXPECT_FALSE(RoomList::comesBefore(decomposed, composed));
    EXPECT_EQ(RoomList::nfc("Cafe\u0301"), "Caf\u00e9");
    // Each of the two invalid bytes becomes its own U+FFFD, and the readable rest of the name is
    // kept.
    EXPECT_EQ(RoomList::nfc("\xff\xfe bad"),
              std::string("\xef\xbf\xbd\xef\xbf\xbd bad")); // replaced, no crash
}

TEST(RoomList, RoomInfoEqualityAndHash) {
    const RoomInfo a{"Hall", 2, 0.0f}, b{"Hall", 2, -0.0f};
    EXPECT_EQ(a, b);
    // 0.0f and -0.0f are equal but differ in their bits, so a hash over the raw bits would give
    // equal rooms different hashes and break lookups in hashed containers.
    EXPECT_EQ(std::hash<RoomInfo>{}(a), std::hash<RoomInfo>{}(b));
    EXPECT_NE(a, (RoomInfo{"Hall", 3, 0.0f}));
}

// The lights are put into the scene by hand and refreshRooms is called directly, so no load takes
// part in what is measured.
TEST(RoomList, DisabledRoomsShrinkOnlyWhenARoomIsGone) {
    auto host = std::make_shared<fixtures::TestHost>();
    fixtures::TempFolder folder("quillmere-rooms");
    auto model = AppModel::create(fixtures::optionsFor({"--model", (folder.path / "none.glb").string()}),
                                  host, fixtures::testServices(folder.path, false));
    AppModel& m = *model;
    m.scene.lights = std::vector<SceneDescription::LightDef>{lamp("Garage", 100), lamp("Study", 100)};
    m.setDisabledRooms({"Garage", "Study"});
    int assignments = 0;
    // Added after the first setDisabledRooms, so the setup is not counted. Looking at didChange
    // alone counts an assignment once.
    m.observers().add([&](AppModel::Property p, ChangePhase phase) {
        if (p == AppModel::Property::disabledRooms && phase == ChangePhase::didChange) ++assignments;
    });
    // Cleared here so that a true value further down can only come from refreshRooms. With both
    // rooms still present it must not assign the set again, since that would ask for a geometry
    // rebuild with nothing changed.
    m.geomDirty = false;
    m.refreshRooms();
    EXPECT_EQ(assignments, 0);
    EXPECT_FALSE(m.geomDirty);
    // Study loses its only lamp and so leaves the room list. The disabled set shrinks to Garage in
    // a single assignment, and the geometry is marked for a rebuild.
    m.scene.lights = std::vector<SceneDescription::LightDef>{lamp("Garage", 100)};
    m.refreshRooms();
    EXPECT_EQ(m.disabledRooms(), std::set<std::string>{"Garage"});
    EXPECT_EQ(assignments, 1);
    EXPECT_TRUE(m.geomDirty);
    m.scene.lights.reset();
    m.refreshRooms();
    EXPECT_TRUE(m.rooms().empty());
    EXPECT_TRUE(m.disabledRooms().empty());
}

} // namespace
} // namespace qm
