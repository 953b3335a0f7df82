#include "cli/HeadlessCLI.hpp"

#include <cstdio>
#include <filesystem>

#include "model/GLBLoader.hpp"
#include "model/LoadedModel.hpp"
#include "support/FloatFormat.hpp"

namespace qm::HeadlessCLI {

namespace {

void printLine(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
}

// The modes that are not part of this build stop here, before any model is loaded.
void refuseMissingModes(const CLIOptions& options) {
    if (options.pathFile) {
        throw CLIError("--path: camera-path renders are not available in this build yet");
    }
    if (options.raster || options.benchRaster || options.parity) {
        if (options.settings.projection == Projection::equirect) {
            throw CLIError(
                "--projection equirect is for path-traced stills and paths, not --raster / --parity");
        }
        throw CLIError(
            "--raster, --bench-raster and --parity: the realtime QA modes are not available in this "
            "build yet");
    }
    throw CLIError("the headless renderer is not part of this build yet (only --list-cameras works)");
}

} // namespace

std::vector<std::string> cameraLines(const SceneDescription& scene) {
    std::vector<std::string> lines;
    if (!scene.cameras) return lines;
    for (const SceneDescription::CameraDef& camera : *scene.cameras) {
        std::string line = camera.name + ": eye " + formatFloatList(camera.eye) + " target " +
                           formatFloatList(camera.target) + " fov " +
                           formatFloat(camera.fov_deg.value_or(70.0f)) +
                           (camera.isHorizontalFov() ? " horizontal" : " vertical");
        if (scene.default_camera && *scene.default_camera == camera.name) line += "  (default)";
        lines.push_back(std::move(line));
    }
    return lines;
}

void run(const CLIOptions& options) {
    if (!options.listCameras) refuseMissingModes(options);

    const std::filesystem::path modelURL =
        options.model ? std::filesystem::path(*options.model) : SceneDescription::defaultModel();
    const LoadedModel model = GLBLoader::load(modelURL);
    const ResolvedScene resolved = SceneDescription::resolveSource(options.scene, modelURL, model, printLine);
    for (const std::string& line : cameraLines(resolved.scene)) printLine(line);
}

} // namespace qm::HeadlessCLI
