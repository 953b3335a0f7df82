#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qm {

// Every image file the program writes goes through here: tightly packed 8-bit RGBA rows (top row first,
// already display-encoded sRGB) become an 8-bit sRGB PNG whose alpha byte is ignored. The file is written
// under a hidden temporary name in the target's folder and renamed onto the target, so a reader never sees a
// partial image and a failed write never destroys an older file at the target. The temporary file is created
// anew under a name with a random part, never opened when something already has its name (a planted link or
// pipe), and removed again when the write fails.
//
// Stateless; callable from any thread.
namespace PNGWriter {

// The error domain of the failures below (`qm::PlatformError`).
inline constexpr const char* kErrorDomain = "PNGWriter";

// Error codes: the image cannot be formed from the bytes (1), the temporary file cannot be opened (2), the
// encoder or the file system fails while writing it (3), the rename onto the target fails (4).
enum ErrorCode : int { imageCreation = 1, openFailed = 2, encodeFailed = 3, moveFailed = 4 };

// ".<name without extension>.<pid>.<unique>.tmp.png" in the target's folder, the name shortened (at a
// character boundary) so that the whole stays within 255 bytes.
std::filesystem::path temporaryPath(const std::filesystem::path& target, std::string_view unique);

// The file-name stem and the process of a name of temporaryPath()'s form ("<stem>" without the leading
// full stop); none for any other name. A run that was killed leaves such files behind.
struct TemporaryName {
    std::string stem;
    long pid = 0;
};
std::optional<TemporaryName> parseTemporaryName(std::string_view fileName);

// Eight random characters from a-z and 0-9, for a temporary name.
std::string randomNamePart();

// Writes `rgba` (exactly width x height x 4 bytes) to `target`, creating missing folders first. Throws
// `PlatformError` with the codes above, or the file system's error when a folder cannot be created.
void write(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height,
           const std::filesystem::path& target);
// The same, with the temporary names' unique parts drawn from `uniquePart` (a test seam).
void write(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height,
           const std::filesystem::path& target, const std::function<std::string()>& uniquePart);

} // namespace PNGWriter
} // namespace qm
