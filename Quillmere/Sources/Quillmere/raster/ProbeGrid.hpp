#pragma once
// The arithmetic of the probe grid and its progressive bake, free of GPU objects: the layout over the
// model's core bounds with its coarsening, the sky's L1 coefficients, the size of a bake step and the
// resolve schedule. The renderer's probe operations (RasterProbes.cpp) are built on these.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "gpu/VectorTypes.hpp"

namespace qm {

// The finest probe spacing (m) and the coarsest the layout may grow to.
inline constexpr float kProbeSpacing = 0.25f;
inline constexpr float kProbeSpacingMax = 64.0f;
// A grid never holds more probes than this (probe indices and dispatch sizes are 32-bit on the GPU).
inline constexpr std::int64_t kProbeCountLimit = std::int64_t(1) << 31;

struct ProbeGridLayout {
    float3 origin{0.0f}; // position of probe (0, 0, 0)
    float spacing = kProbeSpacing;
    std::array<std::int64_t, 3> dims{0, 0, 0};
    float3 lo{0.0f}, hi{0.0f}; // the padded bounds the grid covers

    std::int64_t count() const { return dims[0] * dims[1] * dims[2]; }
};

// The layout over core bounds [coreMin, coreMax]: padded by 0.75 m around and 0.3 m above, the floor raised
// to at least -0.09 m, spacing 0.25 m grown by factors of 1.25 while the count exceeds maxProbes (up to
// 64 m). None, with the reason in `why`, when the bounds are not finite or the grid would exceed
// kProbeCountLimit probes.
std::optional<ProbeGridLayout> probeGridLayout(float3 coreMin, float3 coreMax, std::int64_t maxProbes,
                                               std::string* why = nullptr);
// The layout for one spacing (no coarsening); none when an axis or the count cannot be represented.
std::optional<ProbeGridLayout> probeGridLayoutAt(float3 lo, float3 hi, float spacing);

// The open sky's L1 coefficients c0..c3 (rgb, w 0), in double precision: the upper half of a W x H
// latitude-longitude map, plus a uniform ground of radiance `groundRadiance` below the horizon.
std::array<float4, 4> skyCoefficients(const float4* sky, std::uint32_t W, std::uint32_t H,
                                      float3 groundRadiance);

// Probes one bake step traces for `budget` GPU seconds at `secondsPerPath` (clamped first): budget over
// 16 paths a probe, without waiting at most budget x 4,000,000, and never fewer than 256.
std::int64_t probeBudget(double budget, double secondsPerPath, bool wait);
// The estimate clamped as a step uses it.
double clampSecondsPerPath(double secondsPerPath);

// Whether a completed sweep (bakeRays already counting it) is resolved into the shown coefficients: from 64
// rays on, or while nothing at all is shown.
bool resolveAfterSweep(std::uint32_t bakeRays, std::uint32_t displayRays, bool previousShown);
// Whether the resolve writes the raw buffer (the filter then ping-pongs so its last pass writes the shown
// buffer): an odd number of filter passes.
bool resolveWritesRaw(int filterPasses);

} // namespace qm
