// The realtime QA modes end to end through the program: one frame written as a PNG of the asked size, the
// benchmark and the pass profile, in their order, on a small room made by code.
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/GLBFixtures.hpp"
#include "fixtures/ProgramRun.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;
using fixtures::Outcome;
using fixtures::runProgram;
using fixtures::Vec3;

// Joins four bytes from position at, most significant first, as PNG stores its numbers: 00 00 00
// 40 in hexadecimal gives 64. The cast to uint8_t comes first because char may be signed, and a
// byte above 127 would otherwise spread its sign over the higher bits. There is no range check, so
// the caller must make sure that at + 3 lies inside the string.
std::uint32_t bigEndian(const std::string& b, std::size_t at) {
    return std::uint32_t(std::uint8_t(b[at])) << 24 | std::uint32_t(std::uint8_t(b[at + 1])) << 16 |
           std::uint32_t(std::uint8_t(b[at + 2])) << 8 | std::uint8_t(b[at + 3]);
}

// Width and height of a PNG's header; 0 x 0 when it is not one.
std::pair<std::uint32_t, std::uint32_t> pngSize(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    const std::string b((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The 33 bytes are the 8 byte signature and the whole IHDR chunk: 4 of length, 4 of name, 13
    // of data and 4 of checksum. The name therefore starts at 12, the width at 16 and the height
    // at 20. A file that could not be opened reads as an empty string and also ends here.
    if (b.size() < 33 || b.substr(12, 4) != "IHDR") return {0, 0};
    return {bigEndian(b, 16), bigEndian(b, 20)};
}

// Gives each test a fresh scratch directory holding room.glb, and a run helper that starts the
// program on that model. Outputs belong in the same directory, because TearDown deletes it whole.
class RealtimeModes : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(fs::exists(QM_BINARY_DIR "/quillmere")) << "build the quillmere target first";
        // The process id keeps test programs running at the same time apart. Tests within one
        // process share the name, so what is left there is removed before the directory is made.
        dir_ = fs::temp_directory_path() / ("qm-realtime-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // A 4 x 4 m room 2.5 m high, open to the sky above, with a floor reaching out through a doorway.
        std::vector<Vec3> p;
        // Splits a quad along its diagonal a-c into the triangles a b c and a c d. The corners
        // must be given in order around the edge, or the two triangles would overlap. The five
        // calls below add 30 points, ten triangles.
        const auto quad = [&](Vec3 a, Vec3 b, Vec3 c, Vec3 d) { p.insert(p.end(), {a, b, c, a, c, d}); };
        quad({-2, 0, -2}, {-2, 0, 2}, {2, 0, 2}, {2, 0, -2});
        quad({-2, 0, -2}, {2, 0, -2}, {2, 2.5f, -2}, {-2, 2.5f, -2});
        quad({-2, 0, 2}, {-2, 0, -2}, {-2, 2.5f, -2}, {-2, 2.5f, 2});
        quad({2, 0, -2}, {2, 0, 2}, {2, 2.5f, 2}, {2, 2.5f, -2});
        quad({-2, 0, 2}, {2, 0, 2}, {2, 2.5f, 2}, {-2, 2.5f, 2});
        glbw::Document doc;
        const int node = fixtures::addMeshNode(doc, fixtures::addTriangleMesh(doc, p));
        doc.setDefaultScene(doc.addScene({"", {node}}));
        doc.write(dir_ / "room.glb");
    }
    void TearDown() override { fs::remove_all(dir_); }

    Outcome run(std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        // The shared arguments go after the test's own, so a test names only its mode, size and
        // output. The eye stands inside the walls at x and z of ±2, 1.6 m above the floor, and
        // looks across the room.
        args.insert(args.end(), {"--model", (dir_ / "room.glb").string(), "--eye", "-1.5,1.6,1.5", "--target",
                                 "1,1.2,-1", "--probe-rays", "16"});
        return runProgram(args, env);
    }

    fs::path dir_;
};

TEST_F(RealtimeModes, OneFrameIsWrittenAtTheAskedSizeWithFiniteFigures) {
    for (const auto& [w, h] : std::vector<std::pair<int, int>>{{64, 36}, {9, 5}}) {
        const fs::path out = dir_ / ("r" + std::to_string(w) + ".png");
        const std::string size = std::to_string(w) + "x" + std::to_string(h);
        const Outcome o = run({"--raster", "--size", size, "--out", out.string()});
        // A fatal check, since the file and the figures below mean nothing after a failed run.
        // Both output streams are shown to explain the failure.
        ASSERT_EQ(o.status, 0) << o.err << o.out;
        EXPECT_EQ(pngSize(out), std::make_pair(std::uint32_t(w), std::uint32_t(h)));
        // The only capture group is the mean luminance, read below as m[1]; the brackets around
        // the best time are escaped and match literally. The asked size is part of the pattern, so
        // a line for another size does not count.
        const std::regex line(
            "raster: " + size +
            ", GPU [0-9.]+ ms per frame \\(best of 5 [0-9.]+ ms\\), mean luminance ([0-9.]+) "
            "cd/m2, [0-9]+ lamp points, [0-9]+ probes x [0-9]+ rays");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(o.out, m, line)) << o.out;
        EXPECT_GT(std::stod(m[1]), 0.0); // lit, finite (nan and inf would not match)
        EXPECT_NE(o.out.find("realtime: probes baked to "), std::string::npos);
        EXPECT_NE(o.out.find("wrote " + out.string()), std::string::npos);
    }
}

