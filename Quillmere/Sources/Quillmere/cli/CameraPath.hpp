#pragma once
// A camera path: key frames with times, eye and target points and a field of view, optional look keys
// (white balance and exposure), a frame rate and a duration, read from a `path.json`. The eye and the target
// each follow a centripetal Catmull-Rom curve through their key points, at a speed given by a monotone cubic
// (PCHIP) of arc length over the key times: the camera passes each key at its time, never runs backwards,
// and eases in at the first key and out at the last. Field of view and look values change linearly.
//
// A plain value; immutable once built, so it may be read from any thread.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Error.hpp"

namespace qm {

struct CameraPath {
    using Point = std::array<double, 3>;

    // The path file's one error; the message is complete and starts with the file's name.
    class PathError : public Error {
    public:
        using Error::Error;
        const std::string& description() const noexcept { return message(); }
    };

    struct Key {
        double t = 0;
        Point eye{}, target{};
        double fovDeg = 70;
        std::string label;
    };

    struct LookKey {
        double t = 0;
        double wbKelvin = 0;   // NaN: no white balance at this key
        double exposureEV = 0; // stops
    };

    // What the path gives at a time.
    struct Sample {
        Point eye{}, target{};
        double fovDeg = 70;
        std::optional<double> wbKelvin; // a whole number of kelvin
        std::optional<double> exposureEV;
    };

    // A curve through n >= 2 points at strictly increasing times, moving at a monotone arc-length speed.
    struct Curve {
        static constexpr int kTableSteps = 512;
        using Table = std::array<double, kTableSteps + 1>;

        std::vector<Point> ext;    // a phantom point, the n points, a phantom point
        std::vector<double> T;     // the n times
        std::vector<double> L;     // cumulative arc lengths, L[0] = 0
        std::vector<double> m;     // slopes of arc length over time
        std::vector<Table> tables; // per segment: the length from its start to parameter k / 512

        Curve() = default;
        Curve(const std::vector<Point>& points, const std::vector<double>& times);

        Point at(double t) const;
        double lengthAt(double t) const;

        // The centripetal Catmull-Rom point of the segment from q1 to q2 at u in [0, 1] (Barry-Goldman).
        static Point segment(const Point& q0, const Point& q1, const Point& q2, const Point& q3, double u);
        // Slopes of a monotone piecewise cubic through (T, L): harmonic means of the neighbouring secants,
        // 0 at extrema and at both ends.
        static std::vector<double> pchipSlopes(const std::vector<double>& T, const std::vector<double>& L);

    private:
        std::size_t interval(double t) const;
    };

    // Caps on outside input: a hostile file gets a PathError instead of an unbounded allocation.
    static constexpr std::uintmax_t kMaxFileBytes = 16u << 20;
    static constexpr std::size_t kMaxKeyframes = 4096; // 4 KiB of tables per segment
    static constexpr std::size_t kMaxLookKeys = 65536;
    static constexpr double kMaxCoordinate = 1e6; // metres from the origin, per axis
    static constexpr double kMaxTime = 1e9;       // seconds, for key times and the duration
    static constexpr std::int64_t kMaxFrames = 100'000'000;

    std::string name;
    double fps = 30;
    double duration = 0;
    std::int64_t frameCount = 1;
    std::optional<std::string> timeOfDay;
    bool fovAxisHorizontal = false;
    std::vector<Key> keys;
    std::vector<LookKey> look;
    Curve eyeCurve, targetCurve;

    // Reads, parses and builds the file, its file name serving as the name fallback and in the messages.
    // Throws the file-reading error, the JSON5 reader's error unchanged, or PathError.
    static CameraPath load(const std::filesystem::path& url);
    // Builds the path from a parsed value; `name` starts the messages and is the default name.
    static CameraPath fromJSON(const nlohmann::json& json, const std::string& name);

    Sample at(double t) const;

    // The number of the last frame at `rate` frames per second: round(rate x duration), halves away from
    // zero. Throws PathError when that is not a frame number (a non-finite or over-long product).
    std::int64_t lastFrame(double rate) const;

    // Clamped linear interpolation of `values` over `times` at t; NaN without entries.
    static double interp(const std::vector<double>& times, const std::vector<double>& values, double t);
};

} // namespace qm
