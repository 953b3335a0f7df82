#pragma once
// The realtime renderer's tuning variables, read once from an environment when the renderer is made: numbers
// as whole numbers of their field's type (absent, unparsable or not finite keeps the default; a parsed value
// is used as it is), switches on unless exactly "0".
#include <cstdint>

#include "support/Environment.hpp"

namespace qm {

struct RasterTuning {
    // The pixel budget of a raster frame. A CPU figure: a 16:9 window is drawn at 640 x 360 and the
    // composite scales it up (a GPU holds 4,200,000 within its frame budget).
    static constexpr std::int64_t kDefaultMaxRasterPixels = 230400;
    // The probe-count limit of a grid. A CPU figure: one sweep traces 16 paths per probe, so a grid of
    // 250,000 probes is 4 million paths a sweep (a GPU takes 4,000,000 probes).
    static constexpr std::int64_t kDefaultMaxProbes = 250000;
    // The bake's time per path: initial estimate and the clamp of the estimate when a step is sized. CPU
    // figures: a CPU path costs about 1-2 microseconds (a GPU's 10-100 ns would make every step overshoot
    // its budget 10-20 times here).
    static constexpr double kInitialSecondsPerPath = 1e-6;
    static constexpr double kMinSecondsPerPath = 1e-7;
    static constexpr double kMaxSecondsPerPath = 1e-5;

    float aoRadius = 0.45f;                                 // QM_AO_RADIUS
    float aoStrength = 0.75f;                               // QM_AO_STRENGTH
    std::uint32_t debugFlags = 0;                           // QM_RASTER_OFF
    int lampShadowMode = 2;                                 // QM_LAMP_SHADOWS
    bool useLightMasks = true;                              // QM_LIGHT_MASKS
    bool probeVisibilityRays = true;                        // QM_PROBE_VIS
    std::int64_t maxRasterPixels = kDefaultMaxRasterPixels; // QM_RASTER_MAX_PIXELS
    int probeFilterPasses = 2;                              // QM_PROBE_FILTER
    bool probeFilterBilateral = true;                       // QM_PROBE_BILATERAL
    bool detailTransfer = true;                             // QM_DETAIL_TRANSFER
    std::int64_t maxProbes = kDefaultMaxProbes;             // QM_MAX_PROBES

    static RasterTuning fromEnvironment(const Environment& env);
};

} // namespace qm
