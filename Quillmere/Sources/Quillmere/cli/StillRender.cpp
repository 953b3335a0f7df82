/*
 * Carries one headless still from the loaded model to the written PNG, its dumps and its printed
 * report. The camera, time of day and look are settled first, then the renderer is created, loaded
 * and sized, and the sampling loop fills the accumulation. Exposure and white balance that depend
 * on the picture are worked out after sampling and before the final denoise and read-back. Dumps
 * at intermediate stops come back into this code through a callback while the loop is running.
 * Both add their denoiser time to one shared total, which the report lists apart from the final
 * denoise.
 */
#include "cli/StillRender.hpp"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>

#include "cli/DumpMetadata.hpp"
#include "cli/HeadlessCLI.hpp"
#include "cli/PNGWriter.hpp"
#include "cli/RealtimeQA.hpp"
#include "cli/RenderStatistics.hpp"
#include "cli/RendererBackend.hpp"
#include "cli/SamplingLoop.hpp"
#include "cli/SavedImage.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "pathtracer/Exposure.hpp"
#include "pathtracer/RadianceStats.hpp"
#include "pathtracer/Renderer.hpp"
#include "support/Environment.hpp"
#include "support/FloatFormat.hpp"
#include "support/MainThreadQueue.hpp"
#include "support/TextCase.hpp"

namespace qm::StillRender {

namespace {

// The attribute lets the compiler check the arguments against the pattern, which is why callers
// cast to double and long long.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
// Formats twice: once to measure, once into a string of that size. The measuring pass uses up its
// argument list, so it works on a copy. A failed or empty format gives an empty string.
std::string format(const char* pattern, ...) {
    va_list args;
    va_start(args, pattern);
    va_list copy;
    va_copy(copy, args);
    const int size = std::vsnprintf(nullptr, 0, pattern, copy);
    va_end(copy);
    std::string text(size > 0 ? std::size_t(size) : 0, '\0');
    // The extra byte is the terminator, which lands on the string's own closing null.
    if (size > 0) std::vsnprintf(text.data(), text.size() + 1, pattern, args);
    va_end(args);
    return text;
}

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Rec. 709 weights, which sum to 1, so a grey keeps its value.
float luminance(float3 c) {
    return 0.2126f * c.x + 0.7152f * c.y + 0.0722f * c.z;
}

float3 eyeOf(const SceneDescription::CameraDef& camera) {
    // A camera with fewer than three eye coordinates is treated as standing at the origin instead
    // of being indexed past its end.
    if (camera.eye.size() < 3) return float3(0.0f);
    return float3(camera.eye[0], camera.eye[1], camera.eye[2]);
}

// The first `count` counters of the statistics buffer, read as work on the queue after everything
// committed before, so that no sampling still writes them. Missing counters read as 0.
std::vector<std::uint32_t> readCounters(Renderer& renderer, std::size_t count) {
    std::vector<std::uint32_t> counters(count, 0u);
    const std::shared_ptr<gpu::Buffer> stats = renderer.stats;
    if (!stats) return counters;
    std::shared_ptr<gpu::CommandBuffer> commandBuffer = renderer.queue->makeCommandBuffer();
    if (!commandBuffer) return counters;
    // A statistics buffer shorter than asked for is copied as far as it goes; the rest keep their
    // initial 0.
    const std::size_t available = std::min(count, std::size_t(stats->length() / sizeof(std::uint32_t)));
    // The work writes through a raw pointer into the local vector, so this function must not
    // return before the wait below. The statistics buffer is held by the captured shared pointer.
    commandBuffer->encodeWork([stats, available, out = counters.data()] {
        std::memcpy(out, stats->contents(), available * sizeof(std::uint32_t));
    });
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    return counters;
}

// One still run's renderer and what its dumps report.
class Still {
public:
    explicit Still(Inputs& in) : in_(in), options_(in.options) {}

