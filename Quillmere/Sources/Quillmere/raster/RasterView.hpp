#pragma once
// What realtime frames show: the full image or one of its lighting terms. Unsigned raw values shared with
// the raster program.
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

enum class RasterView : std::uint32_t { full = 0, ao = 1, irradiance = 2, direct = 3, ambient = 4 };

inline std::optional<RasterView> rasterViewFromRaw(std::uint32_t raw) {
    if (raw > 4) return std::nullopt;
    return static_cast<RasterView>(raw);
}
constexpr std::uint32_t rawValue(RasterView view) {
    return static_cast<std::uint32_t>(view);
}

} // namespace qm
