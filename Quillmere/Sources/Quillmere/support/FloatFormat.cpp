#include "support/FloatFormat.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace qm {

namespace {

// The decimal exponent at and above which a number prints in exponent form, per type.
template <typename T>
constexpr int kExponentFrom = 16;
template <>
constexpr int kExponentFrom<float> = 7;

// Below 1e-4 the exponent form is used.
constexpr int kExponentBelow = -4;

template <typename T>
std::string format(T value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";

    // Shortest round-trip digits in exponent form first: they tell the decimal exponent.
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) return "nan";
    std::string scientific(buffer, end);

    int exponent = 0;
    const auto e = scientific.find('e');
    if (e != std::string::npos) exponent = std::atoi(scientific.c_str() + e + 1);

    if (value != 0 && (exponent < kExponentBelow || exponent >= kExponentFrom<T>)) return scientific;

    auto [fixedEnd, fixedEc] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (fixedEc != std::errc()) return scientific;
    std::string fixed(buffer, fixedEnd);
    if (fixed.find('.') == std::string::npos) fixed += ".0";
    return fixed;
}

template <typename T>
std::string formatList(std::span<const T> values) {
    std::string out = "[";
    for (size_t i = 0; i < values.size(); ++i) {
        if (i > 0) out += ", ";
        out += format(values[i]);
    }
    out += "]";
    return out;
}

} // namespace

std::string formatFloat(double value) {
    return format(value);
}
std::string formatFloat(float value) {
    return format(value);
}
std::string formatFloatList(std::span<const float> values) {
    return formatList(values);
}
std::string formatFloatList(std::span<const double> values) {
    return formatList(values);
}

} // namespace qm
