/*
 * Builds the help text from two constants: a fixed head with the usage examples, and a table of
 * options. On the first call of text, build copies the head and lets appendEntry lay out each
 * table entry in two columns, wrapping the description. Later calls return the same string. The
 * line break goes before each entry and none follows the last one, which keeps the end of the text
 * free for the caller's own. Only the table is wrapped by code; the head is printed exactly as
 * typed.
 */
#include "cli/HelpText.hpp"

#include <array>
#include <cstddef>

namespace qm::HelpText {

namespace {

// Descriptions start in the 26th column; long descriptions wrap before this one.
constexpr std::size_t kDescriptionColumn = 25;
// The limit counts the whole line with its indent, so a continuation line has 108 - 25 = 83
// columns for words. A line of exactly 108 columns is allowed.
constexpr std::size_t kLineLimit = 108;

// A raw string: its line breaks and leading spaces reach the terminal unchanged, so the alignment
// and width of these lines are kept by hand. It ends right after "Options:", because build puts a
// line break before the first entry; a break added here would show up as an empty line.
constexpr std::string_view kHead = R"(Quillmere - ray-traced path tracer for the house walkthrough model.

App (the default; progressive viewport, sidebar controls, final renders, automatic reload):
  Quillmere [--model <glb>] [--scene <json>] [--camera <name>] [--time day|dusk|night] [--hide-roof]

Headless still:
  Quillmere --headless --model <glb> [--scene <json>] --camera <name> --time day|dusk|night
            --spp N --size WxH [--exposure EV] [--cutaway V] --out <png>

360-degree panorama (equirectangular, 2:1, level horizon, heading from --target):
  Quillmere --headless --eye x,y,z --target x,y,z --projection equirect --size 4096x2048
            --spp 4096 --max-seconds 60 --denoise --out <png>

Camera path (fly-through video):
  Quillmere --headless --path <path.json> --size 1920x1080 --spp 64 --out <video.mp4>
            [--frames A:B] [--frames-dir <dir>] [--fps N] [--codec h264|hevc] [--bitrate 16M]

Options:)";

// The array's size is deduced, so adding an entry needs no count, and the order here is the order
// of the printed list. Adjacent literals are joined without a separator, so each break inside a
// description needs a space on one side of it, or two words run together. The defaults and ranges
// are plain words, not taken from any constant, so a change of an option's behaviour has to be
// repeated here by hand. The views point at string literals and stay valid for the whole run.
constexpr std::array kEntries = {
    Entry{"--model <glb>",
          "the house model (default: viewer/house.glb beside the development checkout when it "
          "is there, else the model installed with the program)"},
    Entry{"--scene <json>",
          "the scene file (default: scene.json in the model's folder, else the sample scene)"},
    Entry{"--camera <name>",
          "a camera of the scene file, in any letter case (default: the scene's default camera)"},
    Entry{"--list-cameras", "print the scene's cameras and exit"},
    Entry{"--eye x,y,z --target x,y,z --fov D",
          "an ad-hoc camera in model metres (with --camera: that camera moved to --eye); the field of view "
          "in degrees (0.1-179) is vertical unless --fov-axis says otherwise"},
    Entry{"--fov-axis vertical|horizontal", "the image axis that --fov measures (v and h work too)"},
    Entry{"--time day|dusk|night", "time of day (default: the camera's own time, else day)"},
    Entry{"--sun-azimuth D", "sun azimuth in degrees clockwise from true north (at night the moon's)"},
    Entry{"--sun-elevation D", "sun elevation in degrees above the horizon (at night the moon's)"},
    Entry{"--date YYYY-MM-DD --clock HH:MM",
          "sun by date at the scene's site, else at a built-in fallback site, and the scene's north; --clock "
          "is 24-hour site time (default 12:00) and needs --date; without --time the time of day follows "
          "the sun: day from 3 degrees up, dusk down to -7, night below"},
    Entry{"--projection perspective|equirect",
          "perspective (default) or a 360-degree equirectangular panorama: default size 4096x2048, --size "
          "must be 2:1, the field of view is ignored and the heading is taken from --target"},
    Entry{"--cutaway V",
          "whole, no-roof, first-floor or ground-floor: the cut-away views as in the web viewer "
          "(default whole)"},
    Entry{"--spp N", "samples per pixel (default 256)"},
    Entry{"--size WxH", "image size in pixels (default 1280x720; each side at most 65536)"},
    Entry{"--exposure EV",
          "exposure compensation in stops, added to the camera's own exposure (+ is brighter)"},
    Entry{"--ev100 EV", "absolute exposure value at ISO 100, overriding the time of day's"},
    Entry{"--wb K|auto|sky",
          "white balance: kelvin (1000-25000), auto (measured on the visible surfaces; scene means the same) "
          "or sky (sun and sky light). Defaults: day automatic; dusk 3500 K inside and 4200 K outside; night "
          "3300 K inside and 3600 K outside; a camera's own white balance and the scene's render defaults "
          "change them"},
    Entry{"--tonemap agx|aces|clamp", "tone mapper (default agx; linear means clamp)"},
    Entry{"--saturation S", "scene-linear saturation before tone mapping (default 1)"},
    Entry{"--look base|medium|punchy", "the AgX look (default medium)"},
    Entry{"--hide-roof", "remove the roof and the ceilings"},
    Entry{"--hide-material a,b", "hide the materials of these names, in any letter case (repeatable)"},
    Entry{"--clip-above H", "remove everything above this height in model metres"},
    Entry{"--no-lights", "ignore the scene file's lamps"},
    Entry{"--light-scale S", "factor on the light of every lamp (default 1)"},
    Entry{"--emissive-nits N", "luminance of an emissive factor times strength of 1 (default 1000 cd/m²)"},
    Entry{"--emissive-one-sided", "emissive surfaces emit only along their normals, also when double-sided"},
    Entry{"--max-depth N", "maximum path depth (default 10, with Russian roulette after 3)"},
    Entry{"--clamp M", "firefly clamp as a multiple of white (default 10, 0 = off)"},
    Entry{"--caustics", "keep sun and lamp paths through mirror bounces off glass"},
    Entry{"--tex-footprint P",
          "texture filter footprint in pixels, 0-16 (default 0.75, 0 = finest mip only)"},
    Entry{"--denoise [atrous|metalfx|hybrid|off]",
          "denoise the image: hybrid where the temporal denoiser exists (the temporal denoiser while the "
          "image is noisy, then the edge-avoiding filter with detail restore), atrous (the edge-avoiding "
          "filter) elsewhere; off turns denoising off"},
    Entry{"--auto-exposure", "meter the finished image instead of using the time of day's exposure"},
    Entry{"--max-seconds S", "stop sampling after this many seconds, even before --spp is reached"},
    Entry{"--batch N", "samples per command buffer (default adaptive, about 150 ms of GPU work each)"},
    Entry{"--seed N", "random seed (default 0); other seeds give statistically equivalent but not "
                      "bit-identical images"},
    Entry{"--out <png>", "the output PNG (with --path the video, .mp4 or .mov); -o is the same"},
    Entry{"--path <path.json>",
          "render a camera path of the path designer: one frame per 1/fps second with --spp samples or "
          "--max-seconds each, the temporal denoiser with motion vectors, PNG frames into --frames-dir "
          "skipping frames already there, then the video once every frame exists"},
    Entry{"--fps N", "frames per second, 1-240 (default: the path's)"},
    Entry{"--frames A:B",
          "render only frames A to B inclusive (A: or :B for open ends), to split a long render "
          "and resume"},
    Entry{"--frames-dir <dir>", "the folder of the PNG frames (default \"<video>_frames\")"},
    Entry{"--codec h264|hevc", "H.264 High (default) or HEVC Main"},
    Entry{"--bitrate 16M",
          "video bit rate, also 8000k or 12000000 (default about 0.26 bit per pixel per frame: "
          "16 Mbit/s for 1080p30 H.264, 10 Mbit/s HEVC)"},
    Entry{"--video-denoise temporal|hybrid|off",
          "temporal (default), hybrid (each frame treated as a still) or off"},
    Entry{"--overwrite", "render frames again that already exist"},
    Entry{"--encode-only", "only encode the video from the frames already rendered"},
    Entry{"--dump <file>",
          "also write the saved image's raw linear radiance (denoised when the image is) and "
          "a JSON metadata file"},
    Entry{"--debug-no-light-nee",
          "QA: sun, lamps and emissive surfaces reached by BSDF sampling only (a check of MIS)"},
    Entry{"--debug-no-sky-nee", "QA: the sky reached by BSDF sampling only"},
    Entry{"--debug-nee-only", "QA: light sampling only wherever it can reach the emitter"},
    Entry{"--debug-albedo", "QA: the image is the first-hit albedo (base colour times texture), unlit"},
    Entry{"--raster", "one realtime frame to --out at --size instead of path tracing"},
    Entry{"--bench-raster N", "N realtime frames offscreen at --size with a panning camera, then the average "
                              "and 95th-percentile GPU frame time"},
    Entry{"--parity",
          "the realtime frame and a path-traced one side by side in --out, with the mean luminance "
          "and colour of both"},
    Entry{"--raster-view VIEW",
          "what realtime frames show: full (default), ao, irradiance, direct or ambient"},
    Entry{"--snapshot-after N", "app: save a preview snapshot to --out after N frames, then quit"},
    Entry{"--capture-window <png>",
          "app: save a PNG of the window after --capture-after seconds (default 8), then quit"},
    Entry{"--capture-ui a,b",
          "app, with --capture-window: rooms and log expand those sections, bottom scrolls "
          "the sidebar to its end, final captures in the middle of a final render"},
    Entry{"--ui-selftest <dir>", "app: drive the controls, check the results, save PNGs into the folder and "
                                 "quit (status 1 on a failure)"},
};

// Columns that a text takes on a terminal: UTF-8 continuation bytes take none.
std::size_t columns(std::string_view text) {
    std::size_t count = 0;
    // Continuation bytes have the form 10xxxxxx. "cd/m²" is 6 bytes but counts 5, because the
    // second byte of "²" is skipped. Every other byte counts as one column, so wide characters are
    // not allowed for.
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

// Appends one option entry: the left part padded to the description column (or followed by two spaces when
// it reaches it), then the description wrapped at word boundaries, continuation lines indented.
void appendEntry(std::string& out, const Entry& entry) {
    std::string line = "  " + std::string(entry.left);
    // The + 2 keeps at least two spaces between the option and its description. "--model <glb>"
    // makes a line of 15 columns and gets 10 spaces, so its description starts in column 26.
    // "--projection perspective|equirect" makes 35, gets two spaces and starts its description in
    // column 38 of the same line. The left parts are ASCII, so size() equals the columns here.
    if (line.size() + 2 <= kDescriptionColumn) {
        line.append(kDescriptionColumn - line.size(), ' ');
    } else {
        line += "  ";
    }
    std::string_view rest = entry.description;
    // False while the line holds only the option or the indent. It stops a space from being added
    // before the first word, and a break from being made before it.
    bool lineHasWord = false;
    while (!rest.empty()) {
        // For the last word find returns npos; substr(0, npos) then takes all that is left, and
        // rest becomes empty, which ends the loop.
        const std::size_t space = rest.find(' ');
        const std::string_view word = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        // The 1 is the space that would precede the word. At 100 columns a word of 7 still fits
        // (108), while one of 8 moves to the next line. A word too long for an empty line is
        // placed there anyway, so the loop always advances.
        if (lineHasWord && columns(line) + 1 + columns(word) > kLineLimit) {
            out += line;
            out += '\n';
            // The new line starts with the indent alone, which puts its first word under the start
            // of the description column, also for entries whose option was too long for the left
            // part.
            line.assign(kDescriptionColumn, ' ');
            lineHasWord = false;
        }
        if (lineHasWord) line += ' ';
        line += word;
        lineHasWord = true;
    }
    // The loop writes out a line only when it wraps, so the last one is still pending here. It
    // goes out without a line break; build adds one before the next entry.
    out += line;
}

std::string build() {
    std::string out(kHead);
    for (const Entry& entry : kEntries) {
        // Separates the entry from the head or from the entry before it. Adding the break after
        // each entry instead would leave one at the end of the text.
        out += '\n';
        appendEntry(out, entry);
    }
    return out;
}

} // namespace

// Gives a view of the constant table itself, not a copy, so the span stays valid for the whole
// run.
std::span<const Entry> entries() {
    return kEntries;
}

const std::string& text() {
    // A local static is initialised on the first call, once even if several threads arrive
    // together, so the text costs nothing in runs that never print it. The returned reference
    // stays valid until the program exits.
    static const std::string built = build();
    return built;
}

} // namespace qm::HelpText
