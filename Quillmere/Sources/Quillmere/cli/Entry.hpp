#pragma once
#include <exception>
#include <string>

namespace qm {

// The program's single entry: prepares standard output, parses the arguments and runs the face they choose.
// Owns the exit status of a failed parse and of the headless run.
namespace Entry {

// Returns the process's exit status. Runs on the main thread.
int run(int argc, char** argv);

// The text the entry prints for a failure: the complete message of the program's own errors; for a platform
// error its message, domain and code.
std::string description(const std::exception& error);

} // namespace Entry
} // namespace qm
