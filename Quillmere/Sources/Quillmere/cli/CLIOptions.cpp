/*
 * Turns the argument list into one CLIOptions value in two stages: a walk that stores options as
 * it meets them, then checks on combinations, the environment and the final size. In the walk an
 * argument is offered to the flag and text options first, then to four group handlers, and the
 * first that knows the name reads its values by moving the shared position. Refused input leaves
 * as a CLIError, so no half-filled result reaches the caller. The second stage must follow the
 * whole walk, because its rules hold whatever order the options came in.
 */
#include "cli/CLIOptions.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "cli/HelpText.hpp"
#include "cli/OptionText.hpp"
#include "support/FloatFormat.hpp"
#include "support/TextCase.hpp"

namespace qm {

using namespace OptionText;

// Matches the exact lower-case spelling only; the parser lowercases the argument before it calls
// this. Nothing is returned for other text, which the caller turns into its error. Keep the
// spellings in step with rawValue.
std::optional<CLIOptions::VideoDenoise> CLIOptions::videoDenoiseFromRaw(std::string_view raw) {
    if (raw == "temporal") return VideoDenoise::temporal;
    if (raw == "hybrid") return VideoDenoise::hybrid;
    if (raw == "off") return VideoDenoise::off;
    return std::nullopt;
}

std::string_view CLIOptions::rawValue(VideoDenoise mode) {
    switch (mode) {
    case VideoDenoise::temporal:
        return "temporal";
    case VideoDenoise::hybrid:
        return "hybrid";
    case VideoDenoise::off:
        return "off";
    }
    // Reached only if the value is none of the enumerators; the return keeps the function from
    // running off its end.
    return "temporal";
}

namespace {

// Held in 64 bits so that parsed integers are compared before they are narrowed; a comparison
// after the cast could not see the overflow.
constexpr std::int64_t kMaxUInt32 = std::numeric_limits<std::uint32_t>::max();
// Two sides at this limit give 65536 x 65536 = 4294967296 pixels, one more than 32 bits can count,
// so pixel counts need 64-bit arithmetic.
constexpr std::int64_t kMaxSizeSide = 65536;
// EV100 values whose white level, 1.2 x 2^EV, is a positive single-precision float.
constexpr float kMinEV100 = -149;
// At 127 the white level is about 2.04e38, below the float maximum of about 3.40e38; at 128 it
// would be about 4.08e38 and overflow.
constexpr float kMaxEV100 = 127;

// A date that the calendar has: the day within its month's length (leap years by the Gregorian rule).
bool isCalendarDate(const CalendarDate& date) {
    // The month indexes this table directly, so it must already be 1 to 12 when the function is
    // called.
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // 2024 and 2000 are leap years, 1900 is not; so 2000-02-29 passes and 1900-02-29 fails.
    const bool leap = (date.year % 4 == 0 && date.year % 100 != 0) || date.year % 400 == 0;
    const int days = date.month == 2 && leap ? 29 : kDays[date.month - 1];
    return date.day >= 1 && date.day <= days;
}

// The substring is cut at the end of a shorter text, so a text shorter than the prefix compares
// unequal instead of reading past its end.
bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// One walk over the arguments. The value readers move the position past what they consume.
class Parser {
public:
    // Keeps a reference to the list, not a copy; the list must outlive the parser.
    explicit Parser(const std::vector<std::string>& arguments) : args_(arguments) {}

