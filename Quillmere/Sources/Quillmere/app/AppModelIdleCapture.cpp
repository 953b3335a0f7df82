// The QA modes that save what the viewport shows without a window grab: the idle capture (a simulated drag,
// then timed PNGs) and the preview snapshot. Both end the process with a status.
#include <cmath>
#include <cstdio>
#include <deque>

#include "app/AppModel.hpp"
#include "cli/PNGWriter.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Texture.hpp"
#include "pathtracer/Renderer.hpp"
#include "raster/RasterRenderer.hpp"
#include "support/FloatFormat.hpp"

namespace qm {

namespace {

// The idle capture's step, on the main queue.
constexpr double kIdleTickSeconds = 0.004;
// Seconds after the last moment's due time at which an unfinished idle capture gives up.
constexpr double kIdleGraceSeconds = 120;

// The state belongs to the scheduled steps: each pending step holds a shared_ptr to it, so it
// lives exactly as long as the series goes on.
struct IdleCaptureState {
    double t0 = 0;
    // The whole list is kept for the timeout, while the queue below is used up from its front.
    // Both uses count on ascending times: only the front is compared with the clock, and the last
    // entry is taken as the latest moment.
    std::vector<double> times;
    std::deque<double> remaining;
    // Empty until the simulated drag has been made. The capture times count from this moment, not
    // from t0.
    std::optional<double> dragAt;
    std::string prefix;
    double after = 0;
    bool failed = false;
};

// Declared ahead because the step and its scheduling function call each other.
void idleTick(std::weak_ptr<AppModel> weak, AppHost* host, std::shared_ptr<IdleCaptureState> state);

// The model is held weakly, so a waiting step doesn't keep it alive. The host is a raw pointer and
// must still exist when the step runs, because it is needed to end the process even when the model
// is gone.
void scheduleIdleTick(std::weak_ptr<AppModel> weak, AppHost* host, std::shared_ptr<IdleCaptureState> state) {
    host->schedule(kIdleTickSeconds, [weak, host, state] { idleTick(weak, host, state); });
}

// One step does at most one thing: it gives up, makes the drag or saves a single image. It then
// schedules the next step, unless it has ended the process, so each exitProcess call is followed
// by a return.
void idleTick(std::weak_ptr<AppModel> weak, AppHost* host, std::shared_ptr<IdleCaptureState> state) {
    const auto self = weak.lock();
    if (!self) {
        host->exitProcess(1);
        return;
    }
    const double now = host->mediaTime();
    const double last = state->times.empty() ? 0.0 : state->times.back();
    // Tested before the drag and the captures, so the limit also covers a series that never gets
    // to its next image. With a delay of 5 s and a last moment of 10 s, the run gives up once more
    // than 135 s have passed since t0.
    if (AppModel::idleCaptureTimedOut(now, state->t0, state->after, last)) {
        host->printLine("idle-capture: timeout");
        host->exitProcess(2);
        return;
    }
    if (!state->dragAt) {
        if (now - state->t0 >= state->after) {
            // One point of horizontal drag: the camera has just moved.
            self->look(1, 0);
            // The clock is read again so that the time spent in look isn't counted as time since
            // the drag.
            state->dragAt = host->mediaTime();
        }
        scheduleIdleTick(weak, host, state);
        return;
    }
    const double since = now - *state->dragAt;
    // A step that comes late still saves its image, and a second moment already due is served by
    // the next step. The file name carries the requested time, while the printed line carries the
    // time really passed.
    if (!state->remaining.empty() && self->renderer && since >= state->remaining.front()) {
        const double t = state->remaining.front();
        // Removed before the attempt, so an image that fails is not tried again and the series can
        // still reach its end.
        state->remaining.pop_front();
        const std::filesystem::path png = state->prefix + "_t" + AppModel::idleCaptureTimeText(t) + ".png";
        try {
            const ShownImage image = self->idleImage();
            PNGWriter::write(image.rgba, image.width, image.height, png);
            char line[256];
            std::snprintf(
                line, sizeof line,
                "idle-capture t=%.2f spp=%u fade=%.2f ray-tracing=%s display=%lldx%lld pt=%lldx%lld", since,
                self->renderer->sampleCount, self->fadeWeight, self->ptActive ? "yes" : "no",
                static_cast<long long>(image.width), static_cast<long long>(image.height),
                static_cast<long long>(self->renderer->width),
                static_cast<long long>(self->renderer->height));
            host->printLine(line);
        } catch (const std::exception& e) {
            // The series goes on; the run's status tells that an image is missing.
            host->printLine("idle-capture: " + png.string() + ": " + e.what());
            state->failed = true;
        }
        if (state->remaining.empty()) {
            host->exitProcess(state->failed ? 1 : 0);
            return;
        }
    }
    scheduleIdleTick(weak, host, state);
}

} // namespace

std::string AppModel::idleCaptureTimeText(double seconds) {
    return formatFloat(seconds);
}

bool AppModel::idleCaptureTimedOut(double now, double t0, double after, double last) {
    return now - t0 > after + last + kIdleGraceSeconds;
}

// The size is taken from the same renderer as the pixels, because the realtime display and the
// path tracer keep their own dimensions.
ShownImage AppModel::idleImage() {
    assertMainThread();
    if constexpr (hybridDisplayBuilt) {
        // The realtime display only once it holds a composite; before, the path tracer's image.
        if (hybridCapable() && hybridDisplayValid)
            return ShownImage{raster->readDisplay(), raster->displayW, raster->displayH};
    }
    return ShownImage{renderer->readRGBA8(displayDenoise(), false), renderer->width, renderer->height};
}

// Returns at once; the work is done by the scheduled steps. The arguments are therefore copied
// into the state, as the caller's may be gone when the first step runs.
void AppModel::runIdleCapture(const std::vector<double>& times, const std::string& prefix, double after) {
    assertMainThread();
    auto state = std::make_shared<IdleCaptureState>();
    state->t0 = host_->mediaTime();
    state->times = times;
    state->remaining.assign(times.begin(), times.end());
    state->prefix = prefix;
    state->after = after;
    scheduleIdleTick(weak_from_this(), host_.get(), std::move(state));
}

// Works in one blocking pass: the tone map is encoded into a texture of the renderer's size, the
// GPU is waited for, and the pixels are copied out and written as a PNG.
void AppModel::snapshotAndQuit() {
    assertMainThread();
    if (!renderer) return;
    const std::int64_t w = renderer->width, h = renderer->height;
    // Returns nothing, so the checks below can report, ask for status 1 and leave the method in a
    // single return statement.
    const auto fail = [this](const std::string& reason) {
        host_->printLine("snapshot failed: " + reason);
        host_->exitProcess(1);
    };
    gpu::TextureDescriptor descriptor = gpu::TextureDescriptor::texture2D(
        gpu::PixelFormat::rgba8Unorm, std::uint32_t(w), std::uint32_t(h), false);
    descriptor.usage = gpu::textureUsageShaderRead | gpu::textureUsageShaderWrite;
    // Shared storage lets the CPU read the pixels straight from the texture with getBytes.
    descriptor.storageMode = gpu::StorageMode::shared;
    const std::shared_ptr<gpu::Texture> texture = renderer->device->makeTexture(descriptor);
    if (!texture) return fail("could not make a " + std::to_string(w) + "x" + std::to_string(h) + " texture");
    const std::shared_ptr<gpu::CommandBuffer> commandBuffer = renderer->queue->makeCommandBuffer();
    if (!commandBuffer) return fail("could not make a command buffer");
    commandBuffer->setLabel("preview snapshot");
    if (!renderer->encodeToneMap(*commandBuffer, texture, displayDenoise()))
        return fail("could not encode the tone map");
    commandBuffer->commit();
    // The pixels may be read only after the GPU has finished; without the wait getBytes could copy
    // an incomplete image. The status is checked next because a finished wait doesn't mean
    // success.
    commandBuffer->waitUntilCompleted();
    if (commandBuffer->status() != gpu::CommandBufferStatus::completed)
        return fail(commandBuffer->error() ? commandBuffer->error()->description : "the tone map failed");
    // Four bytes a pixel with no padding between rows: 1920 by 1080 needs 8,294,400 bytes, in rows
    // of 7,680.
    std::vector<std::uint8_t> rgba(std::size_t(w * h * 4));
    texture->getBytes(rgba.data(), std::size_t(w) * 4,
                      gpu::Region::make2D(0, 0, std::uint32_t(w), std::uint32_t(h)), 0);
    const std::filesystem::path png = options.out.value_or("preview_snapshot.png");
    try {
        PNGWriter::write(rgba, w, h, png);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Converting a NaN, an infinity or a value beyond the 64-bit range to an integer is undefined
    // in C++, so such a rate is printed as 0. The bound of 9e18 lies just under the largest value,
    // about 9.22e18.
    const std::int64_t rate = std::isfinite(sppRate) && std::fabs(sppRate) < 9e18 ? std::int64_t(sppRate) : 0;
    host_->printLine("preview snapshot: " + std::filesystem::absolute(png).string() + "  " +
                     std::to_string(renderer->sampleCount) + " spp, " + std::to_string(renderedFrames) +
                     " frames, " + std::to_string(rate) + " spp/s, " + std::to_string(w) + "x" +
                     std::to_string(h));
    host_->exitProcess(0);
}

} // namespace qm
