/*
 * Checks the text written about a finished render: the JSON metadata beside a dump file and the
 * printed lines of statistics. DumpMetadata::make() gets a fixed set of tone entries plus the
 * facts of a run, and the tests compare the resulting set of keys and a few derived values. The
 * file test writes real files into a temporary folder named after the process. The statistics
 * tests compare whole lines, so wording and rounding are part of what they fix.
 */
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cli/DumpMetadata.hpp"
#include "cli/RenderStatistics.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// Comparing sets of names makes a missing key fail as well as an extra one, whatever the order or
// the values.
std::set<std::string> keysOf(const nlohmann::json& object) {
    std::set<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.insert(it.key());
    return keys;
}

// The entries that make() and makeTemporalPass() extend. The names must stay in step with
// kToneKeys, or each comparison of key sets fails.
nlohmann::json toneKeys() {
    return {{"format", "QMDP"},
            {"width", 64},
            {"height", 36},
            {"spp", 4},
            {"gain", {1, 1, 1}},
            {"saturation", 1.0},
            {"look_power", 1.12},
            {"look_saturation", 1.1},
            {"operator", "agx"},
            {"ev100", 11.4},
            {"white_luminance", 3242.8},
            {"white_balance", "sky (gains 1.000 1.000 1.000)"}};
}

const std::set<std::string> kToneKeys = {"format",   "width",      "height",          "spp",
                                         "gain",     "saturation", "look_power",      "look_saturation",
                                         "operator", "ev100",      "white_luminance", "white_balance"};
const std::set<std::string> kRunKeys = {"camera",         "time",        "seed",           "render_seconds",
                                        "spp_per_second", "nan_samples", "dropped_samples"};

