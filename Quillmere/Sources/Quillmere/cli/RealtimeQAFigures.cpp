// The realtime QA modes' figures and lines, free of the renderer.
#include <algorithm>
#include <cmath>

#include "cli/RealtimeQA.hpp"
#include "support/Percentile.hpp"
#include "support/StringFormat.hpp"

namespace qm::RealtimeQA {

// Completion times 1.00, 1.01, 1.03 and 1.04 s give gaps of 10, 20 and 10 ms: average 13.33,
// median 10, maximum 20. Sorting the times first keeps every gap non-negative even when handlers
// ran out of order.
BenchFigures benchFigures(std::vector<double> completionTimes) {
    BenchFigures f;
    std::sort(completionTimes.begin(), completionTimes.end());
    // One completion time has no neighbour to measure against, so fewer than two leave all figures
    // at 0.
    if (completionTimes.size() < 2) return f;
    std::vector<double> s;
    s.reserve(completionTimes.size() - 1);
    for (std::size_t i = 1; i < completionTimes.size(); ++i)
        s.push_back(completionTimes[i] - completionTimes[i - 1]);
    std::sort(s.begin(), s.end());
    const std::size_t m = s.size();
    double sum = 0;
    for (double v : s) sum += v;
    f.average = sum / double(m) * 1000.0;
    // With an even number of gaps this is the upper of the two middle ones: index 2 of 4.
    f.median = s[m / 2] * 1000.0;
    f.p95 = s[percentile95Index(m)] * 1000.0;
    f.max = s[m - 1] * 1000.0;
    return f;
}

std::string benchLine(const BenchRun& r) {
    const std::string note =
        r.drawnWidth == r.width && r.drawnHeight == r.height
            ? std::string()
            : formatted(" (drawn at %lldx%lld, upscaled)", (long long)r.drawnWidth, (long long)r.drawnHeight);
    // Wall figures come from the whole run, not from the gaps: 300 frames in 2.5 s are 120.0 fps
    // and 8.33 ms per frame. Zero time or zero frames print 0 instead of dividing by zero.
    const double fps = r.wallSeconds > 0 ? double(r.frames) / r.wallSeconds : 0.0;
    const double msPerFrame = r.frames > 0 ? r.wallSeconds / double(r.frames) * 1000.0 : 0.0;
    return formatted(
        "bench-raster: %lld frames at %lldx%lld%s (4x MSAA, %lld lamp points, %lld probes): GPU frame "
        "time avg %.2f ms, median %.2f ms, p95 %.2f ms, max %.2f ms; wall %.1f fps (%.2f ms/frame)",
        (long long)r.frames, (long long)r.width, (long long)r.height, note.c_str(), (long long)r.lampPoints,
        (long long)r.probes, r.figures.average, r.figures.median, r.figures.p95, r.figures.max, fps,
        msPerFrame);
}

// Height and length of d are kept. A quarter turn takes (1, 0, 0) to (0, 0, -1).
float3 panDirection(float3 d, float theta) {
    const float c = std::cos(theta), s = std::sin(theta);
    return float3(c * d.x + s * d.z, d.y, -s * d.x + c * d.z);
}

// The eye is settled first because the fallback target is built from it, which keeps the fallback
// view direction from being zero.
void panAxes(const SceneDescription::CameraDef& camera, float3& eye, float3& target) {
    eye = camera.eye.size() >= 3 ? float3(camera.eye[0], camera.eye[1], camera.eye[2]) : float3(0.0f);
    target = camera.target.size() >= 3 ? float3(camera.target[0], camera.target[1], camera.target[2])
                                       : eye + float3(1, 0, 0);
}

std::vector<std::uint8_t> cropRGBA(const std::vector<std::uint8_t>& rgba, std::int64_t frameWidth,
                                   std::int64_t frameHeight, std::int64_t width, std::int64_t height) {
    return cropFrame(rgba, 4, frameWidth, frameHeight, width, height);
}

} // namespace qm::RealtimeQA
