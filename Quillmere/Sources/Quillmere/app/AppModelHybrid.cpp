// The hybrid display: raster frames lit by the baked probes while anything changes, then path-traced strips
// cross-faded over the raster image once the user is idle; the bake budgets, the strip scheduler and its row
// adaptation, the display cadence and the copy into the drawable.
#include <algorithm>
#include <chrono>
#include <cmath>

#include "app/AppModel.hpp"
#include "gpu/BlitEncoder.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Texture.hpp"
#include "pathtracer/Renderer.hpp"
#include "pathtracer/SceneWhiteBalance.hpp"
#include "raster/RasterRenderer.hpp"
#include "support/MainThreadQueue.hpp"
#include "support/StringFormat.hpp"

namespace qm {

namespace {

constexpr std::uint32_t kFirstBakeRays = 32;
constexpr double kFirstBakeStepSeconds = 0.08;
// Bake and raster frame share this much device time per moving frame. A GPU's 14.5 ms and 2 ms floor
// become 30 ms and 4 ms here: a CPU frame and bake step cost several times a GPU's.
constexpr double kMovingFrameSeconds = 0.030;
constexpr double kBakeFloorSeconds = 0.004;
constexpr double kStripSeconds = 0.007;
constexpr std::size_t kMaxRasterTimes = 600;
constexpr std::size_t kMaxCompositeTimes = 8;
constexpr std::int64_t kMaxInFlight = 2;
constexpr float kFadedWhiteBalanceMix = 0.3f;

double smoothstep01(double x) {
    return x * x * (3.0 - 2.0 * x);
}

} // namespace

bool AppModel::userIdle(double now) const {
    if (now - lastInput < idleDelay_) return false;
    return std::none_of(moveKeys.begin(), moveKeys.end(),
                        [&](std::uint16_t k) { return heldKeys.count(k) > 0; });
}

double AppModel::hybridBakeBudget(bool idle) const {
    const bool shown = raster->displayRays > 0;
    if (idle) {
        if (raster->bakeRays < 64 || !shown) return 0.01;
        return 0.0;
    }
    const double budget = raster->bakeRays < 64 ? 0.01 : shown ? 0.003 : 0.01;
    return std::min(budget, std::max(kMovingFrameSeconds - lastRasterGPU, kBakeFloorSeconds));
}

double AppModel::hybridDisplayInterval() const {
    const double base = fadeWeight < 1 ? 1.0 / 30 : 0.1;
    if (!previewDenoise_) return base;
    const double m = recentCompositeGPU.empty()
                         ? lastCompositeGPU
                         : *std::min_element(recentCompositeGPU.begin(), recentCompositeGPU.end());
    return std::clamp(4 * m, base, std::max(base, 0.25));
}

void AppModel::blitDisplay(gpu::CommandBuffer& commandBuffer, const std::shared_ptr<gpu::Texture>& target) {
    const std::shared_ptr<gpu::Texture>& display = raster->displayTex;
    if (!display || !target || display->width() != target->width() || display->height() != target->height() ||
        display->pixelFormat() != target->pixelFormat())
        return;
    auto blit = commandBuffer.makeBlitCommandEncoder();
    if (!blit) return;
    blit->copy(display, 0, 0, {0, 0, 0}, {display->width(), display->height(), 1}, target, 0, 0, {0, 0, 0});
    blit->endEncoding();
}

void AppModel::firstBake() {
    raster->maxProbeRays = std::max<std::uint32_t>(raster->maxProbeRays, kFirstBakeRays);
    raster->prepare();
    const auto start = std::chrono::steady_clock::now();
    while (raster->bakeRays < kFirstBakeRays && raster->bakeStep(kFirstBakeStepSeconds, true)) {
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double spp = raster->secondsPerPath();
    const std::string line = formatted("realtime: probes baked to %u rays in %.2f s (%.1f Mpaths/s)",
                                       raster->bakeRays, elapsed, spp > 0 ? 1e-6 / spp : 0.0);
    if (raster->log) raster->log(line);
}

bool AppModel::drawHybrid(double now) {
    const std::shared_ptr<DrawingSurface> surface = view.lock();
    // 1. A scene's first use waits until the probes can light the first raster frame.
    if (raster->displayRays == 0 && !raster->prevProbes) firstBake();

    // 2-3. Idle: the path tracer takes over the current camera and accumulates in strips.
    const bool idle = userIdle(now);
    if (idle && hybridDisplayValid && !ptActive) startPathTracer(now);
    if (ptActive) {
        if (ptCameraStale) startPathTracer(now);
        pumpPathTracer();
    }

    // 4. A probe-bake step within its budget.
    if (raster->bakeRays < raster->maxProbeRays && !bakeInflight) {
        const double budget = hybridBakeBudget(idle);
        if (budget > 0) {
            bakeInflight = true;
            bakeStepsCommitted += 1;
            std::weak_ptr<AppModel> weak = weak_from_this();
            const bool submitted = raster->bakeStep(budget, false, [weak] {
                MainThreadQueue::shared().post([weak] {
                    if (auto self = weak.lock()) self->bakeInflight = false;
                });
            });
            if (!submitted) bakeInflight = false;
        }
    }

    // 5. The display image must match the drawable.
    if (inflight >= kMaxInFlight || !surface) return true;
    const std::int64_t w = surface->drawableWidth(), h = surface->drawableHeight();
    if (w < 1 || h < 1) return true;
    if (raster->displayW != w || raster->displayH != h) hybridDisplayValid = false;

    if (!idle || !hybridDisplayValid) {
        drawRasterFrame(now, *surface, w, h);
    } else {
        drawPathTracedComposite(now, *surface, w, h);
    }
    return true;
}

void AppModel::drawRasterFrame(double, DrawingSurface& surface, std::int64_t w, std::int64_t h) {
    // 6. A raster frame: the path tracer, if it ran, stops.
    if (ptActive) {
        ptActive = false;
        fadeStart.reset();
        fadeWeight = 0;
    }
    auto commandBuffer = renderer->queue->makeCommandBuffer();
    if (!commandBuffer) return;
    std::shared_ptr<gpu::Texture> drawable = surface.nextDrawable();
    if (!drawable) return;
    commandBuffer->setLabel("raster frame");
    const bool measure = measuresSceneWhiteBalance() && rasterFrames % 6 == 0;
    const auto [rw, rh] = raster->rasterSize(w, h);
    if (!raster->encodeFrame(commandBuffer, rw, rh, measure)) return;
    raster->encodeComposite(commandBuffer, w, h, 0.0f, 0.0f, false);
    blitDisplay(*commandBuffer, drawable);
    surface.present(*commandBuffer, std::move(drawable));
    inflight += 1;
    rasterFrames += 1;
    hybridDisplayValid = true;

    std::weak_ptr<AppModel> weak = weak_from_this();
    std::weak_ptr<RasterRenderer> weakRaster = raster;
    commandBuffer->addCompletedHandler([weak, weakRaster, measure](gpu::CommandBuffer& cb) {
        const bool ok = cb.status() == gpu::CommandBufferStatus::completed;
        const double gpu = cb.gpuEndTime() - cb.gpuStartTime();
        std::optional<float3> measured;
        if (ok && measure) {
            if (auto r = weakRaster.lock()) measured = r->readWhiteBalance();
        }
        MainThreadQueue::shared().post([weak, ok, gpu, measured] {
            auto self = weak.lock();
            if (!self) return;
            self->inflight -= 1;
            if (!ok) {
                self->hybridDisplayValid = false;
                return;
            }
            self->lastRasterGPU = gpu;
            // On the session's media clock (the device's clock has another origin): when the frame's
            // completion reached the main thread.
            self->lastRasterDone = self->host_->mediaTime();
            self->rasterGPUTimes.push_back(gpu);
            if (self->rasterGPUTimes.size() > kMaxRasterTimes)
                self->rasterGPUTimes.erase(self->rasterGPUTimes.begin());
            if (measured && self->renderer && self->measuresSceneWhiteBalance() && !self->ptActive)
                self->renderer->setSceneIlluminant(*measured, 0.35f);
        });
    });
    commandBuffer->commit();
    renderedFrames += 1;
}

void AppModel::drawPathTracedComposite(double now, DrawingSurface& surface, std::int64_t w, std::int64_t h) {
    // 7.1 Strips keep flowing.
    if (!ptActive) startPathTracer(now);
    pumpPathTracer();

    // 7.2 The cross-fade starts once the path tracer has 8 samples and lasts 0.4 s.
    const std::uint32_t samples = renderer->sampleCount;
    if (!fadeStart) {
        if (samples >= fadeStartSamples) fadeStart = fadeStartedAt = now;
    }
    if (fadeStart) {
        const double x = std::min((now - *fadeStart) / fadeSeconds, 1.0);
        fadeWeight = smoothstep01(x);
        if (x >= 1 && !fadeDoneAt) fadeDoneAt = now;
    }

    // 7.3 The measured white balance once the path tracer is shown alone.
    if (measuresSceneWhiteBalance() && fadeWeight >= 1 &&
        (now - lastWhiteBalance > 1.0 || (now - lastWhiteBalance > 0.12 && samples < 64))) {
        measureFadedWhiteBalance();
        lastWhiteBalance = now;
    }

    // 7.4-7.6 Present only what is worth showing, at the display's cadence.
    const double interval = hybridDisplayInterval();
    const bool changed = samples != shownSamples || renderer->bandRow != shownBand || fadeWeight != shownFade;
    const bool nothingShown = shownSamples == 0xffffffffu;
    const bool worth = fadeWeight < 1 || nothingShown || samples < shownSamples ||
                       double(samples) >= double(shownSamples) * 1.06 + 1 || now - lastDisplay >= 1.0;
    const bool fadeJustDone = fadeWeight >= 1 && shownFade < 1;
    if (!needsDisplay && !(changed && ((worth && now - lastDisplay >= interval) || fadeJustDone))) return;

    // 7.7 The composite of the path-traced image over the raster image.
    auto commandBuffer = renderer->queue->makeCommandBuffer();
    if (!commandBuffer) return;
    std::shared_ptr<gpu::Texture> drawable = surface.nextDrawable();
    if (!drawable) return;
    commandBuffer->setLabel("hybrid composite");
    const double floor = previewDenoise_ ? std::clamp((double(samples) - 16) / 48, 0.0, 1.0)
                                         : std::clamp((double(samples) - 64) / 192, 0.0, 1.0);
    raster->encodeComposite(commandBuffer, w, h, float(fadeWeight), float(floor), previewDenoise_);
    blitDisplay(*commandBuffer, drawable);
    surface.present(*commandBuffer, std::move(drawable));

    // 7.8
    shownSamples = samples;
    shownBand = renderer->bandRow;
    shownFade = fadeWeight;
    needsDisplay = false;
    lastDisplay = now;
    inflight += 1;
    std::weak_ptr<AppModel> weak = weak_from_this();
    commandBuffer->addCompletedHandler([weak](gpu::CommandBuffer& cb) {
        const double gpu =
            cb.status() == gpu::CommandBufferStatus::completed ? cb.gpuEndTime() - cb.gpuStartTime() : 0.0;
        MainThreadQueue::shared().post([weak, gpu] {
            auto self = weak.lock();
            if (!self) return;
            self->inflight -= 1;
            if (gpu > 0) {
                self->lastCompositeGPU = gpu;
                self->recentCompositeGPU.push_back(gpu);
                if (self->recentCompositeGPU.size() > kMaxCompositeTimes)
                    self->recentCompositeGPU.erase(self->recentCompositeGPU.begin());
            }
        });
    });
    commandBuffer->commit();
    renderedFrames += 1;
}

void AppModel::measureFadedWhiteBalance() {
    // Measured on the queue after the strips in flight; the frame never waits for it.
    auto commandBuffer = renderer->queue->makeCommandBuffer();
    if (!commandBuffer) return;
    commandBuffer->setLabel("scene white balance");
    const std::shared_ptr<std::optional<float3>> measured = SceneWhiteBalance::encodeMeasure(
        *commandBuffer, renderer->accum, renderer->guideA, renderer->width, renderer->height);
    if (!measured) return;
    std::weak_ptr<AppModel> weak = weak_from_this();
    commandBuffer->addCompletedHandler([weak, measured](gpu::CommandBuffer& cb) {
        if (cb.status() != gpu::CommandBufferStatus::completed) return;
        MainThreadQueue::shared().post([weak, measured] {
            auto self = weak.lock();
            if (!self || !self->renderer || !*measured) return;
            // 30 % of the new measurement over the illuminant in force, so the colour settles gently.
            std::optional<float3>& illuminant = self->renderer->sceneIlluminant;
            illuminant = illuminant ? Renderer::mixIlluminant(*illuminant, **measured, kFadedWhiteBalanceMix)
                                    : **measured;
        });
    });
    commandBuffer->commit();
}

void AppModel::startPathTracer(double now) {
    if (ptCameraStale) {
        renderer->camera = currentCameraDef();
        renderer->resetAccumulation(false);
        ptCameraStale = false;
    }
    ptActive = true;
    ptStartedAt = now;
    if (renderer->sampleCount >= fadeStartSamples) {
        fadeStart = fadeStartedAt = now;
    } else {
        fadeStart.reset();
        fadeStartedAt.reset();
    }
    fadeDoneAt.reset();
    fadeWeight = 0;
    ptRows = std::min<std::int64_t>(std::max<std::int64_t>(renderer->height, 8), 32);
    ptRowsTimed = false;
    ptViewGeneration += 1;
}

void AppModel::pumpPathTracer() {
    if (!realtimeWhileMoving_ || !raster || mode_ != RenderMode::preview || !ptActive || !renderer) return;
    while (ptInflight < (ptRowsTimed ? 2 : 1)) {
        std::int64_t rowsLeft = 0;
        if (targetSpp_ == 0) {
            rowsLeft = std::numeric_limits<std::int64_t>::max();
        } else {
            rowsLeft =
                remainingSamples(targetSpp_, renderer->sampleCount) * renderer->height - renderer->bandRow;
        }
        if (rowsLeft <= 0) return;
        auto commandBuffer = renderer->queue->makeCommandBuffer();
        if (!commandBuffer) return;
        commandBuffer->setLabel("hybrid strip");
        const std::int64_t rows = std::min(rowsLeft, ptRows);
        // The rate counts a strip as the share of a sample it computes: one sample of the frame takes a CPU
        // longer than the rate's window, so whole samples alone would show a rate of 0 in most windows.
        const std::int64_t height = std::max<std::int64_t>(renderer->height, 1);
        const std::int64_t rowsBefore = std::int64_t(renderer->sampleCount) * height + renderer->bandRow;
        renderer->encodeRows(*commandBuffer, rows);
        const double samples =
            double(std::int64_t(renderer->sampleCount) * height + renderer->bandRow - rowsBefore) /
            double(height);
        ptInflight += 1;
        ptBuffersCommitted += 1;
        std::weak_ptr<AppModel> weak = weak_from_this();
        const std::int64_t stamp = ptViewGeneration;
        commandBuffer->addCompletedHandler([weak, samples, stamp, rows](gpu::CommandBuffer& cb) {
            const bool ok = cb.status() == gpu::CommandBufferStatus::completed;
            const double gpu = cb.gpuEndTime() - cb.gpuStartTime();
            MainThreadQueue::shared().post([weak, samples, stamp, rows, gpu, ok] {
                if (auto self = weak.lock()) self->stripCompleted(ok ? samples : 0, gpu, stamp, rows, ok);
            });
        });
        commandBuffer->commit();
    }
}

void AppModel::stripCompleted(double samples, double gpu, std::int64_t stamp, std::int64_t rows, bool ok) {
    ptInflight -= 1;
    if (!ok) {
        // Nothing of a failed strip counts; the accumulation that may hold a part of it starts over.
        if (renderer) renderer->resetAccumulation(false);
        ptActive = false;
        return;
    }
    rateCount += samples;
    if (gpu > 0 && stamp == ptViewGeneration) {
        const double target = 0.5 * (double(rows) * kStripSeconds / gpu) + 0.5 * double(ptRows);
        const std::int64_t height = renderer ? renderer->height : 64;
        const double grown = std::min(2.0 * double(rows), std::floor(target));
        ptRows = std::int64_t(std::clamp(grown, 8.0, double(std::max<std::int64_t>(height, 8))));
        ptRowsTimed = true;
    }
    pumpPathTracer();
}

} // namespace qm
