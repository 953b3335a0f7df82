/*
 * Formats the numbers of a finished render as printable text and returns it; nothing here prints
 * or keeps state. Ratios with a zero denominator and rates without a positive time come out as 0,
 * so an empty render still gives readable lines.
 */
#include "cli/RenderStatistics.hpp"

#include <cstdio>

namespace qm::RenderStatistics {

// Share of `part` in `whole` with one decimal: 1 of 3 gives "33.3%". The arithmetic is in double,
// so 100 x part cannot wrap in 32 bits.
std::string pc(std::uint32_t part, std::uint32_t whole) {
    const double share = whole == 0 ? 0.0 : 100.0 * double(part) / double(whole);
    char text[64];
    std::snprintf(text, sizeof text, "%.1f%%", share);
    return text;
}

// 64 samples at 1920x1080 in 2 s give 32.0 spp/s and 66.4 Mpaths/s, counting one path per pixel
// and sample.
std::string renderedLine(std::int64_t samples, std::int64_t width, std::int64_t height, double seconds,
                         double longestGPUSeconds) {
    const bool timed = seconds > 0;
    const double rate = timed ? double(samples) / seconds : 0.0;
    const double mpaths = timed ? double(samples) * double(width) * double(height) / seconds / 1e6 : 0.0;
    char line[256];
    std::snprintf(line, sizeof line,
                  "rendered %lld spp at %lldx%lld in %.2fs  ->  %.1f spp/s  (%.1f Mpaths/s, longest command "
                  "buffer %.0f ms)",
                  static_cast<long long>(samples), static_cast<long long>(width),
                  static_cast<long long>(height), seconds, rate, mpaths, longestGPUSeconds * 1000.0);
    return line;
}

// The black share arrives as a fraction and is printed in percent: 0.0125 becomes 1.250%.
std::string statsLine(std::uint32_t nanSamples, std::uint32_t droppedSamples, const RadianceStats& radiance) {
    char line[256];
    std::snprintf(
        line, sizeof line,
        "stats: NaN/Inf samples %u, samples with dropped non-finite contributions %u, luminance mean "
        "%.2f / median %.2f / max %.0f cd/m2, black pixels %.3f%%",
        nanSamples, droppedSamples, double(radiance.mean), double(radiance.median), double(radiance.max),
        100.0 * double(radiance.blackFraction));
    return line;
}

// The indices are fixed positions in the counter array and must match the code that fills it. With
// 1000 at index 2, 200 at index 4 and 150 at index 5, the first line reports 75.0% visible of
// unshadowed and 15.0% visible of NEE.
std::vector<std::string> neeLines(std::span<const std::uint32_t> counters) {
    // A counter beyond the end of the span reads as 0, so a short or empty span still yields all
    // three lines.
    const auto c = [&](std::size_t i) { return i < counters.size() ? counters[i] : 0u; };
    const auto s = [&](std::size_t i) { return std::to_string(c(i)); };
    return {
        "nee-stats: vertices " + s(16) + "; lamp NEE " + s(2) + " selected " + s(3) + " unshadowed>0 " +
            s(4) + " visible " + s(5) + " (visible/unshadowed " + pc(c(5), c(4)) + ", visible/NEE " +
            pc(c(5), c(2)) + ")",
        "nee-stats: first vertex lamp NEE " + s(6) + " selected " + s(7) + " unshadowed>0 " + s(8) +
            " visible " + s(9) + " (visible/unshadowed " + pc(c(9), c(8)) + ")",
        "nee-stats: emissive " + s(10) + " visible " + s(11) + " (" + pc(c(11), c(10)) + "); sun " + s(12) +
            " visible " + s(13) + " (" + pc(c(13), c(12)) + "); sky " + s(14) + " visible " + s(15) + " (" +
            pc(c(15), c(14)) + ")",
    };
}

} // namespace qm::RenderStatistics
