// The realtime renderer's pipelines, depth states and the encoding of one frame.
#include "raster/RasterRenderer.hpp"

namespace qm {

void RasterRenderer::makeRenderPipelines() {}

void RasterRenderer::makeDepthStates() {}

} // namespace qm
