/*
 * Turns a camera path into numbered PNG frames and, once all of them exist, into a video.
 * runPath() settles range and outputs, sets up one renderer, then follows a FrameSchedule that
 * decides step by step whether to skip, warm up or save. The finished files are the only record of
 * progress, so a repeated run resumes from what the folder holds unless overwriting is asked for.
 * Denoiser history lives in the renderer and passes from frame to frame, so frames have to be
 * rendered in path order, and a gap needs warm-up frames first.
 */
#include "cli/PathRender.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "cli/PNGWriter.hpp"
#include "cli/RendererBackend.hpp"
#include "cli/SamplingLoop.hpp"
#include "cli/SavedImage.hpp"
#include "cli/VideoWriter.hpp"
#include "gpu/Device.hpp"
#include "model/JSONRead.hpp"
#include "pathtracer/Renderer.hpp"
#include "support/FloatFormat.hpp"
#include "support/StringFormat.hpp"
#include "support/TextCase.hpp"

namespace qm::PathRender {

namespace fs = std::filesystem;

namespace {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Gives "mp4" for "Walk.MP4" and an empty string for a name without an extension, so callers
// compare against lower-case names without the dot.
std::string extensionOf(const fs::path& path) {
    std::string extension = path.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return lowercased(extension);
}

// The path's frame rate unless "--fps" replaces it, and the frames of the run.
struct Range {
    double fps = 30;
    std::int64_t lastOfPath = 0; // L: the path has L + 1 frames
    std::int64_t first = 0, last = 0;
};

// The rate is settled first because the last frame number depends on it. A requested range is
// clamped to the path: with last frame 100, -5:20 becomes 0:20 and 90:500 becomes 90:100. A range
// that is reversed or wholly outside throws, so a run never quietly renders nothing because of it.
Range rangeOf(const CLIOptions& o, const CameraPath& path) {
    Range range;
    range.fps = o.fps.value_or(path.fps);
    range.lastOfPath = path.lastFrame(range.fps);
    range.first = 0;
    range.last = range.lastOfPath;
    if (o.frameRange) {
        range.first = std::max<std::int64_t>(o.frameRange->first, 0);
        range.last = std::min(o.frameRange->last, range.lastOfPath);
        if (range.last < range.first) {
            throw CLIError("--frames " + std::to_string(o.frameRange->first) + ":" +
                           std::to_string(o.frameRange->last) +
                           " is outside the path's 0:" + std::to_string(range.lastOfPath));
        }
    }
    return range;
}

// Only whole frame rates make a video; found out before any frame is rendered when a video is asked for.
void checkWholeFps(double fps) {
    // The tolerance absorbs rounding in a computed rate, so 30.0000001 passes and 29.97 does not.
    // The negated comparison refuses NaN too.
    if (!(std::fabs(fps - std::round(fps)) < 0.000001)) {
        throw CLIError("video: --fps must be a whole number to encode (got " + formatFloat(fps) + ")");
    }
}

// The path is evaluated in double precision and narrowed to float only here. A panorama gets a
// fixed 90 degrees in place of the path's field of view.
SceneDescription::CameraDef frameCamera(const CameraPath& path, const CameraPath::Sample& sample,
                                        std::int64_t n, bool panorama) {
    SceneDescription::CameraDef camera;
    camera.name = "path frame " + std::to_string(n);
    camera.eye = {float(sample.eye[0]), float(sample.eye[1]), float(sample.eye[2])};
    camera.target = {float(sample.target[0]), float(sample.target[1]), float(sample.target[2])};
    camera.fov_deg = panorama ? 90.0f : jsonread::toFloat(sample.fovDeg);
    camera.fov_axis = path.fovAxisHorizontal ? "horizontal" : "vertical";
    return camera;
}

} // namespace

// Schedule ------------------------------------------------------------------------------------------------

FrameSchedule::FrameSchedule(std::int64_t first, std::int64_t last, std::int64_t warmup, bool overwrite)
    : i_(first), last_(last), warmup_(std::max<std::int64_t>(warmup, 0)), overwrite_(overwrite) {}

// Yields one step per call until i_ passes last_. With a warm-up of 3, frame 2 just rendered and
// frames 3 to 9 on disk, the calls skip 3 to 9, then give 7 (history reset), 8 and 9 as warm-ups,
// and finally the save of 10.
std::optional<FrameSchedule::Step> FrameSchedule::next(const std::function<bool(std::int64_t)>& exists) {
    if (i_ > last_) return std::nullopt;
    if (warm_ == 0) {
        // Files are looked up only when no warm-up is pending. A skip leaves previous_ alone,
        // which is how the next frame to be rendered notices the gap.
        if (!overwrite_ && exists(i_)) return Step{Step::Kind::skip, i_++, false};
        // The renderer's last frame is not this one's predecessor: rebuild the history first.
        if (previous_ != i_ - 1 && warmup_ > 0 && i_ > 0) {
            // Limited to i_ so that a warm-up never starts before frame 0: frame 4 with a warm-up
            // of 6 starts at frame 0.
            warm_ = std::min(warmup_, i_);
            noHistory_ = true;
        }
    }
    Step step;
    // The flag is used up by one step, so only the first warm-up frame drops the history and the
    // following ones build on it.
    step.resetHistory = noHistory_;
    noHistory_ = false;
    if (warm_ > 0) {
        step.kind = Step::Kind::warmUp;
        // i_ stays on the frame to be saved while warm_ counts down: i_ = 10 and warm_ = 3 give
        // frame 7.
        step.frame = i_ - warm_;
        --warm_;
    } else {
        step.kind = Step::Kind::save;
        step.frame = i_++;
    }
    // Warm-up frames count as predecessors. After the last one previous_ equals i_ - 1, so the
    // save that follows does not start another warm-up.
    previous_ = step.frame;
    return step;
}

// Warm-up exists only to fill a history, so it is 0 unless history is carried. Temporal mode
// without a working temporal denoiser still denoises, but each frame on its own. The default is 6
// frames, and a negative option counts as 0.
DenoisePlan planDenoise(CLIOptions::VideoDenoise mode, std::optional<std::int64_t> warmupOption,
                        bool temporalAvailable) {
    DenoisePlan plan;
    plan.mode = mode;
    plan.denoised = mode != CLIOptions::VideoDenoise::off;
    plan.carriesHistory = mode == CLIOptions::VideoDenoise::temporal && temporalAvailable;
    plan.warmup = plan.carriesHistory ? std::max<std::int64_t>(warmupOption.value_or(6), 0) : 0;
    return plan;
}

// The schedule, the renderer loop and the encoder all find frames by this name, so a changed
// format would make existing folders look empty. Five digits are a minimum width: 7 gives
// frame_00007.png, and 123456 keeps its six digits.
std::string frameName(std::int64_t frame) {
    return formatted("frame_%05lld.png", static_cast<long long>(frame));
}

// Depends only on the base seed and the frame number, so a frame gets the same seed in whichever
// run renders it. Frame 0 keeps the base seed. The unsigned product wraps modulo 2^32, and as the
// multiplier is odd, different frames below 2^32 get different seeds.
std::uint32_t frameSeed(std::uint32_t seed, std::int64_t frame) {
    return seed + static_cast<std::uint32_t>(static_cast<std::uint64_t>(frame)) * 0x9E3779B1u;
}

std::int64_t removeStaleTemporaries(const fs::path& folder) {
    // The PNG writer's temporaries of ".frame_NNNNN.partial.png", whose process has ended.
    std::int64_t removed = 0;
    std::error_code error;
    // With the error_code overload a folder that cannot be opened gives an empty loop instead of
    // an exception.
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::optional<PNGWriter::TemporaryName> temporary =
            PNGWriter::parseTemporaryName(entry.path().filename().string());
        // Both ends of the stem must match, as in ".frame_00012.partial", so temporaries of other
        // images in the folder stay.
        if (!temporary || !temporary->stem.starts_with(".frame_") || !temporary->stem.ends_with(".partial"))
            continue;
        // Signal 0 only tests for existence: ESRCH means no such process, while a permission error
        // means it lives under another user and its file stays. This process's own number counts
        // as gone, which holds only while the run has not started writing frames; call this before
        // the first write.
        const pid_t pid = static_cast<pid_t>(temporary->pid);
        // A live process of that number may be another run writing into the same folder.
        const bool gone = pid == ::getpid() || (::kill(pid, 0) != 0 && errno == ESRCH);
        std::error_code ignored;
        // A file that cannot be removed is left and not counted; the run goes on.
        if (gone && fs::remove(entry.path(), ignored)) ++removed;
    }
    return removed;
}

