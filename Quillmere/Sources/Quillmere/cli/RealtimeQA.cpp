/*
 * Draws realtime frames for the command line and turns their GPU times and pixels into printed
 * lines and a PNG. One Session serves a whole run: its setup creates the raster renderer on top of
 * the path tracer and bakes the probes, and has to come before the drawing modes, which all use
 * that renderer. Profile, benchmark, and then either the parity comparison or the single frame
 * follow in that order. Every frame goes through the same pair of helpers, which make a command
 * buffer and encode into it, and turn a failure of either into a RendererError.
 */
#include "cli/RealtimeQA.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <semaphore>

#include "cli/CLIError.hpp"
#include "cli/PNGWriter.hpp"
#include "cli/ParityComparison.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "pathtracer/Renderer.hpp"
#include "pathtracer/RendererError.hpp"
#include "raster/RasterRenderer.hpp"
#include "support/Environment.hpp"
#include "support/StringFormat.hpp"

namespace qm::RealtimeQA {

namespace {

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Meaningful only once the buffer has completed, so callers wait for it first.
double gpuSeconds(const gpu::CommandBuffer& cb) {
    return cb.gpuEndTime() - cb.gpuStartTime();
}

// The realtime renderer of one run and the frames the modes draw with it.
class Session {
public:
    // Keeps a reference to the options, which must therefore outlive the session; the renderer is
    // shared and the print function copied.
    Session(const CLIOptions& options, const std::shared_ptr<Renderer>& renderer, const Print& print)
        : o_(options), pt_(renderer), print_(print) {}

    void setUp() {
        rr_ = RasterRenderer::create(pt_);
        rr_->log = print_;
        rr_->view = o_.rasterView;
        // The ray limit is raised to the requested count before the renderer is prepared; a limit
        // that is already higher stays.
        rr_->maxProbeRays = std::max(rr_->maxProbeRays, o_.rasterProbeRays);
        rr_->prepare();
        const Clock::time_point start = Clock::now();
        // Bakes in steps until the requested ray count is reached, or earlier when a step returns
        // false, so the line below prints the count actually reached.
        while (rr_->bakeRays < o_.rasterProbeRays) {
            if (!rr_->bakeStep(0.08, true)) break;
        }
        // The rate is the inverse of the time per path: 2e-8 s per path prints as 50.0 Mpaths/s.
        rr_->log(formatted("realtime: probes baked to %u rays in %.2f s (%.1f Mpaths/s)", rr_->bakeRays,
                           secondsSince(start), 1e-6 / rr_->secondsPerPath()));
    }

    // The GPU time of each stage over nine frames, each stage committed and waited on its own.
    void profile() {
        std::map<std::string, double> seconds;
        // The map sorts by stage name, so this list keeps the stages in the order they were first
        // drawn.
        std::vector<std::string> order;
        // Waits for one stage's buffer and adds its GPU time to that stage's sum. A stage that
        // occurs several times in a frame adds up, so the printed figure is its total per frame.
        const auto account = [&](const std::string& stage, const std::shared_ptr<gpu::CommandBuffer>& cb) {
            cb->commit();
            cb->waitUntilCompleted();
            if (!seconds.count(stage)) order.push_back(stage);
            seconds[stage] += gpuSeconds(*cb);
        };
        for (int frame = 0; frame < 9; ++frame) {
            std::shared_ptr<gpu::CommandBuffer> current = makeCommandBuffer();
            // Called with the buffer that holds a finished stage. It is committed here and can
            // take no more work, so a fresh buffer is handed back for the following stage and
            // remembered in `current`.
            const RasterRenderer::ProfileFunction hook = [&](const std::string& stage,
                                                             const std::shared_ptr<gpu::CommandBuffer>& cb) {
                account(stage, cb);
                current = makeCommandBuffer();
                return current;
            };
            encode(current, o_.width, o_.height, false, hook);
            // What was encoded after the last hook call is still uncommitted in `current` and is
            // counted as the final stage.
            account("resolve", current);
        }
        std::string line = "profile (ms, avg of 9): ";
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (i) line += ", ";
            line += formatted("%s %.2f", order[i].c_str(), seconds[order[i]] / 9.0 * 1000.0);
        }
        print_(line);
    }

