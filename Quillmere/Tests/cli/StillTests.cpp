/*
 * Runs the built quillmere program as a child process and judges it from outside: exit status,
 * both output streams and the files it leaves. runProgram() does the launching and capturing,
 * linesOf() and expectLinesInOrder() check the report, and readBytes(), expectPNG() and keysOf()
 * check images, dumps and metadata. The Still fixture gives the tests a scratch folder, which is
 * removed after each one. Tests on the demo house skip themselves when its model is absent, while
 * the refusal tests use a tiny model written on the spot.
 */
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "fixtures/GLBFixtures.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// status is the exit code, or -1 when the pipes could not be made or the program did not exit
// normally, for example when a signal ended it.
struct Outcome {
    std::string out;
    std::string err;
    int status = -1;
};

// Runs the built program with the arguments and the process's environment with `extraEnvironment` set on
// top (NAME=value each), capturing both output streams.
Outcome runProgram(const std::vector<std::string>& args,
                   const std::vector<std::string>& extraEnvironment = {}) {
    const std::string program = QM_BINARY_DIR "/quillmere";
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        // An entry without '=' gives npos here, so the whole entry is taken as the name.
        const std::string name = entry.substr(0, entry.find('='));
        // The '=' belongs to the compared prefix, so that setting QM_DENOISER does not also drop a
        // longer name that begins the same way. Dropping the inherited entry avoids two values for
        // one name.
        const bool replaced = std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                                          [&](const std::string& x) { return x.rfind(name + "=", 0) == 0; });
        if (!replaced) environment.push_back(entry);
    }
    environment.insert(environment.end(), extraEnvironment.begin(), extraEnvironment.end());
    // The pointers refer into the strings of `environment`, so this list is built only after the
    // last insertion; a later one could move the strings and leave the pointers dangling.
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv;
    // execve takes pointers to non-const char, hence the casts. The first argument is by
    // convention the program itself, and a null pointer ends the list.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int outPipe[2], errPipe[2];
    if (::pipe(outPipe) != 0 || ::pipe(errPipe) != 0) return {};
    const pid_t child = ::fork();
    // The child puts the pipes' write ends in place of its stdout and stderr and then becomes the
    // program. If execve fails it leaves with 127, which the parent reports as the status; _exit
    // keeps it from flushing the test's inherited stream buffers a second time. The parent closes
    // its own copies of the write ends, without which its reads would never see the end of the
    // output.
    if (child == 0) {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(errPipe[1], STDERR_FILENO);
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    Outcome outcome;
    // Both pipes are watched together. Reading one to its end first could deadlock: the child
    // would block on the other pipe once that was full, and never finish the first.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    int open = 2;
    while (open > 0) {
        // The limit of 120000 ms is for one wait, so it starts again whenever output arrives. A
        // timeout or a poll error ends the reading.
        if (::poll(fds, 2, 120000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            // POLLHUP counts too: a closed pipe with nothing left may report only that, and the
            // read returning 0 is what closes the descriptor and lowers `open`.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            // Data is appended and the loop goes on; 0 means the end of the stream. A read
            // interrupted by a signal (EINTR) is simply tried again at the next poll, while other
            // errors close the pipe.
            if (n > 0) {
                sinks[i]->append(buffer, std::size_t(n));
            } else if (n == 0 || errno != EINTR) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so the finished stream stays in the array
                // without waking it.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    // A final newline does not add an empty line: "a\nb\n" gives two lines. That is why
    // lines.back() is the last line the program wrote.
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// Every pattern matches a whole line, in this order; lines between them are the renderer's own reports.
void expectLinesInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& patterns) {
    // The position never moves back and passes each matched line, so one line cannot satisfy two
    // patterns.
    std::size_t at = 0;
    for (const std::string& pattern : patterns) {
        const std::regex re(pattern);
        while (at < lines.size() && !std::regex_match(lines[at], re)) ++at;
        // A fatal failure returns from this helper only; the calling test carries on with its next
        // check.
        ASSERT_LT(at, lines.size()) << "no line matches, in order: " << pattern;
        ++at;
    }
}

std::vector<std::uint8_t> readBytes(const fs::path& path) {
    // A file that cannot be opened gives an empty vector, which expectPNG() then reports through
    // its size check.
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

std::uint32_t bigEndian(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The casts come before the shifts because a byte promotes to a signed int, and shifting it by
    // 24 could reach the sign bit. The bytes 0, 0, 0, 64 give 64. The caller ensures that four
    // bytes are there.
    return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 | std::uint32_t(b[at + 2]) << 8 |
           b[at + 3];
}

// A PNG with the signature, an IHDR of the given size (8-bit colour) first and an IEND last.
void expectPNG(const fs::path& path, std::uint32_t width, std::uint32_t height) {
    const std::vector<std::uint8_t> b = readBytes(path);
    // 8 bytes of signature, 25 of IHDR (length 4, type 4, data 13, checksum 4) and 12 of an empty
    // IEND make 45. The check is fatal because the fixed offsets below rely on it.
    ASSERT_GE(b.size(), 8u + 25u + 12u) << path;
    const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    EXPECT_TRUE(std::equal(signature, signature + 8, b.begin()));
    // The first chunk starts at 8 with its length, so its type is at 12 and its data at 16: width,
    // height at 20, bit depth at 24, colour type at 25.
    EXPECT_EQ(std::string(b.begin() + 12, b.begin() + 16), "IHDR");
    EXPECT_EQ(bigEndian(b, 16), width);
    EXPECT_EQ(bigEndian(b, 20), height);
    EXPECT_EQ(b[24], 8);
    EXPECT_TRUE(b[25] == 2 || b[25] == 6) << int(b[25]); // RGB or RGBA
    // The four bytes after the type are the chunk's checksum, so nothing may follow the IEND
    // chunk.
    EXPECT_EQ(std::string(b.end() - 8, b.end() - 4), "IEND");
}

std::set<std::string> keysOf(const nlohmann::json& object) {
    // A set makes the comparison independent of the order in the file, and comparing whole sets
    // catches an extra key as well as a missing one.
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

const std::string kHouse = QM_CHECKOUT_ROOT "/viewer/house.glb";
// The decimal point is required: "0.5" matches and "4" does not. Counts printed as whole numbers
// use [0-9]+ in the patterns instead.
const std::string kNumber = "-?[0-9]+\\.[0-9]+";
// The 'e' admits coordinates printed with an exponent, such as 1e-05.
const std::string kList = "\\[[-0-9., e]+\\]";
// A coarse light grid with few bake points, so that the demo house's stills stay quick.
const std::vector<std::string> kQuickGrid = {"--grid-cell", "1", "--grid-rays", "4"};

// `args` is a copy, so the caller's list stays as it was and can be extended again for another
// run.
std::vector<std::string> with(std::vector<std::string> args, const std::vector<std::string>& more) {
    args.insert(args.end(), more.begin(), more.end());
    return args;
}

class Still : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing program is
        // reported once and not as a series of failed launches.
        ASSERT_TRUE(fs::exists(QM_BINARY_DIR "/quillmere")) << "build the quillmere target first";
        dir_ = fs::temp_directory_path() / ("qm-still-" + std::to_string(::getpid()));
        // Process ids are reused, so a folder of this name may remain from a run that was killed.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // A 10 m square floor under the default cameras, for the runs that end before rendering.
    std::string tinyModel() {
        glbw::Document doc;
        const int node =
            fixtures::addMeshNode(doc, fixtures::addTriangleMesh(doc, fixtures::square(0, 0, 0, 5)));
        doc.setDefaultScene(doc.addScene({"", {node}}));
        doc.write(dir_ / "model.glb");
        return (dir_ / "model.glb").string();
    }
    fs::path dir_;
};

TEST_F(Still, TinyStillOfTheDemoHousePrintsEveryLineAndWritesThePNGAndDumps) {
    if (!fs::exists(kHouse)) GTEST_SKIP() << "the demo house is generated by the build";
    // The folder "out" does not exist yet; the program has to create it for the image.
    const fs::path png = dir_ / "out" / "house.png";
    const fs::path dump = dir_ / "d.bin";
    const Outcome outcome =
        runProgram(with({"--headless", "--model", kHouse, "--size", "64x36", "--spp", "4", "--out",
                         png.string(), "--dump", dump.string(), "--dump-at", "2", "--dump-raw",
                         (dir_ / "r.bin").string(), "--dump-guides", (dir_ / "g.bin").string()},
                        kQuickGrid));
    ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    EXPECT_EQ(outcome.err, "");
    const std::vector<std::string> lines = linesOf(outcome.out);
    // The patterns follow the course of a run: model and look, device and environment, camera,
    // then the figures of the sampling and the written file. Whole-line matching means that a
    // changed unit or a missing decimal breaks the test.
    expectLinesInOrder(
        lines,
        {
            "scene: .*",
            "model: " + kHouse + "  \\([0-9]+ tris, [0-9]+ materials, bounds " + kNumber + "," + kNumber +
                "," + kNumber + " \\.\\. " + kNumber + "," + kNumber + "," + kNumber + ", loaded in " +
                kNumber + "s\\)",
            "look: day, (interior|exterior) camera, white balance .+",
            "device: .+  \\(shaders compiled in " + kNumber + "s\\)",
            "environment: day  sun elev " + kNumber + " az " + kNumber +
                "  sun [0-9]+ lux \\(normal\\)  sky [0-9]+ "
                "lux \\(horizontal\\)  zenith " +
                kNumber + " cd/m2  EV100 " + kNumber + "  white " + kNumber + " cd/m2  WB .+",
            "camera: .+  eye " + kList + " target " + kList + "  fov " + kNumber + " v / " + kNumber +
                " h \\(given " + kNumber + " (vertical|horizontal)\\)",
            "rendered 4 spp at 64x36 in " + kNumber + "s  ->  " + kNumber + " spp/s  \\(" + kNumber +
                " Mpaths/s, longest command buffer [0-9]+ ms\\)",
            "stats: NaN/Inf samples 0, samples with dropped non-finite contributions 0, luminance mean " +
                kNumber + " / median " + kNumber + " / max [0-9]+ cd/m2, black pixels " + kNumber + "%",
            "wrote " + png.string() + "  \\(total " + kNumber + "s\\)",
        });
    EXPECT_EQ(lines.back().rfind("wrote ", 0), 0u);
    EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.rfind("nee-stats:", 0) == 0; }));
    expectPNG(png, 64, 36);

    // The final and the intermediate radiance dumps, their metadata, the raw and guide dumps.
    const std::size_t radianceBytes = 16 + 64 * 36 * 12;
    EXPECT_EQ(fs::file_size(dump), radianceBytes);
    // --dump-at 2 writes a second dump at 2 of the 4 samples, with _spp2 put before the extension.
    // The raw and guide dumps get one as well.
    EXPECT_EQ(fs::file_size(dir_ / "d_spp2.bin"), radianceBytes);
    EXPECT_EQ(fs::file_size(dir_ / "r.bin"), radianceBytes);
    EXPECT_EQ(fs::file_size(dir_ / "g.bin"), 16 + 64 * 36 * 32u);
    EXPECT_TRUE(fs::exists(dir_ / "r_spp2.bin"));
    EXPECT_TRUE(fs::exists(dir_ / "g_spp2.bin"));
    // The radiance dump comes with a JSON file, named by adding .json to the full name; the guide
    // dump does not.
    EXPECT_FALSE(fs::exists(dir_ / "g.bin.json"));
    // The exact set for a run without a denoiser. A denoised dump carries further keys, which the
    // denoiser test looks for, so a key that leaks into plain runs fails here.
    const std::set<std::string> keys = {"format",
                                        "width",
                                        "height",
                                        "spp",
                                        "gain",
                                        "saturation",
                                        "look_power",
                                        "look_saturation",
                                        "operator",
                                        "ev100",
                                        "white_luminance",
                                        "white_balance",
                                        "camera",
                                        "time",
                                        "seed",
                                        "render_seconds",
                                        "spp_per_second",
                                        "nan_samples",
                                        "dropped_samples"};
    const nlohmann::json final = nlohmann::json::parse(readBytes(dir_ / "d.bin.json"));
    const nlohmann::json early = nlohmann::json::parse(readBytes(dir_ / "d_spp2.bin.json"));
    EXPECT_EQ(keysOf(final), keys);
    EXPECT_EQ(keysOf(early), keys);
    EXPECT_EQ(final["spp"].get<int>(), 4);
    EXPECT_EQ(early["spp"].get<int>(), 2);
    EXPECT_EQ(final["width"].get<int>(), 64);
    EXPECT_EQ(final["format"], "QMDP");
    EXPECT_EQ(final["time"], "day");
    // The early dump is taken during the same render, so its time cannot exceed the final one.
    EXPECT_LE(early["render_seconds"].get<double>(), final["render_seconds"].get<double>());
    const std::vector<std::uint8_t> header = readBytes(dump);
    EXPECT_EQ(std::string(header.begin(), header.begin() + 4), "QMDP");
}

TEST_F(Still, BackgroundGridInstallsWithinTheWaitAndTheRunSucceeds) {
    if (!fs::exists(kHouse)) GTEST_SKIP() << "the demo house is generated by the build";
    const fs::path png = dir_ / "async.png";
    // QM_ASYNC_GRID=1 makes the load return before the light grid is ready. The lines must show
    // that order: not installed at return, built in the background, then installed while the main
    // run loop turns, and only then the image written.
    const Outcome outcome = runProgram(
        with({"--headless", "--model", kHouse, "--size", "32x18", "--spp", "1", "--out", png.string()},
             kQuickGrid),
        {"QM_ASYNC_GRID=1"});
    ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    expectLinesInOrder(linesOf(outcome.out),
                       {
                           "async grid: load returned, grid installed: no",
                           "light grid: .* \\(in the background\\)",
                           "async grid: installed yes after " + kNumber + " s on the main run loop",
                           "wrote .*",
                       });
    expectPNG(png, 32, 18);
}

TEST_F(Still, DenoisedStillsTakeTheAtrousRoad) {
    if (!fs::exists(kHouse)) GTEST_SKIP() << "the demo house is generated by the build";
    const std::vector<std::string> common =
        with({"--headless", "--model", kHouse, "--size", "48x27", "--spp", "2"}, kQuickGrid);
    // Both variables are set to an empty value, which runProgram() puts in place of any value in
    // the tester's own shell, so that the denoiser is chosen by the command line. --out comes
    // last, under the case's own name.
    const auto run = [&](const std::string& name, const std::vector<std::string>& extra) {
        std::vector<std::string> args = common;
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"--out", (dir_ / name).string()});
        return runProgram(args, {"QM_DENOISER=", "QM_MFX_REPEAT="});
    };
    struct Case {
        std::string name;
        std::vector<std::string> options;
        std::vector<std::string> lines;
    };
    // In the first case --dump-at 1 denoises once before the end, so the denoised line must
    // mention earlier calls. The second case has no dump, and its pattern has no such ending; as
    // whole lines are matched, a mention of earlier calls would fail there.
    const std::vector<Case> cases = {
        {"atrous.png",
         {"--denoise", "--dump", (dir_ / "dn.bin").string(), "--dump-at", "1", "--dump-raw",
          (dir_ / "raw.bin").string()},
         // The intermediate dump's denoise counts as an earlier denoiser call.
         {"denoiser: a-trous", "rendered 2 spp .*",
          "denoised \\(atrous\\) in [0-9]+ ms of GPU time \\([0-9]+\\.[0-9]{2} s in earlier denoiser "
          "calls\\)"}},
        {"metalfx.png",
         {"--denoise", "metalfx"},
         {"warning: .+; using the a-trous denoiser", "rendered 2 spp .*",
          "denoised \\(atrous\\) in [0-9]+ ms of GPU time"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(c.name, c.options);
        ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
        // The fallback warning of the metalfx case is expected among the stdout lines, so stderr
        // stays empty in both cases.
        EXPECT_EQ(outcome.err, "");
        // The indices below are not in table order: the output must show the denoised line (2)
        // before the rendered line (1), although the table lists them the other way round.
        const std::vector<std::string> lines = linesOf(outcome.out);
        // The denoiser line before sampling, the denoised line after it, the written line last.
        expectLinesInOrder(lines, {c.lines[0], c.lines[2], c.lines[1], "wrote .*"});
        expectPNG(dir_ / c.name, 48, 27);
    }
    // The denoised dumps say so in their metadata and hold other radiance than the raw ones.
    for (const std::string& name : {"dn.bin", "dn_spp1.bin"}) {
        SCOPED_TRACE(name);
        const nlohmann::json meta = nlohmann::json::parse(readBytes(dir_ / (name + ".json")));
        EXPECT_EQ(meta["denoiser"], "atrous");
        EXPECT_TRUE(meta.contains("denoise_seconds"));
        EXPECT_FALSE(meta.contains("mfx_share"));
    }
    // The raw dump comes from the same run that denoised, yet its metadata must not name a
    // denoiser.
    EXPECT_FALSE(nlohmann::json::parse(readBytes(dir_ / "raw.bin.json")).contains("denoiser"));
    // Equal sizes mean that the inequality on the next line is one of content and not of length.
    EXPECT_EQ(fs::file_size(dir_ / "dn.bin"), fs::file_size(dir_ / "raw.bin"));
    EXPECT_NE(readBytes(dir_ / "dn.bin"), readBytes(dir_ / "raw.bin"));

    // The saved image is the denoiser's output, not the tone-mapped accumulation.
    const Outcome plain = run("plain.png", {});
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(readBytes(dir_ / "plain.png"), readBytes(dir_ / "atrous.png"));
    // Byte equality needs repeatable sampling from run to run. It also shows that the extra
    // denoise for the dump at 1 sample in the atrous run leaves the final image unchanged.
    EXPECT_EQ(readBytes(dir_ / "metalfx.png"), readBytes(dir_ / "atrous.png"))
        << "the temporal request falls back to the same a-trous image";
}

TEST_F(Still, PanoramaRendersWithMarginsAndSavesTheAskedWidth) {
    if (!fs::exists(kHouse)) GTEST_SKIP() << "the demo house is generated by the build";
    const fs::path png = dir_ / "pano.png";
    const Outcome outcome = runProgram(with({"--headless", "--model", kHouse, "--projection", "equirect",
                                             "--size", "64x32", "--spp", "1", "--out", png.string()},
                                            kQuickGrid));
    ASSERT_EQ(outcome.status, 0) << outcome.err << outcome.out;
    // The render is wider than the picture: 64 + 2 * 32 = 128 columns by 32 rows. The saved file
    // is back at 64x32, so the margins are cropped before writing. The height gets no margin.
    expectLinesInOrder(linesOf(outcome.out),
                       {"camera: .+  eye " + kList +
                            "  equirectangular 360 x 180 degrees, 64x32 \\(\\+32 px each "
                            "side for the denoiser, cropped\\), centre heading " +
                            kNumber + " degrees from plan north, level",
                        "rendered 1 spp at 128x32 in .*", "wrote .*"});
    expectPNG(png, 64, 32);
}

TEST_F(Still, ListCamerasOnTheDemoHouse) {
    if (!fs::exists(kHouse)) GTEST_SKIP() << "the demo house is generated by the build";
    const Outcome outcome = runProgram({"--list-cameras", "--model", kHouse});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const std::vector<std::string> lines = linesOf(outcome.out);
    // Fatal, because lines[0] is read next.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("scene: ", 0), 0u);
    // The suffix " (default)" is optional here, so that one pattern fits both kinds of camera
    // line; the loop counts how often it occurs.
    const std::regex camera("[^:]+: eye " + kList + " target " + kList + " fov " + kNumber +
                            " (vertical|horizontal)(  \\(default\\))?");
    int defaults = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], camera)) << lines[i];
        defaults += lines[i].find("  (default)") != std::string::npos;
    }
    // The scene line and at least two cameras, of which exactly one is the default.
    EXPECT_GE(lines.size(), 3u);
    EXPECT_EQ(defaults, 1);
}

