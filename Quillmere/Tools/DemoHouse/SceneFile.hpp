#pragma once
// The demo house's scene.json (version 1): lamps, cameras, north, white-balance defaults and the site.
#include <string>

#include <nlohmann/json.hpp>

namespace qm::house {

nlohmann::ordered_json makeScene();
// The scene as written to disk: two-space indentation and a final line break.
std::string sceneText();

} // namespace qm::house