// Sampling ------------------------------------------------------------------------------------------------

std::int64_t renderSamples(Renderer& renderer, std::int64_t spp, std::optional<double> maxSeconds) {
    // Progress text goes to an empty function, because runPath() prints its own line per frame.
    RendererBackend backend(renderer, [](const std::string&) {});
    SamplingPlan plan;
    // At least one sample is taken, so a frame is never read back from an empty accumulation.
    plan.spp = std::max<std::int64_t>(spp, 1);
    plan.maxSeconds = maxSeconds;
    // The loop requires this output, but it is discarded here; runPath() denoises by itself after
    // sampling.
    double denoiseSeconds = 0;
    return SamplingLoop::run(backend, plan, denoiseSeconds).samples;
}

// Video ---------------------------------------------------------------------------------------------------

void encodePathVideo(const CLIOptions& o, const fs::path& framesDir, std::int64_t total, double fps,
                     const std::optional<fs::path>& videoURL,
                     const std::function<void(const std::string&)>& print) {
    if (!videoURL || total < 1) return;
    // Holds at most the first five missing numbers, to keep the message short, while missingCount
    // counts them all.
    std::vector<std::int64_t> missing;
    std::int64_t missingCount = 0;
    // Looks at the whole path and not at the range of this run, so several runs can each render a
    // part and the one that finds the set complete writes the video.
    for (std::int64_t i = 0; i < total; ++i) {
        if (fs::exists(framesDir / frameName(i))) continue;
        if (missing.size() < 5) missing.push_back(i);
        ++missingCount;
    }
    if (missingCount > 0) {
        std::string list;
        for (std::size_t k = 0; k < missing.size(); ++k) list += (k ? ", " : "") + std::to_string(missing[k]);
        if (missingCount > 5) list += ", ...";
        print("video: " + std::to_string(missingCount) + " of " + std::to_string(total) +
              " frames are not rendered yet (" + list +
              "); the video is written once every frame is there (run again, or with --encode-only)");
        return;
    }
    // Tested here as well, for a caller that did not go through runPath()'s early test, before the
    // rate is rounded to an integer below.
    checkWholeFps(fps);

    const Clock::time_point start = Clock::now();
    // A missing bitrate is passed as 0; the figure printed at the end is the one the writer
    // reports in bitrateUsed.
    VideoWriter writer(*videoURL, o.width, o.height, static_cast<std::int32_t>(std::round(fps)), o.codec,
                       o.bitrate.value_or(0));
    for (std::int64_t i = 0; i < total; ++i) writer.appendPNG(framesDir / frameName(i));
    // Has to come before the size query, which would otherwise see an unfinished file.
    writer.finish();
    std::error_code error;
    // A failed size query reports 0.0 MB; it does not turn a finished video into an error.
    const std::uintmax_t size = fs::file_size(*videoURL, error);
    const double bytes = error ? 0.0 : double(size);
    print(formatted("video: %s  %lld frames, %lldx%lld, %.0f fps, %s at %.1f Mbit/s (%.1f MB) in %.1f s",
                    videoURL->string().c_str(), static_cast<long long>(total),
                    static_cast<long long>(o.width), static_cast<long long>(o.height), fps,
                    o.codec == VideoWriter::Codec::hevc ? "HEVC Main" : "H.264 High",
                    double(writer.bitrateUsed) / 1e6, bytes / 1e6, secondsSince(start)));
}

