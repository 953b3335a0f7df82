#pragma once
// The statistics lines a still prints after its dumps.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "pathtracer/RadianceStats.hpp"

namespace qm::RenderStatistics {

// "%.1f%%" of 100 x part / whole; 0.0% when whole is 0.
std::string pc(std::uint32_t part, std::uint32_t whole);

// The "rendered ..." line. Rates are 0 when no time was measured.
std::string renderedLine(std::int64_t samples, std::int64_t width, std::int64_t height, double seconds,
                         double longestGPUSeconds);
// The "stats: ..." line from counters 0 and 1 and the radiance statistics.
std::string statsLine(std::uint32_t nanSamples, std::uint32_t droppedSamples, const RadianceStats& radiance);
// The three "nee-stats: ..." lines from the first 24 counters (missing counters read as 0).
std::vector<std::string> neeLines(std::span<const std::uint32_t> counters);

} // namespace qm::RenderStatistics
