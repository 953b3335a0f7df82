/*
 * Forwards to the realtime renderer's factory and public fields, so that callers need only its
 * forward declaration.
 */
#include "app/RealtimeSeam.hpp"

#include "raster/RasterRenderer.hpp"

namespace qm::RealtimeSeam {

std::shared_ptr<RasterRenderer> make(const std::shared_ptr<Renderer>& renderer) {
    return RasterRenderer::create(renderer);
}

void setLog(RasterRenderer& raster, LogFunction log) {
    raster.log = std::move(log);
}

void setCamera(RasterRenderer& raster, std::optional<SceneDescription::CameraDef> camera) {
    raster.camera = std::move(camera);
}

// A copy taken at the call, which later frames do not update; the probes count as shown when
// displayRays is above zero.
Status status(const RasterRenderer& raster) {
    Status s;
    s.width = raster.width;
    s.height = raster.height;
    s.probeRays = raster.displayRays;
    s.maxProbeRays = raster.maxProbeRays;
    s.probesShown = raster.displayRays > 0;
    return s;
}

} // namespace qm::RealtimeSeam