    void render() {
        const CLIOptions& o = options_;
        const auto print = in_.print;

        const SceneDescription::CameraDef camera = o.resolveCamera(in_.scene);

        // Refers to the caller's model, which is moved into the renderer further down. Anything
        // needed from it has to be read before that load.
        const LoadedModel& model = in_.model;
        // The printed count leaves one entry out. The empty case is tested first because 0 - 1
        // would wrap to a huge unsigned number.
        const std::size_t materials = model.materials.empty() ? 0 : model.materials.size() - 1;
        const double loadSeconds = std::chrono::duration<double>(in_.loadEnd - in_.t0).count();
        print(
            format("model: %s  (%zu tris, %zu materials, bounds %.2f,%.2f,%.2f .. %.2f,%.2f,%.2f, loaded in "
                   "%.2fs)",
                   in_.modelURL.string().c_str(), model.triangleCount(), materials, double(model.boundsMin.x),
                   double(model.boundsMin.y), double(model.boundsMin.z), double(model.boundsMax.x),
                   double(model.boundsMax.y), double(model.boundsMax.z), loadSeconds));
        if (model.droppedTriangles >= 1) {
            print("warning: " + std::to_string(model.droppedTriangles) +
                  " triangle(s) with bad vertex positions were dropped");
        }

        // Camera, time and look.
        std::optional<TimeOfDay> cameraTime;
        // Matched in lower case. A text that names no known time leaves this empty, and the
        // option's time applies.
        if (camera.time) cameraTime = timeOfDayFromRaw(lowercased(*camera.time));
        // A time given explicitly on the command line beats the camera's, and the camera's beats
        // the option's default.
        const bool timeFromCamera = !o.timeExplicit && cameraTime.has_value();
        const TimeOfDay requested = timeFromCamera ? *cameraTime : o.time;
        const CLIOptions::EnvironmentChoice choice =
            o.environment(requested, timeFromCamera, in_.scene.siteLocation());
        if (choice.note) print(*choice.note);
        // The chosen time can differ from the requested one, so the look below and the dump
        // metadata use this one.
        time_ = choice.time;
        // Decided from the eye point alone, and asked here while the model is still in place.
        const bool interior = model.isUnderRoof(eyeOf(camera));

        RenderSettings settings = o.settings;
        // The camera's look goes into a copy of the settings, so the options stay as they were
        // given.
        settings.cameraExposureEV = camera.lookExposureEV(time_);
        const SceneDescription::WhiteBalanceChoice wb = in_.scene.whiteBalance(&camera, time_, interior);
        settings.cameraWhiteBalance = wb.wb;

        std::string look = "look: " + std::string(rawValue(time_));
        if (timeFromCamera) look += " (camera time)";
        look += interior ? ", interior" : ", exterior";
        look += " camera, white balance ";
        // Names the source that wins: the override first, then the choice made for the scene and
        // camera, then the preset.
        if (settings.whiteBalanceOverride) {
            look += Exposure::whiteBalanceText(*settings.whiteBalanceOverride) + " (--wb)";
        } else if (!wb.wb) {
            look += "preset (" + wb.source + ")";
        } else {
            look += Exposure::whiteBalanceText(*wb.wb) + " (" + wb.source + ")";
        }
        if (camera.exposure_ev) {
            // The override is tested first, so when both reasons apply the line names --ev100 and
            // not the time.
            const char* suffix = settings.ev100Override      ? " (ignored: --ev100)"
                                 : camera.lookApplies(time_) ? ""
                                                             : " (ignored: not the camera's time)";
            look += format(", camera exposure_ev %+.2f%s", double(*camera.exposure_ev), suffix);
        }
        if (camera.wb_kelvin && !camera.lookApplies(time_)) {
            look += ", camera wb_kelvin ignored (set for " + camera.time.value_or("") + ")";
        }
        print(look);

        // Renderer set-up.
        renderer_ = Renderer::create(gpu::Device::createSystemDefault());
        Renderer& r = *renderer_;
        r.settings = settings;
        TemporalDenoiser& temporal = r.temporal;
        if (o.denoiser) temporal.denoiser = *o.denoiser;
        // Any one of the three options turns the history on. An explicit "off" does not cancel the
        // other two, and with none of them the renderer's default stays.
        if ((o.mfxHistory && *o.mfxHistory) || o.mfxEvery || o.mfxTemporal) temporal.mfxHistory = true;
        temporal.writeDenoiserGuides = o.denoise;
        // The hybrid never reaches its temporal range when the run ends at or above the threshold.
        const float hybridThreshold = temporal.blendSpp.y;
        bool hybridBelowRange = false;
        // Guides can be left out only when every denoise is sure to happen at or above the
        // threshold. A time limit could end the run early, and marks or passes denoise at lower
        // counts, so each of these keeps the guides on.
        if (o.denoise && temporal.denoiser == DenoiserKind::hybrid && !o.mfxEvery && !o.maxSeconds &&
            !o.mfxTemporal && double(hybridThreshold) <= double(o.spp)) {
            // A dump stop below the threshold needs them as well: with a threshold of 256 and 512
            // spp, a stop at 128 keeps the guides and a stop at 300 does not.
            const bool dumpsBelow =
                o.dump && std::any_of(o.dumpAt.begin(), o.dumpAt.end(),
                                      [&](std::int64_t at) { return double(at) < double(hybridThreshold); });
            if (!dumpsBelow) {
                temporal.writeDenoiserGuides = false;
                hybridBelowRange = true;
            }
        }

        const Environment environment = Environment::process();
        r.asyncLightGrid = environment.value("QM_ASYNC_GRID") == std::optional<std::string>("1");
        const std::int64_t pad = o.equirectPad();
        const std::int64_t renderWidth = o.renderWidth();
        r.equirectPad = pad;
        // Checks the width with the panorama margins included, and does so before the model is
        // loaded.
        r.checkFrameSize(renderWidth, o.height);
        print(format("device: %s  (shaders compiled in %.2fs)", r.device->name().c_str(), r.compileSeconds));

        // The model is moved out here, so the inputs no longer hold it afterwards.
        r.load(std::move(in_.model), in_.scene);
        // The grid has to be waited for before sampling; an asynchronous load can return before it
        // is installed.
        if (r.asyncLightGrid) waitForGrid(r);

        r.setEnvironment(choice.preset);
        // The sun, sky, exposure and white values are read back from the renderer, so this line
        // must follow setEnvironment.
        print(format(
            "environment: %s  sun elev %.1f az %.1f  sun %.0f lux (normal)  sky %.0f lux (horizontal)  "
            "zenith %.1f cd/m2  EV100 %.2f  white %.1f cd/m2  WB %s",
            std::string(rawValue(choice.preset.time)).c_str(), double(choice.preset.sunElevationDeg),
            double(choice.preset.sunAzimuthDeg), double(luminance(r.sunIlluminance)),
            double(luminance(r.skyIrradiance)), double(r.zenithLuminance()), double(r.effectiveEV100()),
            double(r.whiteLuminance()), r.whiteBalanceDescription().c_str()));

        // Size and camera are in place before the reset, which starts the accumulation afresh and
        // keeps no denoiser history.
        r.resize(renderWidth, o.height);
        r.camera = camera;
        r.resetAccumulation(false);
        if (o.settings.projection == Projection::equirect) {
            print(format(
                "camera: %s  eye %s  equirectangular 360 x 180 degrees, %lldx%lld (+%lld px each side for "
                "the denoiser, cropped), centre heading %.1f degrees from plan north, level",
                camera.name.c_str(), formatFloatList(camera.eye).c_str(), static_cast<long long>(o.width),
                static_cast<long long>(o.height), static_cast<long long>(pad),
                HeadlessCLI::headingDeg(camera.eye, camera.target)));
        } else {
            // Uses the saved image's proportions; they are what links the vertical and the
            // horizontal angle.
            const float aspect = float(o.width) / float(o.height);
            print(format("camera: %s  eye %s target %s  fov %.1f v / %.1f h (given %.1f %s)",
                         camera.name.c_str(), formatFloatList(camera.eye).c_str(),
                         formatFloatList(camera.target).c_str(), double(camera.verticalFovDeg(aspect)),
                         double(camera.horizontalFovDeg(aspect)), double(camera.fov_deg.value_or(70.0f)),
                         camera.isHorizontalFov() ? "horizontal" : "vertical"));
        }

        // The realtime mode takes over here and returns, so no sampling, dump or PNG code below
        // runs for it. An empty output path is passed on as no path.
        if (in_.realtime) {
            const std::optional<std::filesystem::path> out =
                in_.outURL.empty() ? std::nullopt : std::optional<std::filesystem::path>(in_.outURL);
            RealtimeQA::runRaster(o, renderer_, camera, out, in_.t0, print);
            return;
        }

        // Sampling.
        SamplingPlan plan;
        plan.spp = o.spp;
        plan.batch = o.sppPerBatch;
        plan.maxSeconds = o.maxSeconds;
        if (o.dump) {
            for (const std::int64_t stop : o.dumpAt) {
                // A stop at or past spp is dropped, since the dump at the end of the run covers
                // the full count.
                if (stop < o.spp) plan.stops.push_back(stop);
            }
            // The loop looks only at the front stop, so they must ascend. Sorting keeps
            // duplicates.
            std::sort(plan.stops.begin(), plan.stops.end());
        }
        // The denoiser line.
        if (o.denoise) {
            if (temporal.denoiser == DenoiserKind::atrous) {
                print("denoiser: a-trous");
            } else if (hybridBelowRange) {
                print(format(
                    "denoiser: hybrid at %lld spp = the a-trous filter with detail restore (the temporal "
                    "denoiser is used below %.0f spp)",
                    static_cast<long long>(o.spp), double(hybridThreshold)));
            } else {
                // Prepared before sampling, so that a failure and the switch to the other filter
                // are reported up front and the set-up time can be printed.
                r.prepareDenoiser();
                if (temporal.mfxFailure)
                    print("warning: " + *temporal.mfxFailure + "; using the a-trous denoiser");
                else
                    print(format("denoiser: the temporal denoiser (created in %.2fs)",
                                 temporal.mfxCreateSeconds));
            }
        }

        // Temporal passes need both denoising and this denoiser kind. In other cases the pass
        // length stays unset and the accumulation is never restarted.
        if (o.denoise && temporal.denoiser == DenoiserKind::metalfx && o.mfxTemporal)
            plan.passLength = o.mfxTemporal;
        if (o.denoise && o.mfxEvery) plan.markStep = o.mfxEvery;
        plan.tentJitter = environment.value("QM_MFX_TENT") == std::optional<std::string>("1");
        if (const auto sign = environment.value("QM_MFX_JSIGN")) {
            // Text that is no number, or a non-finite one, leaves the sign at +1. A finite value
            // is used as it stands, as a factor on the reported jitter.
            if (const auto value = parseFloatText(*sign); value && std::isfinite(*value))
                plan.jitterSign = *value;
        }
        // Captures this object, which outlives the loop because the run happens inside this
        // method.
        plan.dumpStop = [this](std::int64_t samples, double seconds) { dumpStop(samples, seconds); };
        RendererBackend backend(r, print);
        // Passes the shared denoise total by reference, so the loop's own denoiser runs and those
        // of the dump stops end up in one sum.
        const SamplingResult sampled = SamplingLoop::run(backend, plan, earlierDenoiseSeconds_);

        // Auto exposure and automatic white balance.
        if (o.autoExposure) {
            const RadianceStats stats = radianceStats();
            // A median of 0.264 gives EV 0 and 2.112, eight times as much, gives EV 3. The floor
            // of 0.0001 keeps a black image finite, at about EV -11.4.
            const float ev100 = float(std::log2(std::max(double(stats.median), 0.0001) / 0.264));
            // Set after sampling, so it applies to the final denoise, the read-back and the last
            // dumps, but not to dumps already written at stops.
            r.settings.ev100Override = ev100;
            print(format("auto exposure: EV100 %.2f", double(ev100)));
        }
        // The command line wins, then the camera, then the environment's preset. Only a result of
        // the scene kind needs the finished image.
        const WhiteBalance effective = r.settings.whiteBalanceOverride.value_or(
            r.settings.cameraWhiteBalance.value_or(r.environment.whiteBalance));
        if (effective.kind == WhiteBalance::Kind::scene) {
            if (r.updateSceneWhiteBalance(1.0f)) {
                print("white balance: " + r.whiteBalanceDescription());
            } else {
                print("white balance: auto found no visible surface - using sun + sky");
            }
        }

        // The final denoise, and the extra runs of QM_MFX_REPEAT.
        double finalDenoiseSeconds = 0;
        if (o.denoise) {
            // With temporal passes the loop has already denoised at the end of each full pass.
            // When mfxBox is set as well, no further run is made here and the final time starts at
            // 0.
            if (!(temporal.denoiser == DenoiserKind::metalfx && o.mfxTemporal && temporal.mfxBox))
                finalDenoiseSeconds = r.denoiseNow();
            if (const auto repeat = environment.value("QM_MFX_REPEAT")) {
                const std::optional<std::int64_t> n = parseIntText(*repeat);
                // A missing, unreadable or non-positive count adds no runs.
                if (n && *n >= 1) {
                    temporal.mfxHistory = true;
                    for (std::int64_t i = 0; i < *n; ++i) {
                        std::shared_ptr<gpu::CommandBuffer> cb = r.queue->makeCommandBuffer();
                        // A run without a command buffer is skipped and adds no time; the others
                        // go on.
                        if (!cb) continue;
                        r.encodeDenoise(*cb);
                        cb->commit();
                        cb->waitUntilCompleted();
                        finalDenoiseSeconds += cb->gpuEndTime() - cb->gpuStartTime();
                    }
                }
            }
        }

        // Read back, crop the panorama's margins, write the PNG.
        const std::int64_t outWidth = o.width;
        // Reuses the denoise just made, so the PNG shows that result and no further run is needed.
        // The margins are cropped inside this call.
        const std::vector<std::uint8_t> rgba = SavedImage::read(r, o.denoise, outWidth, o.height, pad);
        PNGWriter::write(rgba, outWidth, o.height, in_.outURL);
        if (o.denoise) {
            // After a failed set-up the filter that really ran is named, not the one that was
            // asked for.
            const std::string ran =
                temporal.mfxFailure ? std::string("atrous") : std::string(rawValue(temporal.denoiser));
            // The share is a fraction, so 0.25 prints as 25%.
            const std::string share =
                temporal.denoiser == DenoiserKind::hybrid
                    ? format(", %.0f%% the temporal denoiser", 100.0 * r.lastBlendShare())
                    : std::string();
            const double earlier = earlierDenoiseSeconds_;
            const std::string earlierText =
                earlier > 0 ? format(" (%.2f s in earlier denoiser calls)", earlier) : std::string();
            print(format("denoised (%s%s) in %.0f ms of GPU time%s", ran.c_str(), share.c_str(),
                         finalDenoiseSeconds * 1000.0, earlierText.c_str()));
        }

        // Dumps, then the statistics.
        if (o.dump)
            writeDump(*o.dump, sampled.renderSeconds, o.denoise,
                      o.denoise ? std::optional<double>(finalDenoiseSeconds) : std::nullopt);
        if (o.dumpGuides) dumpGuides(*o.dumpGuides);
        // The default arguments make this an undenoised dump, so it costs no denoiser run.
        if (o.dumpRaw) writeDump(*o.dumpRaw, sampled.renderSeconds);

        // Read after all sampling has finished. All 24 are fetched because the nee lines need
        // them; the statistics line uses the first two.
        const std::vector<std::uint32_t> counters = readCounters(r, 24);
        // Takes the width with margins, since those columns were sampled too and belong in the
        // rates.
        print(RenderStatistics::renderedLine(sampled.samples, renderWidth, o.height, sampled.renderSeconds,
                                             sampled.longestGPUSeconds));
        print(RenderStatistics::statsLine(counters[0], counters[1], radianceStats()));
        if (o.settings.debugNeeStats) {
            for (const std::string& line : RenderStatistics::neeLines(counters)) print(line);
        }
        print(format("wrote %s  (total %.2fs)", in_.outURL.string().c_str(), secondsSince(in_.t0)));
    }

private:
    // Runs the main-thread queue, where the background bake installs the grid, for at most 30 s.
    void waitForGrid(Renderer& r) {
        const Clock::time_point returned = Clock::now();
        // A non-zero z in the grid's mode is the sign that it has been installed.
        const auto installed = [&r] { return r.grid->lightGrid.mode.z != 0u; };
        in_.print(std::string("async grid: load returned, grid installed: ") + (installed() ? "yes" : "no"));
        // Sleeping here would not do, because the installation itself is a task on this thread's
        // queue. If the time runs out, the line below says NO and the render goes on.
        if (!installed()) MainThreadQueue::shared().pumpUntil(installed, 30.0, 0.01);
        in_.print(format("async grid: installed %s after %.2f s on the main run loop",
                         installed() ? "yes" : "NO", secondsSince(returned)));
    }

