#pragma once
#include <cstddef>
#include <cstdio>
#include <string>

namespace qm {

// printf-style formatting into a string, for the fixed line formats of log and status lines ("%.2f", "%d").
// The program never changes the C locale, so numbers always use a decimal point.
template <class... Args>
std::string formatted(const char* pattern, Args... args) {
    const int n = std::snprintf(nullptr, 0, pattern, args...);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), pattern, args...);
    out.resize(static_cast<std::size_t>(n));
    return out;
}

} // namespace qm
