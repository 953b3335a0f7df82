/*
 * Renders one camera twice, first with the path tracer and then with the realtime renderer, and
 * reduces both frames to comparable figures. The path-traced side has to finish first, because its
 * exposure and white-balance gains are applied to both frames. Sample batches and realtime frames
 * pass through one commit-and-wait helper, which supplies the GPU times and turns a failed buffer
 * into an exception. Host copies of both frames, cut to the same W x H layout, then feed the
 * statistics, the printed lines and the combined PNG.
 */
#include "cli/ParityComparison.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "cli/CLIError.hpp"
#include "cli/ParityFigures.hpp"
#include "cli/RealtimeQA.hpp"
#include "cli/SideBySide.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "model/ColorMath.hpp"
#include "pathtracer/Exposure.hpp"
#include "pathtracer/FrameReadback.hpp"
#include "pathtracer/RadianceStats.hpp"
#include "pathtracer/Renderer.hpp"
#include "pathtracer/RendererError.hpp"
#include "raster/RasterRenderer.hpp"
#include "support/Environment.hpp"
#include "support/StringFormat.hpp"

namespace qm::ParityComparison {

namespace {

using Clock = std::chrono::steady_clock;
using ParityFigures::Colour;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Commits, waits and returns the buffer's GPU seconds; a failed buffer ends the comparison.
double commitAndWait(gpu::CommandBuffer& cb, const char* what) {
    cb.commit();
    cb.waitUntilCompleted();
    if (const auto error = cb.error())
        throw RendererError::buildFailed(std::string(what) + " failed: " + error->description);
    // GPU start and end times describe a finished buffer, so they are read only after the wait and
    // the error check.
    return cb.gpuEndTime() - cb.gpuStartTime();
}

// A null buffer becomes an exception here, so callers dereference the result without testing it.
std::shared_ptr<gpu::CommandBuffer> commandBuffer(Renderer& renderer) {
    std::shared_ptr<gpu::CommandBuffer> cb = renderer.queue->makeCommandBuffer();
    if (!cb) throw RendererError::buildFailed("could not make a command buffer for the parity comparison");
    return cb;
}

// One realtime frame at W x H, waited for; its GPU seconds.
double rasterFrame(Renderer& renderer, RasterRenderer& raster, std::int64_t w, std::int64_t h, bool measure) {
    auto cb = commandBuffer(renderer);
    // A refused frame throws before the commit, so its buffer is dropped without reaching the GPU.
    if (!raster.encodeFrame(cb, w, h, measure)) {
        throw RendererError::buildFailed("could not draw a realtime frame of " + std::to_string(w) + "x" +
                                         std::to_string(h) +
                                         (raster.lastError.empty() ? "" : ": " + raster.lastError));
    }
    return commitAndWait(*cb, "the realtime frame");
}

std::string rgbText(const char* format, const Colour& c) {
    return formatted(format, c[0], c[1], c[2]);
}

} // namespace

void run(const CLIOptions& options, Renderer& renderer, RasterRenderer& raster,
         const SceneDescription::CameraDef& camera, const std::optional<std::filesystem::path>& outURL,
         Clock::time_point t0, const Print& print) {
    // Checked ahead of all GPU work, so a missing output path fails at once and not after the path
    // tracing.
    if (!outURL) throw CLIError("--parity needs --out");
    const std::int64_t W = options.width, H = options.height;
    const std::uint64_t pixels = std::uint64_t(W) * std::uint64_t(H);
    // Decided before tracing and used twice: for the path tracer's own measurement below and for
    // the realtime renderer's at the end.
    const bool measured = Exposure::activeWhiteBalance(renderer.settings, renderer.environment).kind ==
                          WhiteBalance::Kind::scene;

    // Path traced: one buffer in flight, batches sized for about 0.15 s of device time.
    const Clock::time_point ptStart = Clock::now();
    // The first batch is a single sample, since nothing is known yet about the cost of one.
    std::int64_t done = 0, batch = 1;
    while (done < options.spp) {
        // The last batch is cut to what remains, so the total is exactly options.spp.
        const std::int64_t n = std::min(batch, options.spp - done);
        auto cb = commandBuffer(renderer);
        renderer.encodeSamples(*cb, n);
        const double g = commitAndWait(*cb, "path tracing");
        // Time per sample decides the next size: one sample taking 0.04 s gives 0.15 / 0.04 =
        // 3.75, so 3 samples follow. A sample slower than 0.15 s truncates to 0 and is raised to
        // 1, which keeps the loop advancing. A reported time of zero keeps the previous size.
        if (g > 0) batch = std::int64_t(std::clamp(std::trunc(0.15 / (g / double(n))), 1.0, 64.0));
        done += n;
    }
    // Placed after the last batch and before the image and the gains are read, so that both reads
    // follow a measurement of the complete accumulation.
    if (measured) renderer.measureSceneWhiteBalance();
    const std::vector<std::uint8_t> traced = renderer.readRGBA8(options.denoise, false);
    const RadianceStats stats = renderer.radianceStats();
    const std::vector<float4> accum = FrameReadback::readFloat4s(renderer.queue, renderer.accum, pixels);
    // The later lambdas index this vector up to `pixels` without a bounds test of their own, so a
    // short read-back must stop here.
    if (accum.size() != pixels) throw RendererError::buildFailed("could not read back the path-traced frame");
    // One cap, taken from the path tracer's exposure, serves both frames; separate caps would
    // shift the luminance ratio by themselves.
    const float cap = ParityFigures::pixelCap(renderer.effectiveEV100());
    const Colour ptMean = ParityFigures::meanColor(accum, pixels, cap);
    // The same mean without the cap; its distance from ptMean shows how much light sits in the
    // pixels the cap scales down.
    const Colour ptOpen = ParityFigures::meanColor(accum, pixels, std::numeric_limits<float>::infinity());
    print(formatted("parity: path traced %lld spp in %.1f s, white balance %s", (long long)options.spp,
                    secondsSince(ptStart), renderer.whiteBalanceDescription().c_str()));

    // Realtime: 20 frames of warm-up, then the median GPU time of five.
    for (int i = 0; i < 20; ++i) rasterFrame(renderer, raster, W, H, false);
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) times.push_back(rasterFrame(renderer, raster, W, H, false));
    std::sort(times.begin(), times.end());
    // Element 2 of five sorted times is the median: 4, 5, 5, 6 and 20 ms give 5 ms, so one slow
    // frame does not move it.
    const double rasterMs = times[2] * 1000.0;
    // The renderer's targets have their own width and height, so both read-backs are cropped to W
    // x H; index i then means the same pixel as in accum. They hold the last timed frame.
    const std::vector<std::uint8_t> drawn =
        RealtimeQA::cropFrame(raster.readBack(raster.ldrTex, 4), 4, raster.width, raster.height, W, H);
    const std::vector<float3> radiance =
        RealtimeQA::cropFrame(raster.readRadiance(), 1, raster.width, raster.height, W, H);
    if (drawn.size() != pixels * 4 || radiance.size() != pixels)
        throw RendererError::buildFailed("could not read back the realtime frame");
    const Colour rasterMean = ParityFigures::cappedMean(radiance, cap);

