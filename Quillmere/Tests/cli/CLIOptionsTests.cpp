/*
 * Runs command lines through CLIOptions::parse and compares the resulting fields, or the exact
 * error text, with what is expected. Two helpers carry most of the work: one turns a parse into
 * options or throws, the other turns it into a message, and tables of rows feed them. Environment
 * variables come from a map passed with the arguments, so the gated options can be tried without
 * touching the process. The help text is then used as a source of command lines, which ties the
 * documented forms to the parser. The last tests look at the layout of that text and at the number
 * readers, where the process locale is changed and put back.
 */
#include <clocale>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "cli/CLIOptions.hpp"
#include "cli/HelpText.hpp"
#include "cli/OptionText.hpp"

namespace qm {
namespace {

using Args = std::vector<std::string>;
using Env = std::map<std::string, std::string, std::less<>>;

// Parses and unwraps in one step for tests that expect success. An empty result means help was
// asked for, which would leave nothing to inspect, so it becomes a runtime_error. A CLIError from
// the parser is not caught here and passes on to the caller.
CLIOptions parsed(const Args& args, const Env& env = {}) {
    const auto options = CLIOptions::parse(args, Environment(env));
    if (!options) throw std::runtime_error("help was requested");
    return *options;
}

// The counterpart of parsed for command lines that should fail: the error's text is returned so
// that it can be compared whole. Exceptions other than CLIError pass through and fail the test.
std::string failure(const Args& args, const Env& env = {}) {
    try {
        (void)CLIOptions::parse(args, Environment(env));
    } catch (const CLIError& error) {
        return error.what();
    }
    // The marker stands for every parse that did not throw, including one that ended in a help
    // request, since the result is discarded. When a refusal was expected it shows up in the
    // mismatch as the actual value.
    return "<accepted>";
}

// Builds the label for failure traces. The separator is added once the text is non-empty, so there
// is no leading space; arguments are not quoted, so a value such as " 4" shows as two spaces
// before the 4.
std::string joined(const Args& args) {
    std::string text;
    for (const auto& a : args) text += (text.empty() ? "" : " ") + a;
    return text;
}

TEST(CLIOptions, EmptyCommandLineCarriesTheRendererDefaults) {
    const CLIOptions o = parsed({});
    // Fields compared with this object may change their default in RenderSettings without touching
    // the test. The ones compared with literals below are pinned, and a new default there needs a
    // new number here.
    const RenderSettings defaults;
    EXPECT_FALSE(o.headless);
    EXPECT_EQ(o.width, 1280);
    EXPECT_EQ(o.height, 720);
    EXPECT_EQ(o.spp, 256);
    EXPECT_EQ(o.time, TimeOfDay::day);
    EXPECT_FALSE(o.timeExplicit);
    EXPECT_EQ(o.settings.projection, Projection::perspective);
    // The size is held twice, in the options and in the render settings, and both copies must
    // agree even when no --size is given.
    EXPECT_EQ(o.settings.width, 1280);
    EXPECT_EQ(o.settings.height, 720);
    EXPECT_EQ(o.settings.maxDepth, defaults.maxDepth);
    EXPECT_EQ(o.settings.lookPower, defaults.lookPower);
    EXPECT_EQ(o.settings.neeMode, defaults.neeMode);
    EXPECT_EQ(o.captureAfter, 8.0);
    EXPECT_EQ(o.rasterProbeRays, 512u);
    EXPECT_EQ(o.rasterView, RasterView::full);
    EXPECT_EQ(o.codec, VideoWriter::Codec::h264);
    EXPECT_FALSE(o.denoise);
    // In perspective the render width equals the output width; the equirect rows further down show
    // the extra columns that projection adds.
    EXPECT_EQ(o.renderWidth(), 1280);
}

// Command lines that parse, with what they must set.
struct Accepted {
    Args args;
    // Receives the options after a successful parse. The checks inside are EXPECTs, so one row can
    // report several wrong fields.
    std::function<void(const CLIOptions&)> check;
};

// Each row is parsed on its own with an empty environment, so nothing carries over between rows.
// Low values are often raised instead of refused: --max-depth 0 becomes 1. --seed keeps the low 32
// bits, so -1 gives 4294967295 and 4294967297 gives 1, whereas --max-depth accepts 4294967295 and
// refuses the next integer.
TEST(CLIOptions, AcceptedCommandLines) {
    const std::vector<Accepted> cases = {
        {{"--projection", "equirect"},
         [](const CLIOptions& o) {
             EXPECT_EQ(o.settings.projection, Projection::equirect);
             // Choosing equirect without --size replaces the 1280x720 default with a 2:1 one, and
             // the copy in the settings has to follow.
             EXPECT_EQ(o.width, 4096);
             EXPECT_EQ(o.height, 2048);
             EXPECT_EQ(o.settings.width, 4096);
             // Equirect renders extra columns on both sides of the output. The margin is not a
             // fixed share of the width: 1024 gives 1088, or 32 a side, 4096 gives 85 a side, and
             // 8192 gives 8448, or 128 a side.
             EXPECT_EQ(o.renderWidth(), 4096 + 2 * 85);
         }},
        {{"--projection", "Equirectangular", "--size", "2000x1000"},
         [](const CLIOptions& o) { EXPECT_EQ(o.width, 2000); }},
        {{"--size", "1024x512", "--projection", "equirect"},
         [](const CLIOptions& o) { EXPECT_EQ(o.renderWidth(), 1088); }},
        {{"--size", "8192x4096", "--projection", "equirect"},
         [](const CLIOptions& o) { EXPECT_EQ(o.renderWidth(), 8448); }},
        {{"--size", "1920X1080"},
         [](const CLIOptions& o) {
             // The separator may be a capital X, and the row after this one shows that a doubled x
             // still reads as two sides. Three sides are refused, as the table of failures shows.
             EXPECT_TRUE(o.sizeExplicit);
             EXPECT_EQ(o.width, 1920);
             EXPECT_EQ(o.settings.height, 1080);
         }},
        {{"--size", "1920xx1080"}, [](const CLIOptions& o) { EXPECT_EQ(o.height, 1080); }},
        {{"--size", "65536x1"}, [](const CLIOptions& o) { EXPECT_EQ(o.width, 65536); }},
        {{"--denoise"},
         [](const CLIOptions& o) {
             EXPECT_TRUE(o.denoise);
             // The value of --denoise is optional. Without one the switch is on but no denoiser is
             // chosen, which is a different state from naming one.
             EXPECT_FALSE(o.denoiser);
         }},
        {{"--denoise", "--out", "a.png"},
         [](const CLIOptions& o) {
             // The following --out must not be swallowed as the denoiser's name. Had it been,
             // a.png would be left over as an unknown option.
             EXPECT_TRUE(o.denoise);
             EXPECT_EQ(o.out, "a.png");
         }},
        {{"--denoise", "MetalFX"}, [](const CLIOptions& o) { EXPECT_EQ(o.denoiser, DenoiserKind::metalfx); }},
        {{"--denoise", "atrous", "--spp", "4"},
         [](const CLIOptions& o) {
             EXPECT_EQ(o.denoiser, DenoiserKind::atrous);
             EXPECT_EQ(o.spp, 4);
         }},
        {{"--denoise", "off"}, [](const CLIOptions& o) { EXPECT_FALSE(o.denoise); }},
        {{"--fov", "90"}, [](const CLIOptions& o) { EXPECT_EQ(o.fov, 90.0f); }},
        {{"--fov", "0.1"}, [](const CLIOptions& o) { EXPECT_EQ(o.fov, 0.1f); }},
        {{"--fov", "+179"}, [](const CLIOptions& o) { EXPECT_EQ(o.fov, 179.0f); }},
        {{"--fov-axis", "H"}, [](const CLIOptions& o) { EXPECT_EQ(o.fovAxis, "horizontal"); }},
        {{"--fov-axis", "v"}, [](const CLIOptions& o) { EXPECT_EQ(o.fovAxis, "vertical"); }},
        {{"--wb", "auto"},
         [](const CLIOptions& o) { EXPECT_EQ(o.settings.whiteBalanceOverride, WhiteBalance::scene()); }},
        {{"--wb", "scene"},
         [](const CLIOptions& o) { EXPECT_EQ(o.settings.whiteBalanceOverride, WhiteBalance::scene()); }},
        {{"--wb", "Sky"},
         [](const CLIOptions& o) { EXPECT_EQ(o.settings.whiteBalanceOverride, WhiteBalance::sky()); }},
        {{"--wb", "6500"},
         [](const CLIOptions& o) { EXPECT_EQ(o.settings.whiteBalanceOverride, WhiteBalance::kelvin(6500)); }},
        {{"--eye", "1, 2 ,3"},
         [](const CLIOptions& o) {
             // Spaces around a piece are trimmed before the number is read; the number reader
             // itself refuses them.
             EXPECT_EQ(o.eye, (std::array<float, 3>{1, 2, 3}));
         }},
        {{"--target", ",0x1p-1,,\t-1e0,-1e6"},
         [](const CLIOptions& o) {
             // Empty pieces are dropped, so the leading and the doubled comma do not count towards
             // the three coordinates. 0x1p-1 is hexadecimal floating point for 0.5, the tab is
             // trimmed, and -1e6 sits exactly on the permitted distance from the origin.
             EXPECT_EQ(o.target, (std::array<float, 3>{0.5f, -1, -1e6f}));
         }},
        {{"--seed", "-1"}, [](const CLIOptions& o) { EXPECT_EQ(o.settings.seed, 4294967295u); }},
        {{"--seed", "4294967297"}, [](const CLIOptions& o) { EXPECT_EQ(o.settings.seed, 1u); }},
        {{"--max-depth", "0"}, [](const CLIOptions& o) { EXPECT_EQ(o.settings.maxDepth, 1u); }},
        {{"--max-depth", "4294967295"},
         [](const CLIOptions& o) { EXPECT_EQ(o.settings.maxDepth, 4294967295u); }},
        {{"--hide-material", "Glass", "--hide-material", " Glass ,,Wood\t"},
         [](const CLIOptions& o) {
             // Repeating the option adds to the list instead of replacing it. Pieces are trimmed
             // and empty ones dropped, but duplicates and order are kept: Glass, then Glass and
             // Wood, gives three entries.
             EXPECT_EQ(o.settings.hideMaterials, (std::vector<std::string>{"Glass", "Glass", "Wood"}));
         }},
        {{"-NSDocumentRevisionsDebugMode", "YES", "--spp", "3", "-psn_0_12345", "-AppleLanguages"},
         [](const CLIOptions& o) {
             // macOS and Xcode can pass single-dash arguments of their own to an application. They
             // are skipped, and YES goes with the one before it, since a bare word would otherwise
             // be an unknown option. The last one has no value and is still accepted, and --spp in
             // between is read as usual.
             EXPECT_EQ(o.spp, 3);
             EXPECT_FALSE(o.headless);
         }},
        {{"--out", "--spp"},
         [](const CLIOptions& o) {
             // An option with a required value takes the next argument whatever it looks like.
             // Here --spp becomes the output name, so the sample count stays at its default of
             // 256.
             EXPECT_EQ(o.out, "--spp");
             EXPECT_EQ(o.spp, 256);
         }},
        {{"-o", "x.png", "--model", "M.GLB", "--camera", "Hall"},
         [](const CLIOptions& o) {
             EXPECT_EQ(o.out, "x.png");
             EXPECT_EQ(o.model, "M.GLB");
             EXPECT_EQ(o.camera, "Hall");
         }},
        {{"--time", "NIGHT"},
         [](const CLIOptions& o) {
             EXPECT_EQ(o.time, TimeOfDay::night);
             // Night could be told from the default by its value, but an explicit day could not,
             // so the flag records that --time was given.
             EXPECT_TRUE(o.timeExplicit);
         }},
        {{"--date", "2024-6-21", "--clock", "18:30"},
         [](const CLIOptions& o) {
             EXPECT_EQ(o.date, (CalendarDate{2024, 6, 21}));
             // The clock is stored as minutes after midnight: 18 x 60 + 30 = 1110. The date in
             // this row also shows that a month of one digit is accepted.
             EXPECT_EQ(o.clockMinutes, 1110.0);
         }},
        {{"--cutaway", "First_Floor"},
         [](const CLIOptions& o) { EXPECT_EQ(o.settings.cutaway, Cutaway::firstFloor); }},
        {{"--cutaway", "house"}, [](const CLIOptions& o) { EXPECT_EQ(o.settings.cutaway, Cutaway::whole); }},
        {{"--tonemap", "linear"},
         [](const CLIOptions& o) { EXPECT_EQ(o.settings.toneMapper, ToneMapper::clamp); }},
        {{"--look", "punchy"},
         [](const CLIOptions& o) {
             // One look sets both power and saturation, so the two values have to be checked
             // together.
             EXPECT_EQ(o.settings.lookPower, 1.35f);
             EXPECT_EQ(o.settings.lookSaturation, 1.4f);
         }},
        {{"--look", "base"}, [](const CLIOptions& o) { EXPECT_EQ(o.settings.lookPower, 1.0f); }},
        {{"--tex-footprint", "-0"},
         [](const CLIOptions& o) {
             EXPECT_EQ(o.settings.textureFootprint, 0.0f);
             // Negative zero compares equal to zero, so the line above cannot tell them apart. The
             // sign bit shows that -0 was turned into plain zero.
             EXPECT_FALSE(std::signbit(o.settings.textureFootprint));
         }},
        {{"--clamp", "0", "--exposure", "127.9", "--ev100", "-149", "--saturation", "-2"},
         [](const CLIOptions& o) {
             // These values lie on or near the edge of what is accepted: exposure must stay below
             // 128, while -149 for --ev100 is itself allowed. Saturation has to be finite but may
             // be negative.
             EXPECT_EQ(o.settings.clampMultiple, 0.0f);
             EXPECT_EQ(o.settings.exposureCompensation, 127.9f);
             EXPECT_EQ(o.settings.ev100Override, -149.0f);
             EXPECT_EQ(o.settings.saturation, -2.0f);
         }},
        {{"--date", "2024-02-29"},
         [](const CLIOptions& o) {
             // 2024 is a leap year. The refused rows hold the other side of the rule: 2023 is not
             // one, and neither is 1900, which divides by 100 but not by 400.
             EXPECT_EQ(o.date, (CalendarDate{2024, 2, 29}));
         }},
        {{"--max-seconds", "1.5"}, [](const CLIOptions& o) { EXPECT_EQ(o.maxSeconds, 1.5); }},
        {{"--batch", "-4", "--mfx-every", "0", "--mfx-temporal", "0", "--snapshot-after", "-1"},
         [](const CLIOptions& o) {
             // Counts below one are raised to one here, unlike --spp, where 0 is an error.
             EXPECT_EQ(o.sppPerBatch, 1);
             EXPECT_EQ(o.mfxEvery, 1);
             EXPECT_EQ(o.mfxTemporal, 1);
             EXPECT_EQ(o.snapshotAfterFrames, 1);
         }},
        {{"--dump-at", "64,8,,x, 4,0,-2,8"},
         [](const CLIOptions& o) {
             // Pieces that are not positive integers are dropped without an error: the empty one,
             // x, 0 and -2. The 4 goes too, because its leading space is not trimmed in this list.
             // What remains, 64, 8 and 8, is sorted and keeps its duplicate.
             EXPECT_EQ(o.dumpAt, (std::vector<std::int64_t>{8, 8, 64}));
         }},
        {{"--path", "p.json"},
         [](const CLIOptions& o) {
             // Giving a path file switches to headless without --headless on the command line.
             EXPECT_TRUE(o.headless);
             EXPECT_EQ(o.pathFile, "p.json");
         }},
        {{"--fps", "29.97"}, [](const CLIOptions& o) { EXPECT_EQ(o.fps, 29.97); }},
        {{"--frames", "10:20"},
         [](const CLIOptions& o) {
             EXPECT_EQ(o.frameRange, (CLIOptions::FrameRange{10, 20}));
         }},
        {{"--frames", "10:"},
         [](const CLIOptions& o) {
             // An open end is stored as the largest 64-bit integer and an open start as 0, so the
             // range needs no separate marker for a missing bound.
             EXPECT_EQ(o.frameRange, (CLIOptions::FrameRange{10, std::numeric_limits<std::int64_t>::max()}));
         }},
        {{"--frames", ":20"},
         [](const CLIOptions& o) {
             EXPECT_EQ(o.frameRange, (CLIOptions::FrameRange{0, 20}));
         }},
        {{"--frames", ":"},
         [](const CLIOptions& o) {
             EXPECT_EQ(o.frameRange, (CLIOptions::FrameRange{0, std::numeric_limits<std::int64_t>::max()}));
         }},
        {{"--codec", "H265"}, [](const CLIOptions& o) { EXPECT_EQ(o.codec, VideoWriter::Codec::hevc); }},
        {{"--codec", "hevc", "--codec", "avc"},
         [](const CLIOptions& o) { EXPECT_EQ(o.codec, VideoWriter::Codec::h264); }},
        {{"--bitrate", "1.5m"}, [](const CLIOptions& o) { EXPECT_EQ(o.bitrate, 1500000); }},
        {{"--bitrate", "8000K"}, [](const CLIOptions& o) { EXPECT_EQ(o.bitrate, 8000000); }},
        {{"--bitrate", "2.5"}, [](const CLIOptions& o) { EXPECT_EQ(o.bitrate, 2); }},
        {{"--video-denoise", "Hybrid"},
         [](const CLIOptions& o) { EXPECT_EQ(o.videoDenoise, CLIOptions::VideoDenoise::hybrid); }},
        {{"--raster-view", "probes"},
         [](const CLIOptions& o) { EXPECT_EQ(o.rasterView, RasterView::irradiance); }},
        {{"--raster-view", "indirect"},
         [](const CLIOptions& o) { EXPECT_EQ(o.rasterView, RasterView::ambient); }},
        {{"--probe-rays", "16"}, [](const CLIOptions& o) { EXPECT_EQ(o.rasterProbeRays, 16u); }},
        {{"--idle-capture", "5,1,-2,x, 3,inf,nan", "cap.png"},
         [](const CLIOptions& o) {
             // This option takes two arguments, the times and the output file. Times that are
             // negative, not finite or not numbers are dropped, as is the 3 with its leading
             // space, and the rest is sorted: 5 and 1 become 1, 5.
             EXPECT_EQ(o.idleCapture, (std::vector<double>{1, 5}));
             EXPECT_EQ(o.idleCaptureOut, "cap.png");
         }},
        {{"--capture-ui", "Rooms, LOG", "--capture-ui", "final"},
         [](const CLIOptions& o) {
             // Unlike the idle times, these pieces are trimmed. They are also put into lower case,
             // and a second --capture-ui adds to the set.
             EXPECT_EQ(o.captureUI, (std::set<std::string>{"rooms", "log", "final"}));
         }},
        {{"--capture-after", "-0"},
         [](const CLIOptions& o) {
             EXPECT_EQ(o.captureAfter, 0.0);
             EXPECT_FALSE(std::signbit(o.captureAfter));
         }},
        {{"--warmup", "-3", "--grid-rays", "-1", "--ris-m", "0"},
         [](const CLIOptions& o) {
             // The floor differs by option: warm-up frames and grid rays may be 0, while the
             // candidate count is raised to at least 1.
             EXPECT_EQ(o.warmupFrames, 0);
             EXPECT_EQ(o.settings.lightGridRays, 0);
             EXPECT_EQ(o.settings.risCandidates, 1u);
         }},
        {{"--nee", "Tree", "--grid-cell", "0.5", "--em-roulette", "0.25"},
         [](const CLIOptions& o) {
             // The tree mode parses with an empty environment; the ris modes need a variable to be
             // set, as a later test shows.
             EXPECT_EQ(o.settings.neeMode, NEEMode::tree);
             EXPECT_EQ(o.settings.lightGridCell, 0.5f);
             EXPECT_EQ(o.settings.emissiveRoulette, 0.25f);
         }},
        {{"--caustics", "--hide-roof", "--no-lights", "--emissive-one-sided", "--mfx-history"},
         [](const CLIOptions& o) {
             // The switch clears a negative flag, so --caustics must leave noCaustics false.
             // --no-lights likewise clears sceneLights.
             EXPECT_FALSE(o.settings.noCaustics);
             EXPECT_TRUE(o.settings.hideRoof);
             EXPECT_FALSE(o.settings.sceneLights);
             EXPECT_TRUE(o.settings.emissiveOneSided);
             EXPECT_EQ(o.mfxHistory, true);
         }},
        {{"--clip-above", "2.5"}, [](const CLIOptions& o) { EXPECT_EQ(o.settings.clipAbove, 2.5f); }},
    };
    for (const Accepted& c : cases) {
        SCOPED_TRACE(joined(c.args));
        // A throw is caught within the loop so that a refused row is reported under its own trace
        // and the remaining rows still run.
        try {
            c.check(parsed(c.args));
        } catch (const std::exception& error) {
            ADD_FAILURE() << "refused: " << error.what();
        }
    }
}

// Command lines that fail, with the exact message.
TEST(CLIOptions, RefusedCommandLines) {
    // Messages are matched whole, including the value echoed as typed, so a change of wording in
    // the parser must be repeated here. The 2:1 rule gives the same message whichever of
    // --projection and --size comes first. In the last row the bad --spp is met before --help and
    // wins.
    const std::vector<std::pair<Args, std::string>> cases = {
        {{"--projection", "equirect", "--size", "1920x1080"},
         "--projection equirect needs a 2:1 --size, such as 4096x2048 (got 1920x1080)"},
        {{"--size", "1920x1080", "--projection", "equirect"},
         "--projection equirect needs a 2:1 --size, such as 4096x2048 (got 1920x1080)"},
        {{"--projection", "fisheye"}, "--projection must be perspective or equirect"},
        {{"--size", "1920x"}, "--size expects WxH"},
        {{"--size", "0x100"}, "--size expects WxH"},
        {{"--size", "1920x1080x2"}, "--size expects WxH"},
        {{"--size", "19a0x1080"}, "--size expects WxH"},
        {{"--size", "70000x100"}, "--size: each side must be at most 65536"},
        {{"--size"}, "--size needs a value"},
        {{"--spp", "0"}, "--spp must be at least 1 (got 0)"},
        {{"--spp", "1.5"}, "--spp: not an integer: 1.5"},
        {{"--spp", " 4"}, "--spp: not an integer:  4"},
        {{"--spp", "99999999999999999999"}, "--spp: not an integer: 99999999999999999999"},
        {{"--fov", "0.05"}, "--fov must be between 0.1 and 179.0 degrees (got 0.05)"},
        {{"--fov", "nan"}, "--fov must be between 0.1 and 179.0 degrees (got nan)"},
        {{"--fov", "90deg"}, "--fov: not a number: 90deg"},
        {{"--fov", " 90"}, "--fov: not a number:  90"},
        {{"--fov-axis", "diagonal"}, "--fov-axis must be vertical or horizontal"},
        {{"--wb", "900"}, "--wb expects kelvin (1000-25000), auto or sky"},
        {{"--wb", "warm"}, "--wb expects kelvin (1000-25000), auto or sky"},
        {{"--wb", "inf"}, "--wb expects kelvin (1000-25000), auto or sky"},
        {{"--eye", "1,2"}, "--eye expects x,y,z"},
        {{"--eye", "1,2,3,4"}, "--eye expects x,y,z"},
        // A piece that is not a number, and values that would render black or that the ray tracer refuses.
        {{"--eye", "1,x,2,3"}, "--eye expects x,y,z"},
        {{"--eye", "nan,1,2"},
         "--eye expects finite coordinates within 1000000 m of the origin (got nan,1,2)"},
        {{"--target", "0,1e19,0"},
         "--target expects finite coordinates within 1000000 m of the origin (got 0,1e19,0)"},
        {{"--eye", "inf,0,0"},
         "--eye expects finite coordinates within 1000000 m of the origin (got inf,0,0)"},
        {{"--exposure", "nan"}, "--exposure expects a finite number of stops below 128 (got nan)"},
        {{"--exposure", "1e999"}, "--exposure expects a finite number of stops below 128 (got 1e999)"},
        {{"--exposure", "128"}, "--exposure expects a finite number of stops below 128 (got 128)"},
        {{"--ev100", "nan"}, "--ev100 must be between -149 and 127 (got nan)"},
        {{"--ev100", "-150"}, "--ev100 must be between -149 and 127 (got -150)"},
        {{"--saturation", "nan"}, "--saturation expects a finite number (got nan)"},
        {{"--clamp", "inf"}, "--clamp expects a finite number (got inf)"},
        {{"--sun-elevation", "-inf"}, "--sun-elevation expects a finite number (got -inf)"},
        {{"--light-scale", "NaN"}, "--light-scale expects a finite number (got NaN)"},
        {{"--date", "2024-02-30"}, "--date expects YYYY-MM-DD (got 2024-02-30)"},
        {{"--date", "2023-02-29"}, "--date expects YYYY-MM-DD (got 2023-02-29)"},
        {{"--date", "1900-02-29"}, "--date expects YYYY-MM-DD (got 1900-02-29)"},
        {{"--date", "2024-04-31"}, "--date expects YYYY-MM-DD (got 2024-04-31)"},
        {{"--clock", "18:30"}, "--clock needs --date"},
        {{"--clock", "25:00", "--date", "2024-06-21"}, "--clock expects HH:MM, 24-hour (got 25:00)"},
        {{"--date", "2024-13-01"}, "--date expects YYYY-MM-DD (got 2024-13-01)"},
        {{"--time", "noon"}, "--time must be day, dusk or night"},
        {{"--tonemap", "reinhard"}, "--tonemap must be agx, aces or clamp"},
        {{"--look", "loud"}, "--look must be base, medium or punchy"},
        {{"--cutaway", "attic"}, "--cutaway must be whole, no-roof, first-floor, ground-floor"},
        {{"--clip-above", "inf"}, "--clip-above expects a finite height"},
        {{"--tex-footprint", "17"}, "--tex-footprint expects 0-16 pixels"},
        {{"--max-seconds", "0"}, "--max-seconds expects a positive number of seconds"},
        {{"--max-seconds", "inf"}, "--max-seconds expects a positive number of seconds"},
        {{"--capture-after", "-1"}, "--capture-after expects seconds"},
        {{"--max-depth", "4294967296"}, "--max-depth must be at most 4294967295 (got 4294967296)"},
        {{"--ris-m", "5000000000"}, "--ris-m must be at most 4294967295 (got 5000000000)"},
        {{"--probe-rays", "15"}, "--probe-rays must be at least 16"},
        {{"--probe-rays", "4294967296"}, "--probe-rays must be at most 4294967295"},
        {{"--bench-raster", "0"}, "--bench-raster needs a frame count of at least 1"},
        {{"--raster-view", "normals"}, "--raster-view must be full, ao, irradiance, direct or ambient"},
        {{"--fps", "0"}, "--fps must be between 1 and 240"},
        {{"--fps", "0.5"}, "--fps must be between 1 and 240"},
        {{"--fps", "241"}, "--fps must be between 1 and 240"},
        {{"--fps", "fast"}, "--fps must be between 1 and 240"},
        {{"--frames", "20:10"},
         "--frames expects A:B (first and last frame, inclusive; A: or :B for open ends)"},
        {{"--frames", "-1:5"},
         "--frames expects A:B (first and last frame, inclusive; A: or :B for open ends)"},
        {{"--frames", "5"}, "--frames expects A:B (first and last frame, inclusive; A: or :B for open ends)"},
        {{"--frames", "1:2:3"},
         "--frames expects A:B (first and last frame, inclusive; A: or :B for open ends)"},
        {{"--frames", "a:b"},
         "--frames expects A:B (first and last frame, inclusive; A: or :B for open ends)"},
        {{"--codec", "vp9"}, "--codec must be h264 or hevc"},
        {{"--bitrate", "fast"}, "--bitrate expects e.g. 16M, 8000k or 12000000"},
        {{"--bitrate", "-5M"}, "--bitrate expects e.g. 16M, 8000k or 12000000"},
        {{"--bitrate", "1e300"}, "--bitrate expects e.g. 16M, 8000k or 12000000"},
        {{"--video-denoise", "spatial"}, "--video-denoise must be temporal, hybrid or off"},
        {{"--nee", "grid"}, "--nee must be tree, cell, ris-tree or ris-cell"},
        {{"--idle-capture", "1,2"}, "--idle-capture needs a value"},
        {{"--idle-capture"}, "--idle-capture needs a value"},
        {{"--model"}, "--model needs a value"},
        {{"-o"}, "-o needs a value"},
        {{"house.glb"}, "unknown option house.glb"},
        {{"--Headless"}, "unknown option --Headless"},
        {{"--spp=4"}, "unknown option --spp=4"},
        {{"--"}, "unknown option --"},
        {{"--debug-nee-only", "--debug-no-light-nee", "--nee", "ris-tree"},
         "--debug-nee-only and --debug-no-light-nee are mutually exclusive"},
        {{"--spp", "0", "--help"}, "--spp must be at least 1 (got 0)"},
    };
    // A row that parses after all yields "<accepted>" instead of its message, so an unexpected
    // success fails like a wrong text does.
    for (const auto& [args, message] : cases) {
        SCOPED_TRACE(joined(args));
        EXPECT_EQ(failure(args), message);
    }
}

// Some options also need a variable set to 1. The values "true", "yes" and " 1" do not open a
// gate, so the text is neither interpreted nor trimmed.
TEST(CLIOptions, EnvironmentGatesReadTheInjectedEnvironment) {
    const std::string risMessage =
        "--nee ris-tree / ris-cell are QA modes: run with QM_NEE_RIS=1 in the environment";
    const std::string statsMessage = "--debug-nee-stats needs QM_NEE_STATS=1 in the environment";
    EXPECT_EQ(failure({"--nee", "ris-tree"}), risMessage);
    EXPECT_EQ(failure({"--nee", "RIS-CELL"}, {{"QM_NEE_RIS", "true"}}), risMessage);
    EXPECT_EQ(failure({"--nee", "ris-cell"}, {{"QM_NEE_RIS", " 1"}}), risMessage);
    EXPECT_EQ(parsed({"--nee", "ris-tree"}, {{"QM_NEE_RIS", "1"}}).settings.neeMode, NEEMode::risTree);
    EXPECT_EQ(parsed({"--nee", "ris-cell"}, {{"QM_NEE_RIS", "1"}}).settings.neeMode, NEEMode::risCell);

    EXPECT_EQ(failure({"--debug-nee-stats"}), statsMessage);
    // Each gate reads its own variable: the ris one is open here, and the statistics are still
    // refused.
    EXPECT_EQ(failure({"--debug-nee-stats"}, {{"QM_NEE_STATS", "yes"}, {"QM_NEE_RIS", "1"}}), statsMessage);
    EXPECT_TRUE(parsed({"--debug-nee-stats"}, {{"QM_NEE_STATS", "1"}}).settings.debugNeeStats);

    // The gates run in order after the last argument: the ris refusal comes before the counters'.
    EXPECT_EQ(failure({"--debug-nee-stats", "--nee", "ris-tree"}), risMessage);
    // A later "--nee" replaces the refused mode before the checks run.
    EXPECT_EQ(parsed({"--nee", "ris-tree", "--nee", "cell"}).settings.neeMode, NEEMode::cell);
}

// The walk ends at the first --help or -h in option position, and the result is then empty. What
// follows is not examined: neither the unknown --bogus nor the trailing --spp without its value
// raises an error. Errors before it still count, as the last refused row shows.
TEST(CLIOptions, HelpStopsTheWalkWhereItStands) {
    EXPECT_FALSE(CLIOptions::parse({"--help"}, Environment()));
    EXPECT_FALSE(CLIOptions::parse({"-h", "--bogus", "--spp", "0"}, Environment()));
    EXPECT_FALSE(CLIOptions::parse({"--spp", "3", "--help", "--spp"}, Environment()));
    // "--help" as the value of an option is that value.
    EXPECT_EQ(parsed({"--camera", "--help"}).camera, "--help");
}

// Sample values for placeholders that are not a list of words.
const std::map<std::string, std::vector<std::string>, std::less<>> kPlaceholderValues = {
    {"<glb>", {"m.glb"}},
    {"<json>", {"s.json"}},
    {"<name>", {"Hall"}},
    {"x,y,z", {"1,2,3"}},
    {"D", {"45"}},
    {"YYYY-MM-DD", {"2024-06-21"}},
    {"HH:MM", {"18:30"}},
    {"V", {"whole", "no-roof", "first-floor", "ground-floor"}},
    {"N", {"16"}},
    {"WxH", {"640x320"}},
    {"EV", {"1.5"}},
    {"K|auto|sky", {"5000", "auto", "sky"}},
    {"S", {"1.2"}},
    {"a,b", {"Glass,Wood"}},
    {"H", {"2.5"}},
    {"M", {"4"}},
    {"P", {"1"}},
    {"<png>", {"out.png"}},
    {"<path.json>", {"p.json"}},
    {"A:B", {"2:9"}},
    {"<dir>", {"frames"}},
    {"VIEW", {"full", "ao", "irradiance", "direct", "ambient"}},
    {"16M", {"16M"}},
    {"<file>", {"dump.bin"}},
};

// Turns a placeholder from the help text into values to try. Brackets, which mark an optional
// value, are stripped first, so both forms share the same samples. The caller looks at the bracket
// itself to decide whether the value may be left out.
std::vector<std::string> placeholderValues(const std::string& placeholder) {
    std::string words = placeholder;
    const bool optional = words.size() > 2 && words.front() == '[' && words.back() == ']';
    if (optional) words = words.substr(1, words.size() - 2);
    // The lookup has to come before the split. K|auto|sky contains bars, and splitting it would
    // try the letter K as a value, which --wb refuses.
    if (const auto it = kPlaceholderValues.find(words); it != kPlaceholderValues.end()) return it->second;
    std::vector<std::string> alternatives;
    // The pieces are views, so they are copied into strings that outlive the local text they were
    // cut from.
    for (std::string_view w : OptionText::split(words, '|')) alternatives.emplace_back(w);
    return alternatives;
}

// Every option the help text lists parses with the value form its entry shows; a combined entry parses with
// all its options together, and every word of a list of words is tried.
TEST(CLIOptions, EveryHelpEntryParsesWithItsPlaceholder) {
    const std::string& text = HelpText::text();
    // With no entries the loop would check nothing and pass, so an empty list stops the test here.
    ASSERT_FALSE(HelpText::entries().empty());
    for (const HelpText::Entry& entry : HelpText::entries()) {
        SCOPED_TRACE(std::string(entry.left));
        // The newline and two spaces in front tie the match to the start of an entry's line, and
        // the two spaces behind it keep a longer entry with the same beginning from matching.
        EXPECT_NE(text.find("\n  " + std::string(entry.left) + "  "), std::string::npos);

        std::vector<std::string> tokens;
        for (std::string_view t : OptionText::split(entry.left, ' ')) tokens.emplace_back(t);
        // The alternatives of the last placeholder that has several, one command line each.
        std::vector<Args> lines(1);
        // Builds every combination of values, starting from one empty command line. An option is
        // appended to all lines; a placeholder multiplies them by its number of values. For --a
        // [x|y] the lines go from {--a} to {--a}, {--a x} and {--a y}.
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            if (tokens[i].rfind("--", 0) == 0) {
                for (Args& line : lines) line.push_back(tokens[i]);
                continue;
            }
            const auto values = placeholderValues(tokens[i]);
            // An optional value in brackets may also be left out.
            std::vector<Args> grown;
            // Starting from the lines so far keeps the variants without the optional value. For a
            // required one the list starts empty, so each line must take a value.
            if (tokens[i].front() == '[') grown = lines;
            for (const Args& line : lines) {
                for (const std::string& value : values) {
                    Args next = line;
                    next.push_back(value);
                    grown.push_back(next);
                }
            }
            lines = grown;
        }
        for (Args line : lines) {
            // An entry may show --projection without a size. 4096x2048 is 2:1, so it suits
            // equirect, and perspective takes it as well.
            if (std::find(line.begin(), line.end(), "--projection") != line.end() &&
                std::find(line.begin(), line.end(), "--size") == line.end()) {
                line.insert(line.end(), {"--size", "4096x2048"});
            }
            // --clock is refused without --date, so an entry that shows it alone gets a date
            // added.
            if (std::find(line.begin(), line.end(), "--clock") != line.end() &&
                std::find(line.begin(), line.end(), "--date") == line.end()) {
                line.insert(line.end(), {"--date", "2024-06-21"});
            }
            EXPECT_EQ(failure(line), "<accepted>") << joined(line);
        }
    }
}

TEST(HelpText, LayoutOfTheEntries) {
    const std::string& text = HelpText::text();
    EXPECT_EQ(text.rfind("Quillmere - ray-traced path tracer for the house walkthrough model.\n\n", 0), 0u);
    EXPECT_NE(text.back(), '\n');
    // Entries whose left part fits start their description in the 26th column; continuation lines are
    // indented by 25 spaces.
    const auto at = text.find("\n  --spp N");
    // This has to stop the test: at + 1 would wrap to 0 when nothing is found, and the next check
    // would compare the title line instead.
    ASSERT_NE(at, std::string::npos);
    // The left part takes 9 characters and 16 spaces follow, so the description's first letter is
    // the 26th character of the line.
    EXPECT_EQ(text.substr(at + 1, 26), "  --spp N                s");
    EXPECT_NE(text.find("\n" + std::string(25, ' ') + "is there"), std::string::npos);
    // No option without an entry of its own appears as one.
    for (const char* hidden :
         {"\n  --headless", "\n  -o", "\n  --help", "\n  --mfx-", "\n  --dump-", "\n  --capture-after",
          "\n  --idle-capture", "\n  --warmup", "\n  --probe-rays", "\n  --debug-nee-stats", "\n  --nee",
          "\n  --ris-m", "\n  --grid-", "\n  --em-"}) {
        // The patterns begin with a newline and the indent, so these options may still be
        // mentioned within a description. Those ending in a dash cover a whole group of names.
        EXPECT_EQ(text.find(hidden), std::string::npos) << hidden;
    }
}

// A decimal point must be read the same under a locale that writes a comma. Checks are EXPECTs,
// which do not leave the function, so the locale is restored even when one fails.
TEST(OptionText, NumbersInTheCLocaleWhateverTheProcessLocale) {
    // A locale with a decimal comma must not change how options read.
    const char* previous = std::setlocale(LC_NUMERIC, nullptr);
    // The name is copied because a later setlocale call may overwrite the storage it points to.
    const std::string saved = previous ? previous : "C";
    // setlocale returns null and changes nothing when the locale is not installed. The checks then
    // still run, but under the previous locale, which the log line reports.
    const bool switched = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
    EXPECT_EQ(OptionText::readFloat("1.5"), 1.5f);
    EXPECT_FALSE(OptionText::readFloat("1,5"));
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!switched) GTEST_LOG_(INFO) << "de_DE.UTF-8 is not installed; checked in the C locale only";

