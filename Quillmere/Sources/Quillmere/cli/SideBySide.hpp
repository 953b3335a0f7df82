#pragma once
// The picture of the parity mode: two images of one size side by side on a dark canvas, a label in the
// top-left corner of each and one footer line along the bottom, written as a PNG.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "cli/TextRenderer.hpp"

namespace qm::SideBySide {

// The canvas's background byte: grey level 0.12 of a gamma-2.2 grey space, converted to sRGB (0.12^2.2 =
// 0.0094 linear, 0.0961 encoded, 24.5 rounded down), as a colour-managed drawing of that grey into an sRGB
// canvas gives it.
inline constexpr std::uint8_t kBackground = 24;

// The label's font size in pixels for images `height` rows tall: 14 below 504 rows, else height / 36.
int labelFontSize(std::int64_t height);

// The canvas as bytes: (2 width + 8) x (height + 34) opaque RGBA pixels, rows from the top. An input that
// does not hold exactly width x height x 4 bytes leaves its half grey. Only the first two labels are
// drawn (left, then right). Throws CLIError "side-by-side: no context" for a canvas that cannot be made,
// and the font's error when `fontFile` cannot be opened.
std::vector<std::uint8_t> compose(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right,
                                  std::int64_t width, std::int64_t height,
                                  const std::vector<std::string>& labels, const std::string& footer,
                                  const std::filesystem::path& fontFile = kLabelFontPath);

// `compose`, then the PNG writer onto `to` (its error unchanged).
void write(std::span<const std::uint8_t> left, std::span<const std::uint8_t> right, std::int64_t width,
           std::int64_t height, const std::vector<std::string>& labels, const std::string& footer,
           const std::filesystem::path& to, const std::filesystem::path& fontFile = kLabelFontPath);

} // namespace qm::SideBySide
