#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "cli/CLIOptions.hpp"

namespace qm {

// The headless face after option parsing: loads the model and its scene and does the one thing the options
// ask for: list the cameras, render a camera path into frames and a video, or render one path-traced still
// (a perspective image or a panorama). Runs on the main thread; prints its lines to standard output and
// throws its failures to the entry.
//
// The realtime QA modes run on the path tracer prepared as for a still (RealtimeQA); "--parity" ends with a
// clear error until the parity comparison exists.
namespace HeadlessCLI {

void run(const CLIOptions& options);

// The "--list-cameras" lines of a scene, one per camera in file order.
std::vector<std::string> cameraLines(const SceneDescription& scene);

// Checks the "--out" text before any rendering (a .png name in a writable folder, which is created) and
// returns it as a path. Throws CLIError.
std::filesystem::path preflightOutput(const std::string& out);

// The panorama's centre heading in degrees from plan north, 0...360, for a camera's eye and target.
double headingDeg(const std::vector<float>& eye, const std::vector<float>& target);

} // namespace HeadlessCLI
} // namespace qm