    EXPECT_EQ(OptionText::readFloat("+2"), 2.0f);
    EXPECT_EQ(OptionText::readFloat("0x10"), 16.0f);
    EXPECT_EQ(OptionText::readFloat("-Infinity"), -INFINITY);
    // NaN is unequal to itself, so it cannot be checked with EXPECT_EQ.
    EXPECT_TRUE(std::isnan(*OptionText::readFloat("NaN")));
    // Overflow reads as infinity instead of failing. Options that need a finite value must
    // therefore test for it themselves, which is why --exposure 1e999 gets a message about finite
    // stops and not one about a bad number.
    EXPECT_EQ(OptionText::readFloat("1e50"), INFINITY);
    // The whole text has to be a number: nothing, a trailing space and a leading tab are each
    // refused.
    EXPECT_FALSE(OptionText::readFloat(""));
    EXPECT_FALSE(OptionText::readFloat("1 "));
    EXPECT_FALSE(OptionText::readFloat("\t1"));
    // Both ends of the 64-bit range are readable, and one past the top is refused instead of
    // wrapping or being cut to the limit.
    EXPECT_EQ(OptionText::readInteger("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(OptionText::readInteger("+9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_FALSE(OptionText::readInteger("9223372036854775808"));
    EXPECT_FALSE(OptionText::readInteger("-"));
    EXPECT_FALSE(OptionText::readInteger("+-1"));
    // Integers take no exponent, although the float reader does.
    EXPECT_FALSE(OptionText::readInteger("1e3"));
}

} // namespace
} // namespace qm
