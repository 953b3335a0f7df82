#pragma once
// Where the session meets the realtime renderer: making it, handing it the log and the camera, and the few
// numbers the status lines read. The rest of the session holds it only as an opaque pointer, so the draw
// loop adds what it drives here and nothing else of the session changes. Main thread only, like the
// renderers.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/SceneDescription.hpp"

namespace qm {

class Renderer;
class RasterRenderer;

namespace RealtimeSeam {

using LogFunction = std::function<void(const std::string&)>;

// Makes the realtime renderer over `renderer`. Throws the renderer's error when it cannot be made (a device
// without ray queries in render passes, a missing raster function, a refused pipeline).
std::shared_ptr<RasterRenderer> make(const std::shared_ptr<Renderer>& renderer);

void setLog(RasterRenderer& raster, LogFunction log);
// The camera it draws from; none returns it to following the path tracer's.
void setCamera(RasterRenderer& raster, std::optional<SceneDescription::CameraDef> camera);

// What the status lines show of it.
struct Status {
    std::int64_t width = 0, height = 0;
    std::uint32_t probeRays = 0;
    std::uint32_t maxProbeRays = 0;
    bool probesShown = false;
};
Status status(const RasterRenderer& raster);

} // namespace RealtimeSeam
} // namespace qm
