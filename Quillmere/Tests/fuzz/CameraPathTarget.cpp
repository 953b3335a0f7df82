// Fuzz target: the camera-path reader and the path it builds, sampled across and beyond its keys; every
// sample must be finite.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cli/CameraPath.hpp"
#include "support/JSON5.hpp"

using namespace qm;

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

bool finite(const CameraPath::Point& p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const nlohmann::json parsed =
            JSON5::parse(std::string_view(reinterpret_cast<const char*>(data), size));
        const CameraPath path = CameraPath::fromJSON(parsed, "path.json");
        const double first = path.keys.front().t, last = path.keys.back().t;
        for (int k = -1; k <= 17; ++k) {
            const CameraPath::Sample s = path.at(first + (last - first) * k / 16.0);
            require(finite(s.eye) && finite(s.target) && std::isfinite(s.fovDeg));
        }
        (void)path.lastFrame(240);
    } catch (const JSON5Error&) {
    } catch (const CameraPath::PathError&) {
    }
    return 0;
}
