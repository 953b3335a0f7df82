#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Number and word readers of the command line. Numbers use the C library's syntax in the C locale whatever
// the process locale is, and the whole text must be the number: no white space around it.
namespace OptionText {

// Decimal floating-point or hexadecimal text with an optional sign and exponent; inf, infinity and nan in any
// letter case. Too large a magnitude reads as infinity, as the C library gives it.
std::optional<float> readFloat(std::string_view text);
std::optional<double> readDouble(std::string_view text);

// An optional "+" or "-", then one or more digits 0 to 9 and nothing else, within the 64-bit range.
std::optional<std::int64_t> readInteger(std::string_view text);

// Without spaces and tabs at either end.
std::string_view trimmedSpaces(std::string_view text);

// The pieces between every `separator`; empty pieces kept. The pieces view `text`, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator);
std::vector<std::string_view> split(std::string&& text, char separator) = delete;

} // namespace OptionText
} // namespace qm
