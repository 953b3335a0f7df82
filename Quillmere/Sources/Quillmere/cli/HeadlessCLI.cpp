/*
 * Carries out one headless job. run loads the model, resolves the scene against it and takes the
 * first branch that applies: camera list, camera path, or the single render. The model and the
 * scene are moved into the renderer that gets them, so nothing after those calls may use them.
 */
#include "cli/HeadlessCLI.hpp"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <unistd.h>

#include "cli/CameraPath.hpp"
#include "cli/PathRender.hpp"
#include "cli/StillRender.hpp"
#include "model/GLBLoader.hpp"
#include "model/LoadedModel.hpp"
#include "support/FloatFormat.hpp"
#include "support/TextCase.hpp"

namespace qm::HeadlessCLI {

namespace fs = std::filesystem;

namespace {

void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

bool isRealtime(const CLIOptions& options) {
    return options.raster || options.benchRaster || options.parity;
}

} // namespace

std::vector<std::string> cameraLines(const SceneDescription& scene) {
    std::vector<std::string> lines;
    // A scene without a camera section gives an empty list, not an error.
    if (!scene.cameras) return lines;
    for (const SceneDescription::CameraDef& camera : *scene.cameras) {
        std::string line = camera.name + ": eye " + formatFloatList(camera.eye) + " target " +
                           formatFloatList(camera.target) + " fov " +
                           formatFloat(camera.fov_deg.value_or(70.0f)) +
                           (camera.isHorizontalFov() ? " horizontal" : " vertical");
        // The comparison is exact, so a default that differs in letter case marks no camera.
        if (scene.default_camera && *scene.default_camera == camera.name) line += "  (default)";
        lines.push_back(std::move(line));
    }
    return lines;
}

fs::path preflightOutput(const std::string& out) {
    // Made absolute first, so that a bare "a.png" has the current folder as its parent; otherwise
    // the parent path would be empty.
    const fs::path url = fs::absolute(fs::path(out));
    std::string extension = url.extension().string();
    // The extension comes with its dot: ".PNG" becomes "PNG", then "png", and passes.
    if (!extension.empty()) extension.erase(0, 1);
    if (lowercased(extension) != "png") {
        throw CLIError("--out must be a .png file (got '" + url.filename().string() +
                       "'); only PNG output is supported");
    }
    const fs::path folder = url.parent_path();
    std::error_code error;
    // The error_code form lets a failure become a CLIError; a folder that already exists is no
    // error.
    fs::create_directories(folder, error);
    if (error) {
        throw CLIError("cannot create the output folder " + folder.string() + ": " + error.message());
    }
    // Creating a file in a folder takes both write and search permission.
    if (::access(folder.c_str(), W_OK | X_OK) != 0) {
        throw CLIError("the output folder is not writable: " + folder.string());
    }
    // A file that does not exist yet yields a "not found" status instead of an exception, and
    // passes.
    const fs::file_status status = fs::status(url, error);
    if (fs::exists(status)) {
        if (fs::is_directory(status)) throw CLIError("--out is a folder: " + url.string());
        if (::access(url.c_str(), W_OK) != 0)
            throw CLIError("the output file is not writable: " + url.string());
    }
    return url;
}

double headingDeg(const std::vector<float>& eye, const std::vector<float>& target) {
    const auto at = [](const std::vector<float>& v, std::size_t i) {
        // Missing components read as 0, so short vectors are accepted.
        return i < v.size() ? double(v[i]) : 0.0;
    };
    const double dx = at(target, 0) - at(eye, 0);
    const double dz = at(target, 2) - at(eye, 2);
    // North is -z and east is +x: a target 1 m along +x gives atan2(1, 0), 90 degrees. A target
    // straight above or below gives 180, since atan2(0, -0) is pi.
    const double degrees = std::atan2(dx, -dz) * 180.0 / M_PI;
    // Moves atan2's -180...180 into 0...360: -90 becomes 270.
    return std::fmod(degrees + 360.0, 360.0);
}

void run(const CLIOptions& options) {
    const StillRender::Clock::time_point t0 = StillRender::Clock::now();

    const fs::path modelURL = options.model ? fs::path(*options.model) : SceneDescription::defaultModel();
    LoadedModel model = GLBLoader::load(modelURL);
    const StillRender::Clock::time_point loadEnd = StillRender::Clock::now();
    ResolvedScene resolved = SceneDescription::resolveSource(options.scene, modelURL, model, printLine);

    // Placed before the output checks, so listing needs no --out.
    if (options.listCameras) {
        for (const std::string& line : cameraLines(resolved.scene)) printLine(line);
        return;
    }
    if (options.pathFile) {
        std::optional<CameraPath> path;
        // Only loading the path file gets the "--path: " prefix; errors from rendering pass
        // through unchanged.
        try {
            path = CameraPath::load(fs::path(*options.pathFile));
        } catch (const std::exception& error) {
            throw CLIError(std::string("--path: ") + error.what());
        }
        PathRender::runPath(options, *path, std::move(model), std::move(resolved.scene), t0, printLine);
        return;
    }
    if (isRealtime(options) && options.settings.projection == Projection::equirect) {
        throw CLIError("--projection equirect is for path-traced stills and paths, not --raster / --parity");
    }
    std::optional<fs::path> outURL;
    // Only --bench-raster without --raster and --parity may omit --out; the renderer then receives
    // an empty path.
    if (options.out) {
        outURL = preflightOutput(*options.out);
    } else if (!(options.benchRaster && !options.raster && !options.parity)) {
        throw CLIError("--out <png> is required in headless mode");
    }

    StillRender::Inputs inputs{
        options, modelURL, std::move(model), std::move(resolved.scene), outURL.value_or(fs::path()),
        t0,      loadEnd,  printLine,        isRealtime(options)};
    StillRender::render(inputs);
}

} // namespace qm::HeadlessCLI