// The first set is taken by value, so the shared constants stay unchanged.
std::set<std::string> unite(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// 4 samples in 2 seconds give a rate of 2. The counts 3 and 1 differ so that a mix-up of the two
// would show.
DumpMetadata::RunFacts facts() {
    DumpMetadata::RunFacts run;
    run.camera = "Hall";
    run.time = "dusk";
    run.seed = 7;
    run.seconds = 2.0;
    run.sampleCount = 4;
    run.nanSamples = 3;
    run.droppedSamples = 1;
    return run;
}

TEST(DumpNames, StampedInsertsTheCountBeforeTheExtension) {
    // Read at run time, because the expected absolute path depends on where the tests are started.
    const std::string cwd = fs::current_path().string();
    struct Case {
        std::string path, expected;
    };
    // A relative path with an extension comes back absolute, while one without an extension only
    // gets the count appended. Only the last extension counts, and a dot in a folder name is none.
    const Case cases[] = {
        {"out/radiance.bin", cwd + "/out/radiance_spp64.bin"},
        {"/tmp/a.b/d.bin", "/tmp/a.b/d_spp64.bin"},
        {"radiance", "radiance_spp64"},
        {"/tmp/dir.x/radiance", "/tmp/dir.x/radiance_spp64"},
        {"/tmp/x.tar.gz", "/tmp/x.tar_spp64.gz"},
    };
    for (const Case& c : cases) EXPECT_EQ(DumpMetadata::stamped(c.path, 64), c.expected) << c.path;
}

TEST(DumpMetadataKeys, PlainDenoisedHybridAndTemporalKeySets) {
    const nlohmann::json plain = DumpMetadata::make(toneKeys(), std::nullopt, facts());
    EXPECT_EQ(keysOf(plain), unite(kToneKeys, kRunKeys));
    EXPECT_DOUBLE_EQ(plain["render_seconds"].get<double>(), 2.0);
    EXPECT_DOUBLE_EQ(plain["spp_per_second"].get<double>(), 2.0);
    EXPECT_EQ(plain["seed"].get<int>(), 7);
    EXPECT_EQ(plain["time"], "dusk");
    EXPECT_EQ(plain["nan_samples"].get<int>(), 3);
    EXPECT_EQ(plain["dropped_samples"].get<int>(), 1);

    const nlohmann::json atrous =
        DumpMetadata::make(toneKeys(), DumpMetadata::Denoised{"atrous", 0.5, std::nullopt}, facts());
    EXPECT_EQ(keysOf(atrous), unite(unite(kToneKeys, kRunKeys), {"denoiser", "denoise_seconds"}));
    // The denoiser's time is added to the render time: 2.0 + 0.5.
    EXPECT_DOUBLE_EQ(atrous["render_seconds"].get<double>(), 2.5);

    // The third value is what brings in the mfx_share key; the run above leaves it empty and has
    // no such key.
    const nlohmann::json hybrid =
        DumpMetadata::make(toneKeys(), DumpMetadata::Denoised{"hybrid", 0.5, 0.25}, facts());
    EXPECT_EQ(keysOf(hybrid),
              unite(unite(kToneKeys, kRunKeys), {"denoiser", "denoise_seconds", "mfx_share"}));

    // This form takes no run facts, so of their keys only render_seconds appears. The sample count
    // passed in replaces the 4 from the tone entries.
    const nlohmann::json pass = DumpMetadata::makeTemporalPass(toneKeys(), 48, 1.5);
    EXPECT_EQ(keysOf(pass), unite(kToneKeys, {"denoiser", "render_seconds"}));
    EXPECT_EQ(pass["denoiser"], "metalfx-temporal");
    EXPECT_EQ(pass["spp"].get<int>(), 48);
}

TEST(DumpMetadataKeys, NoTimeGivesARateOfZeroAndValidJSON) {
    DumpMetadata::RunFacts run = facts();
    run.seconds = 0;
    const nlohmann::json metadata = DumpMetadata::make(toneKeys(), std::nullopt, run);
    // 4 samples in 0 seconds would divide to infinity, which JSON cannot express as a number.
    EXPECT_EQ(metadata["spp_per_second"].get<double>(), 0.0);
    EXPECT_TRUE(nlohmann::json::accept(metadata.dump(2)));
}

TEST(DumpMetadataFile, WrittenSortedBesideTheDumpAndReplaced) {
    const fs::path folder = fs::temp_directory_path() / ("qm-dump-meta-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const std::string dump = (folder / "out.bin").string();
    DumpMetadata::write(dump, nlohmann::json{{"b", 1}, {"a", 2}});
    // The second write must replace the first completely: a and b may not survive next to the new
    // keys.
    DumpMetadata::write(dump, nlohmann::json{{"z", 1}, {"c", 2}});
    std::ifstream file(dump + ".json");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // z was given first but c is written first: the JSON library keeps object keys sorted. The
    // indent is two spaces, and no newline follows the last brace.
    EXPECT_EQ(text, "{\n  \"c\": 2,\n  \"z\": 1\n}");
    // write() does not create a missing folder; the failure reaches the caller as an exception.
    EXPECT_THROW(DumpMetadata::write((folder / "missing" / "x.bin").string(), nlohmann::json::object()),
                 fs::filesystem_error);
    fs::remove_all(folder);
}

TEST(RenderStatisticsLines, SharesAndLinesWithEmptyCounters) {
    // A share of nothing is 0.0% and not a division by zero.
    EXPECT_EQ(RenderStatistics::pc(0, 0), "0.0%");
    EXPECT_EQ(RenderStatistics::pc(1, 3), "33.3%");
    // The largest 32-bit count must not overflow on the way to a percentage.
    EXPECT_EQ(RenderStatistics::pc(4294967295u, 4294967295u), "100.0%");
    const std::vector<std::uint32_t> zeros(24, 0u);
    const std::vector<std::string> lines = RenderStatistics::neeLines(zeros);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "nee-stats: vertices 0; lamp NEE 0 selected 0 unshadowed>0 0 visible 0 (visible/unshadowed "
              "0.0%, visible/NEE 0.0%)");
    EXPECT_EQ(lines[1], "nee-stats: first vertex lamp NEE 0 selected 0 unshadowed>0 0 visible 0 "
                        "(visible/unshadowed 0.0%)");
    EXPECT_EQ(lines[2],
              "nee-stats: emissive 0 visible 0 (0.0%); sun 0 visible 0 (0.0%); sky 0 visible 0 (0.0%)");
    // Short counter lists read as zeros instead of reading past their end.
    EXPECT_EQ(RenderStatistics::neeLines({}), lines);

    std::vector<std::uint32_t> counters(24, 0u);
    // Each counter holds ten times its index, so a printed number tells where it was read:
    // vertices 160 comes from index 16, visible 50 from index 5. The shares follow as 50 / 40 =
    // 125% and 50 / 20 = 250%, so values above 100% are not cut off.
    for (std::uint32_t i = 0; i < 24; ++i) counters[i] = 10 * i;
    EXPECT_EQ(
        RenderStatistics::neeLines(counters)[0],
        "nee-stats: vertices 160; lamp NEE 20 selected 30 unshadowed>0 40 visible 50 (visible/unshadowed "
        "125.0%, visible/NEE 250.0%)");
}

TEST(RenderStatisticsLines, RenderedAndStatsLines) {
    // 64 samples in 32 s make 2.0 per second. 64 * 1280 * 720 paths in 32 s are 1,843,200 per
    // second, printed as 1.8 million, and 0.2346 s rounds to 235 ms.
    EXPECT_EQ(RenderStatistics::renderedLine(64, 1280, 720, 32.0, 0.2346),
              "rendered 64 spp at 1280x720 in 32.00s  ->  2.0 spp/s  (1.8 Mpaths/s, longest command buffer "
              "235 ms)");
    // A run of no duration prints rates of zero, not infinity or NaN.
    EXPECT_EQ(RenderStatistics::renderedLine(0, 64, 36, 0.0, 0.0),
              "rendered 0 spp at 64x36 in 0.00s  ->  0.0 spp/s  (0.0 Mpaths/s, longest command buffer 0 ms)");
    RadianceStats stats;
    stats.mean = 12.5f;
    stats.median = 3.25f;
    stats.max = 9000.4f;
    // A fraction, printed as a percentage with three decimals: 0.25 becomes 25.000%.
    stats.blackFraction = 0.25f;
    EXPECT_EQ(
        RenderStatistics::statsLine(1, 2, stats),
        "stats: NaN/Inf samples 1, samples with dropped non-finite contributions 2, luminance mean 12.50 / "
        "median 3.25 / max 9000 cd/m2, black pixels 25.000%");
}

} // namespace
} // namespace qm
