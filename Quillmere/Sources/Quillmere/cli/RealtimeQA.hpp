#pragma once
// The realtime QA modes of the command line: "--raster" (one realtime frame written as a PNG),
// "--bench-raster N" (N frames timed on the device while the camera pans) and the pass profile of
// QM_PROFILE. Main thread only; the benchmark's completion handlers only append a time under its lock and
// signal its semaphore.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/CLIOptions.hpp"
#include "model/SceneDescription.hpp"

namespace qm {

class Renderer;

namespace RealtimeQA {

using Clock = std::chrono::steady_clock;
using Print = std::function<void(const std::string&)>;

// Creates the realtime renderer on the prepared path tracer, bakes its probes to the requested ray count,
// runs the profile (QM_PROFILE present), the benchmark and the single frame as the options ask, printing
// one line per result. Throws the realtime renderer's and the PNG writer's errors, and a RendererError
// when a frame cannot be made or read back.
void runRaster(const CLIOptions& options, const std::shared_ptr<Renderer>& renderer,
               const SceneDescription::CameraDef& camera, const std::optional<std::filesystem::path>& outURL,
               Clock::time_point t0, const Print& print);

// The benchmark's figures in milliseconds, from the frames' completion times in seconds (any order): the
// frame times are the differences of consecutive completion times. Without any frame time all four are 0.
struct BenchFigures {
    double average = 0, median = 0, p95 = 0, max = 0;
};
BenchFigures benchFigures(std::vector<double> completionTimes);

// The "bench-raster: ..." line.
struct BenchRun {
    std::int64_t frames = 0;
    std::int64_t width = 0, height = 0;           // the display size asked for
    std::int64_t drawnWidth = 0, drawnHeight = 0; // the raster frame's size
    std::int64_t lampPoints = 0, probes = 0;
    BenchFigures figures;
    double wallSeconds = 0;
};
std::string benchLine(const BenchRun& run);

// The direction d turned about +y by theta (right-handed: a positive angle turns +x toward -z).
float3 panDirection(float3 d, float theta);

// The eye and target a pan turns about: the first three numbers of each, else the origin and eye + x.
void panAxes(const SceneDescription::CameraDef& camera, float3& eye, float3& target);

// The top-left width x height of a frame of frameWidth x frameHeight pixels of `perPixel` elements each, rows
// from the top (raster frames are at least 16 x 16, so a smaller request keeps that corner). Empty when the
// frame is not its size or the request does not fit.
template <class T>
std::vector<T> cropFrame(const std::vector<T>& frame, std::size_t perPixel, std::int64_t frameWidth,
                         std::int64_t frameHeight, std::int64_t width, std::int64_t height) {
    if (frameWidth <= 0 || frameHeight <= 0 || width <= 0 || height <= 0 || width > frameWidth ||
        height > frameHeight || frame.size() != std::size_t(frameWidth) * std::size_t(frameHeight) * perPixel)
        return {};
    if (width == frameWidth && height == frameHeight) return frame;
    std::vector<T> out;
    out.reserve(std::size_t(width) * std::size_t(height) * perPixel);
    for (std::int64_t y = 0; y < height; ++y) {
        const auto row = frame.begin() + std::ptrdiff_t(std::size_t(y) * std::size_t(frameWidth) * perPixel);
        out.insert(out.end(), row, row + std::ptrdiff_t(std::size_t(width) * perPixel));
    }
    return out;
}

// The read-back of a raster frame (RGBA8) cropped to the asked size, as `cropFrame`.
std::vector<std::uint8_t> cropRGBA(const std::vector<std::uint8_t>& rgba, std::int64_t frameWidth,
                                   std::int64_t frameHeight, std::int64_t width, std::int64_t height);

} // namespace RealtimeQA
} // namespace qm
