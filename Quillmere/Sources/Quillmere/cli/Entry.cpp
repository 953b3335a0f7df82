/*
 * Turns the process arguments into one exit status. run stores them, parses them into the shared
 * gOptions and passes a copy to either the windowed launcher or the headless run. An exception
 * from parsing or from the headless run becomes an "error:" line and status 1. The accessors
 * return references to the same state, which is empty or default until run has filled it.
 */
#include "cli/Entry.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/CLIOptions.hpp"
#include "cli/HeadlessCLI.hpp"
#include "cli/HelpText.hpp"
#include "support/Error.hpp"

namespace qm::Entry {

namespace {

void writeError(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

std::vector<std::string> gArguments;
// Set once after a successful parse; each face gets its own copy.
CLIOptions gOptions;

} // namespace

const std::vector<std::string>& arguments() {
    return gArguments;
}

const CLIOptions& options() {
    return gOptions;
}

std::string description(const std::exception& error) {
    if (const auto* platform = dynamic_cast<const PlatformError*>(&error)) {
        return platform->message() + " (" + platform->domain() + " error " +
               std::to_string(platform->code()) + ")";
    }
    return error.what();
}

int run(int argc, char** argv, const WindowedLauncher& launchWindowed) {
    // Line buffering shows each finished line at once even through a pipe; it has to be set before
    // the first output.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    if (argc > 1) gArguments.assign(argv + 1, argv + argc);

    try {
        gOptions = CLIOptions::parse(gArguments);
    } catch (const std::exception& error) {
        writeError("error: " + description(error) + "\n\n");
        writeError(HelpText::text() + "\n");
        return 1;
    }
    const CLIOptions& parsed = gOptions;
    // One of these five options is enough to leave the app: --raster alone runs headless.
    const bool windowed =
        !parsed.headless && !parsed.listCameras && !parsed.raster && !parsed.benchRaster && !parsed.parity;
    if (windowed) {
        if (!launchWindowed) {
            writeError(
                "error: the windowed app is not part of this build; run with --headless (see --help)\n");
            return 1;
        }
        const CLIOptions copy = gOptions;
        const int status = launchWindowed(copy);
        std::fflush(stdout);
        return status;
    }

    try {
        const CLIOptions copy = gOptions;
        HeadlessCLI::run(copy);
    } catch (const std::exception& error) {
        // Flushed first, so lines already printed precede the error when both streams share a
        // destination.
        std::fflush(stdout);
        writeError("error: " + description(error) + "\n");
        return 1;
    }
    std::fflush(stdout);
    return 0;
}

} // namespace qm::Entry
