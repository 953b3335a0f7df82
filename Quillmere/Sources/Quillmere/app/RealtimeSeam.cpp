#include "app/RealtimeSeam.hpp"

#include "support/Error.hpp"

namespace qm::RealtimeSeam {

// The raster renderer is not part of this build yet: making it fails with the reason, and the operations
// below are never reached with an object.

std::shared_ptr<RasterRenderer> make(const std::shared_ptr<Renderer>&) {
    throw Error("the raster renderer is not part of this build");
}

void setLog(RasterRenderer&, LogFunction) {}

void setCamera(RasterRenderer&, std::optional<SceneDescription::CameraDef>) {}

Status status(const RasterRenderer&) {
    return {};
}

} // namespace qm::RealtimeSeam
