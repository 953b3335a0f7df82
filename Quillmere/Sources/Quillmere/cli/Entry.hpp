#pragma once
#include <exception>
#include <string>
#include <vector>

#include "cli/CLIOptions.hpp"

namespace qm {

// The program's single entry: prepares standard output, parses the arguments and runs the face they choose.
// Owns the exit status of a failed parse and of the headless run.
namespace Entry {

// Returns the process's exit status. Runs on the main thread.
int run(int argc, char** argv);

// The process's arguments without the program path, and the options parsed from them; both are set once by
// `run` (the options after a successful parse) and never change afterwards.
const std::vector<std::string>& arguments();
const CLIOptions& options();

// The text the entry prints for a failure: the complete message of the program's own errors; for a platform
// error its message, domain and code.
std::string description(const std::exception& error);

} // namespace Entry
} // namespace qm