    // False when "--help" or "-h" was reached.
    bool run(CLIOptions& o) {
        // The increment steps over the last argument consumed, whether that was a name or a value.
        // With "--spp 64 --raster" the index starts at 0, the reader moves it to 1, and the loop
        // goes on at 2.
        for (position_ = 0; position_ < args_.size(); ++position_) {
            const std::string& arg = args_[position_];
            // Help counts only where an option name is expected: in "--model --help" the text is
            // the model's value. Arguments before it have already been handled, so an error in one
            // of them is thrown before help is reached.
            if (arg == "--help" || arg == "-h") return false;
            if (!option(arg, o)) {
                // Arguments that macOS passes to an app are tolerated, but only after the
                // program's own options have been tried. If such a name comes last, the extra step
                // moves the index past the end, which simply ends the loop. A "-psn_" argument
                // carries its value in itself, so nothing more is skipped.
                if (startsWith(arg, "-NS") || startsWith(arg, "-Apple")) {
                    ++position_; // the launch argument's value goes with it
                } else if (!startsWith(arg, "-psn_")) {
                    // Stray words without a dash end up here too, since the command line has no
                    // positional arguments.
                    throw CLIError("unknown option " + arg);
                }
            }
        }
        return true;
    }

private:
    const std::vector<std::string>& args_;
    // Index of the argument handled last: the option's name until a reader runs, then the value
    // just read. Error messages use it to quote the value as typed, so they must be built before
    // anything else is consumed.
    std::size_t position_ = 0;

    // Takes whatever follows, even text that starts with a dash, so "--exposure -2" works. The
    // reference points into the argument list and stays valid after the position moves on, which
    // lets callers split it into views without a copy.
    const std::string& next(const std::string& option) {
        if (position_ + 1 >= args_.size()) throw CLIError(option + " needs a value");
        return args_[++position_];
    }

    // Checks only that the text is an integer; each caller applies its own range, either raising
    // small values or refusing them.
    std::int64_t integer(const std::string& option) {
        const std::string& text = next(option);
        const auto value = readInteger(text);
        if (!value) throw CLIError(option + ": not an integer: " + text);
        return *value;
    }

    // Leaves range and finiteness to the caller. Callers write range checks as !(low <= value &&
    // value <= high), because every comparison with NaN is false and the negated form therefore
    // refuses it.
    float number(const std::string& option) {
        const std::string& text = next(option);
        const auto value = readFloat(text);
        if (!value) throw CLIError(option + ": not a number: " + text);
        return *value;
    }

    // A number for an option without a range of its own: infinity and NaN would only render black.
    float finiteNumber(const std::string& option) {
        const float value = number(option);
        if (!std::isfinite(value)) {
            throw CLIError(option + " expects a finite number (got " + args_[position_] + ")");
        }
        return value;
    }

    // A point in model metres: three numbers, every piece a number, each finite and within the reach that
    // the ray tracer accepts for a camera.
    std::array<float, 3> vec(const std::string& option) {
        const std::string& text = next(option);
        std::vector<float> values;
        for (std::string_view piece : split(text, ',')) {
            // Empty pieces are skipped before counting, so "1,2,3," still gives three numbers,
            // while "1,,3" gives two and is refused.
            if (piece.empty()) continue;
            const auto value = readFloat(trimmedSpaces(piece));
            if (!value) throw CLIError(option + " expects x,y,z");
            values.push_back(*value);
        }
        if (values.size() != 3) throw CLIError(option + " expects x,y,z");
        for (const float v : values) {
            // Written as a negated comparison so that NaN fails it along with infinity and distant
            // points.
            if (!(std::fabs(v) <= SceneDescription::kMaxCameraCoordinate)) {
                throw CLIError(option + " expects finite coordinates within " +
                               std::to_string(static_cast<long>(SceneDescription::kMaxCameraCoordinate)) +
                               " m of the origin (got " + text + ")");
            }
        }
        return {values[0], values[1], values[2]};
    }

    // For values with a fixed vocabulary: the text is lowercased, so the literals it is compared
    // with must be lower case. It returns a new string, so views into the result need a named
    // variable to keep it alive.
    std::string word(const std::string& option) { return lowercased(next(option)); }

    // An unsigned 32-bit count: smaller values are raised to `floor`, values beyond the field are refused.
    std::uint32_t count32(const std::string& option, std::int64_t floor) {
        // The floor is applied first, so with a floor of 1 both 0 and -5 become 1, while
        // 4294967296 is refused rather than wrapped to 0.
        const std::int64_t value = std::max(integer(option), floor);
        if (value > kMaxUInt32) {
            throw CLIError(option + " must be at most 4294967295 (got " + std::to_string(value) + ")");
        }
        return static_cast<std::uint32_t>(value);
    }

