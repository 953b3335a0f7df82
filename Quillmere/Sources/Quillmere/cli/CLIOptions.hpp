#pragma once
// Every command-line option of both faces in one plain value. `parse` builds it from the arguments (without
// the program path); the headless command line reads it directly and the app session starts from it. The
// embedded `settings` carries the renderer's own defaults, so an empty command line yields exactly the
// settings a new renderer has.
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/CLIError.hpp"
#include "cli/VideoWriter.hpp"
#include "model/DateClock.hpp"
#include "model/EnvironmentPreset.hpp"
#include "model/SceneDescription.hpp"
#include "model/SiteLocation.hpp"
#include "model/TimeOfDay.hpp"
#include "pathtracer/DenoiserKind.hpp"
#include "pathtracer/RenderSettings.hpp"
#include "raster/RasterView.hpp"
#include "support/Environment.hpp"

namespace qm {

struct CLIOptions {
    // How a camera-path render denoises its frames.
    enum class VideoDenoise { temporal, hybrid, off };
    static std::optional<VideoDenoise> videoDenoiseFromRaw(std::string_view raw);
    static std::string_view rawValue(VideoDenoise mode);

    // A first and last frame number, both inclusive.
    struct FrameRange {
        std::int64_t first = 0;
        std::int64_t last = 0;
        friend bool operator==(const FrameRange&, const FrameRange&) = default;
    };

    bool headless = false;
    std::optional<std::string> model;
    std::optional<std::string> scene;
    std::optional<std::string> camera;
    TimeOfDay time = TimeOfDay::day;
    bool timeExplicit = false;
    std::int64_t spp = 256;
    std::int64_t width = 1280;
    std::int64_t height = 720;
    std::optional<std::string> out;
    bool listCameras = false;
    bool denoise = false;
    std::optional<DenoiserKind> denoiser;
    std::optional<std::int64_t> mfxTemporal;
    std::optional<bool> mfxHistory;
    std::optional<std::int64_t> mfxEvery;
    bool autoExposure = false;
    std::optional<double> maxSeconds;
    std::optional<std::int64_t> snapshotAfterFrames;
    std::optional<std::string> uiSelfTest;
    std::optional<std::string> captureWindow;
    double captureAfter = 8;
    std::vector<double> idleCapture;
    std::optional<std::string> idleCaptureOut;
    std::set<std::string> captureUI;
    std::optional<std::array<float, 3>> eye;
    std::optional<std::array<float, 3>> target;
    std::optional<float> fov;
    std::optional<std::string> fovAxis;
    std::optional<std::string> dump;
    std::optional<std::string> dumpGuides;
    std::optional<std::string> dumpRaw;
    std::vector<std::int64_t> dumpAt;
    std::optional<float> sunAzimuth;
    std::optional<float> sunElevation;
    std::optional<std::int64_t> sppPerBatch;
    bool raster = false;
    std::optional<std::int64_t> benchRaster;
    bool parity = false;
    RasterView rasterView = RasterView::full;
    std::uint32_t rasterProbeRays = 512;
    RenderSettings settings;
    bool sizeExplicit = false;
    std::optional<CalendarDate> date;
    std::optional<double> clockMinutes;
    std::optional<std::string> pathFile;
    std::optional<double> fps;
    std::optional<FrameRange> frameRange;
    std::optional<std::string> framesDir;
    VideoWriter::Codec codec = VideoWriter::Codec::h264;
    std::optional<std::int64_t> bitrate;
    bool overwrite = false;
    std::optional<std::int64_t> warmupFrames;
    bool encodeOnly = false;
    std::optional<VideoDenoise> videoDenoise;

    // Parses the arguments from left to right; throws CLIError at the first failure. "--help" and "-h" print
    // the help text and one line break to standard output and end the process with status 0. The process
    // environment is read once, after the last argument.
    static CLIOptions parse(const std::vector<std::string>& arguments);

    // The same parse with the help request returned instead of acted on (no value), and the environment
    // given by the caller instead of read from the process.
    static std::optional<CLIOptions> parse(const std::vector<std::string>& arguments,
                                           const Environment& environment);

    // The panorama margin on each side in pixels: 0 for the perspective projection; for equirect 32 below
    // 1536 pixels of width, width / 48 up to 6143, and 128 from 6144 up.
    std::int64_t equirectPad() const;
    // The width a still renders at: `width` plus the panorama margin on both sides.
    std::int64_t renderWidth() const;

    // The camera of a run: a scene camera or an ad-hoc one, with the command line's overrides. Throws
    // CLIError for an unknown "--camera" name (without "--eye") and for an eye on its target.
    SceneDescription::CameraDef resolveCamera(const SceneDescription& scene) const;

    // The lighting of a run for a chosen time of day: the preset with the sun placed by angle overrides or by
    // date at the site. With "--date" and no "--time" the time of day follows the sun, and the note (one line
    // for the caller to print) reports where the sun stands. `timeFromCamera` takes no part in the rule.
    struct EnvironmentChoice {
        EnvironmentPreset preset;
        TimeOfDay time = TimeOfDay::day;
        std::optional<std::string> note;
    };
    EnvironmentChoice environment(TimeOfDay time, bool timeFromCamera, const SiteLocation& site) const;
};

} // namespace qm
