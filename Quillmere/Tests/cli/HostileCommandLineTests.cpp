// Command lines a hostile or careless user might type, run as the program itself: each must end with its
// status and one clear message, never with an abort, a hang or a black image reported as success.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/GLBFixtures.hpp"
#include "fixtures/ProgramRun.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using fixtures::Outcome;
using fixtures::runProgram;
using ::testing::HasSubstr;

class HostileCommandLine : public ::testing::Test {
protected:
    // Both tests rely on these names: the render test passes the model without --scene and still
    // expects a warning about scene.json, so the scene must stay beside the model under that name.
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qm-hostile-cli-" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        fixtures::writeSquareFloorModel(dir_ / "model.glb");
        // A scene whose default camera stands where no ray can start.
        std::ofstream(dir_ / "scene.json") << R"({default_camera: "far", cameras: [
            {name: "far", eye: [1e19, 1.5, 0], target: [0, 1, 0]},
            {name: "near", eye: [4, 1.5, 4], target: [0, 1, 0]}]})";
        // A model whose JSON holds a number beyond a double.
        const glbw::Bytes overflow =
            fixtures::glbOfJSON(R"({"asset":{"version":"2.0"},"nodes":[{"translation":[1e999,0,0]}]})");
        // Binary mode keeps the bytes as they are, and the temporary stream is closed at the end
        // of the statement, so the file is complete before a test starts the program.
        std::ofstream(dir_ / "overflow.glb", std::ios::binary)
            .write(reinterpret_cast<const char*>(overflow.data()), std::streamsize(overflow.size()));
        ::mkfifo((dir_ / "pipe.glb").c_str(), 0600);
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string model() const { return (dir_ / "model.glb").string(); }
    fs::path dir_;
};

// Each row runs on its own and is compared by status and by the first line of standard error,
// since more text may follow that line. The checks are not fatal, so one wrong message does not
// hide the rows after it.
TEST_F(HostileCommandLine, EachEndsWithItsStatusAndMessage) {
    // The rendering rows share this one output path, so a single check after the loop shows that
    // none of them left an image.
    const std::string out = (dir_ / "out.png").string();
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string error; // the first line on standard error
    };
    // Each row aims at a different trap. 1e19 is finite but far over the limit of 1000000 m, 1e999
    // does not fit a double, and 2024-02-30 has the right form but is no day of the calendar.
    // /dev/zero has no end and a pipe without a writer can block its reader, so those two must be
    // refused by their file type and not by reading them.
    const std::vector<Case> cases = {
        // Values that would render black, or rays the ray tracer refuses.
        {{"--headless", "--eye", "nan,1,2", "-o", out},
         1,
         "error: --eye expects finite coordinates within 1000000 m of the origin (got nan,1,2)"},
        {{"--headless", "--eye", "inf,1,2", "-o", out},
         1,
         "error: --eye expects finite coordinates within 1000000 m of the origin (got inf,1,2)"},
        {{"--headless", "--eye", "1e19,1,2", "-o", out},
         1,
         "error: --eye expects finite coordinates within 1000000 m of the origin (got 1e19,1,2)"},
        {{"--headless", "--target", "0,-2e19,0", "-o", out},
         1,
         "error: --target expects finite coordinates within 1000000 m of the origin (got 0,-2e19,0)"},
        {{"--headless", "--eye", "1,x,2,3", "-o", out}, 1, "error: --eye expects x,y,z"},
        {{"--headless", "--exposure", "nan", "-o", out},
         1,
         "error: --exposure expects a finite number of stops below 128 (got nan)"},
        {{"--headless", "--exposure", "inf", "-o", out},
         1,
         "error: --exposure expects a finite number of stops below 128 (got inf)"},
        {{"--headless", "--exposure", "1e999", "-o", out},
         1,
         "error: --exposure expects a finite number of stops below 128 (got 1e999)"},
        {{"--headless", "--ev100", "nan", "-o", out},
         1,
         "error: --ev100 must be between -149 and 127 (got nan)"},
        {{"--headless", "--saturation", "nan", "-o", out},
         1,
         "error: --saturation expects a finite number (got nan)"},
        {{"--headless", "--date", "2024-02-30", "-o", out},
         1,
         "error: --date expects YYYY-MM-DD (got 2024-02-30)"},
        // Model files that are not files, or hold what the JSON library cannot.
        {{"--list-cameras", "--model", "/dev/zero"},
         1,
         "error: The file \"zero\" couldn't be read: it is not a regular file (/dev/zero) (file error 22)"},
        {{"--list-cameras", "--model", (dir_ / "pipe.glb").string()},
         1,
         "error: The file \"pipe.glb\" couldn't be read: it is not a regular file (" +
             (dir_ / "pipe.glb").string() + ") (file error 22)"},
        {{"--list-cameras", "--model", (dir_ / "overflow.glb").string(), "--scene",
          (dir_ / "scene.json").string()},
         1,
         "error: bad GLB chunk: the JSON chunk cannot be read: number overflow parsing '1e999'"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = runProgram(c.args);
        // When there is no newline, find returns npos and substr keeps the whole text, so an empty
        // or unfinished message is still compared.
        const std::string first = outcome.err.substr(0, outcome.err.find('\n'));
        // The failure text reads the second and third argument, so each row needs at least three.
        EXPECT_EQ(outcome.status, c.status) << c.args[1] << " " << c.args[2] << "\n" << outcome.err;
        EXPECT_EQ(first, c.error);
    }
    // This has to stand before the folder is removed in TearDown, and it looks at the state after
    // all the rows.
    EXPECT_FALSE(fs::exists(out)) << "no image for a refused command line";
}

// The same kind of bad coordinate is fatal on the command line but not in a scene file. The
// default camera "far" has x = 1e19, so it is dropped with a warning, and the run must still end
// with status 0 and an image.
TEST_F(HostileCommandLine, ASceneCameraOutOfReachIsSkippedAndTheRenderGoesOn) {
    const std::string out = (dir_ / "render.png").string();
    // Neither a camera nor a scene is named here, so the choice is left to the scene beside the
    // model. 8 x 6 pixels with one sample each keep the render short.
    const Outcome outcome =
        runProgram({"--headless", "--model", model(), "--size", "8x6", "--spp", "1", "-o", out});
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_THAT(outcome.out,
                HasSubstr("warning: scene.json: cameras[0] (far) skipped: eye and target must lie "
                          "within 1000000 m of the origin on each axis\n"));
    EXPECT_TRUE(fs::exists(out));
}

} // namespace
} // namespace qm