    // Handles one option name; false when `arg` is none.
    bool option(const std::string& arg, CLIOptions& o) {
        // The flags below consume nothing further. Most set a field to true; --caustics and
        // --no-lights clear one instead. The text options after them take the next argument with
        // its case kept, as paths and names need.
        RenderSettings& s = o.settings;
        // Flags.
        if (arg == "--headless")
            o.headless = true;
        else if (arg == "--list-cameras")
            o.listCameras = true;
        else if (arg == "--auto-exposure")
            o.autoExposure = true;
        else if (arg == "--caustics")
            s.noCaustics = false;
        else if (arg == "--hide-roof")
            s.hideRoof = true;
        else if (arg == "--no-lights")
            s.sceneLights = false;
        else if (arg == "--emissive-one-sided")
            s.emissiveOneSided = true;
        else if (arg == "--mfx-history")
            o.mfxHistory = true;
        else if (arg == "--mfx-view-normals")
            s.mfxViewNormals = true;
        else if (arg == "--mfx-no-split")
            s.mfxNoSplit = true;
        else if (arg == "--raster")
            o.raster = true;
        else if (arg == "--parity")
            o.parity = true;
        else if (arg == "--overwrite")
            o.overwrite = true;
        else if (arg == "--encode-only")
            o.encodeOnly = true;
        else if (arg == "--debug-no-light-nee")
            s.debugNoLightNEE = true;
        else if (arg == "--debug-no-sky-nee")
            s.debugNoSkyNEE = true;
        else if (arg == "--debug-nee-only")
            s.debugNeeOnly = true;
        else if (arg == "--debug-albedo")
            s.debugAlbedo = true;
        else if (arg == "--debug-nee-stats")
            s.debugNeeStats = true;
        // Texts taken literally.
        else if (arg == "--model")
            o.model = next(arg);
        else if (arg == "--scene")
            o.scene = next(arg);
        else if (arg == "--camera")
            o.camera = next(arg);
        else if (arg == "--out" || arg == "-o")
            o.out = next(arg);
        else if (arg == "--dump")
            o.dump = next(arg);
        else if (arg == "--dump-guides")
            o.dumpGuides = next(arg);
        else if (arg == "--dump-raw")
            o.dumpRaw = next(arg);
        else if (arg == "--path")
            o.pathFile = next(arg);
        else if (arg == "--frames-dir")
            o.framesDir = next(arg);
        else if (arg == "--ui-selftest")
            o.uiSelfTest = next(arg);
        else if (arg == "--capture-window")
            o.captureWindow = next(arg);
        else
            return valueOption(arg, o);
        return true;
    }

    bool valueOption(const std::string& arg, CLIOptions& o) {
        // The first handler that knows the name ends the chain. This relies on a handler leaving
        // the position untouched when it returns false; a new branch must not read a value before
        // its name has matched.
        if (cameraOrTimeOption(arg, o) || imageOption(arg, o) || modeOption(arg, o) || tuningOption(arg, o)) {
            return true;
        }
        return false;
    }

