#pragma once
// Where the session meets the realtime renderer. The session holds it only through this seam, so that the
// draw loop can plug the raster renderer in without the rest of the session changing: making it, handing it
// the log and the camera, and the few numbers the status lines read. Main thread only, like the renderers.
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

// Makes the realtime renderer over `renderer`. Throws Error with the reason when it cannot be made (in this
// build: when the raster renderer is not part of the program).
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