    // N frames at the raster size, two in flight, while the camera pans; the frame times come from
    // consecutive completion times.
    void benchmark(std::int64_t frames, const SceneDescription::CameraDef& camera) {
        const auto [rw, rh] = rr_->rasterSize(o_.width, o_.height);
        float3 eye, target;
        panAxes(camera, eye, target);
        const float3 d = target - eye;

        // Held by shared pointer and captured by each handler, because a handler may still be
        // inside its release call when this function has already moved on.
        struct Record {
            std::mutex lock;
            std::vector<double> completions;
            std::counting_semaphore<2> inFlight{2};
        };
        const auto record = std::make_shared<Record>();
        // Draws `count` frames and returns the wall time including the wait for the last of them.
        // With `keep` false the completion times are dropped, which makes the run a warm-up.
        const auto run = [&](std::int64_t count, bool keep) {
            const Clock::time_point start = Clock::now();
            for (std::int64_t i = 0; i < count; ++i) {
                record->inFlight.acquire();
                // Swings the view by up to 0.17 rad (about 9.7 degrees) to either side; a full
                // swing takes 2 pi x 30, about 188 frames, and starts from the centre in each run.
                const float theta = 0.17f * std::sin(float(i) / 30.0f);
                SceneDescription::CameraDef frameCamera = camera;
                const float3 t = eye + panDirection(d, theta);
                frameCamera.target = {t.x, t.y, t.z};
                rr_->camera = frameCamera;
                std::shared_ptr<gpu::CommandBuffer> cb = makeCommandBuffer();
                encode(cb, rw, rh, false, nullptr);
                // Scales the raster-size frame to the asked size in the same buffer, so the
                // completion time covers both.
                rr_->encodeComposite(cb, o_.width, o_.height, 0.0f, 0.0f, false);
                // The time is stored before the slot is released, so whoever has taken both slots
                // back sees every completion.
                cb->addCompletedHandler([record, keep](gpu::CommandBuffer& done) {
                    if (keep) {
                        std::lock_guard<std::mutex> guard(record->lock);
                        record->completions.push_back(done.gpuEndTime());
                    }
                    record->inFlight.release();
                });
                cb->commit();
            }
            // Taking both slots waits until no frame is in flight; they are then given back so
            // that the next run starts with two.
            record->inFlight.acquire();
            record->inFlight.acquire();
            record->inFlight.release(2);
            return secondsSince(start);
        };
        run(30, false);
        const double wall = run(frames, true);
        // Drops the panned camera so that later modes do not draw from the last position of the
        // pan.
        rr_->camera.reset();

        BenchRun r;
        r.frames = frames;
        r.width = o_.width;
        r.height = o_.height;
        r.drawnWidth = rw;
        r.drawnHeight = rh;
        r.lampPoints = rr_->rasterLightCount;
        r.probes = rr_->probeCount();
        r.figures = benchFigures(record->completions);
        r.wallSeconds = wall;
        print_(benchLine(r));
    }

    // One frame written as a PNG with its line.
    void singleFrame(const std::filesystem::path& outURL, Clock::time_point t0) {
        // An explicit override wins over the camera's white balance, which wins over the
        // environment's.
        const WhiteBalance effective = pt_->settings.whiteBalanceOverride.value_or(
            pt_->settings.cameraWhiteBalance.value_or(pt_->environment.whiteBalance));
        // Automatic white balance needs a measurement from drawn frames. Two measuring frames are
        // rendered and the second reading is the one used; without a reading the illuminant stays
        // as it was. This comes before the timed frames so that the saved picture already has the
        // new balance.
        if (effective.kind == WhiteBalance::Kind::scene) {
            std::optional<float3> measured;
            for (int i = 0; i < 2; ++i) {
                waitedFrame(true);
                measured = rr_->readWhiteBalance();
            }
            if (measured) pt_->setSceneIlluminant(*measured, 1.0f);
            print_("white balance (raster auto): " + pt_->whiteBalanceDescription());
        }
        // Three frames are drawn untimed before the five that enter the average and the minimum.
        for (int i = 0; i < 3; ++i) waitedFrame(false);
        double sum = 0, best = 0;
        for (int i = 0; i < 5; ++i) {
            const double s = waitedFrame(false);
            sum += s;
            best = i == 0 ? s : std::min(best, s);
        }

        // Reads the last of the five timed frames. The drawn frame can be larger than the request,
        // for example 16x16 for an 8x8 picture, hence the crop to the top-left corner; an empty
        // result at either step ends the run before a PNG is written.
        const std::vector<std::uint8_t> frame = rr_->readBack(rr_->ldrTex, 4);
        if (frame.empty()) throw RendererError::buildFailed("could not read back the realtime frame");
        const std::vector<std::uint8_t> rgba = cropRGBA(frame, rr_->width, rr_->height, o_.width, o_.height);
        if (rgba.empty()) throw RendererError::buildFailed("could not read back the realtime frame");
        PNGWriter::write(rgba, o_.width, o_.height, outURL);

        const std::vector<float3> radiance = rr_->readRadiance();
        double lum = 0;
        // Rec. 709 luminance weights, applied to the radiance rather than to the 8-bit picture.
        for (const float3& c : radiance) lum += 0.2126 * c.x + 0.7152 * c.y + 0.0722 * c.z;
        const double mean = radiance.empty() ? 0.0 : lum / double(radiance.size());
        print_(formatted(
            "raster: %lldx%lld, GPU %.2f ms per frame (best of 5 %.2f ms), mean luminance %.1f cd/m2, "
            "%lld lamp points, %lld probes x %u rays",
            (long long)o_.width, (long long)o_.height, sum / 5.0 * 1000.0, best * 1000.0, mean,
            (long long)rr_->rasterLightCount, (long long)rr_->probeCount(), rr_->displayRays));
        print_(formatted("wrote %s  (total %.2fs)", outURL.string().c_str(), secondsSince(t0)));
    }