    bool cameraOrTimeOption(const std::string& arg, CLIOptions& o) {
        if (arg == "--eye") {
            o.eye = vec(arg);
        } else if (arg == "--target") {
            o.target = vec(arg);
        } else if (arg == "--fov") {
            const float fov = number(arg);
            // The negated range also refuses NaN, which would slip through a pair of "too small"
            // and "too large" tests.
            if (!(fov >= 0.1f && fov <= 179.0f)) {
                throw CLIError("--fov must be between " + formatFloat(0.1f) + " and " + formatFloat(179.0f) +
                               " degrees (got " + formatFloat(fov) + ")");
            }
            o.fov = fov;
        } else if (arg == "--fov-axis") {
            const std::string axis = word(arg);
            if (axis != "vertical" && axis != "horizontal" && axis != "v" && axis != "h") {
                throw CLIError("--fov-axis must be vertical or horizontal");
            }
            // The short forms are reduced to the two full words, so later code has only those to
            // compare. The check above guarantees that the text is not empty, as front() requires.
            o.fovAxis = axis.front() == 'h' ? "horizontal" : "vertical";
        } else if (arg == "--projection") {
            const std::string projection = word(arg);
            if (projection == "perspective")
                o.settings.projection = Projection::perspective;
            else if (projection == "equirect" || projection == "equirectangular")
                o.settings.projection = Projection::equirect;
            else
                throw CLIError("--projection must be perspective or equirect");
        } else if (arg == "--time") {
            const auto time = timeOfDayFromRaw(word(arg));
            if (!time) throw CLIError("--time must be day, dusk or night");
            o.time = *time;
            // Records that a time was asked for, which the value alone cannot tell when it equals
            // the default.
            o.timeExplicit = true;
        } else if (arg == "--sun-azimuth") {
            o.sunAzimuth = finiteNumber(arg);
        } else if (arg == "--sun-elevation") {
            o.sunElevation = finiteNumber(arg);
        } else if (arg == "--date") {
            const std::string& text = next(arg);
            o.date = DateClock::parseDate(text);
            // The emptiness test must come first, since the calendar check dereferences the date.
            // It catches well-formed but impossible days such as 2023-02-30.
            if (!o.date || !isCalendarDate(*o.date))
                throw CLIError("--date expects YYYY-MM-DD (got " + text + ")");
        } else if (arg == "--clock") {
            // May come before or after --date; that the two belong together is checked once all
            // arguments are read.
            const std::string& text = next(arg);
            o.clockMinutes = DateClock::parseClock(text);
            if (!o.clockMinutes) throw CLIError("--clock expects HH:MM, 24-hour (got " + text + ")");
        } else {
            return false;
        }
        return true;
    }

