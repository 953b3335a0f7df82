#include "cli/PNGWriter.hpp"

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <png.h>
#include <random>
#include <unistd.h>

#include "support/Error.hpp"

namespace qm::PNGWriter {

namespace {

// PNG stores both sides as 31-bit numbers.
constexpr std::int64_t kMaxSide = 0x7fffffff;
// The longest file name the common file systems take, and the names tried before giving up.
constexpr std::size_t kMaxNameBytes = 255;
constexpr int kNameAttempts = 100;

[[noreturn]] void fail(int code, const std::string& message) {
    throw PlatformError(kErrorDomain, code, message);
}

// libpng reports through these; the failure is returned as a status, never printed.
void silentError(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}
void silentWarning(png_structp, png_const_charp) {}

struct EncodeJob {
    std::FILE* file;
    const std::uint8_t* pixels;
    std::uint32_t width;
    std::uint32_t height;
    std::size_t rowBytes;
};

// Encodes the rows as 8-bit RGB with an sRGB chunk, the fourth byte of every pixel dropped. Holds no
// objects with destructors, since libpng leaves it by longjmp on failure.
bool encode(const EncodeJob& job) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, silentError, silentWarning);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_init_io(png, job.file);
    png_set_IHDR(png, info, job.width, job.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_sRGB_gAMA_and_cHRM(png, info, PNG_sRGB_INTENT_PERCEPTUAL);
    png_write_info(png, info);
    png_set_filler(png, 0, PNG_FILLER_AFTER);
    for (std::uint32_t y = 0; y < job.height; ++y) {
        png_write_row(png, const_cast<png_bytep>(job.pixels + std::size_t(y) * job.rowBytes));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

std::optional<TemporaryName> parseTemporaryName(std::string_view name) {
    constexpr std::string_view tail = ".tmp.png";
    if (name.size() <= tail.size() + 1 || name.front() != '.' || !name.ends_with(tail)) return std::nullopt;
    name.remove_suffix(tail.size());
    // ".<stem>.<pid>.<unique>": the last two parts are the process and the random part.
    const std::size_t uniqueAt = name.rfind('.');
    if (uniqueAt == std::string_view::npos || uniqueAt + 1 == name.size()) return std::nullopt;
    const std::size_t pidAt = name.rfind('.', uniqueAt - 1);
    if (pidAt == std::string_view::npos || pidAt <= 1) return std::nullopt;
    const std::string_view pid = name.substr(pidAt + 1, uniqueAt - pidAt - 1);
    if (pid.empty() || pid.size() > 9 ||
        !std::all_of(pid.begin(), pid.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return TemporaryName{std::string(name.substr(1, pidAt - 1)), std::stol(std::string(pid))};
}

std::filesystem::path temporaryPath(const std::filesystem::path& target, std::string_view unique) {
    const std::string suffix = "." + std::to_string(::getpid()) + "." + std::string(unique) + ".tmp.png";
    std::string stem = target.filename().stem().string();
    const std::size_t room = kMaxNameBytes > suffix.size() + 1 ? kMaxNameBytes - suffix.size() - 1 : 0;
    if (stem.size() > room) {
        std::size_t cut = room;
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80)
            --cut; // not inside a character
        stem.resize(cut);
    }
    return target.parent_path() / ("." + stem + suffix);
}

std::string randomNamePart() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::string out(8, 'a');
    for (char& c : out) c = kAlphabet[device() % (sizeof kAlphabet - 1)];
    return out;
}

void write(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height,
           const std::filesystem::path& target) {
    write(rgba, width, height, target, randomNamePart);
}

void write(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height,
           const std::filesystem::path& target, const std::function<std::string()>& uniquePart) {
    // The image must be formable from exactly the bytes given.
    if (width < 1 || height < 1 || width > kMaxSide || height > kMaxSide) {
        fail(imageCreation, "could not create CGImage");
    }
    const std::size_t rowBytes = std::size_t(width) * 4;
    if (std::size_t(height) > std::numeric_limits<std::size_t>::max() / rowBytes ||
        rgba.size() != rowBytes * std::size_t(height)) {
        fail(imageCreation, "could not create CGImage");
    }

    const std::filesystem::path folder = target.parent_path();
    if (!folder.empty()) std::filesystem::create_directories(folder);

    // A new file under a fresh name: never one that exists already, whatever it is or links to.
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        temporary = temporaryPath(target, uniquePart());
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    std::FILE* file = fd >= 0 ? ::fdopen(fd, "wb") : nullptr;
    if (!file) {
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temporary.c_str());
        }
        fail(openFailed, "could not open " + temporary.string() + " for writing");
    }

    const EncodeJob job{file, rgba.data(), std::uint32_t(width), std::uint32_t(height), rowBytes};
    bool written = encode(job);
    // The bytes must be on disk before the rename makes them the target.
    written = std::fflush(file) == 0 && written;
    written = ::fsync(::fileno(file)) == 0 && written;
    written = std::fclose(file) == 0 && written;
    if (!written) {
        ::unlink(temporary.c_str());
        fail(encodeFailed, "PNG encode failed (" + target.string() + ")");
    }

    if (std::rename(temporary.c_str(), target.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        fail(moveFailed,
             "could not move the PNG into place at " + target.string() + ": " + std::strerror(error));
    }
}

} // namespace qm::PNGWriter
