/*
 * Turns a JSON camera path into smooth motion and samples it at any time. Loading checks key
 * frames, rate, duration and look keys in a fixed order, throws at the first failure, and builds
 * the eye and target curves last from the checked keys. Each curve keeps cumulative arc lengths
 * and a length table per segment. Sampling maps time to a length through a monotone cubic, length
 * to a curve parameter through the table, and the parameter to a point. Field of view, white
 * balance and exposure skip the curves and are interpolated linearly.
 */
#include "cli/CameraPath.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/FileRead.hpp"
#include "support/FloatFormat.hpp"
#include "support/JSON5.hpp"
#include "support/TextCase.hpp"

namespace qm {

namespace {

using json = nlohmann::json;
using Point = CameraPath::Point;

// A number as the path file counts one: any JSON number, and true and false as 1 and 0.
std::optional<double> numberOf(const json& object, const char* key) {
    // A missing key and a value of another type both give no value, so callers' defaults cover
    // both. Infinity and NaN are not filtered here; callers that need a finite number test for it.
    const auto found = object.find(key);
    if (found == object.end()) return std::nullopt;
    if (found->is_boolean()) return found->get<bool>() ? 1.0 : 0.0;
    if (found->is_number()) return found->get<double>();
    return std::nullopt;
}

std::optional<std::string> stringOf(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

// Exactly three finite numbers.
std::optional<Point> pointOf(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_array() || found->size() != 3) return std::nullopt;
    Point p{};
    for (std::size_t i = 0; i < 3; ++i) {
        const json& v = (*found)[i];
        if (v.is_boolean()) {
            p[i] = v.get<bool>() ? 1.0 : 0.0;
        } else if (v.is_number()) {
            p[i] = v.get<double>();
        } else {
            return std::nullopt;
        }
        // One non-finite coordinate rejects the whole point, since it would spread into every
        // length of the curve.
        if (!std::isfinite(p[i])) return std::nullopt;
    }
    return p;
}

// Callers pass weights that add up to the denominator, which makes this a linear blend. With t
// outside the two knots one weight is negative and the blend extrapolates.
Point lerp2(const Point& a, double wa, const Point& b, double wb, double denominator) {
    return {(wa * a[0] + wb * b[0]) / denominator, (wa * a[1] + wb * b[1]) / denominator,
            (wa * a[2] + wb * b[2]) / denominator};
}

double distance(const Point& a, const Point& b) {
    const double dx = b[0] - a[0], dy = b[1] - a[1], dz = b[2] - a[2];
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

} // namespace

// Curve ---------------------------------------------------------------------------------------------------

CameraPath::Curve::Curve(const std::vector<Point>& points, const std::vector<double>& times) : T(times) {
    // Needs at least two points and as many times; points[1] and points[n - 2] are read without a
    // test. fromJSON makes sure of it.
    const std::size_t n = points.size();
    // Mirrors the neighbour through the end point, so the first and last segments also have four
    // control points. An end at 0 with its neighbour at 3 gets a phantom at -3.
    const auto phantom = [](const Point& end, const Point& next) {
        return Point{2 * end[0] - next[0], 2 * end[1] - next[1], 2 * end[2] - next[2]};
    };
    ext.reserve(n + 2);
    ext.push_back(phantom(points[0], points[1]));
    ext.insert(ext.end(), points.begin(), points.end());
    ext.push_back(phantom(points[n - 1], points[n - 2]));

    L.assign(n, 0.0);
    tables.resize(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) {
        Table& table = tables[i];
        table[0] = 0;
        // Sums 512 straight chords per segment. The entries never decrease, which the search in
        // `at` relies on.
        Point previous = segment(ext[i], ext[i + 1], ext[i + 2], ext[i + 3], 0.0);
        for (int k = 1; k <= kTableSteps; ++k) {
            const Point p = segment(ext[i], ext[i + 1], ext[i + 2], ext[i + 3], double(k) / kTableSteps);
            table[k] = table[k - 1] + distance(previous, p);
            previous = p;
        }
        L[i + 1] = L[i] + table[kTableSteps];
    }
    // The slopes need the complete cumulative lengths, so they come after the loop.
    m = pchipSlopes(T, L);
}

CameraPath::Point CameraPath::Curve::segment(const Point& q0, const Point& q1, const Point& q2,
                                             const Point& q3, double u) {
    // Knots are spaced by the square root of the distance between points: distances 1, 4 and 9 put
    // them at 0, 1, 3 and 6. The floor of 1e-4 keeps the divisions below away from zero when
    // neighbouring points coincide.
    const double d0 = std::max(std::sqrt(distance(q0, q1)), 1e-4);
    const double d1 = std::max(std::sqrt(distance(q1, q2)), 1e-4);
    const double d2 = std::max(std::sqrt(distance(q2, q3)), 1e-4);
    const double t0 = 0, t1 = d0, t2 = d0 + d1, t3 = d0 + d1 + d2;
    // Maps u onto the middle knot span. In the example above u = 0.5 gives t = 2; u = 0 yields q1
    // exactly and u = 1 yields q2, up to rounding, so segments join at the key points.
    const double t = t1 + u * (t2 - t1);

    // Three rounds of blending: neighbouring points, then neighbouring results, then the last two.
    // The outer blends a1 and a3 extrapolate, as t lies between t1 and t2.
    const Point a1 = lerp2(q0, t1 - t, q1, t - t0, t1 - t0);
    const Point a2 = lerp2(q1, t2 - t, q2, t - t1, t2 - t1);
    const Point a3 = lerp2(q2, t3 - t, q3, t - t2, t3 - t2);
    const Point b1 = lerp2(a1, t2 - t, a2, t - t0, t2 - t0);
    const Point b2 = lerp2(a2, t3 - t, a3, t - t1, t3 - t1);
    return lerp2(b1, t2 - t, b2, t - t1, t2 - t1);
}

std::vector<double> CameraPath::Curve::pchipSlopes(const std::vector<double>& T,
                                                   const std::vector<double>& L) {
    const std::size_t n = T.size();
    std::vector<double> slopes(n, 0.0);
    // With two points both slopes stay 0, so the motion eases in and out over the single segment.
    if (n < 3) return slopes;
    std::vector<double> h(n - 1), delta(n - 1);
    for (std::size_t k = 0; k + 1 < n; ++k) {
        // Times must be strictly increasing, or this gap is zero and the division below fails.
        h[k] = T[k + 1] - T[k];
        delta[k] = (L[k + 1] - L[k]) / h[k];
    }
    for (std::size_t k = 1; k + 1 < n; ++k) {
        if (delta[k - 1] * delta[k] <= 0) continue;
        const double w1 = 2 * h[k] + h[k - 1];
        const double w2 = h[k] + 2 * h[k - 1];
        // The weighted harmonic mean leans to the slower side: gaps of 1 with secants 1 and 3 give
        // 6 / (3 + 1) = 1.5, not 2. It stays below three times the smaller secant, which keeps the
        // cubic from running backwards.
        slopes[k] = (w1 + w2) / (w1 / delta[k - 1] + w2 / delta[k]);
    }
    return slopes;
}

std::size_t CameraPath::Curve::interval(double t) const {
    const std::size_t n = T.size();
    // The first time beyond t, less one, starts the segment. For times 0, 2, 5 a t of 2 gives
    // segment 1; t = 5 would give 2 and is held at 1, the last segment. The inner max keeps the
    // unsigned subtraction from wrapping.
    const std::size_t k = std::size_t(std::upper_bound(T.begin(), T.end(), t) - T.begin());
    return std::min(n - 2, std::max<std::size_t>(k, 1) - 1);
}

double CameraPath::Curve::lengthAt(double t) const {
    // Times outside the keys hold the first or last position.
    t = std::clamp(t, T.front(), T.back());
    const std::size_t i = interval(t);
    const double h = T[i + 1] - T[i];
    const double s = (t - T[i]) / h;
    const double s2 = s * s, s3 = s2 * s;
    // Cubic Hermite blend of the two lengths and slopes; h turns slopes per second into slopes per
    // segment. From 0 to 8 m in 4 s with zero slopes, t = 1 gives 0.15625 x 8 = 1.25 m, where
    // constant speed would give 2 m.
    return (2 * s3 - 3 * s2 + 1) * L[i] + h * (s3 - 2 * s2 + s) * m[i] + (3 * s2 - 2 * s3) * L[i + 1] +
           h * (s3 - s2) * m[i + 1];
}

CameraPath::Point CameraPath::Curve::at(double t) const {
    t = std::clamp(t, T.front(), T.back());
    const std::size_t i = interval(t);
    const double length = lengthAt(t);
    const Table& table = tables[i];
    const double span = table[kTableSteps];

    double u = 0;
    // Rounding can push the length slightly outside the segment, so it is clamped before the
    // search.
    const double local = std::clamp(length - L[i], 0.0, std::max(span, 0.0));
    // A segment of practically no length has nothing to search, so the camera holds its start.
    if (span <= 1e-9 || !(local > table[0])) {
        u = 0;
    } else if (!(local < span)) {
        u = 1;
    } else {
        // The last table step whose start is not beyond the local length.
        int lo = 0, hi = kTableSteps;
        // Keeps table[lo] < local <= table[hi]; the two branches above guarantee this at the
        // start.
        while (hi - lo > 1) {
            const int mid = (lo + hi) / 2;
            if (table[mid] < local) {
                lo = mid;
            } else {
                hi = mid;
            }
        }
        // Steps on over entries equal to the local length, so j ends at the last entry not above
        // it.
        int j = lo;
        while (j + 1 <= kTableSteps - 1 && !(table[j + 1] > local)) ++j;
        // Interpolates inside the step: a length of 0.3 between entry 100 at 0.2 and entry 101 at
        // 0.6 gives f = 0.25 and u = 100.25 / 512.
        const double f = table[j] < table[j + 1] ? (local - table[j]) / (table[j + 1] - table[j]) : 0.0;
        u = (double(j) + f) / kTableSteps;
    }
    return segment(ext[i], ext[i + 1], ext[i + 2], ext[i + 3], u);
}

// Reading -------------------------------------------------------------------------------------------------

CameraPath CameraPath::load(const std::filesystem::path& url) {
    // Messages carry only the file name, without its directory.
    const std::string name = url.filename().string();
    const std::string text = readFileBounded(url, kMaxFileBytes);
    json parsed;
    try {
        parsed = JSON5::parse(text);
    } catch (const json::exception& e) {
        throw PathError(name + ": unreadable JSON (" + e.what() + ")");
    }
    if (!parsed.is_object()) throw PathError(name + ": not a JSON object");
    return fromJSON(parsed, name);
}

CameraPath CameraPath::fromJSON(const json& top, const std::string& name) {
    // Both helpers only build the error and leave the throw to the caller. PathError is not a JSON
    // library exception, so it passes the catch at the end unchanged.
    const auto fail = [&](const std::string& detail) { return PathError(name + ": " + detail); };
    const auto keyframeFail = [&](std::size_t i, const std::string& detail) {
        return fail("keyframe " + std::to_string(i) + " " + detail);
    };
    // The JSON library's own failures (none are expected after the type tests) become the path's error.
    try {
        if (!top.is_object()) throw fail("not a JSON object");
        CameraPath path;

        // 1. Key frames.
        const auto frames = top.find("keyframes");
        const bool framesUsable =
            frames != top.end() && frames->is_array() && frames->size() >= 2 &&
            std::all_of(frames->begin(), frames->end(), [](const json& entry) { return entry.is_object(); });
        if (!framesUsable) throw fail("needs a \"keyframes\" array with at least 2 entries");
        // Tested before any key is read, because each further key adds a table to both curves.
        if (frames->size() > kMaxKeyframes)
            throw fail("has " + std::to_string(frames->size()) + " keyframes, more than " +
                       std::to_string(kMaxKeyframes));

        // 2. Each key frame: time, eye, target, field of view, order.
        for (std::size_t i = 0; i < frames->size(); ++i) {
            const json& entry = (*frames)[i];
            Key key;
            const std::optional<double> t = numberOf(entry, "t_s");
            if (!t || !std::isfinite(*t)) throw keyframeFail(i, "has no numeric t_s");
            if (std::fabs(*t) > kMaxTime)
                throw keyframeFail(i, "t_s " + formatFloat(*t) + " is outside -1e9-1e9 seconds");
            key.t = *t;
            const std::optional<Point> eye = pointOf(entry, "eye");
            // The target is read only after a good eye; either failure gives the same message.
            const std::optional<Point> target = eye ? pointOf(entry, "target") : std::nullopt;
            if (!eye || !target) throw keyframeFail(i, "needs eye and target as [x, y, z]");
            for (const Point* p : {&*eye, &*target}) {
                for (const double c : *p) {
                    if (std::fabs(c) > kMaxCoordinate)
                        throw keyframeFail(i, "coordinate " + formatFloat(c) +
                                                  " is more than 1000000 m from the origin");
                }
            }
            key.eye = *eye;
            key.target = *target;
            // "fov_v_deg" wins over "fov_deg"; with neither usable, the key keeps its 70 degrees.
            // Both limits are excluded, and the negated test below also rejects NaN.
            std::optional<double> fov = numberOf(entry, "fov_v_deg");
            if (!fov) fov = numberOf(entry, "fov_deg");
            if (fov) {
                if (!(*fov > 0.1 && *fov < 179))
                    throw keyframeFail(i, "fov " + formatFloat(*fov) + " is outside 0.1-179 degrees");
                key.fovDeg = *fov;
            }
            // Equal times fail as well, since the curves divide by the gap between keys.
            if (i > 0 && !(key.t > path.keys.back().t)) {
                throw keyframeFail(i, "t_s " + formatFloat(key.t) + " is not after the previous one (" +
                                          formatFloat(path.keys.back().t) + ")");
            }
            key.label = stringOf(entry, "label").value_or("");
            path.keys.push_back(std::move(key));
        }

        // 3. Name; 4. frame rate.
        path.name = stringOf(top, "name").value_or(name);
        path.fps = numberOf(top, "fps").value_or(30.0);
        if (!(path.fps >= 1 && path.fps <= 240))
            throw fail("fps " + formatFloat(path.fps) + " is outside 1-240");

        // 5. Duration; 6. frame count.
        path.duration = numberOf(top, "duration_s").value_or(path.keys.back().t - path.keys.front().t);
        if (!(path.duration >= 0 && path.duration <= kMaxTime))
            throw fail("duration_s " + formatFloat(path.duration) + " is outside 0-1e9 seconds");
        // lastFrame reads the duration and the name, so both are set first. Frames count from 0:
        // 10 s at 30 fps end at frame 300, which makes 301 frames.
        path.frameCount = path.lastFrame(path.fps) + 1;

        // 7. Time of day and field-of-view axis.
        path.timeOfDay = stringOf(top, "time_of_day");
        const std::optional<std::string> axis = stringOf(top, "fov_axis");
        // Any other text, or none, leaves the axis vertical.
        path.fovAxisHorizontal = axis && lowercased(*axis) == "horizontal";

        // 8. Look keys, in file order.
        const auto looks = top.find("look_keys");
        if (looks != top.end() && looks->is_array()) {
            for (const json& entry : *looks) {
                // Unlike key frames, look entries that are no object or lack a time are skipped
                // without an error and do not count towards the cap.
                if (!entry.is_object()) continue;
                const std::optional<double> t = numberOf(entry, "t_s");
                if (!t) continue;
                if (path.look.size() == kMaxLookKeys)
                    throw fail("has more than " + std::to_string(kMaxLookKeys) + " look keys");
                // NaN marks a key without white balance and makes `at` leave it out; a missing
                // exposure simply means 0 stops.
                path.look.push_back({*t, numberOf(entry, "wb_kelvin").value_or(std::nan("")),
                                     numberOf(entry, "exposure_ev").value_or(0.0)});
            }
        }

        // 9. Curves.
        std::vector<Point> eyes, targets;
        std::vector<double> times;
        for (const Key& key : path.keys) {
            eyes.push_back(key.eye);
            targets.push_back(key.target);
            times.push_back(key.t);
        }
        // Both curves share the key times, so eye and target reach each key together while each
        // keeps its own speed in between.
        path.eyeCurve = Curve(eyes, times);
        path.targetCurve = Curve(targets, times);
        return path;
    } catch (const json::exception& e) {
        throw fail(std::string("unreadable JSON value (") + e.what() + ")");
    }
}

std::int64_t CameraPath::lastFrame(double rate) const {
    const double frames = std::round(rate * duration);
    // Must come before the cast: converting NaN or an out-of-range double to an integer is
    // undefined. The negated form catches NaN too.
    if (!(frames >= 0 && frames <= double(kMaxFrames))) {
        throw PathError(name + ": " + formatFloat(duration) + " s at " + formatFloat(rate) +
                        " fps is more than " + std::to_string(kMaxFrames) + " frames");
    }
    return static_cast<std::int64_t>(frames);
}

// Sampling ------------------------------------------------------------------------------------------------

double CameraPath::interp(const std::vector<double>& times, const std::vector<double>& values, double t) {
    if (times.empty()) return std::nan("");
    if (t <= times.front()) return values.front();
    if (t >= times.back()) return values.back();
    // The two returns above leave t strictly inside the range, so the scan finds the first time
    // not before t. It expects ascending times.
    std::size_t k = 1;
    while (k < times.size() && !(times[k] >= t)) ++k;
    const double span = times[k] - times[k - 1];
    if (span <= 0) return values[k];
    return values[k - 1] + (t - times[k - 1]) * (values[k] - values[k - 1]) / span;
}

CameraPath::Sample CameraPath::at(double t) const {
    Sample sample;
    sample.eye = eyeCurve.at(t);
    sample.target = targetCurve.at(t);
    std::vector<double> times, fovs;
    for (const Key& key : keys) {
        times.push_back(key.t);
        fovs.push_back(key.fovDeg);
    }
    sample.fovDeg = interp(times, fovs, t);
    // Without look keys both values stay empty, which differs from an exposure of 0.
    if (!look.empty()) {
        std::vector<double> lookTimes, kelvins, exposures;
        for (const LookKey& key : look) {
            lookTimes.push_back(key.t);
            kelvins.push_back(key.wbKelvin);
            exposures.push_back(key.exposureEV);
        }
        // NaN survives interpolation and rounding, so between a key with white balance and one
        // without, the sample has none.
        const double kelvin = std::round(interp(lookTimes, kelvins, t));
        if (std::isfinite(kelvin)) sample.wbKelvin = kelvin;
        sample.exposureEV = interp(lookTimes, exposures, t);
    }
    return sample;
}

} // namespace qm
