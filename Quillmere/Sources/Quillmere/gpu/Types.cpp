/*
 * Reads the steady clock, so system time changes never disturb differences.
 */
#include "gpu/Types.hpp"

#include <chrono>

namespace qm::gpu {

double monotonicSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

} // namespace qm::gpu