TEST_F(RealtimeModes, BenchmarkRunsFirstThenTheFrameAndTheProfileBeforeBoth) {
    const fs::path out = dir_ / "b.png";
    const Outcome o =
        run({"--bench-raster", "10", "--raster", "--size", "32x18", "--out", out.string()}, {"QM_PROFILE="});
    ASSERT_EQ(o.status, 0) << o.err << o.out;
    // These are offsets into the standard output, so comparing them compares the order of
    // printing. The size right after "raster: " in the frame's marker matters, because "raster: "
    // alone would also be found inside "bench-raster: ".
    const std::size_t profile = o.out.find("profile (ms, avg of 9): prepass ");
    const std::size_t bench = o.out.find("bench-raster: 10 frames at 32x18 (4x MSAA, ");
    const std::size_t frame = o.out.find("raster: 32x18, GPU ");
    // npos is the largest size_t, so without these checks a missing frame line would still pass as
    // coming after the benchmark.
    ASSERT_NE(profile, std::string::npos) << o.out;
    ASSERT_NE(bench, std::string::npos) << o.out;
    ASSERT_NE(frame, std::string::npos) << o.out;
    EXPECT_LT(profile, bench);
    EXPECT_LT(bench, frame);
    EXPECT_TRUE(
        std::regex_search(o.out, std::regex("prepass [0-9.]+, ambient\\+AO [0-9.]+, main pass [0-9.]+, "
                                            "resolve [0-9.]+\n")))
        << o.out;
    // A pure benchmark of one frame has no frame time and writes nothing.
    const Outcome one = run({"--bench-raster", "1", "--size", "32x18"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_NE(one.out.find("avg 0.00 ms, median 0.00 ms, p95 0.00 ms, max 0.00 ms"), std::string::npos)
        << one.out;
    EXPECT_EQ(one.out.find("wrote "), std::string::npos);
}

TEST_F(RealtimeModes, ParityComparesBothRenderersAndWritesTheirPicture) {
    const fs::path out = dir_ / "parity.png";
    const Outcome o =
        run({"--parity", "--size", "40x24", "--spp", "4", "--out", out.string()}, {"QM_WBDEBUG="});
    ASSERT_EQ(o.status, 0) << o.err << o.out;
    // The picture is twice the asked width plus 8 and the asked height plus 34, here 88 x 58.
    EXPECT_EQ(pngSize(out), std::make_pair(std::uint32_t(2 * 40 + 8), std::uint32_t(24 + 34)));
    EXPECT_TRUE(
        std::regex_search(o.out, std::regex("parity: path traced 4 spp in [0-9.]+ s, white balance ")))
        << o.out;
    std::smatch m;
    // Group 1 is the text before the luminances, 2 the raster mean, 3 the path traced mean and 4
    // their ratio. A new group placed before these would shift the indices used below.
    const std::regex line(
        "parity: ([^\n]*) mean luminance raster ([0-9.]+) / path traced ([0-9.]+) cd/m2 = "
        "([0-9.]+) \\(pixels capped at 16 x white; uncapped path traced mean [0-9.]+, median "
        "[0-9.]+\\); white-balanced chromaticity raster r [0-9.]+ g [0-9.]+ b [0-9.]+, path "
        "traced r [0-9.]+ g [0-9.]+ b [0-9.]+; displayed sRGB mean raster [0-9. ]+, path traced "
        "[0-9. ]+; raster frame [0-9.]+ ms GPU");
    ASSERT_TRUE(std::regex_search(o.out, m, line)) << o.out;
    EXPECT_GT(std::stod(m[2]), 0.0);
    EXPECT_GT(std::stod(m[3]), 0.0);
    // Twelve ratios in three rows: each row is three numbers followed by a space and a fourth
    // without one, with a bar between rows. A tile whose ratio is nan or inf would break the
    // match.
    EXPECT_TRUE(std::regex_search(
        o.out, std::regex("parity: tile ratios \\(raster / path traced, 4 x 3, top row first\\): "
                          "([0-9.]+ ){3}[0-9.]+ \\| ([0-9.]+ ){3}[0-9.]+ \\| ([0-9.]+ ){3}[0-9.]+\n")))
        << o.out;
    EXPECT_NE(o.out.find("wbdebug: CPU gains path traced "), std::string::npos);
    EXPECT_NE(o.out.find("wrote " + out.string() + "  (total "), std::string::npos);
}

} // namespace
} // namespace qm