    bool imageOption(const std::string& arg, CLIOptions& o) {
        RenderSettings& s = o.settings;
        if (arg == "--spp") {
            const std::int64_t spp = integer(arg);
            // A sample count below 1 is refused, whereas --batch below raises it to 1 without a
            // message.
            if (spp < 1) throw CLIError("--spp must be at least 1 (got " + std::to_string(spp) + ")");
            o.spp = spp;
        } else if (arg == "--size") {
            // Tells the final checks to keep this size; without it an equirect projection gets its
            // own default.
            o.sizeExplicit = true;
            std::vector<std::int64_t> sides;
            bool readable = true;
            // The pieces below are views into this string, so it needs a name: splitting the
            // temporary directly would leave them dangling during the loop. Lowercasing also makes
            // "1920X1080" work.
            const std::string size = word(arg);
            for (std::string_view piece : split(size, 'x')) {
                if (piece.empty()) continue;
                const auto side = readInteger(piece);
                if (!side)
                    readable = false;
                else
                    sides.push_back(*side);
            }
            // Exactly two positive sides are needed: "1920x1080" gives {1920, 1080}, while "1920",
            // "1920x0" and "1x2x3" all fail here.
            if (!readable || sides.size() != 2 || sides[0] < 1 || sides[1] < 1) {
                throw CLIError("--size expects WxH");
            }
            if (sides[0] > kMaxSizeSide || sides[1] > kMaxSizeSide) {
                throw CLIError("--size: each side must be at most 65536");
            }
            o.width = sides[0];
            o.height = sides[1];
        } else if (arg == "--max-seconds") {
            const float seconds = number(arg);
            // The first test refuses zero, negative values and NaN; infinity passes it and needs
            // the second.
            if (!(seconds > 0) || !std::isfinite(seconds)) {
                throw CLIError("--max-seconds expects a positive number of seconds");
            }
            o.maxSeconds = double(seconds);
        } else if (arg == "--batch") {
            o.sppPerBatch = std::max<std::int64_t>(integer(arg), 1);
        } else if (arg == "--seed") {
            // Conversion through unsigned keeps the low 32 bits, so every 64-bit integer is
            // accepted: -1 becomes 4294967295 and 4294967296 becomes 0.
            s.seed = static_cast<std::uint32_t>(static_cast<std::uint64_t>(integer(arg)));
        } else if (arg == "--max-depth") {
            s.maxDepth = count32(arg, 1);
        } else if (arg == "--clamp") {
            s.clampMultiple = finiteNumber(arg);
        } else if (arg == "--tex-footprint") {
            const float footprint = number(arg);
            if (!(footprint >= 0 && footprint <= 16)) throw CLIError("--tex-footprint expects 0-16 pixels");
            s.textureFootprint = footprint + 0.0f; // negative zero becomes zero
        } else if (arg == "--exposure") {
            // The gain, 2 to the power of the stops, must be a float.
            const float stops = number(arg);
            // 128 stops give 2^128, which is infinite as a float, and are refused. Very negative
            // stops pass, because their gain merely underflows towards zero, which is still
            // finite.
            if (!std::isfinite(stops) || !std::isfinite(std::exp2(stops))) {
                throw CLIError("--exposure expects a finite number of stops below 128 (got " +
                               args_[position_] + ")");
            }
            s.exposureCompensation = stops;
        } else if (arg == "--ev100") {
            // The white level, 1.2 times 2 to the power of the EV, must be a positive float.
            const float ev = number(arg);
            if (!(ev >= kMinEV100 && ev <= kMaxEV100)) {
                throw CLIError("--ev100 must be between " + std::to_string(int(kMinEV100)) + " and " +
                               std::to_string(int(kMaxEV100)) + " (got " + args_[position_] + ")");
            }
            s.ev100Override = ev;
        } else if (arg == "--wb") {
            const std::string text = word(arg);
            if (text == "auto" || text == "scene") {
                s.whiteBalanceOverride = WhiteBalance::scene();
            } else if (text == "sky") {
                s.whiteBalanceOverride = WhiteBalance::sky();
            } else {
                const auto kelvin = readFloat(text);
                // The finiteness test is needed here because both range comparisons are false for
                // NaN and would let it through.
                if (!kelvin || !std::isfinite(*kelvin) || *kelvin < 1000 || *kelvin > 25000) {
                    throw CLIError("--wb expects kelvin (1000-25000), auto or sky");
                }
                s.whiteBalanceOverride = WhiteBalance::kelvin(*kelvin);
            }
        } else if (arg == "--tonemap") {
            const std::string text = word(arg);
            if (text == "agx")
                s.toneMapper = ToneMapper::agx;
            else if (text == "aces")
                s.toneMapper = ToneMapper::aces;
            else if (text == "clamp" || text == "linear")
                s.toneMapper = ToneMapper::clamp;
            else
                throw CLIError("--tonemap must be agx, aces or clamp");
        } else if (arg == "--saturation") {
            s.saturation = finiteNumber(arg);
        } else if (arg == "--look") {
            // A look sets its two fields together. --saturation writes a different field, so the
            // two options can be combined in either order.
            const std::string text = word(arg);
            if (text == "base")
                s.lookPower = 1, s.lookSaturation = 1;
            else if (text == "medium")
                s.lookPower = 1.12f, s.lookSaturation = 1.1f;
            else if (text == "punchy")
                s.lookPower = 1.35f, s.lookSaturation = 1.4f;
            else
                throw CLIError("--look must be base, medium or punchy");
        } else if (arg == "--cutaway") {
            std::string text = word(arg);
            // Underscores and hyphens are interchangeable, and "house" is an alias; both are
            // settled before the lookup so that it sees a single spelling.
            std::replace(text.begin(), text.end(), '_', '-');
            if (text == "house") text = "whole";
            const auto cutaway = Cutaway::fromRaw(text);
            if (!cutaway) {
                // The list in the message is built from the enumeration itself, so a new case
                // appears in it without a change here.
                std::string names;
                for (const Cutaway c : Cutaway::allCases) {
                    if (!names.empty()) names += ", ";
                    names += c.rawValue();
                }
                throw CLIError("--cutaway must be " + names);
            }
            s.cutaway = *cutaway;
        } else if (arg == "--hide-material") {
            // Names are added to the list, so repeating the option hides further materials. Their
            // case is kept, because the text is not read through word().
            for (std::string_view piece : split(next(arg), ',')) {
                const std::string_view name = trimmedSpaces(piece);
                if (!name.empty()) s.hideMaterials.emplace_back(name);
            }
        } else if (arg == "--clip-above") {
            const float height = number(arg);
            if (!std::isfinite(height)) throw CLIError("--clip-above expects a finite height");
            s.clipAbove = height;
        } else if (arg == "--light-scale") {
            s.lightScale = finiteNumber(arg);
        } else if (arg == "--emissive-nits") {
            s.emissiveNits = finiteNumber(arg);
        } else if (arg == "--denoise") {
            o.denoise = true;
            // The value is optional, so the next argument is only looked at, and consumed when it
            // is a known denoiser or "off". In "--denoise --out a.png" the position stays put and
            // --out is handled as the next option; an unknown word is left too and then fails as
            // an unknown option.
            if (position_ + 1 < args_.size()) {
                const std::string following = lowercased(args_[position_ + 1]);
                if (const auto kind = denoiserKindFromRaw(following)) {
                    o.denoiser = *kind;
                    ++position_;
                } else if (following == "off") {
                    o.denoise = false;
                    ++position_;
                }
            }
        } else if (arg == "--mfx-temporal") {
            o.mfxTemporal = std::max<std::int64_t>(integer(arg), 1);
        } else if (arg == "--mfx-every") {
            o.mfxEvery = std::max<std::int64_t>(integer(arg), 1);
        } else if (arg == "--dump-at") {
            std::vector<std::int64_t> counts;
            for (std::string_view piece : split(next(arg), ',')) {
                // Pieces that are unreadable or below 1 are dropped without an error: "8,x,2,0"
                // becomes {2, 8} after sorting. Duplicates stay, and a repeated option replaces
                // the earlier list.
                const auto count = readInteger(piece);
                if (count && *count >= 1) counts.push_back(*count);
            }
            std::sort(counts.begin(), counts.end());
            o.dumpAt = std::move(counts);
        } else {
            return false;
        }
        return true;
    }

