// Final renders' progress and end, the save panel, the suggested file name and the PNG export.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "app/AppModel.hpp"
#include "cli/PNGWriter.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "pathtracer/Renderer.hpp"
#include "support/MainThreadQueue.hpp"
#include "support/StringFormat.hpp"

namespace qm {

namespace {
// Samples a hybrid preview is topped up to before it is saved.
constexpr std::uint32_t kSaveSamples = 8;
} // namespace

void AppModel::progressFinal(std::int64_t samples) {
    if (!finalJob) return;
    FinalJob& job = *finalJob;
    job.completed += samples;
    const double elapsed = host_->wallTime() - job.start;
    const double rate = double(job.completed) / std::max(elapsed, 0.001);
    const double left = double(job.spp - job.completed) / std::max(rate, 0.001);
    stats.setFinalProgress(double(job.completed) / double(job.spp));
    stats.setFinalStatus(formatted("%lld / %lld spp \u00b7 %.1f spp/s \u00b7 %s left",
                                   (long long)job.completed, (long long)job.spp, rate,
                                   duration(left).c_str()));
    // Must stay the last statement: finishFinal() resets finalJob, which leaves the job reference
    // dangling.
    if (job.completed >= job.spp) finishFinal();
}

void AppModel::finishFinal() {
    assertMainThread();
    if (!renderer || !finalJob) return;
    // A copy, because finalJob is reset below while the size, sample count and output path are
    // still needed.
    const FinalJob job = *finalJob;
    const double elapsed = host_->wallTime() - job.start;
    // The draw loop measures only at intervals and stops once the target is reached, so the last
    // samples are measured here, before the image is shown or saved.
    if (measuresSceneWhiteBalance()) renderer->measureSceneWhiteBalance();
    setMode(RenderMode::finalDone);
    // Final presents are throttled and a finished image is skipped unless this is set; without it
    // the last samples might never reach the screen.
    needsDisplay = true;
    stats.setFinalProgress(1);
    stats.setFinalStatus("");
    stats.setFinalResult(formatted("Final %lld \u00d7 %lld, %lld spp in %.1f s (%.1f spp/s)",
                                   (long long)job.width, (long long)job.height, (long long)job.spp, elapsed,
                                   double(job.spp) / std::max(elapsed, 0.001)));
    const auto counters = statisticsCounters();
    appendLog(formatted("final render done: %lld spp at %lldx%lld in %.2f s; NaN/Inf samples %u, dropped %u",
                        (long long)job.spp, (long long)job.width, (long long)job.height, elapsed, counters[0],
                        counters[1]));
    // In finalDone the draw loop keeps the renderer's present size, so the finished image survives
    // the end of its job and can still be saved.
    finalJob.reset();
    if (job.output) {
        savePNG(*job.output);
    } else {
        // The panel goes through the host's scheduler instead of opening inside the buffer
        // completion that led here, and the weak pointer lets the session end first.
        std::weak_ptr<AppModel> weak = weak_from_this();
        host_->schedule(0, [weak] {
            if (auto self = weak.lock()) self->presentSavePanel();
        });
    }
}

// Blocks the calling thread until the queue has reached the copy. Two zeros can also mean that the
// counters could not be read.
std::array<std::uint32_t, 2> AppModel::statisticsCounters() const {
    std::array<std::uint32_t, 2> counters{0, 0};
    if (!renderer || !renderer->stats || renderer->stats->length() < sizeof counters) return counters;
    // Read in queue order: the kernels that count may still be running.
    auto commandBuffer = renderer->queue->makeCommandBuffer();
    if (!commandBuffer) return counters;
    // Shared with the encoded work, which owns its target and source itself instead of pointing
    // into this stack frame.
    auto copy = std::make_shared<std::array<std::uint32_t, 2>>(counters);
    const std::shared_ptr<gpu::Buffer> stats = renderer->stats;
    commandBuffer->encodeWork([copy, stats] { std::memcpy(copy->data(), stats->contents(), sizeof *copy); });
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    return commandBuffer->status() == gpu::CommandBufferStatus::completed ? *copy : counters;
}

std::string AppModel::suggestedFileName() const {
    std::string camera = "free";
    if (cameraSelection_ != freeCamera) {
        camera = cameraSelection_;
        // A slash in the camera's name would be read as a folder separator: "a/b" becomes "a-b".
        std::replace(camera.begin(), camera.end(), '/', '-');
    }
    const std::int64_t w = renderer ? renderer->width : 0, h = renderer ? renderer->height : 0;
    const std::uint32_t spp = renderer ? renderer->sampleCount : 0;
    return "house-" + camera + "-" + std::string(rawValue(time_)) + "-" + std::to_string(w) + "x" +
           std::to_string(h) + "-" + std::to_string(spp) + "spp.png";
}

void AppModel::presentSavePanel() {
    assertMainThread();
    if (!renderer || !hasModel_) return host_->beep();
    const bool hybridPreview = hybridCapable();
    // A hybrid preview may pass with no samples, since savePNG() renders the missing ones.
    if (renderer->sampleCount == 0 && !hybridPreview) return host_->beep();
    SavePanelRequest request;
    request.fileExtension = "png";
    request.suggestedName = suggestedFileName();
    request.message = mode_ == RenderMode::finalDone
                          ? "Save the final render"
                          : "Save the current preview image (" + std::to_string(renderer->width) +
                                " \u00d7 " + std::to_string(renderer->height) + ", " +
                                std::to_string(renderer->sampleCount) + " spp)";
    std::weak_ptr<AppModel> weak = weak_from_this();
    host_->presentSavePanel(request, [weak](std::optional<std::filesystem::path> url) {
        auto self = weak.lock();
        if (self && url) self->savePNG(*url);
    });
}

bool AppModel::savePNG(const std::filesystem::path& url) {
    assertMainThread();
    if (!renderer) return false;
    // A hybrid preview may show raster frames of a newer camera: save the path tracer's view of it.
    if (hybridCapable()) {
        // Samples of the earlier camera cannot be mixed with the new view, so accumulation
        // restarts before the top-up.
        if (ptCameraStale) {
            renderer->camera = currentCameraDef();
            renderer->resetAccumulation(false);
            ptCameraStale = false;
        }
        // With 3 samples present, 5 are added; with 8 or more, none. The check also keeps the
        // unsigned subtraction below from wrapping.
        if (renderer->sampleCount < kSaveSamples) {
            auto commandBuffer = renderer->queue->makeCommandBuffer();
            if (commandBuffer) {
                commandBuffer->setLabel("save top-up");
                const std::uint32_t before = renderer->sampleCount;
                renderer->encodeSamples(*commandBuffer, kSaveSamples - before);
                commandBuffer->commit();
                commandBuffer->waitUntilCompleted();
                if (commandBuffer->status() != gpu::CommandBufferStatus::completed) {
                    // A failed top-up saves nothing: its samples were never made.
                    const std::string why = commandBuffer->error() ? commandBuffer->error()->description : "";
                    setAlert(AlertInfo::make("Could not save the PNG", "rendering the image failed: " + why));
                    return false;
                }
            }
        }
    }
    // Also reached when no command buffer could be made for the top-up: existing samples are still
    // saved, while an empty image ends here without an alert.
    if (renderer->sampleCount == 0) return false;
    try {
        const std::vector<std::uint8_t> rgba = renderer->readRGBA8(displayDenoise(), false);
        PNGWriter::write(rgba, renderer->width, renderer->height, url);
    } catch (const std::exception& e) {
        setAlert(AlertInfo::make("Could not save the PNG", e.what()));
        return false;
    }
    appendLog("saved " + url.string() + " (" + std::to_string(renderer->width) + "x" +
              std::to_string(renderer->height) + ", " + std::to_string(renderer->sampleCount) + " spp)");
    return true;
}

} // namespace qm
