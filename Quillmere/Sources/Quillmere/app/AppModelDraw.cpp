// The per-frame draw loop: motion, frame size, pending changes in their fixed order, the look, and the plain
// path-tracing road with at most two command buffers in flight; the completions that adapt the samples per
// buffer.
#include <algorithm>
#include <cmath>

#include "app/AppModel.hpp"
#include "app/RealtimeSeam.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Texture.hpp"
#include "model/EnvironmentPreset.hpp"
#include "pathtracer/Exposure.hpp"
#include "pathtracer/Renderer.hpp"
#include "pathtracer/SceneWhiteBalance.hpp"
#include "support/MainThreadQueue.hpp"

namespace qm {

namespace {

constexpr double kMovingSeconds = 0.3;
constexpr double kMaxStepSeconds = 0.1;
constexpr double kFinalPresentSeconds = 0.25;
// GPU time aimed at per command buffer: the preview stays responsive, final buffers carry more.
constexpr double kPreviewBufferSeconds = 0.03;
constexpr double kFinalBufferSeconds = 0.1;
constexpr std::int64_t kMaxSamplesPerBuffer = 32;
constexpr std::int64_t kMaxInFlight = 2;
constexpr std::int64_t kMinSide = 16;

// Rounds to nearest (halves away from zero) in floating point, at least 16, within what a frame can be.
std::int64_t frameSide(double pixels) {
    const double r = std::round(pixels);
    if (!(r >= double(kMinSide))) return kMinSide;
    return r >= 1e9 ? std::int64_t(1e9) : std::int64_t(r);
}

} // namespace

bool AppModel::moving(double now) const {
    return now - lastMotion < kMovingSeconds;
}

bool AppModel::measuresSceneWhiteBalance() const {
    return renderer && Exposure::activeWhiteBalance(renderer->settings, renderer->environment).kind ==
                           WhiteBalance::Kind::scene;
}

std::pair<std::int64_t, std::int64_t> AppModel::previewSize(double now) const {
    const auto surface = view.lock();
    if (!surface) return {kMinSide, kMinSide};
    const double scale = surface->backingScale();
    const double factor = moving(now) && !hybridCapable() ? 0.5 : 1.0;
    return {frameSide(surface->boundsWidth() * scale * renderScale_ * factor),
            frameSide(surface->boundsHeight() * scale * renderScale_ * factor)};
}

void AppModel::draw() {
    assertMainThread();
    // 1. Nothing to draw without a path tracer or a model.
    if (!renderer || !hasModel_) return;
    const std::shared_ptr<DrawingSurface> surface = view.lock();

    // 2. Motion.
    const double now = host_->mediaTime();
    const double dt = std::min(now - lastTick, kMaxStepSeconds);
    lastTick = now;
    integrateMotion(float(dt));

    // 3. Frame size.
    std::int64_t w = renderer->width, h = renderer->height;
    if (mode_ == RenderMode::final && finalJob) {
        w = finalJob->width, h = finalJob->height;
    } else if (mode_ == RenderMode::preview || (mode_ == RenderMode::final && !finalJob)) {
        std::tie(w, h) = previewSize(now);
    }

    // 4. Resize.
    if (w != renderer->width || h != renderer->height) {
        try {
            renderer->resize(w, h);
        } catch (const std::exception& e) {
            setBanner("Could not allocate a " + std::to_string(w) + "\u00d7" + std::to_string(h) +
                      " frame: " + e.what());
            if (mode_ == RenderMode::final) cancelFinalRender();
            return;
        }
        if (mode_ == RenderMode::preview && !moving(now)) {
            try {
                renderer->compactFrameMemory();
            } catch (const std::exception&) {
                // Spare memory stays allocated; the frame itself is whole.
            }
        }
        if (!hybridCapable() && surface) surface->setDrawableSize(w, h);
        needsDisplay = true;
    }

    // 5. Drawable size.
    if (surface) {
        if (hybridCapable()) {
            const double scale = surface->backingScale();
            const std::int64_t dw = frameSide(surface->boundsWidth() * scale);
            const std::int64_t dh = frameSide(surface->boundsHeight() * scale);
            if (surface->drawableWidth() != dw || surface->drawableHeight() != dh)
                surface->setDrawableSize(dw, dh);
        } else if (mode_ == RenderMode::preview && (surface->drawableWidth() != renderer->width ||
                                                    surface->drawableHeight() != renderer->height)) {
            surface->setDrawableSize(renderer->width, renderer->height);
            needsDisplay = true;
        }
    }

    // 6. Pending changes: light intensity, geometry, environment, camera.
    applyPendingChanges();

    // 7. Look.
    const bool isMoving = moving(now);
    if (lookDirty || (isMoving && now - lastLookRefresh > 0.1) || (!isMoving && wasMoving)) {
        refreshLook(now, lookDirty);
        lookDirty = false;
    }
    easeLook(float(dt));
    wasMoving = isMoving;

    // 8. The preview snapshot waits for the buffers in flight, then is taken once.
    if (options.snapshotAfterFrames && renderedFrames >= std::int64_t(*options.snapshotAfterFrames) &&
        !snapshotTaken) {
        if (inflight == 0 && services_.snapshotAndQuit) {
            snapshotTaken = true;
            services_.snapshotAndQuit(*this);
        }
        return;
    }

    // 9. Hybrid road.
    if (hybridCapable() && drawHybrid(now)) {
        publishStats(now);
        return;
    }

    // 10. Path-tracing road, at most two buffers in flight.
    hybridDisplayValid = false;
    if (inflight >= kMaxInFlight) return;
    drawPathTraced(now, surface);
}

void AppModel::applyPendingChanges() {
    if (intensityDirty && !geomDirty) {
        const float intensity = float(lightIntensity_);
        if (!lightsOn_ || !renderer->updateLightIntensity(intensity, baseEmissiveNits * intensity))
            geomDirty = true;
    }
    intensityDirty = false;
    if (geomDirty) {
        applyRendererSettings();
        quietGeometryLog = true;
        try {
            renderer->buildGeometry();
            renderer->resetAccumulation(false);
        } catch (const std::exception& e) {
            setBanner(std::string("Geometry rebuild failed: ") + e.what());
        }
        geomDirty = false;
    }
    if (envDirty) {
        EnvironmentPreset env = EnvironmentPreset::preset(time_);
        env.sunElevationDeg = float(sunElevation_);
        env.sunAzimuthDeg = float(sunAzimuth_);
        try {
            renderer->setEnvironment(env);
        } catch (const std::exception& e) {
            setBanner(std::string("Could not set the sky: ") + e.what());
        }
        envDirty = false;
    }
    if (cameraDirty) {
        if (hybridCapable()) {
            RealtimeSeam::setCamera(*raster, currentCameraDef());
            ptCameraStale = true;
        } else {
            renderer->camera = currentCameraDef();
            renderer->resetAccumulation(false);
            if (raster) RealtimeSeam::setCamera(*raster, std::nullopt);
            ptCameraStale = false;
        }
        cameraDirty = false;
    }
}

void AppModel::drawPathTraced(double now, const std::shared_ptr<DrawingSurface>& surface) {
    // 11. The sample target.
    std::int64_t target = 0;
    bool unlimited = false;
    if (mode_ == RenderMode::preview) {
        target = targetSpp_;
        unlimited = targetSpp_ == 0;
    } else if (mode_ == RenderMode::final && finalJob) {
        target = finalJob->spp;
    }
    const std::int64_t remaining = remainingSamples(target, renderer->sampleCount);
    const bool finished = mode_ == RenderMode::finalDone || (!unlimited && remaining < 1);

    // 12. A finished image is presented once.
    if (!needsDisplay && finished) {
        publishStats(now);
        return;
    }
    // 13. Whether this frame presents.
    const bool present =
        needsDisplay || mode_ == RenderMode::preview || now - lastDisplay > kFinalPresentSeconds;

    // 14. Samples.
    auto commandBuffer = renderer->queue->makeCommandBuffer();
    if (!commandBuffer) return;
    commandBuffer->setLabel("session samples");
    std::int64_t samples = 0;
    if (!finished) {
        const bool movingPreview = mode_ == RenderMode::preview && moving(now);
        samples = movingPreview ? 1
                                : std::min(unlimited ? sppPerBuffer : std::max<std::int64_t>(remaining, 0),
                                           sppPerBuffer);
        if (samples > 0) renderer->encodeSamples(*commandBuffer, samples);
    }

    // 15. The measured scene white balance, often while few samples exist. Encoded on the queue: the draw
    // loop never waits for it.
    std::shared_ptr<std::optional<float3>> measured;
    if (measuresSceneWhiteBalance() && !finished && now - lastWhiteBalance > 0.12 &&
        (now - lastWhiteBalance > 1.0 || renderer->sampleCount < 64)) {
        // The encoded work keeps the buffers alive; the result is read from the completed work.
        measured = SceneWhiteBalance::encodeMeasure(*commandBuffer, renderer->accum, renderer->guideA,
                                                    renderer->width, renderer->height);
        lastWhiteBalance = now;
    }

    // 16. Present.
    if (present && surface) {
        if (std::shared_ptr<gpu::Texture> drawable = surface->nextDrawable()) {
            renderer->temporal.mfxSuspended = mode_ == RenderMode::preview && moving(host_->mediaTime());
            renderer->encodeToneMap(*commandBuffer, drawable, displayDenoise());
            renderer->temporal.mfxSuspended = false;
            surface->present(*commandBuffer, std::move(drawable));
            needsDisplay = false;
            lastDisplay = now;
        }
    }

    // 17. Commit with a completion that reports back on the main thread.
    inflight += 1;
    std::weak_ptr<AppModel> weak = weak_from_this();
    const std::int64_t stamp = generation;
    const bool finalBuffer = mode_ == RenderMode::final;
    commandBuffer->addCompletedHandler([weak, samples, stamp, finalBuffer, measured](gpu::CommandBuffer& cb) {
        const bool ok = cb.status() == gpu::CommandBufferStatus::completed;
        const double gpu = cb.gpuEndTime() - cb.gpuStartTime();
        const std::string failure = ok || !cb.error() ? std::string() : cb.error()->description;
        MainThreadQueue::shared().post([weak, samples, gpu, stamp, finalBuffer, ok, failure, measured] {
            if (auto self = weak.lock()) {
                if (ok) {
                    if (measured && *measured && self->renderer) self->renderer->sceneIlluminant = **measured;
                    self->completed(samples, gpu, stamp, finalBuffer);
                } else {
                    self->bufferFailed(failure, stamp, finalBuffer);
                }
            }
        });
    });
    commandBuffer->commit();
    renderedFrames += 1;
    publishStats(now);
}

void AppModel::completed(std::int64_t samples, double gpu, std::int64_t stamp, bool finalBuffer) {
    assertMainThread();
    inflight -= 1;
    rateCount += samples;
    if (samples >= 1 && gpu > 0) {
        const double target = finalBuffer ? kFinalBufferSeconds : kPreviewBufferSeconds;
        const double perBuffer = std::floor(target / (gpu / double(samples)));
        sppPerBuffer = std::int64_t(std::clamp(perBuffer, 1.0, double(kMaxSamplesPerBuffer)));
    }
    if (finalBuffer && stamp == generation && finalJob && mode_ == RenderMode::final) progressFinal(samples);
}

void AppModel::bufferFailed(const std::string& failure, std::int64_t stamp, bool finalBuffer) {
    assertMainThread();
    inflight -= 1;
    // A failed buffer's samples never count and it presented nothing: the accumulation, which may hold a
    // part of them, starts over and the frame is drawn again.
    if (renderer) renderer->resetAccumulation(false);
    needsDisplay = true;
    if (!bufferFailureLogged) {
        bufferFailureLogged = true;
        appendLog("a command buffer failed: " + failure);
    }
    if (finalBuffer && stamp == generation && mode_ == RenderMode::final) {
        cancelFinalRender();
        stats.setFinalResult("Final render failed: " + failure);
    }
}


} // namespace qm