    bool modeOption(const std::string& arg, CLIOptions& o) {
        if (arg == "--fps") {
            // Unreadable text becomes 0, which the range check refuses, so one message covers both
            // failures.
            const double fps = readDouble(next(arg)).value_or(0);
            if (!(fps >= 1 && fps <= 240)) throw CLIError("--fps must be between 1 and 240");
            o.fps = fps;
        } else if (arg == "--frames") {
            const auto pieces = split(next(arg), ':');
            std::optional<std::int64_t> first, last;
            if (pieces.size() == 2) {
                // An empty side means an open end: "10:" runs from 10 to the largest 64-bit
                // integer, ":20" from 0 to 20. Text without a colon gives one piece, leaves both
                // ends unset and is refused below.
                first = pieces[0].empty() ? std::optional<std::int64_t>(0) : readInteger(pieces[0]);
                last = pieces[1].empty()
                           ? std::optional<std::int64_t>(std::numeric_limits<std::int64_t>::max())
                           : readInteger(pieces[1]);
            }
            if (!first || !last || *first < 0 || *last < *first) {
                throw CLIError(
                    "--frames expects A:B (first and last frame, inclusive; A: or :B for open ends)");
            }
            // The end is inclusive and may be the 64-bit maximum, so last - first + 1 would
            // overflow for a range that is open from frame 0.
            o.frameRange = CLIOptions::FrameRange{*first, *last};
        } else if (arg == "--codec") {
            const std::string text = word(arg);
            if (text == "h264" || text == "avc")
                o.codec = VideoWriter::Codec::h264;
            else if (text == "hevc" || text == "h265")
                o.codec = VideoWriter::Codec::hevc;
            else
                throw CLIError("--codec must be h264 or hevc");
        } else if (arg == "--bitrate") {
            o.bitrate = VideoWriter::parseBitrate(next(arg));
            if (!o.bitrate) throw CLIError("--bitrate expects e.g. 16M, 8000k or 12000000");
        } else if (arg == "--video-denoise") {
            o.videoDenoise = CLIOptions::videoDenoiseFromRaw(word(arg));
            if (!o.videoDenoise) throw CLIError("--video-denoise must be temporal, hybrid or off");
        } else if (arg == "--warmup") {
            o.warmupFrames = std::max<std::int64_t>(integer(arg), 0);
        } else if (arg == "--bench-raster") {
            const std::int64_t frames = integer(arg);
            if (frames < 1) throw CLIError("--bench-raster needs a frame count of at least 1");
            o.benchRaster = frames;
        } else if (arg == "--raster-view") {
            const std::string text = word(arg);
            if (text == "full")
                o.rasterView = RasterView::full;
            else if (text == "ao")
                o.rasterView = RasterView::ao;
            else if (text == "irradiance" || text == "probes")
                o.rasterView = RasterView::irradiance;
            else if (text == "direct")
                o.rasterView = RasterView::direct;
            else if (text == "ambient" || text == "indirect")
                o.rasterView = RasterView::ambient;
            else
                throw CLIError("--raster-view must be full, ao, irradiance, direct or ambient");
        } else if (arg == "--probe-rays") {
            const std::int64_t rays = integer(arg);
            if (rays < 16) throw CLIError("--probe-rays must be at least 16");
            // Both bounds are tested on the 64-bit value; the cast below would otherwise wrap a
            // large count to a small one.
            if (rays > kMaxUInt32) throw CLIError("--probe-rays must be at most 4294967295");
            o.rasterProbeRays = static_cast<std::uint32_t>(rays);
        } else if (arg == "--snapshot-after") {
            o.snapshotAfterFrames = std::max<std::int64_t>(integer(arg), 1);
        } else if (arg == "--capture-after") {
            const float seconds = number(arg);
            if (!(seconds >= 0) || !std::isfinite(seconds)) throw CLIError("--capture-after expects seconds");
            // Negative zero passes the check above; adding zero turns it into plain zero.
            o.captureAfter = double(seconds + 0.0f);
        } else if (arg == "--capture-ui") {
            // Kept in a variable because the pieces are views into it. Names from a repeated
            // option join those already collected.
            const std::string words = word(arg);
            for (std::string_view piece : split(words, ',')) {
                const std::string_view name = trimmedSpaces(piece);
                if (!name.empty()) o.captureUI.emplace(name);
            }
        } else if (arg == "--idle-capture") {
            // Consumes two arguments, the times first and then the output path. Separate
            // statements fix that order, and a missing path is reported like a missing value.
            const std::string times = next("--idle-capture");
            const std::string& path = next("--idle-capture");
            std::vector<double> seconds;
            for (std::string_view piece : split(times, ',')) {
                const auto value = readDouble(piece);
                // A time that never comes (infinite or not a number) is dropped like a negative one.
                if (value && std::isfinite(*value) && *value >= 0) seconds.push_back(*value);
            }
            std::sort(seconds.begin(), seconds.end());
            o.idleCapture = std::move(seconds);
            o.idleCaptureOut = path;
        } else {
            return false;
        }
        return true;
    }

