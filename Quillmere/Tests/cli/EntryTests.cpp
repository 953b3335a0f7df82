/*
 * Runs the built program with given arguments and compares its exit status, standard output and
 * standard error with expected text. The first two tests need no input files: one walks a table of
 * command lines with the display variables blanked, the other takes the help printed by --help and
 * looks for the same text behind a parse error. The fixture tests first write a model and a scene
 * into a folder named after the process, pass those paths on the command line, and remove the
 * folder afterwards.
 */
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "cli/HelpText.hpp"
#include "fixtures/GLBFixtures.hpp"
#include "fixtures/ProgramRun.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

using fixtures::Outcome;
using fixtures::runProgram;

// Without a display the windowed face refuses to start (Qt would abort).
const std::string kWindowed = "error: no display - run with --headless, or set QT_QPA_PLATFORM=offscreen\n";
// Blanking these keeps the windowed cases on the no-display error when the tests run from a
// desktop session. QT_QPA_PLATFORM belongs here too: the error names it as a way round the missing
// display, so an inherited value could change the result.
const std::vector<std::string> kNoDisplay = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM="};

// The space goes in front of each argument after the first, so {"--spp", "0"} gives "--spp 0" and
// an empty list gives an empty trace.
std::string joined(const std::vector<std::string>& args) {
    std::string text;
    for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
    return text;
}

TEST(Entry, FaceChoiceAndExitStatus) {
    // A fatal check, so a missing binary gives this one message and not a failure for each row
    // below.
    ASSERT_TRUE(fs::exists(QM_BINARY_DIR "/quillmere")) << "build the quillmere target first";
    const std::string help = HelpText::text() + "\n";
    struct Case {
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    // The order of arguments decides between help and error. "--spp x --help" reports the bad
    // number, which comes before the request for help, while "--spp 8 -h --bogus --spp 0" prints
    // help with status 0 although two bad arguments follow.
    const std::vector<Case> cases = {
        {{}, "", kWindowed, 1},
        {{"-NSDocumentRevisionsDebugMode", "YES", "-psn_0_4242"}, "", kWindowed, 1},
        {{"--out", "x.png", "--spp", "4", "--camera", "Hall"}, "", kWindowed, 1},
        {{"--capture-window", "w.png"}, "", kWindowed, 1},
        {{"--bogus"}, "", "error: unknown option --bogus\n\n" + help, 1},
        {{"--headless", "--spp", "0"}, "", "error: --spp must be at least 1 (got 0)\n\n" + help, 1},
        {{"--spp", "x", "--help"}, "", "error: --spp: not an integer: x\n\n" + help, 1},
        {{"--help"}, help, "", 0},
        {{"-h"}, help, "", 0},
        {{"--spp", "8", "-h", "--bogus", "--spp", "0"}, help, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(joined(c.args));
        const Outcome outcome = runProgram(c.args, kNoDisplay);
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_EQ(outcome.err, c.err);
    }
}

TEST(Entry, HelpOnStandardOutputIsTheTailOfAParseError) {
    const Outcome help = runProgram({"--help"});
    const Outcome error = runProgram({"--fov", "0.05"});
    const std::string head = "error: --fov must be between 0.1 and 179.0 degrees (got 0.05)\n\n";
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. It has to be fatal, because substr below throws when the text is shorter than the
    // head.
    ASSERT_EQ(error.err.rfind(head, 0), 0u) << error.err;
    EXPECT_EQ(error.err.substr(head.size()), help.out);
    // The checks below read the last two characters, so shorter output must stop the test here.
    // Together they demand exactly one newline at the end.
    ASSERT_GE(help.out.size(), 2u);
    EXPECT_EQ(help.out.back(), '\n');
    EXPECT_NE(help.out[help.out.size() - 2], '\n');
}

class EntryWithModel : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qm-entry-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        fixtures::writeSquareFloorModel(dir_ / "model.glb");
        // Hall is the default although it comes second, and it has no field of view, so the
        // listing must fill in 70 degrees vertical for it. Porch sets both values and must keep
        // them.
        std::ofstream(dir_ / "scene.json") << R"({
  "version": 1,
  "default_camera": "Hall",
  "cameras": [
    {"name": "Porch", "eye": [4, 1.5, 4], "target": [0, 1, 0], "fov_deg": 55, "fov_axis": "Horizontal"},
    {"name": "Hall", "eye": [1, 1.6, 2], "target": [1, 1.6, 3]}
  ]
})";
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_;
};

TEST_F(EntryWithModel, ListCamerasIsHeadlessAndPrintsEveryCamera) {
    const Outcome outcome = runProgram({"--list-cameras", "--model", (dir_ / "model.glb").string()});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    const std::string lines =
        "Porch: eye [4.0, 1.5, 4.0] target [0.0, 1.0, 0.0] fov 55.0 horizontal\n"
        "Hall: eye [1.0, 1.6, 2.0] target [1.0, 1.6, 3.0] fov 70.0 vertical  (default)\n";
    // Without this check a short output would make the subtraction below wrap round to a huge
    // offset, and substr would throw.
    ASSERT_GE(outcome.out.size(), lines.size()) << outcome.out;
    EXPECT_EQ(outcome.out.substr(outcome.out.size() - lines.size()), lines) << outcome.out;
    // The scene reader's report comes first, on standard output.
    EXPECT_EQ(outcome.out.rfind("scene: ", 0), 0u) << outcome.out;
}

TEST_F(EntryWithModel, AMissingExplicitSceneIsOneErrorLine) {
    const std::string scene = (dir_ / "missing.json").string();
    const Outcome outcome =
        runProgram({"--list-cameras", "--model", (dir_ / "model.glb").string(), "--scene", scene});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.err, "error: scene file not found: " + scene + "\n");
}

TEST_F(EntryWithModel, AMissingModelIsOneErrorLine) {
    const Outcome outcome = runProgram({"--list-cameras", "--model", (dir_ / "none.glb").string()});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.rfind("error: ", 0), 0u);
    // One newline in the whole text means one line: no help text follows this error, unlike the
    // parse errors above.
    EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
}

} // namespace
} // namespace qm