TEST_F(Still, RunsThatEndBeforeRenderingSayWhy) {
    const std::string model = tinyModel();
    // Only the name is made here. The folder itself must not exist, since the last check asks
    // whether the program created it.
    const std::string folder = (dir_ / "made").string();
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The expected texts are exact. A bad extension is reported with the file name alone, so a
    // path ending in a slash gives ''. --bench-raster by itself gets past the check for --out, but
    // together with --parity it does not.
    const std::vector<Case> cases = {
        {{"--headless"}, "error: --out <png> is required in headless mode\n"},
        {{"--headless", "--out", (dir_ / "x.JPG").string()},
         "error: --out must be a .png file (got 'x.JPG'); only PNG output is supported\n"},
        {{"--headless", "--out", dir_.string() + "/"},
         "error: --out must be a .png file (got ''); only PNG output is supported\n"},
        {{"--raster", "--projection", "equirect", "--out", folder + "/r.png"},
         "error: --projection equirect is for path-traced stills and paths, not --raster / --parity\n"},
        {{"--bench-raster", "3", "--parity"}, "error: --out <png> is required in headless mode\n"},
        {{"--bench-raster", "3"},
         "error: --raster, --bench-raster and --parity: the realtime QA modes are not available in this "
         "build "
         "yet\n"},
        {{"--headless", "--path", "p.json", "--out", folder + "/p.png"},
         "error: --path: camera-path renders are not available in this build yet\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        // The model goes on after the case's own arguments, so that these runs cannot be refused
        // for want of one.
        args.insert(args.end(), {"--model", model});
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        const Outcome outcome = runProgram(args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, c.err);
    }
    // The panorama refusal comes before the output check creates a folder.
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(Still, OutputFolderChecks) {
    const std::string model = tinyModel();
    // A folder whose name ends in .png passes the extension check, so the check for a folder is
    // what answers.
    fs::create_directories(dir_ / "taken.png");
    const Outcome folder =
        runProgram({"--headless", "--model", model, "--out", (dir_ / "taken.png").string()});
    EXPECT_EQ(folder.err, "error: --out is a folder: " + (dir_ / "taken.png").string() + "\n");
    // A plain file stands where the output folder should be, so creating that folder must fail.
    std::ofstream(dir_ / "file") << "x";
    const Outcome blocked =
        runProgram({"--headless", "--model", model, "--out", (dir_ / "file" / "a.png").string()});
    EXPECT_EQ(blocked.status, 1);
    // Only the beginning is compared; what follows the last colon is left open.
    EXPECT_EQ(
        blocked.err.rfind("error: cannot create the output folder " + (dir_ / "file").string() + ": ", 0), 0u)
        << blocked.err;
}

} // namespace
} // namespace qm
