/*
 * Builds the demo house's scene as an ordered JSON tree and turns it into text. Lamps go room by
 * room into one collector, cameras into a second array, and both are moved into the root object at
 * the end. Fixture positions mix plan constants with literal offsets, so changing the plan moves
 * some lamps and leaves others where they are. Keys keep their insertion order, which makes the
 * order of the assignments the order in the text.
 */
#include "SceneFile.hpp"

#include <cmath>
#include <vector>

#include "HousePlan.hpp"

namespace qm::house {

using nlohmann::ordered_json;
using namespace plan;

namespace {

// Rounds to three decimals, halves away from zero, so sums such as 1.9 + 0.015 don't print stray
// binary digits: 0.0625 becomes 0.063.
double r3(double v) {
    return std::round(v * 1000.0) / 1000.0;
}
// Positions, strip ends and camera points are rounded here; lamp directions are written as plain
// arrays instead.
ordered_json vec(double x, double y, double z) {
    return ordered_json::array({r3(x), r3(y), r3(z)});
}

// The counter runs on across rooms and kinds. The four living-room downlights take 1 to 4, so the
// first wall lamp is living_room_wall_5. Inserting a lamp therefore renumbers the ids of all lamps
// added after it.
struct Lamps {
    ordered_json list = ordered_json::array();
    int next = 1;

