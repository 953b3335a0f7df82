#pragma once
#include "cli/CLIOptions.hpp"

namespace qm {

// The headless face after option parsing: loads the model and its scene and does the one thing the options
// ask for. Runs on the main thread; prints its lines to standard output and throws its failures to the entry.
//
// This build lists cameras; the still, the panorama, camera paths and the realtime QA modes end with a
// clear error until they exist.
namespace HeadlessCLI {

void run(const CLIOptions& options);

// The "--list-cameras" lines of a scene, one per camera in file order.
std::vector<std::string> cameraLines(const SceneDescription& scene);

} // namespace HeadlessCLI
} // namespace qm
