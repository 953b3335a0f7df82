#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "support/Error.hpp"

namespace qm {

// A file that could not be read whole: "could not read <absolute path>: <reason>".
class FileReadError : public Error {
public:
    using Error::Error;
};

// Reads a whole file of at most `maxBytes` bytes. Opened without blocking, so that a named pipe without a
// writer cannot stall the open (reads block again); a folder, an unreadable file and a file that is or grows
// larger than the cap throw FileReadError.
std::string readFileBounded(const std::filesystem::path& url, std::uintmax_t maxBytes);

} // namespace qm