    ordered_json& add(const std::string& room, const std::string& kind, ordered_json position) {
        ordered_json l;
        l["id"] = room + "_" + kind + "_" + std::to_string(next++);
        l["room"] = room;
        l["kind"] = kind;
        l["position"] = std::move(position);
        list.push_back(std::move(l));
        // The reference points into the array's storage, and a later add may reallocate it. Set a
        // lamp's remaining keys before adding the next one.
        return list.back();
    }
    // A recessed downlight just below the ceiling.
    void downlight(const std::string& room, double x, double z, double lumens, double kelvin) {
        // The parameter hides the function of the same name, hence the qualified call. The ceiling
        // is used directly as the lamp's y, so callers upstairs don't add the floor height.
        const Room& r = plan::room(room);
        auto& l = add(room, "downlight", vec(x, r.ceiling - 0.02, z));
        l["lumens"] = lumens;
        l["kelvin"] = kelvin;
        l["cone_deg"] = 90.0;
    }
};

// Returns the camera by value, so a caller can add optional keys before pushing it into the list.
ordered_json camera(const std::string& name, ordered_json eye, ordered_json target, double fov) {
    ordered_json c;
    c["name"] = name;
    c["eye"] = std::move(eye);
    c["target"] = std::move(target);
    c["fov_deg"] = fov;
    return c;
}

} // namespace

ordered_json makeScene() {
    Lamps L;
    // Added to the literal heights of upstairs wall lamps and cameras, which are written relative
    // to their own floor.
    const double f = kFirstFloor;

    // Ground floor.
    for (double x : {-4.4, -2.5})
        for (double z : {-2.2, 2.2}) L.downlight("living_room", x, z, 550, 2700);
    // Wall lamps shining straight up, set 0.1 towards negative x from kWestCross0, into the living
    // room. The hall's lamp is offset the other way, from kWestCross1.
    for (double z : {-0.6, 1.0}) {
        auto& l = L.add("living_room", "wall", vec(kWestCross0 - 0.1, 1.9 - 0.015, z));
        l["direction"] = ordered_json::array({0.0, 1.0, 0.0});
        l["lumens"] = 350.0;
        l["kelvin"] = 2700.0;
        l["cone_deg"] = 120.0;
        l["radius"] = 0.035;
    }
    for (double x : {2.4, 4.6})
        for (double z : {-3.0, -0.4}) L.downlight("kitchen", x, z, 650, 3000);
    {
        auto& l = L.add("kitchen", "pendant", vec(kDiningX, kDiningPendantY, kDiningZ));
        l["lumens"] = 800.0;
        l["kelvin"] = 2700.0;
        l["radius"] = 0.12;
    }
    {
        auto& l = L.add("kitchen", "pendant", vec(kIslandPendantX, kIslandPendantY, kIslandPendantZ));
        l["lumens"] = 500.0;
        l["kelvin"] = 2700.0;
        l["radius"] = 0.1;
    }
    {
        // A strip runs from its position to its end, and its output is given per metre, so moving
        // either point changes the total light.
        auto& l = L.add("kitchen", "strip", vec(kInnerX - 0.25, 1.44, -kInnerZ + 0.7));
        l["end"] = vec(kInnerX - 0.25, 1.44, -1.7);
        l["direction"] = ordered_json::array({0.0, -1.0, 0.0});
        l["lumens_per_m"] = 450.0;
        l["kelvin"] = 3500.0;
        l["width"] = 0.012;
        // The first strip must be complete by now, because this add can invalidate l. This strip
        // is 0.98 long, which at 450 lumens per metre gives 441 lumens.
        auto& m = L.add("kitchen", "strip", vec(kEastCross1 + 0.1, 1.44, -kInnerZ + 0.25));
        m["end"] = vec(kEastCross1 + 1.08, 1.44, -kInnerZ + 0.25);
        m["direction"] = ordered_json::array({0.0, -1.0, 0.0});
        m["lumens_per_m"] = 450.0;
        m["kelvin"] = 3500.0;
        m["width"] = 0.012;
    }
    L.downlight("hall", -0.4, 3.3, 500, 2700);
    L.downlight("hall", -0.4, -2.8, 500, 2700);
    {
        auto& l = L.add("hall", "wall", vec(kWestCross1 + 0.1, 1.9 - 0.015, 0.6));
        l["direction"] = ordered_json::array({0.0, 1.0, 0.0});
        l["lumens"] = 350.0;
        l["kelvin"] = 2700.0;
        l["cone_deg"] = 120.0;
        l["radius"] = 0.035;
    }

    // First floor.
    L.downlight("landing", -0.4, -2.8, 450, 2700);
    L.downlight("landing", -0.4, 3.2, 450, 2700);
    L.downlight("bedroom_1", -4.5, 2.5, 500, 2700);
    L.downlight("bedroom_1", -2.4, 2.5, 500, 2700);
    L.downlight("bedroom_1", -3.45, 3.7, 500, 2700);
    // Stepping by 2 visits only -1 and 1, placing one lamp 1.08 to each side of kBed1X. They carry
    // no direction or cone.
    for (int s = -1; s <= 1; s += 2) {
        auto& l = L.add("bedroom_1", "wall", vec(kBed1X + s * 1.08, f + 1.25, kBedPartition1 + 0.14));
        l["lumens"] = 250.0;
        l["kelvin"] = 2400.0;
        l["radius"] = 0.06;
    }
    L.downlight("bedroom_2", -4.5, -2.1, 500, 2700);
    L.downlight("bedroom_2", -2.4, -2.1, 500, 2700);
    {
        auto& l = L.add("bedroom_2", "wall", vec(kWestCross0 - 0.1, f + 1.9 - 0.015, -3.4));
        l["direction"] = ordered_json::array({0.0, 1.0, 0.0});
        l["lumens"] = 350.0;
        l["kelvin"] = 2700.0;
        l["cone_deg"] = 120.0;
        l["radius"] = 0.035;
    }
    L.downlight("bedroom_3", 3.5, 0.6, 500, 3000);
    L.downlight("bedroom_3", 3.5, 2.9, 500, 3000);
    L.downlight("bathroom", 2.4, -2.7, 450, 4000);
    L.downlight("bathroom", 4.4, -2.7, 450, 4000);
    {
        auto& l = L.add("bathroom", "vanity", vec(kInnerX - 0.1, f + 1.97, kVanityZ));
        // Points into the room and down by about 22 degrees. The vector is written as it stands,
        // not normalised; its length is about 1.08.
        l["direction"] = ordered_json::array({-1.0, -0.4, 0.0});
        l["lumens"] = 600.0;
        l["kelvin"] = 4000.0;
        l["cone_deg"] = 120.0;
        l["radius"] = 0.04;
    }

    // Outside: lanterns by the doors and bollards along the path and the terrace.
    for (double x : {-1.25, 0.35}) {
        auto& l = L.add("exterior", "exterior", vec(x, 1.9 + 0.015, kOuterZ + 0.1));
        l["direction"] = ordered_json::array({0.0, -1.0, 0.0});
        l["lumens"] = 400.0;
        l["kelvin"] = 3000.0;
        l["cone_deg"] = 110.0;
        l["radius"] = 0.03;
    }
    {
        auto& l = L.add("exterior", "exterior", vec(-2.2, 2.4 + 0.015, -kOuterZ - 0.1));
        l["direction"] = ordered_json::array({0.0, -1.0, 0.0});
        l["lumens"] = 400.0;
        l["kelvin"] = 3000.0;
        l["cone_deg"] = 110.0;
        l["radius"] = 0.03;
    }
    // Each pair is x and z; the height is the same 0.63 for all three.
    for (const auto& b : std::vector<std::pair<double, double>>{{0.6, 8.0}, {0.6, 12.0}, {-6.9, -6.5}}) {
        auto& l = L.add("exterior", "exterior", vec(b.first, 0.63, b.second));
        l["lumens"] = 150.0;
        l["kelvin"] = 3000.0;
        l["radius"] = 0.035;
    }

    ordered_json cams = ordered_json::array();
    cams.push_back(camera("Exterior", vec(8.5, 1.7, 13.0), vec(-0.5, 3.0, 0.0), 55));
    cams.push_back(camera("Aerial", vec(-17.0, 15.0, 19.0), vec(0.0, 2.5, -1.0), 45));
    cams.push_back(camera("Living room", vec(-1.75, 1.5, -3.7), vec(-4.6, 0.9, 2.4), 70));
    {
        // Cameras with extra keys are built as locals first. The 80 degrees here are marked as
        // horizontal.
        auto c = camera("Kitchen", vec(1.8, 1.55, 3.75), vec(4.3, 1.0, -2.6), 80);
        c["fov_axis"] = "horizontal";
        cams.push_back(std::move(c));
    }
    cams.push_back(camera("Hall", vec(-0.7, 1.6, 3.85), vec(0.7, 1.7, -0.8), 70));
    cams.push_back(camera("Landing", vec(-0.75, f + 1.6, -3.8), vec(0.3, f + 0.9, 2.5), 70));
    {
        auto c = camera("Main bedroom", vec(-1.75, f + 1.6, 3.8), vec(-3.45, f + 0.6, 0.8), 70);
        // This view carries its own white balance, 3400 against the interior default of 3600
        // below.
        c["wb_kelvin"] = 3400.0;
        cams.push_back(std::move(c));
    }
    cams.push_back(camera("Bedroom 2", vec(-1.8, f + 1.6, -3.8), vec(-3.6, f + 0.6, -0.8), 70));
    cams.push_back(camera("Bedroom 3", vec(2.1, f + 1.6, 3.3), vec(4.9, f + 0.6, -0.4), 70));
    cams.push_back(camera("Bathroom", vec(1.75, f + 1.62, -1.55), vec(4.6, f + 0.6, -3.6), 75));
    {
        auto c = camera("Terrace at dusk", vec(-0.4, 1.6, -10.5), vec(-3.0, 1.4, -4.5), 60);
        c["time"] = "dusk";
        c["exposure_ev"] = 0.5;
        cams.push_back(std::move(c));
    }
    {
        // Only this camera and the dusk one before it carry a time key.
        auto c = camera("Kitchen at night", vec(4.4, 1.65, 3.8), vec(3.3, 0.9, 1.2), 65);
        c["time"] = "night";
        c["wb_kelvin"] = 3000.0;
        cams.push_back(std::move(c));
    }

    ordered_json scene;
    scene["version"] = 1;
    // Must match the name of a camera in the list above; rename both together.
    scene["default_camera"] = "Exterior";
    scene["north_deg"] = 20.0;
    // A braced list whose elements are all pairs starting with a string becomes a JSON object, not
    // an array of arrays. A stray element that is no such pair would change the type.
    scene["render_defaults"] = {{"wb_kelvin_interior", 3600.0},
                                {"wb_kelvin_interior_night", 3200.0},
                                {"wb_kelvin_exterior_dusk", 4800.0},
                                {"wb_kelvin_exterior_night", 4200.0}};
    // Cambridge, England.
    scene["site"] = {{"latitude", 52.2053}, {"longitude", 0.1218}, {"utc_offset_hours", 0.0}};
    scene["cameras"] = std::move(cams);
    // Empties the collector, so every lamp has to be added before this point.
    scene["lights"] = std::move(L.list);
    return scene;
}

std::string sceneText() {
    return makeScene().dump(2) + "\n";
}

} // namespace qm::house