    bool tuningOption(const std::string& arg, CLIOptions& o) {
        RenderSettings& s = o.settings;
        if (arg == "--nee") {
            const std::string text = word(arg);
            if (text == "tree")
                s.neeMode = NEEMode::tree;
            else if (text == "cell")
                s.neeMode = NEEMode::cell;
            else if (text == "ris-tree")
                s.neeMode = NEEMode::risTree;
            else if (text == "ris-cell")
                s.neeMode = NEEMode::risCell;
            else
                throw CLIError("--nee must be tree, cell, ris-tree or ris-cell");
        } else if (arg == "--ris-m") {
            s.risCandidates = count32(arg, 1);
        } else if (arg == "--grid-cell") {
            s.lightGridCell = finiteNumber(arg);
        } else if (arg == "--grid-rays") {
            s.lightGridRays = std::max<std::int64_t>(integer(arg), 0);
        } else if (arg == "--grid-eps") {
            s.lightGridEps = finiteNumber(arg);
        } else if (arg == "--grid-vmin") {
            s.lightGridVisFloor = finiteNumber(arg);
        } else if (arg == "--grid-offset") {
            s.lightGridOffset = finiteNumber(arg);
        } else if (arg == "--em-roulette") {
            s.emissiveRoulette = finiteNumber(arg);
        } else {
            // A false from this last group travels back to run(), which then decides between a
            // launch argument to skip and an error.
            return false;
        }
        return true;
    }
};

// The checks after the last argument, in their order.
void finish(CLIOptions& o, const Environment& environment) {
    // A reference into the options, so it also sees the size written at the end of this function.
    const RenderSettings& s = o.settings;
    if (s.debugNeeOnly && s.debugNoLightNEE) {
        throw CLIError("--debug-nee-only and --debug-no-light-nee are mutually exclusive");
    }
    // Judges the mode left after the whole walk: a ris mode replaced by a later "--nee tree" does
    // not need the variable.
    if ((s.neeMode == NEEMode::risTree || s.neeMode == NEEMode::risCell) &&
        !environment.isExactly("QM_NEE_RIS", "1")) {
        throw CLIError("--nee ris-tree / ris-cell are QA modes: run with QM_NEE_RIS=1 in the environment");
    }
    if (s.debugNeeStats && !environment.isExactly("QM_NEE_STATS", "1")) {
        throw CLIError("--debug-nee-stats needs QM_NEE_STATS=1 in the environment");
    }
    if (s.projection == Projection::equirect) {
        // The default applies only when no size was given; it must be set before the ratio test,
        // which then passes with 4096 = 2 x 2048. An explicit 1920x1080 fails, since 2 x 1080 is
        // 2160.
        if (!o.sizeExplicit) {
            o.width = 4096;
            o.height = 2048;
        }
        if (o.width != 2 * o.height) {
            throw CLIError("--projection equirect needs a 2:1 --size, such as 4096x2048 (got " +
                           std::to_string(o.width) + "x" + std::to_string(o.height) + ")");
        }
    }
    if (o.pathFile) o.headless = true;
    if (o.clockMinutes && !o.date) throw CLIError("--clock needs --date");
    // Copied last so that the render settings carry the size after the equirect default. This is
    // the output size, without the padding that renderWidth() adds.
    o.settings.width = o.width;
    o.settings.height = o.height;
}

} // namespace

// Returns nothing when help was asked for and prints nothing itself; the final checks are skipped
// in that case. Errors are thrown to the caller. The environment is a parameter, so the checks do
// not depend on the process's own variables.
std::optional<CLIOptions> CLIOptions::parse(const std::vector<std::string>& arguments,
                                            const Environment& environment) {
    CLIOptions options;
    if (!Parser(arguments).run(options)) return std::nullopt;
    finish(options, environment);
    return options;
}

// The variant for the running program: it uses the process environment, and on a help request
// prints the text and ends the process with status 0 instead of returning.
CLIOptions CLIOptions::parse(const std::vector<std::string>& arguments) {
    CLIOptions options;
    if (!Parser(arguments).run(options)) {
        const std::string& help = HelpText::text();
        std::fwrite(help.data(), 1, help.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
        std::exit(0);
    }
    finish(options, Environment::process());
    return options;
}

// Extra columns on each side of an equirect image, 0 for other projections. The middle step meets
// its neighbours without a jump: 1536 / 48 = 32 and 6144 / 48 = 128. Division rounds down, so a
// width of 4096 gives 85.
std::int64_t CLIOptions::equirectPad() const {
    if (settings.projection != Projection::equirect) return 0;
    if (width < 1536) return 32;
    if (width < 6144) return width / 48;
    return 128;
}

// The padding counts twice, once for each side: an equirect width of 4096 renders 4096 + 2 x 85 =
// 4266 columns. For other projections this equals the output width.
std::int64_t CLIOptions::renderWidth() const {
    return width + 2 * equirectPad();
}

} // namespace qm
