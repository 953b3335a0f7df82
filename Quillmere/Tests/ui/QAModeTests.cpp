// The app's QA modes end to end, each in a process of its own on Qt's offscreen platform: the window capture
// writes its PNG and line, and a QA run whose path tracer cannot be made ends with status 1 at once.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <thread>

#include "fixtures/ProgramRun.hpp"
#include "fixtures/SessionFixtures.hpp"
#include "ui/QuillmereApp.hpp"

namespace qm {
namespace {

using fixtures::Outcome;
using fixtures::pngSize;
using fixtures::runProgram;
using fixtures::TempFolder;

const std::vector<std::string> kOffscreen = {"QT_QPA_PLATFORM=offscreen"};

// Matches at the start of the output or right after a newline, so the same text in the middle of a
// line does not count. A caller that adds a newline to the prefix asks for the whole line.
bool hasLine(const std::string& out, const std::string& prefix) {
    return out.rfind(prefix, 0) == 0 || out.find("\n" + prefix) != std::string::npos;
}

// GoogleTest makes a new fixture object for each test, so each one works in a temporary folder of
// its own.
struct QAModes : ::testing::Test {
    TempFolder folder{"qm-qa"};
    std::string house() {
        fixtures::writeHouse(folder.path / "house.glb");
        return (folder.path / "house.glb").string();
    }
};

TEST_F(QAModes, WindowCaptureWritesTheWholeWindowAndItsLine) {
    // The test does not create the shots folder, so the run has to make it before it can save the
    // picture.
    const std::filesystem::path png = folder.path / "shots" / "window.png";
    const Outcome run = runProgram(
        {"--model", house(), "--capture-window", png.string(), "--capture-after", "1"}, kOffscreen);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(hasLine(run.out, "window capture: " + png.string() + " (1480x900 px, window 1480x900 pt, "))
        << run.out;
    EXPECT_EQ(pngSize(png), std::make_pair(1480u, 900u));
}

TEST_F(QAModes, WindowCaptureWithTheSidebarOpenedAndScrolled) {
    const std::filesystem::path png = folder.path / "ui.png";
    const Outcome run = runProgram({"--model", house(), "--capture-window", png.string(), "--capture-after",
                                    "1", "--capture-ui", "rooms,log,bottom"},
                                   kOffscreen);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The status alone would not tell whether the sidebar was found and scrolled, so the message
    // for a missing scroll view is ruled out as well.
    EXPECT_FALSE(hasLine(run.out, "capture: no sidebar scroll view")) << run.out;
    EXPECT_TRUE(hasLine(run.out, "window capture: " + png.string() + " (1480x900 px, ")) << run.out;
    EXPECT_EQ(pngSize(png), std::make_pair(1480u, 900u));
}

TEST_F(QAModes, IdleCaptureWritesAPictureForEveryMoment) {
    const std::string prefix = (folder.path / "idle").string();
    const Outcome run = runProgram(
        {"--model", house(), "--idle-capture", "0,0.5,2", prefix, "--capture-after", "0.5"}, kOffscreen);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // File names carry the moment with one decimal, whatever was typed: 0 becomes _t0.0 and 2
    // becomes _t2.0.
    for (const char* t : {"0.0", "0.5", "2.0"}) EXPECT_TRUE(pngSize(prefix + "_t" + t + ".png")) << t;
    // One line per picture, each at least its moment after the drag (a busy main thread makes it later).
    std::size_t saved = 0;
    // Each search starts one character past the last match; starting at the match itself would
    // find it again without end.
    for (std::size_t at = run.out.find("idle-capture t="); at != std::string::npos;
         at = run.out.find("idle-capture t=", at + 1))
        ++saved;
    EXPECT_EQ(saved, 3u) << run.out;
}

TEST_F(QAModes, SnapshotAfterFramesWritesThePreview) {
    const std::filesystem::path png = folder.path / "snapshot.png";
    const Outcome run =
        runProgram({"--model", house(), "--snapshot-after", "4", "--out", png.string()}, kOffscreen);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_TRUE(hasLine(run.out, "preview snapshot: " + png.string() + "  ")) << run.out;
    // Only the frame count is pinned; the samples reached in four frames are left open.
    EXPECT_NE(run.out.find(" spp, 4 frames, "), std::string::npos) << run.out;
    EXPECT_TRUE(pngSize(png));
}

// Runs the window face in a child process with a path tracer that cannot be made; the child's status, or
// -1 when it did not end within `seconds`.
Outcome launchWithoutRenderer(const std::vector<std::string>& args, double seconds) {
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t child = ::fork();
    // A fork is used because the failing factory is a C++ object that cannot be handed over on a
    // command line. The child must end through _exit, or it would return into the test runner and
    // go on with the remaining tests as a second process.
    if (child == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        AppServices services = AppServices::standard();
        services.makeRenderer = []() -> std::shared_ptr<Renderer> { throw Error("no ray-tracing device"); };
        // Returning from launch means the run ended without its own exit.
        const int status = QuillmereApp::launchWith(fixtures::optionsFor(args), std::move(services));
        ::_exit(100 + status);
    }
    ::close(out[1]);
    Outcome outcome;
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    bool ended = false;
    // Output is drained while waiting, since a child that fills the pipe would block in its write
    // and never exit.
    while (std::chrono::steady_clock::now() < end) {
        pollfd fd{out[0], POLLIN, 0};
        // Waits at most 20 ms, so the child's exit and the deadline are both looked at regularly
        // even when nothing is printed.
        if (::poll(&fd, 1, 20) > 0) {
            char buffer[4096];
            const ssize_t n = ::read(out[0], buffer, sizeof buffer);
            if (n > 0) outcome.out.append(buffer, std::size_t(n));
        }
        if (::waitpid(child, &status, WNOHANG) == child) {
            ended = true;
            break;
        }
    }
    // After a timeout the child is killed and then waited for, so that no process or zombie
    // outlives the test.
    if (!ended) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    // Text written just before the exit can still be in the pipe. The parent closed its own write
    // end earlier; with that open, this loop would never reach end of file.
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        outcome.out.append(buffer, std::size_t(n));
    ::close(out[0]);
    // An exit code is passed on as it is, so a launch that returned instead of exiting shows as
    // 100 or more. A timeout or a death by signal gives -1.
    outcome.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

TEST_F(QAModes, AQARunWithoutAPathTracerPrintsItsFailureAndExitsOne) {
    // This file is never written: the expected lines all name the path tracer, so its failure has
    // to be reported whatever the state of the model.
    const std::string model = (folder.path / "none.glb").string();
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const Case cases[] = {
        {{"--ui-selftest", folder.path.string()}, "FAIL renderer: none"},
        {{"--capture-window", (folder.path / "w.png").string()},
         "capture: no path tracer (no ray-tracing device)"},
        {{"--idle-capture", "0,1", (folder.path / "idle").string()},
         "idle-capture: no path tracer (no ray-tracing device)"},
        {{"--snapshot-after", "4"}, "snapshot failed: no path tracer (no ray-tracing device)"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--model", model});
        // Adds the expected line to any failure message below, which tells the four cases apart.
        SCOPED_TRACE(c.line);
        const Outcome run = launchWithoutRenderer(args, 20);
        EXPECT_EQ(run.status, 1) << run.out;
        // The added newline makes this a whole-line match, so extra text after the message would
        // fail.
        EXPECT_TRUE(hasLine(run.out, c.line + "\n")) << run.out;
    }
}

} // namespace
} // namespace qm
