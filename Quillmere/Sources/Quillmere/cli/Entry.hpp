#pragma once
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "cli/CLIOptions.hpp"

namespace qm {

// The program's single entry: prepares standard output, parses the arguments and runs the face they choose.
// Owns the exit status of a failed parse and of the headless run.
namespace Entry {

// The windowed face: runs the app on the options and returns the process's exit status. The executable
// hands it in, so that the command line links no window system.
using WindowedLauncher = std::function<int(const CLIOptions&)>;

// Returns the process's exit status. Runs on the main thread. Without a launcher the windowed face is
// refused with an error.
int run(int argc, char** argv, const WindowedLauncher& launchWindowed = {});

// The process's arguments without the program path, and the options parsed from them; both are set once by
// `run` (the options after a successful parse) and never change afterwards.
const std::vector<std::string>& arguments();
const CLIOptions& options();

// The text the entry prints for a failure: the complete message of the program's own errors; for a platform
// error its message, domain and code.
std::string description(const std::exception& error);

} // namespace Entry
} // namespace qm