    // The realtime/path-traced comparison and its side-by-side picture.
    void parity(const SceneDescription::CameraDef& camera, const std::optional<std::filesystem::path>& outURL,
                Clock::time_point t0) {
        // Hands over both renderers, the raster one with its probes already baked by the setup.
        ParityComparison::run(o_, *pt_, *rr_, camera, outURL, t0, print_);
    }

private:
    std::shared_ptr<gpu::CommandBuffer> makeCommandBuffer() {
        std::shared_ptr<gpu::CommandBuffer> cb = pt_->queue->makeCommandBuffer();
        if (!cb) throw RendererError::buildFailed("could not make a command buffer for the realtime frame");
        return cb;
    }

    // A refused frame becomes an exception that names its size and, if there is one, the
    // renderer's own error text.
    void encode(const std::shared_ptr<gpu::CommandBuffer>& cb, std::int64_t w, std::int64_t h, bool measure,
                const RasterRenderer::ProfileFunction& hook) {
        if (!rr_->encodeFrame(cb, w, h, measure, hook)) {
            throw RendererError::buildFailed(
                "could not draw a realtime frame of " + std::to_string(w) + "x" + std::to_string(h) +
                (rr_->lastError.empty() ? std::string() : ": " + rr_->lastError));
        }
    }

    // Draws one frame at the asked size, blocks until it is done and returns its GPU seconds,
    // without the encoding time on the CPU.
    double waitedFrame(bool measure) {
        std::shared_ptr<gpu::CommandBuffer> cb = makeCommandBuffer();
        encode(cb, o_.width, o_.height, measure, nullptr);
        cb->commit();
        cb->waitUntilCompleted();
        // Checked after the wait, since a buffer's error is known only once it has finished.
        if (const auto error = cb->error())
            throw RendererError::buildFailed("the realtime frame failed: " + error->description);
        return gpuSeconds(*cb);
    }

    const CLIOptions& o_;
    std::shared_ptr<Renderer> pt_;
    Print print_;
    std::shared_ptr<RasterRenderer> rr_;
};

} // namespace

void runRaster(const CLIOptions& options, const std::shared_ptr<Renderer>& renderer,
               const SceneDescription::CameraDef& camera, const std::optional<std::filesystem::path>& outURL,
               Clock::time_point t0, const Print& print) {
    // Checked before the setup, so a missing output path fails without baking any probes.
    if (options.parity && !outURL) throw CLIError("--parity needs --out");
    Session session(options, renderer, print);
    session.setUp();
    if (Environment::process().value("QM_PROFILE")) session.profile();
    if (options.benchRaster) session.benchmark(*options.benchRaster, camera);
    // Parity uses the output path for its own picture, so the single frame is not written as well.
    if (options.parity) {
        session.parity(camera, outURL, t0);
        return;
    }
    if (options.raster && outURL) session.singleFrame(*outURL, t0);
}

} // namespace qm::RealtimeQA
