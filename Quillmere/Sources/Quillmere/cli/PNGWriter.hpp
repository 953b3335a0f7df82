#pragma once
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace qm {

// Every image file the program writes goes through here: tightly packed 8-bit RGBA rows (top row first,
// already display-encoded sRGB) become an 8-bit sRGB PNG whose alpha byte is ignored. The file is written
// under a hidden temporary name in the target's folder and renamed onto the target, so a reader never sees a
// partial image and a failed write never destroys an older file at the target.
//
// Stateless; callable from any thread. Two writes of the same target from one process must not overlap
// (they share the temporary name).
namespace PNGWriter {

// The error domain of the failures below (`qm::PlatformError`).
inline constexpr const char* kErrorDomain = "PNGWriter";

// Error codes: the image cannot be formed from the bytes (1), the temporary file cannot be opened (2), the
// encoder or the file system fails while writing it (3), the rename onto the target fails (4).
enum ErrorCode : int { imageCreation = 1, openFailed = 2, encodeFailed = 3, moveFailed = 4 };

// ".<name without extension>.<pid>.tmp.png" in the target's folder.
std::filesystem::path temporaryPath(const std::filesystem::path& target);

// Writes `rgba` (exactly width x height x 4 bytes) to `target`, creating missing folders first. Throws
// `PlatformError` with the codes above, or the file system's error when a folder cannot be created.
void write(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height,
           const std::filesystem::path& target);

} // namespace PNGWriter
} // namespace qm
