// The index of the 95th percentile in a sorted list, shared by every figure that reports one.
#pragma once

#include <algorithm>
#include <cstddef>

namespace qm {

// min(floor(0.95 n), n - 1), and 0 for an empty list; floor(0.95 n) is taken in integers, so that no
// rounding of 0.95 moves an index.
inline std::size_t percentile95Index(std::size_t n) {
    if (n == 0) return 0;
    return std::min(n / 20 * 19 + (n % 20) * 19 / 20, n - 1);
}

} // namespace qm
