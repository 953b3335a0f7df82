// The three status lines, the clock label and the duration text.
#include <algorithm>
#include <cmath>

#include "app/AppModel.hpp"
#include "app/LocalCalendar.hpp"
#include "app/RealtimeSeam.hpp"
#include "pathtracer/Renderer.hpp"
#include "support/StringFormat.hpp"
#include "support/TextCase.hpp"

namespace qm {

namespace {

constexpr const char* kSep = " \u00b7 ";
// The sample rate is averaged over at least this long, while the text is renewed about twice as
// often, so several updates can show the same rate.
constexpr double kRateWindowSeconds = 0.5;
constexpr double kPublishSeconds = 0.25;

// Changes only a plain a to z at the start; other words, and an empty one, come back as they are.
std::string capitalised(std::string_view word) {
    std::string out(word);
    if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = char(out[0] - 'a' + 'A');
    return out;
}

} // namespace

// Rounds before wrapping, so 1439.7 becomes 1440 and then 0, shown as 12:00 am instead of a 24th
// hour. Negative minutes wrap back into the day before: -30 gives 1410, or 11:30 pm. A value that
// isn't finite reads as midnight.
std::string AppModel::clockLabel(double minutes) {
    double m = std::isfinite(minutes) ? std::fmod(std::round(minutes), 1440.0) : 0.0;
    if (m < 0) m += 1440.0;
    const int whole = static_cast<int>(m);
    const int hour = whole / 60, minute = whole % 60;
    // Hours 0 and 12 both leave no remainder and are shown as 12.
    const int shown = hour % 12 == 0 ? 12 : hour % 12;
    return formatted("%d:%02d %s", shown, minute, whole < 720 ? "am" : "pm");
}

// The unit grows with the span: 42 gives "42 s", 125 gives "2 min 05 s" and 3725 gives "1 h 02
// min". Infinity and NaN give a dash, which also keeps them away from the integer conversions
// below.
std::string AppModel::duration(double seconds) {
    if (!std::isfinite(seconds)) return "\u2013";
    if (seconds < 60) return formatted("%.0f s", seconds);
    if (seconds < 3600) {
        const int whole = static_cast<int>(seconds);
        return formatted("%d min %02d s", whole / 60, whole % 60);
    }
    // Hours as a whole double, so that any finite span prints.
    const double hours = std::floor(seconds / 3600.0);
    const int minutes = static_cast<int>(std::floor((seconds - hours * 3600.0) / 60.0));
    // For huge spans the subtraction above loses precision, so the minutes are held to 59 at most.
    return formatted("%.0f h %02d min", hours, std::min(minutes, 59));
}

// Negative once the count has passed the target: 100 wanted and 120 done gives -20. Callers should
// test for zero or less.
std::int64_t AppModel::remainingSamples(std::int64_t target, std::uint32_t sampleCount) {
    return target - static_cast<std::int64_t>(sampleCount);
}

void AppModel::publishStats(double now) {
    assertMainThread();
    // Divides by the time really passed, not by the nominal window: 30 counted samples over 0.6 s
    // give 50 a second. This comes before the publishing check, so the rate stays current on calls
    // that publish nothing.
    if (now - rateStart > kRateWindowSeconds) {
        sppRate = double(rateCount) / (now - rateStart);
        rateCount = 0;
        rateStart = now;
    }
    if (now - lastStats <= kPublishSeconds || !renderer) return;
    lastStats = now;

    const Renderer& r = *renderer;
    const bool isMoving = moving(now);
    const bool realtime = hybridCapable();
    const bool preview = mode_ == RenderMode::preview;
    // A target of 0 means no limit, so it is never reported as reached.
    const bool targetReached = targetSpp_ >= 1 && remainingSamples(targetSpp_, r.sampleCount) <= 0;

    // Line 1: what is shown.
    std::string line1 = cameraSelection_ == freeCamera ? std::string("Free camera") : cameraSelection_;
    line1 += kSep + capitalised(rawValue(time_));
    if (sunByDate_) line1 += " (" + LocalCalendar::dayMonthYear(sunDate_) + " " + clockLabel(sunClock_) + ")";
    line1 += kSep + (lightsOn_ ? std::to_string(r.lightCount) + " lights" : std::string("lights off"));
    if (cutaway_ != Cutaway::whole) line1 += kSep + lowercased(cutaway_.displayName());
    if (!lookLabel_.empty()) line1 += kSep + lookLabel_;

    // Line 2: how the image is made.
    std::string samplePart;
    switch (mode_) {
    case RenderMode::preview:
        samplePart = targetSpp_ == 0 ? std::string("spp") : "/ " + std::to_string(targetSpp_) + " spp";
        break;
    case RenderMode::final:
        // The job may be absent while the mode still says final, and the text then shows 0.
        samplePart = "/ " + std::to_string(finalJob ? finalJob->spp : 0) + " spp \u00b7 FINAL";
        break;
    case RenderMode::finalDone:
        samplePart = "spp \u00b7 final image";
        break;
    }
    std::string scalePart, statePart;
    if (preview) {
        // The shown percentage is halved while the camera moves without the realtime display: a
        // render scale of 1.0 reads as 50%.
        const double factor = isMoving && !realtime ? 0.5 : 1.0;
        scalePart = formatted(" (%d%%)", int(std::floor(renderScale_ * factor * 100.0)));
        if (isMoving)
            statePart = " \u00b7 moving";
        else if (targetReached)
            statePart = " \u00b7 done";
    }
    std::string line2;
    // Three forms of the line: path tracing behind or over the realtime display, the realtime
    // display alone, and the path tracer with no realtime display. The parts prepared above for
    // the mode and the state are used only by the last.
    if (realtime && ptActive) {
        const std::string target = targetSpp_ == 0 ? std::string() : "/" + std::to_string(targetSpp_);
        std::string fadePart;
        // No start time means that the cross-fade hasn't begun. Once it has, the note stays until
        // the weight reaches 1.
        if (!fadeStart)
            fadePart = " \u00b7 realtime until " + std::to_string(8) + " spp";
        else if (fadeWeight < 1)
            fadePart = " \u00b7 cross-fading";
        line2 = formatted("Ray tracing %u%s spp \u00b7 %.1f spp/s \u00b7 %lld \u00d7 %lld px%s%s%s",
                          r.sampleCount, target.c_str(), sppRate, (long long)r.width, (long long)r.height,
                          scalePart.c_str(), fadePart.c_str(), targetReached ? " \u00b7 done" : "");
    } else if (realtime) {
        const RealtimeSeam::Status s = RealtimeSeam::status(*raster);
        // The GPU time is in seconds, so 0.008 gives 125 frames a second. With no measurement yet
        // the rate is 0 rather than a division by zero, and very short times are capped at 999.
        const double fps = lastRasterGPU > 0 ? std::min(1.0 / lastRasterGPU, 999.0) : 0.0;
        std::string lightPart;
        // The note has two stages: "updating" until 64 probe rays are done and the probes are
        // shown, then "refining" up to the maximum, after which it goes away.
        if (s.probeRays < 64 || !s.probesShown)
            lightPart = " \u00b7 updating light";
        else if (s.probeRays < s.maxProbeRays)
            lightPart = " \u00b7 refining light";
        line2 = formatted("Realtime \u00b7 %lld \u00d7 %lld px \u00b7 %.1f ms GPU (%.0f fps max)%s",
                          (long long)s.width, (long long)s.height, lastRasterGPU * 1000.0, fps,
                          lightPart.c_str());
    } else {
        // A finished final image shows a rate of 0 instead of the last measured one.
        const double rate = mode_ == RenderMode::finalDone ? 0.0 : sppRate;
        line2 = formatted("%u %s \u00b7 %.1f spp/s \u00b7 %lld \u00d7 %lld px%s%s", r.sampleCount,
                          samplePart.c_str(), rate, (long long)r.width, (long long)r.height,
                          scalePart.c_str(), statePart.c_str());
    }

    // Line 3: where the camera is.
    const std::string line3 = formatted(
        "eye %.2f, %.2f, %.2f \u00b7 fov %.1f\u00b0 \u00b7 EV100 %.1f%s", double(eye.x), double(eye.y),
        double(eye.z), fovDeg_, double(r.effectiveEV100()), displayDenoise() ? " \u00b7 denoised" : "");

    // The lines are handed over together at the end, after all of them have been built from the
    // same renderer state.
    stats.setLine1(std::move(line1));
    stats.setLine2(std::move(line2));
    stats.setLine3(line3);
}

} // namespace qm
