/*
 * Reads a file into a string under a byte cap. It opens the file once and makes every check and
 * read through that descriptor, so a path replaced meanwhile cannot mix two files. Failures leave
 * as FileReadError with the full path and a reason.
 */
#include "support/FileRead.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace qm {

namespace {

std::string fullPath(const std::filesystem::path& url) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(url, ec);
    // If the absolute path cannot be formed, the message shows the path as given.
    return (ec ? url : absolute).string();
}

std::string systemReason(int code) {
    return std::error_code(code, std::generic_category()).message();
}

} // namespace

std::string readFileBounded(const std::filesystem::path& url, std::uintmax_t maxBytes) {
    const auto failure = [&](const std::string& reason) {
        return FileReadError("could not read " + fullPath(url) + ": " + reason);
    };
    const int fd = ::open(url.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw failure(systemReason(errno));
    // Closes the descriptor on every way out, the throws included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    const int flags = ::fcntl(fd, F_GETFL);
    // Left non-blocking, a read from a pipe with no data ready would fail with EAGAIN instead of
    // waiting.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw failure(systemReason(errno));
    if (S_ISDIR(info.st_mode)) throw failure(systemReason(EISDIR));
    const std::string tooLarge = "the file is larger than " + std::to_string(maxBytes >> 20) + " MiB";
    // An early refusal only: pipes report no useful size and files can grow, so the read loop
    // checks again.
    if (info.st_size > 0 && static_cast<std::uintmax_t>(info.st_size) > maxBytes) throw failure(tooLarge);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw failure(systemReason(errno));
        }
        if (n == 0) break;
        if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) throw failure(tooLarge);
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

} // namespace qm
