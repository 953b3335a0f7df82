#pragma once
// The camera-path render: one path-traced frame per 1/fps second of a camera path, each with its own
// camera, exposure, white balance and seed, saved as a numbered PNG in a frames folder, then one video once
// every frame of the path exists. The folder is the state: a rerun renders exactly the missing frames, with
// warm-up frames before the first one after a gap while the temporal denoiser carries history.
//
// Main thread only; every wait is a blocking wait for a command buffer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "cli/CLIOptions.hpp"
#include "cli/CameraPath.hpp"
#include "model/LoadedModel.hpp"
#include "model/SceneDescription.hpp"

namespace qm {

class Renderer;

namespace PathRender {

using Clock = std::chrono::steady_clock;

// The order in which a run walks its range: frames already there are skipped; after a gap (and at the
// start of a run that does not begin at frame 0) up to `warmup` unsaved frames rebuild the temporal history
// before the next saved frame. A plain state machine over frame numbers, without I/O.
class FrameSchedule {
public:
    struct Step {
        enum class Kind { skip, warmUp, save };
        Kind kind = Kind::save;
        std::int64_t frame = 0;
        // The denoiser starts without history here (the first rendered frame, and a warm-up after a gap).
        bool resetHistory = false;
        friend bool operator==(const Step&, const Step&) = default;
    };

    FrameSchedule(std::int64_t first, std::int64_t last, std::int64_t warmup, bool overwrite);

    // The next step, `exists` telling whether a frame's file is there; none once the range is done. A
    // rendered step counts as done when the next one is asked for.
    std::optional<Step> next(const std::function<bool(std::int64_t)>& exists);

private:
    std::int64_t i_, last_, warmup_;
    bool overwrite_;
    std::int64_t previous_ = -2; // the frame rendered last
    std::int64_t warm_ = 0;      // warm-up frames still to render before frame i_
    bool noHistory_ = true;
};

// How the frames of a run are denoised, decided once the renderer has tried to make the temporal denoiser.
struct DenoisePlan {
    CLIOptions::VideoDenoise mode = CLIOptions::VideoDenoise::temporal;
    bool denoised = true;       // temporal and hybrid
    bool carriesHistory = true; // the temporal denoiser exists and keeps its history across frames
    std::int64_t warmup = 0;    // warm-up frames after a gap
};
// `temporalAvailable`: the renderer made its temporal denoiser (no failure text). Without it, temporal mode
// renders no warm-up frames and carries no history, since each frame is denoised on its own.
DenoisePlan planDenoise(CLIOptions::VideoDenoise mode, std::optional<std::int64_t> warmupOption,
                        bool temporalAvailable);

// "frame_%05d.png" of a frame number.
std::string frameName(std::int64_t frame);
// The frame seed: seed + frame x 0x9E3779B1 in wrapping 32-bit arithmetic (the frame taken modulo 2^32).
std::uint32_t frameSeed(std::uint32_t seed, std::int64_t frame);
// Removes the PNG writer's pid-named temporaries of frames in `folder` whose process is gone (a killed run's
// leftovers, never counted as frames). Returns how many were removed.
std::int64_t removeStaleTemporaries(const std::filesystem::path& folder);

// The whole road of "--path": checks, folders, frames, the summary and the video. `t0` is the run's start.
// Throws CLIError and the other layers' errors unchanged.
void runPath(const CLIOptions& options, const CameraPath& path, LoadedModel model, SceneDescription scene,
             Clock::time_point t0, const std::function<void(const std::string&)>& print);

// Accumulates up to `spp` samples into the renderer's current accumulation (batch from 1, adaptive, at most
// two buffers in flight), stopping early at the time limit; returns the samples done. Prints nothing.
std::int64_t renderSamples(Renderer& renderer, std::int64_t spp, std::optional<double> maxSeconds);

// Encodes frames 0 to total - 1 of the folder into `videoURL` once every one of them exists (else prints
// which are missing and returns); nothing without a video.
void encodePathVideo(const CLIOptions& options, const std::filesystem::path& framesDir, std::int64_t total,
                     double fps, const std::optional<std::filesystem::path>& videoURL,
                     const std::function<void(const std::string&)>& print);

} // namespace PathRender
} // namespace qm
