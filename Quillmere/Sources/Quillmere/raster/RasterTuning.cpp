/*
 * Overlays environment variables on the struct's defaults and returns the result by value; each
 * numeric read passes the field's current value as its fallback, so those defaults are set in the
 * header alone.
 */
#include "raster/RasterTuning.hpp"

namespace qm {

RasterTuning RasterTuning::fromEnvironment(const Environment& env) {
    RasterTuning t;
    t.aoRadius = env.floatValue("QM_AO_RADIUS", t.aoRadius);
    t.aoStrength = env.floatValue("QM_AO_STRENGTH", t.aoStrength);
    t.debugFlags = env.uint32Value("QM_RASTER_OFF", t.debugFlags);
    t.lampShadowMode = env.intValue("QM_LAMP_SHADOWS", t.lampShadowMode);
    // Switches pass no fallback: switchOn's answer replaces the field's initialiser outright.
    t.useLightMasks = env.switchOn("QM_LIGHT_MASKS");
    t.probeVisibilityRays = env.switchOn("QM_PROBE_VIS");
    t.maxRasterPixels = env.int64Value("QM_RASTER_MAX_PIXELS", t.maxRasterPixels);
    t.probeFilterPasses = env.intValue("QM_PROBE_FILTER", t.probeFilterPasses);
    t.probeFilterBilateral = env.switchOn("QM_PROBE_BILATERAL");
    t.detailTransfer = env.switchOn("QM_DETAIL_TRANSFER");
    t.maxProbes = env.int64Value("QM_MAX_PROBES", t.maxProbes);
    return t;
}

} // namespace qm