// The run ------------------------------------------------------------------------------------------------

void runPath(const CLIOptions& o, const CameraPath& path, LoadedModel model, SceneDescription scene,
             Clock::time_point t0, const std::function<void(const std::string&)>& print) {
    // Range and outputs.
    const Range range = rangeOf(o, path);
    std::optional<fs::path> videoURL;
    if (o.out) {
        const std::string extension = extensionOf(*o.out);
        if (extension != "mp4" && extension != "mov" && extension != "m4v")
            throw CLIError(
                "with --path, --out is the video (.mp4 or .mov); the PNG frames go to --frames-dir");
        // An absolute path always has a parent folder, which is created below even when only a
        // bare file name was given.
        videoURL = fs::absolute(fs::path(*o.out));
    } else if (!o.framesDir) {
        throw CLIError("--path needs --out <video.mp4> and/or --frames-dir <folder>");
    }
    // A video that could never be encoded fails before hours of frames, not after them.
    if (videoURL) {
        checkWholeFps(range.fps);
        // The video codecs store colour at half resolution in both directions, so each side has to
        // divide by two.
        if (o.width % 2 != 0 || o.height % 2 != 0) {
            throw CLIError("video size " + std::to_string(o.width) + "x" + std::to_string(o.height) +
                           " must be even");
        }
    }
    fs::path framesDir;
    if (o.framesDir) {
        framesDir = fs::absolute(fs::path(*o.framesDir));
    } else {
        // videoURL is set in this branch, since giving neither output has already thrown.
        // "out/walk.mp4" yields the folder "out/walk_frames".
        fs::path stem = *videoURL;
        stem.replace_extension();
        framesDir = stem.string() + "_frames";
    }
    fs::create_directories(framesDir);
    if (videoURL) fs::create_directories(videoURL->parent_path());
    // Runs before this process writes any frame, as the treatment of its own process number in
    // there requires.
    removeStaleTemporaries(framesDir);

    // Counts the whole path even when a smaller range is rendered; a last frame of 60 means 61
    // frames.
    const std::int64_t total = range.lastOfPath + 1;
    print(formatted("path: %s  %zu keyframes, %.2f s at %.3g fps = %lld frames; rendering %lld:%lld into %s",
                    path.name.c_str(), path.keys.size(), path.duration, range.fps,
                    static_cast<long long>(total), static_cast<long long>(range.first),
                    static_cast<long long>(range.last), framesDir.string().c_str()));
    // Leaves before any GPU device or renderer is created, so encoding alone needs neither.
    if (o.encodeOnly) {
        encodePathVideo(o, framesDir, total, range.fps, videoURL, print);
        return;
    }

    // Time of day: "--time", else the path's own, else dusk.
    TimeOfDay time = TimeOfDay::dusk;
    if (o.timeExplicit) {
        time = o.time;
    } else if (path.timeOfDay) {
        // A name in the path that is not recognised falls back to dusk instead of stopping the
        // run.
        time = timeOfDayFromRaw(lowercased(*path.timeOfDay)).value_or(TimeOfDay::dusk);
    }
    const bool panorama = o.settings.projection == Projection::equirect;
    // A panorama defaults to the mode without history across frames, other projections to the
    // temporal one; an explicit option wins over both.
    const CLIOptions::VideoDenoise mode = o.videoDenoise.value_or(
        panorama ? CLIOptions::VideoDenoise::hybrid : CLIOptions::VideoDenoise::temporal);

    // Renderer and denoiser.
    std::shared_ptr<Renderer> renderer = Renderer::create(gpu::Device::createSystemDefault());
    Renderer& r = *renderer;
    r.settings = o.settings;
    TemporalDenoiser& temporal = r.temporal;
    // Temporal mode fixes the denoiser, so the denoiser option is consulted in hybrid mode only.
    if (mode == CLIOptions::VideoDenoise::temporal) {
        temporal.denoiser = DenoiserKind::metalfx;
        temporal.mfxHistory = true;
    } else if (mode == CLIOptions::VideoDenoise::hybrid) {
        temporal.denoiser = o.denoiser.value_or(DenoiserKind::hybrid);
        temporal.mfxHistory = false;
    }
    temporal.writeDenoiserGuides = mode != CLIOptions::VideoDenoise::off;

    const std::int64_t pad = o.equirectPad();
    const std::int64_t renderWidth = o.renderWidth();
    // Done before the model is loaded, so a frame size that is refused costs no scene upload.
    r.checkFrameSize(renderWidth, o.height);
    print(formatted("device: %s  (shaders compiled in %.2fs)", r.device->name().c_str(), r.compileSeconds));
    // The model is moved into the renderer, so later queries go through r.model; `scene` is still
    // needed for each frame's white balance.
    r.load(std::move(model), scene);

    const CLIOptions::EnvironmentChoice choice = o.environment(time, false, scene.siteLocation());
    if (choice.note) print(*choice.note);
    r.setEnvironment(choice.preset);
    const RenderSettings& s = o.settings;
    // An override replaces both the preset and the camera exposure, but compensation is subtracted
    // either way: preset 12, camera exposure 1 and compensation 0.5 give 10.5, while an override
    // of 9 gives 8.5.
    const double ev100 =
        double(s.ev100Override ? *s.ev100Override : choice.preset.ev100 - s.cameraExposureEV) -
        double(s.exposureCompensation);
    print(formatted("environment: %s  sun elev %.1f az %.1f  EV100 %.2f (before the path's exposure)",
                    std::string(rawValue(choice.preset.time)).c_str(), double(choice.preset.sunElevationDeg),
                    double(choice.preset.sunAzimuthDeg), ev100));

    // The render width already contains the padding; SavedImage::read() later receives the output
    // width and the same pad.
    r.equirectPad = pad;
    r.resize(renderWidth, o.height);

    // The temporal denoiser is made now; whether it exists decides warm-up and history.
    const bool denoised = mode != CLIOptions::VideoDenoise::off;
    if (denoised && temporal.denoiser != DenoiserKind::atrous) r.prepareDenoiser();
    const bool temporalAvailable =
        temporal.denoiser != DenoiserKind::atrous && !temporal.mfxFailure && temporal.mfxBox != nullptr;
    const DenoisePlan plan = planDenoise(mode, o.warmupFrames, temporalAvailable);
    if (mode == CLIOptions::VideoDenoise::temporal && temporal.mfxFailure) {
        print("warning: " + *temporal.mfxFailure +
              "; frames use the a-trous denoiser on their own (no temporal history)");
    }
    print("video denoise: " + std::string(CLIOptions::rawValue(mode)) +
          (plan.carriesHistory
               ? " (temporal denoiser history across frames, motion vectors from the first hit)"
               : "") +
          formatted(", %lld spp per frame", static_cast<long long>(o.spp)) +
          (o.maxSeconds ? formatted(" or %.1f s", *o.maxSeconds) : std::string()));

    // Frames.
    const WhiteBalance presetBalance = r.environment.whiteBalance;
    std::int64_t saved = 0, already = 0;
    double savedSeconds = 0;
    // Camera of the last rendered frame, warm-up frames included; empty means there is nothing to
    // compute motion against.
    std::optional<Renderer::CameraBasis> previousBasis;
    FrameSchedule schedule(range.first, range.last, plan.warmup, o.overwrite);
    // Asks the disk at the moment of each step, so frames that another run has finished meanwhile
    // are skipped too.
    const auto exists = [&](std::int64_t i) { return fs::exists(framesDir / frameName(i)); };
    while (const std::optional<FrameSchedule::Step> step = schedule.next(exists)) {
        if (step->kind == FrameSchedule::Step::Kind::skip) {
            ++already;
            continue;
        }
        const std::int64_t n = step->frame;
        // The last rendered camera does not precede this frame on the path, so motion vectors from
        // it would point to the wrong places.
        if (step->resetHistory) previousBasis.reset();
        const bool history = plan.carriesHistory && !step->resetHistory;

        // Time follows from the frame number alone, so frame 45 at 30 fps is at 1.5 s whichever
        // range is rendered.
        const CameraPath::Sample sample = path.at(double(n) / range.fps);
        const SceneDescription::CameraDef camera = frameCamera(path, sample, n, panorama);
        // Starts from the options each time, so one frame's exposure or white balance cannot leak
        // into the next.
        RenderSettings settings = o.settings;
        settings.cameraExposureEV = sample.exposureEV ? jsonread::toFloat(*sample.exposureEV) : 0.0f;
        settings.seed = frameSeed(o.settings.seed, n);
        // An explicit override wins over the path's colour temperature. Without a temperature, the
        // scene chooses by camera, time of day and whether the eye is under a roof.
        if (sample.wbKelvin && !o.settings.whiteBalanceOverride) {
            settings.cameraWhiteBalance = WhiteBalance::kelvin(jsonread::toFloat(*sample.wbKelvin));
        } else {
            const float3 eye(camera.eye[0], camera.eye[1], camera.eye[2]);
            settings.cameraWhiteBalance =
                scene.whiteBalance(&camera, choice.time, r.model->isUnderRoof(eye)).wb;
        }
        r.settings = settings;

        const Clock::time_point frameStart = Clock::now();
        // Must be set before previousBasis takes this frame's camera below; otherwise every frame
        // would appear motionless.
        r.motionPrevious = history ? previousBasis : std::nullopt;
        r.camera = camera;
        r.resetAccumulation(history);
        previousBasis = r.cameraBasis();

        const std::int64_t samples = renderSamples(r, o.spp, o.maxSeconds);
        // Warm-up frames are denoised as well, because that is what fills the history for the
        // frame to be saved.
        if (denoised) r.denoiseNow();

        // Automatic white balance: a frame's own measurement until the first saved frame, then 20 % steps.
        const WhiteBalance effective =
            r.settings.whiteBalanceOverride.value_or(r.settings.cameraWhiteBalance.value_or(presetBalance));
        if (effective.kind == WhiteBalance::Kind::scene) {
            // The old value is copied before the measurement overwrites it. The measurement stands
            // first in the condition so that it runs even while saved is 0, and it must precede
            // the image read-back to affect this frame.
            const std::optional<float3> kept = r.sceneIlluminant;
            if (r.measureSceneWhiteBalance() && saved >= 1 && kept && r.sceneIlluminant)
                r.sceneIlluminant = Renderer::mixIlluminant(*kept, *r.sceneIlluminant, 0.2f);
        }

        if (step->kind == FrameSchedule::Step::Kind::warmUp) {
            print(formatted("  warm-up frame %lld (%lld spp, %.1f s)", static_cast<long long>(n),
                            static_cast<long long>(samples), secondsSince(frameStart)));
            // Leaves before the counters, so warm-up frames write no file and do not enter the
            // mean time per frame.
            continue;
        }

        const std::vector<std::uint8_t> rgba = SavedImage::read(r, denoised, o.width, o.height, pad);
        // The hidden name never matches frameName(), so an unfinished frame is not taken for a
        // finished one. Its stem is also the pattern removeStaleTemporaries() searches for; change
        // them together.
        const fs::path partial =
            framesDir / formatted(".frame_%05lld.partial.png", static_cast<long long>(n));
        const fs::path final = framesDir / frameName(n);
        PNGWriter::write(rgba, o.width, o.height, partial);
        // rename(2) replaces an older frame atomically; it is never deleted first.
        if (std::rename(partial.c_str(), final.c_str()) != 0) {
            // Copied at once, because building the message below may change errno.
            const int error = errno;
            throw PlatformError(PNGWriter::kErrorDomain, PNGWriter::moveFailed,
                                "could not move the frame into place at " + final.string() + ": " +
                                    std::strerror(error));
        }
        const double seconds = secondsSince(frameStart);
        savedSeconds += seconds;
        ++saved;
        const double mean = savedSeconds / double(saved);
        // The remaining time is the mean times the frames up to the end of the range: 12 s with 50
        // to go gives 10 minutes. Frames already on disk further on are counted as work, so the
        // estimate can be high.
        print(formatted(
            "  frame %lld/%lld  %lld spp  %.2f s  (mean %.2f s, about %.0f min left)  t=%.2f s  eye "
            "%.2f,%.2f,%.2f",
            static_cast<long long>(n), static_cast<long long>(range.last), static_cast<long long>(samples),
            seconds, mean, mean * double(range.last - n) / 60.0, double(n) / range.fps, sample.eye[0],
            sample.eye[1], sample.eye[2]));
    }

    print(formatted("path frames: %lld rendered (%.2f s each on average), %lld already there",
                    static_cast<long long>(saved), saved > 0 ? savedSeconds / double(saved) : 0.0,
                    static_cast<long long>(already)));
    // Reached even when every frame was skipped, so a repeated run over a complete folder still
    // writes the video.
    encodePathVideo(o, framesDir, total, range.fps, videoURL, print);
    print(formatted("done (total %.1f s)", secondsSince(t0)));
}

} // namespace qm::PathRender
