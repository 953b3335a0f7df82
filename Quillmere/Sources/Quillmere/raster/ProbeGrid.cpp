/*
 * Plans the probe grid and its progressive bake with plain arithmetic. probeGridLayout pads the
 * bounds and calls probeGridLayoutAt with growing spacings until the grid is small enough, while
 * the other functions size a bake step, choose when and where it resolves, and project the sky
 * onto four coefficients. No state is kept, so each result depends on the arguments alone.
 */
#include "raster/ProbeGrid.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "support/StringFormat.hpp"

namespace qm {

namespace {

bool finite3(float3 v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace

std::optional<ProbeGridLayout> probeGridLayoutAt(float3 lo, float3 hi, float s) {
    ProbeGridLayout g;
    g.spacing = s;
    g.lo = lo;
    g.hi = hi;
    g.lo.y = std::max(g.lo.y, -0.09f);
    double count = 1;
    for (int a = 0; a < 3; ++a) {
        // Probes sit at cell centres of a lattice fixed to the world origin, so a small change of
        // the bounds moves the grid by whole cells. With s = 0.25, bounds -0.75 to 0.75 give
        // origin -0.625, 6 cells and 7 probes, the last at 0.875.
        const float origin = std::floor(g.lo[a] / s) * s + s / 2.0f;
        const float cells = std::ceil((g.hi[a] - origin) / s);
        if (!std::isfinite(origin) || !std::isfinite(cells)) return std::nullopt;
        // At least one probe per axis; the count is bounded before any conversion.
        const double d = std::max(double(cells) + 1.0, 1.0);
        if (d > double(kProbeCountLimit)) return std::nullopt;
        g.origin[a] = origin;
        g.dims[a] = std::int64_t(d);
        // Multiplied in double because three axes of up to 2^31 probes would overflow 64 bits.
        // count() is therefore used only on a layout that passed the test below.
        count *= d;
    }
    if (count > double(kProbeCountLimit)) return std::nullopt;
    return g;
}

std::optional<ProbeGridLayout> probeGridLayout(float3 coreMin, float3 coreMax, std::int64_t maxProbes,
                                               std::string* why) {
    const float3 lo = coreMin - float3(0.75f, 0.0f, 0.75f);
    const float3 hi = coreMax + float3(0.75f, 0.3f, 0.75f);
    if (!finite3(lo) || !finite3(hi) || !(lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z)) {
        if (why) *why = "the model's bounds are not finite";
        return std::nullopt;
    }
    float s = kProbeSpacing;
    std::optional<ProbeGridLayout> g = probeGridLayoutAt(lo, hi, s);
    // A spacing that yields no layout is coarsened too. Each step cuts the count roughly in half
    // (1.25^3 is about 1.95), and a grid still above maxProbes at the coarsest spacing is returned
    // as it is.
    while ((!g || g->count() > maxProbes) && s < kProbeSpacingMax) {
        s *= 1.25f;
        g = probeGridLayoutAt(lo, hi, s);
    }
    if (!g) {
        if (why)
            *why = formatted("the model is %.0f x %.0f m, too large for a probe grid", double(hi.x - lo.x),
                             double(hi.z - lo.z));
        return std::nullopt;
    }
    return g;
}

std::array<float4, 4> skyCoefficients(const float4* sky, std::uint32_t W, std::uint32_t H,
                                      float3 groundRadiance) {
    constexpr double pi = std::numbers::pi;
    std::array<std::array<double, 3>, 4> c{};
    if (sky && W > 0 && H > 0) {
        const double dPhi = 2.0 * pi / double(W), dTheta = pi / double(H);
        // Rows run from the zenith down, so the first half is the sky above the horizon.
        for (std::uint32_t j = 0; j < H / 2; ++j) {
            const double theta = dTheta * (double(j) + 0.5);
            const double st = std::sin(theta), ct = std::cos(theta);
            // Texels shrink towards the pole, and the sine weights them by the area they cover on
            // the sphere.
            const double solidAngle = dPhi * dTheta * st;
            for (std::uint32_t i = 0; i < W; ++i) {
                const double phi = dPhi * (double(i) + 0.5);
                const double dx = st * std::cos(phi), dy = ct, dz = st * std::sin(phi);
                const float4 texel = sky[std::size_t(j) * W + i];
                for (int ch = 0; ch < 3; ++ch) {
                    const double L = double(texel[ch]) * solidAngle;
                    // The constants are those of the first two spherical harmonic bands, stored in
                    // the order 1, y, z, x.
                    c[0][ch] += 0.282095 * L;
                    c[1][ch] += 0.488603 * dy * L;
                    c[2][ch] += 0.488603 * dz * L;
                    c[3][ch] += 0.488603 * dx * L;
                }
            }
        }
    }
    // The ground: sqrt(pi) and the lower hemisphere's integral of 0.488603 y.
    for (int ch = 0; ch < 3; ++ch) {
        const double Lg = double(groundRadiance[ch]);
        // A uniform ground adds nothing to the z and x terms, which cancel round the circle.
        c[0][ch] += 1.7724551592288253 * Lg;
        c[1][ch] += -1.5349915953219337 * Lg;
    }
    std::array<float4, 4> out{};
    for (int k = 0; k < 4; ++k) out[k] = float4(float(c[k][0]), float(c[k][1]), float(c[k][2]), 0.0f);
    return out;
}

double clampSecondsPerPath(double t) {
    // Only NaN differs from itself, and std::clamp would pass it through.
    if (!(t == t)) return 1e-6;
    return std::clamp(t, 1e-7, 1e-5);
}

std::int64_t probeBudget(double budget, double secondsPerPath, bool wait) {
    constexpr double kMaxProbesPerStep = double(kProbeCountLimit);
    const double b = budget > 0.0 ? std::min(budget, 1e9) : 0.0; // NaN and negative budgets are 0
    const double t = clampSecondsPerPath(secondsPerPath);
    // With 0.008 s at 1e-6 s a path this is about 500 probes. The limit is applied in double so
    // that the later cast to an integer stays in range.
    double p = std::floor(std::min(b / (16.0 * t), kMaxProbesPerStep));
    if (!wait) p = std::min(p, std::floor(std::min(b * 4000000.0, kMaxProbesPerStep)));
    // The minimum keeps the bake moving even with a zero budget.
    return std::max<std::int64_t>(std::int64_t(p), 256);
}

bool resolveAfterSweep(std::uint32_t bakeRays, std::uint32_t displayRays, bool previousShown) {
    return bakeRays >= 64 || (displayRays == 0 && !previousShown);
}

bool resolveWritesRaw(int filterPasses) {
    // With 3 passes the data goes raw, shown, raw, shown; with 2 it must start in shown to end
    // there, and with none the resolve writes shown directly.
    return filterPasses >= 1 && filterPasses % 2 == 1;
}

} // namespace qm