    RadianceStats radianceStats() { return renderer_->radianceStats(); }

    nlohmann::json toneMetadata() { return renderer_->toneMetadata(); }

    // The radiance dump of the accumulation and its metadata file.
    // The radiance dump and its metadata file. A denoised dump reuses the denoise that made the saved image
    // when `reuseSeconds` is given, else it denoises the current image first.
    void writeDump(const std::string& path, double seconds, bool denoised = false,
                   std::optional<double> reuseSeconds = std::nullopt) {
        Renderer& r = *renderer_;
        double denoiseSeconds = reuseSeconds.value_or(0.0);
        // The final dump hands over the time of the denoise already made. Stop dumps hand over
        // nothing, so they denoise the image as it stands at that count.
        if (denoised && !reuseSeconds) {
            denoiseSeconds = r.denoiseNow();
            // Counted as an earlier call; the final denoise is reported on its own and must not
            // enter this sum.
            earlierDenoiseSeconds_ += denoiseSeconds;
        }
        r.dumpLinear(path, denoised);
        // Reading the counters waits for the queue, so the numbers match the accumulation that was
        // just dumped.
        const std::vector<std::uint32_t> counters = readCounters(r, 2);
        DumpMetadata::RunFacts facts;
        facts.camera = r.camera.name;
        facts.time = std::string(rawValue(time_));
        facts.seed = options_.settings.seed;
        facts.seconds = seconds;
        facts.sampleCount = r.sampleCount;
        facts.nanSamples = counters[0];
        facts.droppedSamples = counters[1];
        // Stays empty for a raw dump, so its metadata gets no denoiser entry.
        std::optional<DumpMetadata::Denoised> denoise;
        if (denoised) {
            const TemporalDenoiser& temporal = r.temporal;
            denoise = DumpMetadata::Denoised{};
            denoise->denoiser =
                temporal.mfxFailure ? std::string("atrous") : std::string(rawValue(temporal.denoiser));
            denoise->seconds = denoiseSeconds;
            if (temporal.denoiser == DenoiserKind::hybrid) denoise->mfxShare = r.lastBlendShare();
        }
        DumpMetadata::write(path, DumpMetadata::make(toneMetadata(), denoise, facts));
    }

    void dumpGuides(const std::string& path) { renderer_->dumpGuides(path); }

    // Runs inside the sampling loop after a drain. Stops exist only when a dump path was given,
    // which is why that option is dereferenced untested while the other two are checked.
    void dumpStop(std::int64_t samples, double seconds) {
        writeDump(DumpMetadata::stamped(*options_.dump, samples), seconds, options_.denoise);
        if (options_.dumpRaw) writeDump(DumpMetadata::stamped(*options_.dumpRaw, samples), seconds);
        if (options_.dumpGuides) dumpGuides(DumpMetadata::stamped(*options_.dumpGuides, samples));
    }

    // Held by reference and changed by the run, which moves the model out.
    Inputs& in_;
    const CLIOptions& options_;
    // Empty until render() creates it; the private helpers dereference it and may only run after
    // that.
    std::shared_ptr<Renderer> renderer_;
    TimeOfDay time_ = TimeOfDay::day;
    double earlierDenoiseSeconds_ = 0;
};

} // namespace

void render(Inputs& inputs) {
    // The inputs lose their model here, so one set of inputs serves a single render.
    Still(inputs).render();
}

} // namespace qm::StillRender
