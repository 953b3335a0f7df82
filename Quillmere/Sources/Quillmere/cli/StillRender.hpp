#pragma once
// The headless still: a perspective image or a 360 x 180 degree panorama from the loaded model and scene,
// written as a PNG, with optional radiance dumps and the statistics lines. Main thread only.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "cli/CLIOptions.hpp"
#include "model/LoadedModel.hpp"
#include "model/SceneDescription.hpp"

namespace qm::StillRender {

using Clock = std::chrono::steady_clock;

struct Inputs {
    const CLIOptions& options;
    std::filesystem::path modelURL;
    LoadedModel model;
    SceneDescription scene;
    std::filesystem::path outURL; // checked by the output check; empty for a pure realtime benchmark
    Clock::time_point t0;         // the run's start
    Clock::time_point loadEnd;    // when the model had been read
    std::function<void(const std::string&)> print;
    // A realtime QA mode: the path tracer is prepared as for a still, then the realtime modes run on it.
    bool realtime = false;
};

// Resolves the camera, time and look, sets up the path tracer, samples, and writes the image, the dumps
// and the statistics; in a realtime QA mode hands the prepared path tracer to the realtime modes instead.
// Throws the CLIError of the command line and the other layers' errors unchanged.
void render(Inputs& inputs);

} // namespace qm::StillRender
