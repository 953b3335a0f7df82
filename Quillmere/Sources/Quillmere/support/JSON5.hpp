#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/Error.hpp"

namespace qm {

// A JSON5 text that cannot be read. what() is the detail followed by " at line <l>, column <c>"; lines and
// columns count from 1, columns in characters (Unicode code points), lines broken by LF, CR, CR LF, U+2028
// and U+2029.
class JSON5Error : public Error {
public:
    JSON5Error(std::string detail, std::size_t line, std::size_t column);
    const std::string& detail() const noexcept { return detail_; }
    std::size_t line() const noexcept { return line_; }
    std::size_t column() const noexcept { return column_; }

private:
    std::string detail_;
    std::size_t line_;
    std::size_t column_;
};

// The reader of `scene.json` and `path.json`: JSON5 text to nlohmann values.
//
// Numbers keep their kind: a literal without fraction or exponent is an integer (number_unsigned when not
// negative, number_integer when negative, number_float only when it does not fit 64 bits), every other number
// is number_float, including Infinity, -Infinity and NaN. A decimal literal beyond the range of a double is
// refused; one below it reads as zero. Duplicate keys: the last one wins. The text must be valid UTF-8;
// escapes that leave a lone surrogate are refused.
namespace JSON5 {

// Arrays and objects nested deeper than this are refused.
inline constexpr std::size_t kMaxDepth = 256;

nlohmann::json parse(std::string_view text, std::size_t maxDepth = kMaxDepth);

} // namespace JSON5

} // namespace qm