    // Both chromaticities use the path tracer's gains, so a difference between them comes from the
    // rendered colours and not from two white balances.
    const float3 gains = renderer.whiteBalanceGains();
    const Colour rasterChroma = ParityFigures::chromaticity(rasterMean, gains);
    const Colour ptChroma = ParityFigures::chromaticity(ptMean, gains);

    // The realtime renderer's own white balance, measured but not applied (the first sets the next cap).
    std::string note;
    // These extra frames are drawn after `drawn` and `radiance` were copied, so they cannot alter
    // the compared picture. The note stays empty when no white balance comes back.
    if (measured) {
        std::optional<float3> own;
        for (int i = 0; i < 2; ++i) {
            rasterFrame(renderer, raster, W, H, true);
            own = raster.readWhiteBalance();
        }
        if (own) {
            const float3 rg = ColorMath::whiteBalanceGains(*own);
            note = formatted(", raster's own auto WB gains %.3f %.3f %.3f (path tracer %.3f %.3f %.3f)", rg.x,
                             rg.y, rg.z, gains.x, gains.y, gains.z);
        }
    }

    if (Environment::process().value("QM_WBDEBUG")) {
        const std::vector<float4> guideA =
            FrameReadback::readFloat4s(renderer.queue, renderer.guideA, pixels);
        // Dividing by the weight needs no test here, because whiteBalanceEstimate() calls value(i)
        // only for pixels whose weight is positive. Both estimates share accum and guideA, so they
        // differ only in the colour source.
        const float3 ptGains = ParityFigures::whiteBalanceEstimate(
            [&](std::size_t i) { return float3(accum[i]) / accum[i].w; }, accum, guideA, pixels);
        const float3 rasterGains = ParityFigures::whiteBalanceEstimate(
            [&](std::size_t i) { return radiance[i]; }, accum, guideA, pixels);
        print(formatted("wbdebug: CPU gains path traced %.3f %.3f %.3f, raster %.3f %.3f %.3f", ptGains.x,
                        ptGains.y, ptGains.z, rasterGains.x, rasterGains.y, rasterGains.z));
    }

    const float Lr = float(ParityFigures::luminance(rasterMean));
    const float Lp = float(ParityFigures::luminance(ptMean));
    // The floor keeps a black path-traced frame from dividing by zero. A raster mean of 120 over a
    // traced mean of 100 gives 1.2.
    const float ratio = Lr / std::max(Lp, 1e-6f);
    print(formatted(
        "parity: %s mean luminance raster %.1f / path traced %.1f cd/m2 = %.3f (pixels capped at 16 x "
        "white; uncapped path traced mean %.1f, median %.1f); white-balanced chromaticity raster r %.4f "
        "g %.4f b %.4f, path traced r %.4f g %.4f b %.4f; displayed sRGB mean raster %s, path traced "
        "%s; raster frame %.2f ms GPU%s",
        camera.name.c_str(), Lr, Lp, ratio, ParityFigures::luminance(ptOpen), stats.median, rasterChroma[0],
        rasterChroma[1], rasterChroma[2], ptChroma[0], ptChroma[1], ptChroma[2],
        rgbText("%.1f %.1f %.1f", ParityFigures::srgbMean(drawn)).c_str(),
        rgbText("%.1f %.1f %.1f", ParityFigures::srgbMean(traced)).c_str(), rasterMs, note.c_str()));
    print("parity: tile ratios (raster / path traced, 4 x 3, top row first): " +
          ParityFigures::tileRatios(radiance, accum, W, H, cap));

    // The label order follows the image order of the write() call below, realtime first; change
    // both together.
    const std::vector<std::string> labels = {formatted("Realtime raster  %.1f ms", rasterMs),
                                             "Path traced  " + std::to_string(options.spp) + " spp"};
    const std::string footer =
        formatted("%s \u00b7 %s \u00b7 mean luminance raster / path traced = %.2f", camera.name.c_str(),
                  std::string(rawValue(renderer.environment.time)).c_str(), ratio);
    SideBySide::write(drawn, traced, W, H, labels, footer, *outURL);
    print(formatted("wrote %s  (total %.2fs)", outURL->string().c_str(), secondsSince(t0)));
}

} // namespace qm::ParityComparison
