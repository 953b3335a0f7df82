#pragma once
// The lamp rooms of a scene: one entry per room key with its lamp count and summed lumens, in the order the
// sidebar lists them (display names by Unicode scalar values after NFC normalisation, "(no room)" for the
// empty key). Pure functions; any thread.
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/SessionTypes.hpp"
#include "model/SceneDescription.hpp"

namespace qm::RoomList {

// The rooms of the scene's switched-on lamps, ordered.
std::vector<RoomInfo> rooms(const SceneDescription& scene);
// The output of one lamp in lumens: `lumens`, else `lumens_per_m` times the strip's length, else 0; a value
// that is not finite counts as 0.
float lampLumens(const SceneDescription::LightDef& lamp);
// "(no room)" for the empty key, else the key.
std::string_view displayName(const std::string& key);
// NFC of a UTF-8 text (ill-formed bytes become U+FFFD).
std::string nfc(std::string_view text);
// The sidebar's order: a's display name before b's, compared as NFC code points.
bool comesBefore(const RoomInfo& a, const RoomInfo& b);
// The keys of `disabled` that are rooms of `rooms`.
std::set<std::string> keepExisting(const std::set<std::string>& disabled, const std::vector<RoomInfo>& rooms);

} // namespace qm::RoomList
