#pragma once
// The "--parity" mode: the run's frame path traced and drawn by the realtime renderer, compared by capped
// mean luminance, white-balanced chromaticity, displayed sRGB means and a 4 x 3 grid of tile ratios, then
// written side by side into one PNG. Main thread only; every command buffer is waited for.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/CLIOptions.hpp"
#include "model/SceneDescription.hpp"

namespace qm {

class Renderer;
class RasterRenderer;

namespace ParityComparison {

using Print = std::function<void(const std::string&)>;

// Runs the comparison on the prepared path tracer (accumulation reset, frame W x H) and the realtime
// renderer with its probes baked. Throws CLIError "--parity needs --out" without an output, RendererError
// when a command buffer fails or a read-back has the wrong size, and the side-by-side writer's errors.
void run(const CLIOptions& options, Renderer& renderer, RasterRenderer& raster,
         const SceneDescription::CameraDef& camera, const std::optional<std::filesystem::path>& outURL,
         std::chrono::steady_clock::time_point t0, const Print& print);

} // namespace ParityComparison
} // namespace qm
