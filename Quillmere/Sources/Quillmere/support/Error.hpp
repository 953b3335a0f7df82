#pragma once
#include <exception>
#include <string>
#include <utility>

namespace qm {

// The program's own failures. what() is the complete user-facing message; each error type of the program
// is a subclass, so callers can catch the one they handle and let the rest reach the boundary.
class Error : public std::exception {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }

private:
    std::string message_;
};

// A failure reported in the platform's form: a domain, a code and the localized description.
class PlatformError : public Error {
public:
    PlatformError(std::string domain, int code, std::string message)
        : Error(std::move(message)), domain_(std::move(domain)), code_(code) {}
    const std::string& domain() const noexcept { return domain_; }
    int code() const noexcept { return code_; }

private:
    std::string domain_;
    int code_;
};

} // namespace qm
