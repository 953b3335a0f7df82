#pragma once
// Small enumerations and records shared by the device layer's objects.
#include <cstddef>
#include <cstdint>
#include <optional>

namespace qm::gpu {

// Where a resource lives. Both are host memory here; private marks memory the host is not meant to touch.
enum class StorageMode : std::uint32_t { shared = 0, managed = 1, private_ = 2, memoryless = 3 };

inline std::optional<StorageMode> storageModeFromRaw(std::uint32_t raw) {
    if (raw > 3) return std::nullopt;
    return static_cast<StorageMode>(raw);
}

// A dispatch or region size in threads, pixels or threadgroups.
struct Size {
    std::uint32_t width = 1, height = 1, depth = 1;
};

struct Origin {
    std::uint32_t x = 0, y = 0, z = 0;
};

struct Region {
    Origin origin;
    Size size;
    static Region make2D(std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
        return Region{{x, y, 0}, {width, height, 1}};
    }
};

// Seconds of the monotonic clock, the time base of command-buffer GPU times.
double monotonicSeconds();

} // namespace qm::gpu
