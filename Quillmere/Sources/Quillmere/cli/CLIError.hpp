#pragma once
#include <string>

#include "support/Error.hpp"

namespace qm {

// The command line's own failure: a bad option, a missing output, an unknown camera. The message is complete.
class CLIError : public Error {
public:
    using Error::Error;
    const std::string& description() const noexcept { return message(); }
};

} // namespace qm
