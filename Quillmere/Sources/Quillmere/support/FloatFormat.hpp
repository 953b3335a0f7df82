#pragma once
#include <span>
#include <string>
#include <vector>

namespace qm {

// Floating-point numbers as the program prints them when no format is given: the shortest decimal text that
// reads back as the same value of the number's own type, always with a decimal point on plain decimals
// ("70.0", "0.1"), exponent form for very large or very small magnitudes ("1e+07", "1.5e-05"), and "nan",
// "inf", "-inf".
//
// Plain decimals are used for magnitudes from 1e-4 up to (not including) 1e16 for doubles and 1e7 for floats;
// beyond either end the number prints in exponent form with at least two exponent digits.
std::string formatFloat(double value);
std::string formatFloat(float value);

// "[" + the numbers, each as formatFloat prints it, joined by ", " + "]"; an empty list prints "[]".
std::string formatFloatList(std::span<const float> values);
std::string formatFloatList(std::span<const double> values);
inline std::string formatFloatList(const std::vector<float>& values) {
    return formatFloatList(std::span<const float>(values));
}
inline std::string formatFloatList(const std::vector<double>& values) {
    return formatFloatList(std::span<const double>(values));
}

} // namespace qm
