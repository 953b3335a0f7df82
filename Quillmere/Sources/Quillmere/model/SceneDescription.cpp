/*
 * Turns a JSON5 scene file into a SceneDescription, chooses which scene and model files to use,
 * and answers questions about the lights, look, site and lens of the result. The text is parsed
 * into a JSON document, the top-level fields are checked, and list entries are then decoded and
 * range-checked one by one out of that document, which therefore has to stay alive until the last
 * entry is done. Faults come in two grades: an unreadable file or a wrongly typed top-level field
 * throws SceneError, while a bad light, camera or section costs a warning and is dropped or
 * corrected. When no scene file is found, a plain scene is built from the model's bounds. The
 * queries at the end supply fallbacks for fields that were left out or reset during checking.
 */
#include "model/SceneDescription.hpp"
#include "support/TextCase.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <system_error>

#include <nlohmann/json.hpp>

#include "model/LoadedModel.hpp"
#include "support/FileRead.hpp"
#include "support/FloatFormat.hpp"
#include "support/JSON5.hpp"

namespace qm {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// One step of the way from the top level down to a value: a key of an object or an index of a list.
struct PathItem {
    std::string key;
    // Set for a list step, and then the key is left empty; pathText tests this member to tell the
    // two kinds apart.
    std::optional<std::size_t> index;
};
using CodingPath = std::vector<PathItem>;

// Returns an extended copy, so one parent path can serve all of its children in turn.
CodingPath appending(const CodingPath& path, std::string key) {
    CodingPath out = path;
    out.push_back({std::move(key), std::nullopt});
    return out;
}

CodingPath appending(const CodingPath& path, std::size_t index) {
    CodingPath out = path;
    out.push_back({{}, index});
    return out;
}

// A value that does not decode as its field's type. `message` is the text after the key path.
struct DecodingError {
    // The error has no base class, so a handler for std::exception does not see it. It has to be
    // caught by its own type, as decodeLossy and SceneDescription::decode do.
    CodingPath path;
    std::string message;
};

// The key path as text: ".key" per key and "[i]" per index, the leading "." dropped, ": " after a
// non-empty path.
std::string pathText(const CodingPath& path) {
    // For the steps lights, 2, position, 0 the loop builds ".lights[2].position[0]", and the
    // result is "lights[2].position[0]: ". An empty path gives an empty string, so a fault at the
    // top level shows its message alone.
    std::string out;
    for (const auto& item : path) {
        if (item.index) {
            out += "[" + std::to_string(*item.index) + "]";
        } else {
            out += "." + item.key;
        }
    }
    if (!out.empty() && out.front() == '.') out.erase(0, 1);
    if (!out.empty()) out += ": ";
    return out;
}

std::string describe(const DecodingError& error) {
    return pathText(error.path) + error.message;
}

// Being noreturn lets a decoder end in a failing call without a return statement after it.
[[noreturn]] void fail(const CodingPath& path, std::string message) {
    throw DecodingError{path, std::move(message)};
}

std::string foundText(const json& value) {
    switch (value.type()) {
    case json::value_t::null:
        return "found null";
    case json::value_t::boolean:
        return "found a boolean";
    case json::value_t::string:
        return "found a string";
    case json::value_t::array:
        return "found a list";
    case json::value_t::object:
        return "found an object";
    case json::value_t::binary:
        return "found binary data";
    // Signed, unsigned and floating-point numbers are separate types in the JSON library; all of
    // them end up here.
    default:
        return "found a number";
    }
}

// A string given for a field of view reads "cameras[0].fov_deg: expected number (found a string)"
// once describe has put the path in front.
[[noreturn]] void mismatch(const CodingPath& path, const char* type, const json& value) {
    fail(path, std::string("expected ") + type + " (" + foundText(value) + ")");
}

// Left undefined on purpose of the specialisations below: asking for a field type that has none
// stops the build. Each specialisation offers `type`, the word used in messages, and `from`, which
// returns the value or throws DecodingError.
template <class T>
struct Decode;

template <>
struct Decode<std::string> {
    static constexpr const char* type = "string";
    static std::string from(const json& v, const CodingPath& path) {
        if (!v.is_string()) mismatch(path, type, v);
        return v.get<std::string>();
    }
};

template <>
struct Decode<bool> {
    static constexpr const char* type = "boolean";
    static bool from(const json& v, const CodingPath& path) {
        if (!v.is_boolean()) mismatch(path, type, v);
        return v.get<bool>();
    }
};

template <>
struct Decode<double> {
    static constexpr const char* type = "number";
    static double from(const json& v, const CodingPath& path) {
        if (!v.is_number()) mismatch(path, type, v);
        return v.get<double>();
    }
};

// Single precision: any number whose magnitude a float can hold; infinities and NaN pass as they are.
template <>
struct Decode<float> {
    static constexpr const char* type = "number";
    static float from(const json& v, const CodingPath& path) {
        const double d = Decode<double>::from(v, path);
        // Being above the float maximum is not yet a failure, because narrowing can round back
        // down to it: 3.4028235e38 is slightly above the maximum and is kept as the maximum, while
        // 1e39 becomes infinity and fails.
        if (std::isfinite(d) && std::abs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
            const float rounded = static_cast<float>(d);
            if (std::isinf(rounded))
                fail(path, "number " + formatFloat(d) + " does not fit in a 32-bit float");
            return rounded;
        }
        return static_cast<float>(d);
    }
};

// A 64-bit integer: integer literals within range, and floating-point numbers with a whole value in range.
template <>
struct Decode<std::int64_t> {
    static constexpr const char* type = "integer";
    static std::int64_t from(const json& v, const CodingPath& path) {
        // This test has to come before is_number_integer, which is also true for unsigned numbers.
        // In the other order a value above the signed maximum would be converted without the range
        // check.
        if (v.is_number_unsigned()) {
            const auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                fail(path, "number " + std::to_string(u) + " does not fit in a 64-bit integer");
            return static_cast<std::int64_t>(u);
        }
        if (v.is_number_integer()) return v.get<std::int64_t>();
        if (v.is_number_float()) {
            const double d = v.get<double>();
            // The upper bound is exclusive because 2^63 is exact as a double but one more than the
            // largest int64, while -2^63 fits both. So 1.0 decodes as 1, and 1.5, infinity and NaN
            // fail.
            if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 &&
                d < 9223372036854775808.0)
                return static_cast<std::int64_t>(d);
            fail(path, "number " + formatFloat(d) + " does not fit in a 64-bit integer");
        }
        mismatch(path, type, v);
    }
};

template <>
struct Decode<std::vector<float>> {
    static constexpr const char* type = "list";
    static std::vector<float> from(const json& v, const CodingPath& path) {
        if (!v.is_array()) mismatch(path, type, v);
        std::vector<float> out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            const CodingPath itemPath = appending(path, i);
            // A null element is an error, unlike a null field read through Keyed::optional:
            // dropping it would shift the later numbers to other positions. The list's length is
            // not judged here; that is left to the callers.
            if (v[i].is_null()) fail(itemPath, std::string("missing ") + Decode<float>::type + " value");
            out.push_back(Decode<float>::from(v[i], itemPath));
        }
        return out;
    }
};

// The keys of one object, decoded one field at a time in the caller's order.
class Keyed {
public:
    // The value is held by reference and must outlive this object. The checks use path_ because
    // the path argument has already been moved from.
    Keyed(const json& value, CodingPath path) : object_(value), path_(std::move(path)) {
        if (value.is_null()) fail(path_, "missing object value");
        if (!value.is_object()) mismatch(path_, "object", value);
    }

    // A missing key is reported on the object and a null on the key itself: "cameras[0]: missing
    // required field 'eye'" as against "cameras[0].eye: missing list value".
    template <class T>
    T require(const char* key) const {
        const auto it = object_.find(key);
        if (it == object_.end()) fail(path_, std::string("missing required field '") + key + "'");
        const CodingPath child = appending(path_, key);
        if (it->is_null()) fail(child, std::string("missing ") + Decode<T>::type + " value");
        return Decode<T>::from(*it, child);
    }

    // Absent and null both give nullopt, but a value of the wrong type still throws, so one
    // mistyped optional field fails the whole object it belongs to.
    template <class T>
    std::optional<T> optional(const char* key) const {
        const auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return std::nullopt;
        return Decode<T>::from(*it, appending(path_, key));
    }

    // The value of a key that is present and not null.
    const json* present(const char* key) const {
        const auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return nullptr;
        // The pointer leads into the JSON document and is valid only while that document is alive
        // and unchanged.
        return &*it;
    }

    const CodingPath& path() const { return path_; }

private:
    const json& object_;
    CodingPath path_;
};

// The first field that fails throws and ends the camera, so a warning names one fault even if
// there are several. Only types are checked here; the number of coordinates and the ranges are
// checked in SceneDescription::decode. Keys not asked for are ignored.
SceneDescription::CameraDef decodeCamera(const json& v, const CodingPath& path) {
    const Keyed k(v, path);
    SceneDescription::CameraDef c;
    c.name = k.require<std::string>("name");
    c.eye = k.require<std::vector<float>>("eye");
    c.target = k.require<std::vector<float>>("target");
    c.fov_deg = k.optional<float>("fov_deg");
    c.fov_axis = k.optional<std::string>("fov_axis");
    c.time = k.optional<std::string>("time");
    c.exposure_ev = k.optional<float>("exposure_ev");
    c.wb_kelvin = k.optional<float>("wb_kelvin");
    return c;
}

// Only the position is required. The length of the coordinate lists is not checked, so a reader of
// them must test it first, as vec3 does. An unset `enabled` counts as on in lightList.
SceneDescription::LightDef decodeLight(const json& v, const CodingPath& path) {
    const Keyed k(v, path);
    SceneDescription::LightDef l;
    l.id = k.optional<std::string>("id");
    l.room = k.optional<std::string>("room");
    l.kind = k.optional<std::string>("kind");
    l.position = k.require<std::vector<float>>("position");
    l.end = k.optional<std::vector<float>>("end");
    l.direction = k.optional<std::vector<float>>("direction");
    l.lumens = k.optional<float>("lumens");
    l.lumens_per_m = k.optional<float>("lumens_per_m");
    l.kelvin = k.optional<float>("kelvin");
    l.radius = k.optional<float>("radius");
    l.cone_deg = k.optional<float>("cone_deg");
    l.width = k.optional<float>("width");
    l.enabled = k.optional<bool>("enabled");
    return l;
}

SceneDescription::RenderDefaults decodeRenderDefaults(const json& v, const CodingPath& path) {
    const Keyed k(v, path);
    SceneDescription::RenderDefaults r;
    r.wb_kelvin_interior = k.optional<float>("wb_kelvin_interior");
    r.wb_kelvin_interior_dusk = k.optional<float>("wb_kelvin_interior_dusk");
    r.wb_kelvin_interior_night = k.optional<float>("wb_kelvin_interior_night");
    r.wb_kelvin_exterior = k.optional<float>("wb_kelvin_exterior");
    r.wb_kelvin_exterior_dusk = k.optional<float>("wb_kelvin_exterior_dusk");
    r.wb_kelvin_exterior_night = k.optional<float>("wb_kelvin_exterior_night");
    return r;
}

// Every field is optional at this stage; SceneDescription::decode later discards the section if
// latitude or longitude is absent.
SceneDescription::SiteDef decodeSite(const json& v, const CodingPath& path) {
    const Keyed k(v, path);
    SceneDescription::SiteDef s;
    s.latitude = k.optional<double>("latitude");
    s.longitude = k.optional<double>("longitude");
    s.utc_offset_hours = k.optional<double>("utc_offset_hours");
    return s;
}

// An entry that may fail to decode without failing the file, with the label its warning names it by.
template <class T>
struct Lossy {
    // After decodeLossy exactly one of value and error is set, so code that finds no value may
    // dereference the error.
    std::optional<T> value;
    std::optional<std::string> error;
    std::string label;
};

// Turns a DecodingError into text in the result, so the caller can go on with the next entry.
// Other exceptions pass through.
template <class T>
Lossy<T> decodeLossy(const json& v, const CodingPath& path, T (*decode)(const json&, const CodingPath&)) {
    Lossy<T> out;
    try {
        out.value = decode(v, path);
    } catch (const DecodingError& e) {
        out.error = describe(e);
    }
    // The label is read from the raw JSON rather than from the decoded value, because it is needed
    // just when decoding failed. An id wins over a name: " (id lamp1)" or " (Kitchen)". The
    // leading space lets it follow "lights[3]" directly, and it stays empty if neither is a
    // string.
    if (v.is_object()) {
        const auto id = v.find("id");
        const auto name = v.find("name");
        if (id != v.end() && id->is_string()) {
            out.label = " (id " + id->get<std::string>() + ")";
        } else if (name != v.end() && name->is_string()) {
            out.label = " (" + name->get<std::string>() + ")";
        }
    }
    return out;
}

// A list whose entries are decoded one at a time while the file is validated, so that a file of millions of
// entries never holds them all decoded.
struct LossyList {
    // Points at the array inside the parsed document and does not own it. lossyList always sets
    // it, and size and decode dereference it without a test.
    const json* entries = nullptr;
    CodingPath path;

    std::size_t size() const { return entries->size(); }
    template <class T>
    Lossy<T> decode(std::size_t i, T (*decoder)(const json&, const CodingPath&)) const {
        return decodeLossy((*entries)[i], appending(path, i), decoder);
    }
};

// The decoding twin of SceneDescription: entries of the lists and the two sections may have failed.
struct RawScene {
    std::optional<std::int64_t> version;
    // Both lists refer back into the JSON document, so a RawScene must not be used after the
    // document is gone.
    std::optional<LossyList> lights;
    std::optional<LossyList> cameras;
    std::optional<std::string> default_camera;
    std::optional<float> north_deg;
    std::optional<Lossy<SceneDescription::RenderDefaults>> render_defaults;
    std::optional<Lossy<SceneDescription::SiteDef>> site;
};

// A value that is not a list throws and fails the whole file, whereas a bad entry inside a list
// fails only itself later on. Absent or null gives nullopt, which is kept distinct from an empty
// list.
std::optional<LossyList> lossyList(const Keyed& top, const char* key) {
    const json* v = top.present(key);
    if (!v) return std::nullopt;
    CodingPath path = appending(top.path(), key);
    if (!v->is_array()) mismatch(path, "list", *v);
    return LossyList{v, std::move(path)};
}

// A wrong type in the version, default camera or north angle throws from here and ends the load.
// The two sections go through decodeLossy and cannot do that, and the lists are only located, with
// their entries still undecoded.
RawScene decodeRawScene(const json& root) {
    const Keyed top(root, {});
    RawScene raw;
    raw.version = top.optional<std::int64_t>("version");
    raw.lights = lossyList(top, "lights");
    raw.cameras = lossyList(top, "cameras");
    raw.default_camera = top.optional<std::string>("default_camera");
    raw.north_deg = top.optional<float>("north_deg");
    if (const json* v = top.present("render_defaults"))
        raw.render_defaults = decodeLossy(*v, appending(top.path(), "render_defaults"), decodeRenderDefaults);
    if (const json* v = top.present("site"))
        raw.site = decodeLossy(*v, appending(top.path(), "site"), decodeSite);
    return raw;
}

// Falls back to the path as given if it cannot be made absolute, so that building an error message
// does not raise a different error.
std::string fullPath(const fs::path& url) {
    std::error_code ec;
    const fs::path absolute = fs::absolute(url, ec);
    return (ec ? url : absolute).string();
}

std::string readWholeFile(const fs::path& url) {
    try {
        return readFileBounded(url, SceneDescription::kMaxFileBytes);
    } catch (const FileReadError& e) {
        // Callers of load then have one error type to handle for both reading and parsing.
        throw SceneError(e.message());
    }
}

// Both ends are included. NaN fails both comparisons and so counts as out of range, which is why
// callers need no separate test for it.
bool withinKelvin(float v) {
    return v >= 1000.0f && v <= 25000.0f;
}

// The size is tested first, so the indexing stays within the list. Numbers after the third are
// ignored.
bool firstThreeFinite(const std::vector<float>& v) {
    return v.size() >= 3 && std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Indexes without looking at the size, so it may be called only after firstThreeFinite has
// returned true for the same list.
bool firstThreeWithinReach(const std::vector<float>& v) {
    const float r = SceneDescription::kMaxCameraCoordinate;
    return std::abs(v[0]) <= r && std::abs(v[1]) <= r && std::abs(v[2]) <= r;
}

// The warnings about one list: the first `kShown` are written, the rest counted and summed up in one line.
class ListWarnings {
public:
    static constexpr std::uint64_t kShown = 100;
    // Keeps the pointer and the reference as they are; the name and the warning function must both
    // outlive this object.
    ListWarnings(const char* list, const std::function<void(const std::string&)>& warn)
        : list_(list), warn_(warn) {}
    void operator()(const std::string& text) {
        // The count goes up even when nothing is written, because finish needs the total: with 250
        // warnings, 100 are written and finish reports 150 more.
        if (++count_ <= kShown) warn_(text);
    }
    void finish() const {
        if (count_ > kShown)
            warn_(std::to_string(count_ - kShown) + " more warnings about " + list_ + " not shown");
    }
    // Bypasses the count, so a notice about the list as a whole appears even after the limit has
    // been reached.
    void always(const std::string& text) const { warn_(text); }

private:
    const char* list_;
    const std::function<void(const std::string&)>& warn_;
    std::uint64_t count_ = 0;
};

// Entries past the cap are not read.
void warnEntriesPastCap(const ListWarnings& warn, const char* list, std::size_t first, std::size_t size) {
    // With first 3 and size 10 the text names entry 3 and the 6 after it. The index must be below
    // the size, or the subtraction would wrap around; the loops that call this guarantee it.
    warn.always(std::string(list) + "[" + std::to_string(first) + "] and the " +
                std::to_string(size - first - 1) + " entries after it ignored: at most " +
                std::to_string(SceneDescription::kMaxListEntries) + " " + list + " are read");
}

} // namespace

SceneDescription SceneDescription::load(const std::filesystem::path& url, const LogFunction& log) {
    return decode(readWholeFile(url), url, log);
}

// The path is used only in messages; the text is taken as given. Throws SceneError if the document
// cannot be used at all, and otherwise returns a scene whose cameras, white balances and site have
// passed the checks below.
SceneDescription SceneDescription::decode(std::string_view text, const std::filesystem::path& url,
                                          const LogFunction& log) {
    // The document must live as long as `raw`, whose lists point into it and are read by the loops
    // further down. Moving it inside the try block would leave those pointers dangling.
    json document;
    RawScene raw;
    try {
        document = JSON5::parse(text);
        raw = decodeRawScene(document);
    } catch (const JSON5Error& e) {
        throw SceneError("could not parse " + fullPath(url) + ": " + e.what());
    } catch (const DecodingError& e) {
        throw SceneError("could not parse " + fullPath(url) + ": " + describe(e));
    } catch (const json::exception& e) {
        // Every read is type-tested; this only keeps a slip from escaping as the library's own error.
        throw SceneError("could not parse " + fullPath(url) + ": " + e.what());
    }

    const std::string prefix = "warning: " + url.filename().string() + ": ";
    const std::function<void(const std::string&)> warn = [&](const std::string& text) {
        // An empty log function is allowed, and warnings are then dropped.
        if (log) log(prefix + text);
    };

    SceneDescription scene;
    scene.version = raw.version;
    // Another version is reported but still read by the same rules.
    if (scene.version && *scene.version != 1)
        warn("version " + std::to_string(*scene.version) + " (this renderer reads version 1)");

    scene.north_deg = raw.north_deg;
    if (scene.north_deg && !std::isfinite(*scene.north_deg)) {
        warn("north_deg is not finite - using 0");
        scene.north_deg = 0.0f;
    }

    if (raw.lights) {
        // Creates the list before any entry is accepted, so a file whose lights were all skipped
        // yields an empty list, not an absent one.
        scene.lights.emplace();
        ListWarnings warnLight("lights", warn);
        for (std::size_t i = 0; i < raw.lights->size(); ++i) {
            // The cap counts positions in the file, so skipped entries use it up as well.
            if (i == kMaxListEntries) {
                warnEntriesPastCap(warnLight, "lights", i, raw.lights->size());
                break;
            }
            // The decoded light lives for one turn of the loop and is moved out if it is good, so
            // at most one entry is held outside the result.
            auto entry = raw.lights->decode(i, decodeLight);
            if (entry.value) {
                scene.lights->push_back(std::move(*entry.value));
            } else {
                warnLight("lights[" + std::to_string(i) + "]" + entry.label + " skipped: " + *entry.error);
            }
        }
        warnLight.finish();
    }

    if (raw.cameras) {
        scene.cameras.emplace();
        ListWarnings warnCamera("cameras", warn);
        for (std::size_t i = 0; i < raw.cameras->size(); ++i) {
            if (i == kMaxListEntries) {
                warnEntriesPastCap(warnCamera, "cameras", i, raw.cameras->size());
                break;
            }
            auto entry = raw.cameras->decode(i, decodeCamera);
            const std::string at = "cameras[" + std::to_string(i) + "]";
            if (!entry.value) {
                warnCamera(at + entry.label + " skipped: " + *entry.error);
                continue;
            }
            CameraDef& c = *entry.value;
            const std::string who = at + " (" + c.name + ")";
            // This check has to stay ahead of the reach check, which relies on there being three
            // numbers.
            if (!firstThreeFinite(c.eye) || !firstThreeFinite(c.target)) {
                warnCamera(who + " skipped: eye and target must be 3 finite numbers");
                continue;
            }
            // Rays from a camera farther out would be invalid for the ray tracer.
            if (!firstThreeWithinReach(c.eye) || !firstThreeWithinReach(c.target)) {
                warnCamera(who + " skipped: eye and target must lie within " +
                           std::to_string(static_cast<long>(kMaxCameraCoordinate)) +
                           " m of the origin on each axis");
                continue;
            }
            const float dx = c.eye[0] - c.target[0], dy = c.eye[1] - c.target[1], dz = c.eye[2] - c.target[2];
            // An eye and target less than 0.00001 apart give no usable viewing direction. A camera
            // looking at a point 0.000001 away is skipped.
            if (std::sqrt(dx * dx + dy * dy + dz * dz) < 1e-5f) {
                warnCamera(who + " skipped: eye and target coincide");
                continue;
            }
            // Written as a negated range so that NaN, for which every comparison is false, is
            // replaced too. The value 70 is also what the field of view queries assume when the
            // field is unset.
            if (c.fov_deg && !(*c.fov_deg >= 0.1f && *c.fov_deg <= 179.0f)) {
                warnCamera(who + " fov_deg " + formatFloat(*c.fov_deg) +
                           " is outside 0.1-179.0 - using 70.0");
                c.fov_deg = 70.0f;
            }
            if (c.fov_axis) {
                // Case is ignored for the comparison only: an accepted "Horizontal" is stored as
                // written, and isHorizontalFov lowers it again.
                const std::string axis = lowercased(*c.fov_axis);
                if (axis != "vertical" && axis != "horizontal" && axis != "v" && axis != "h") {
                    warnCamera(who + " fov_axis '" + *c.fov_axis +
                               "' is not vertical or horizontal - using vertical");
                    c.fov_axis = "vertical";
                }
            }
            if (c.time) {
                const std::string time = lowercased(*c.time);
                if (time != "day" && time != "dusk" && time != "night") {
                    warnCamera(who + " time '" + *c.time + "' is not day, dusk or night - ignored");
                    // With the time cleared, lookApplies is true at every time of day, so the
                    // camera's exposure and white balance are no longer tied to one.
                    c.time.reset();
                }
            }
            if (c.exposure_ev && !(std::isfinite(*c.exposure_ev) && std::abs(*c.exposure_ev) <= 10.0f)) {
                warnCamera(who + " exposure_ev " + formatFloat(*c.exposure_ev) +
                           " is outside -10..10 - ignored");
                // An unset exposure is read as 0 by lookExposureEV; the camera itself is kept.
                c.exposure_ev.reset();
            }
            if (c.wb_kelvin && !withinKelvin(*c.wb_kelvin)) {
                warnCamera(who + " wb_kelvin " + formatFloat(*c.wb_kelvin) +
                           " is outside 1000-25000 - ignored");
                c.wb_kelvin.reset();
            }
            // Names are not checked for duplicates, so several cameras may share one.
            scene.cameras->push_back(std::move(c));
        }
        warnCamera.finish();
    }

    if (raw.render_defaults) {
        if (!raw.render_defaults->value) {
            warn("render_defaults ignored: " + *raw.render_defaults->error);
        } else {
            RenderDefaults rd = *raw.render_defaults->value;
            // The pointers refer to the local copy `rd`, so a reset through the table changes what
            // is stored below. Only the offending key is cleared; the others in the section stay
            // in force.
            const std::pair<const char*, std::optional<float>*> keys[] = {
                {"wb_kelvin_interior", &rd.wb_kelvin_interior},
                {"wb_kelvin_interior_dusk", &rd.wb_kelvin_interior_dusk},
                {"wb_kelvin_interior_night", &rd.wb_kelvin_interior_night},
                {"wb_kelvin_exterior", &rd.wb_kelvin_exterior},
                {"wb_kelvin_exterior_dusk", &rd.wb_kelvin_exterior_dusk},
                {"wb_kelvin_exterior_night", &rd.wb_kelvin_exterior_night},
            };
            for (const auto& [key, value] : keys) {
                if (*value && !withinKelvin(**value)) {
                    warn(std::string("render_defaults.") + key + " " + formatFloat(**value) +
                         " is outside 1000-25000 - ignored");
                    value->reset();
                }
            }
            scene.render_defaults = rd;
        }
    }

    if (raw.site) {
        if (!raw.site->value) {
            warn("site ignored: " + *raw.site->error);
        } else {
            const SiteDef& s = *raw.site->value;
            // The section is taken whole or not at all: one bad value discards the good ones with
            // it. The offset may be absent, in which case siteLocation fills it in, but a latitude
            // without a longitude is refused.
            const bool usable =
                s.latitude && s.longitude && std::isfinite(*s.latitude) && std::isfinite(*s.longitude) &&
                std::abs(*s.latitude) <= 90.0 && std::abs(*s.longitude) <= 180.0 &&
                (!s.utc_offset_hours ||
                 (std::isfinite(*s.utc_offset_hours) && std::abs(*s.utc_offset_hours) <= 14.0));
            if (usable) {
                scene.site = s;
            } else {
                warn("site ignored: it needs latitude (-90..90) and longitude (-180..180), and "
                     "utc_offset_hours "
                     "within 14");
            }
        }
    }

    scene.default_camera = raw.default_camera;
    if (scene.default_camera) {
        // The search covers the cameras that were kept, so naming one that was skipped above also
        // gives the warning. The name stays in the scene either way, and code that looks it up
        // must allow for no match.
        bool found = false;
        if (scene.cameras)
            for (const auto& c : *scene.cameras) found = found || c.name == *scene.default_camera;
        if (!found) warn("default_camera '" + *scene.default_camera + "' is not among the cameras");
    }
    return scene;
}

// ---------------------------------------------------------------------------------------------------------
// Finding the scene file and the default model
// ---------------------------------------------------------------------------------------------------------

namespace {

bool fileExists(const fs::path& path) {
    std::error_code ec;
    // With the error_code form a path that cannot be examined counts as absent instead of
    // throwing.
    return fs::exists(path, ec);
}

fs::path fromFolder(const fs::path& folder, const fs::path& path) {
    return path.is_absolute() ? path : folder / path;
}

// The folder of the running executable, symbolic links resolved; from the program path when the
// executable's own location cannot be read.
std::optional<fs::path> executableFolder() {
    std::error_code ec;
    fs::path exe = fs::canonical("/proc/self/exe", ec);
    if (ec) {
        // program_invocation_name is the C library's copy of how the program was called. A
        // relative one is resolved against the current directory, so this works only if it leads
        // to an existing file from there.
        exe = fs::canonical(fs::path(program_invocation_name), ec);
        if (ec) return std::nullopt;
    }
    return exe.parent_path();
}

} // namespace

ScenePlaces ScenePlaces::ofProcess() {
    ScenePlaces places;
    // Worked out on the first call and kept for the life of the process. The current directory
    // below is read afresh each time, since it can change.
    static const std::optional<fs::path> resources = []() -> std::optional<fs::path> {
        const auto folder = executableFolder();
        if (!folder) return std::nullopt;
        // Takes the folder beside the executable's own: for /opt/app/bin/tool the candidate is
        // /opt/app/share/quillmere.
        const fs::path candidate = folder->parent_path() / "share" / "quillmere";
        std::error_code ec;
        if (!fs::is_directory(candidate, ec)) return std::nullopt;
        return candidate;
    }();
    places.resourceDirectory = resources;
    places.packageDirectory = SceneDescription::packageDirectory();
    std::error_code ec;
    places.currentDirectory = fs::current_path(ec);
    if (ec) places.currentDirectory = ".";
    return places;
}

// Looks at the start folder and up to seven folders above it, and returns the first that holds
// both a CMakeLists.txt and Sources/Quillmere. From /src/pkg/build/bin it tries bin, then build,
// then pkg.
std::optional<fs::path> SceneDescription::findPackageDirectory(const fs::path& start) {
    fs::path folder = start;
    for (int examined = 0; examined < 8; ++examined) {
        std::error_code ec1, ec2;
        if (fs::is_regular_file(folder / "CMakeLists.txt", ec1) &&
            fs::is_directory(folder / "Sources" / "Quillmere", ec2))
            return folder;
        const fs::path parent = folder.parent_path();
        // The root is its own parent, so this ends the climb there instead of testing the same
        // folder again.
        if (parent == folder) break;
        folder = parent;
    }
    return std::nullopt;
}

const std::optional<fs::path>& SceneDescription::packageDirectory() {
    // The search runs once per process, and the returned reference stays valid because it refers
    // to this static.
    static const std::optional<fs::path> directory = []() -> std::optional<fs::path> {
        const auto folder = executableFolder();
        return folder ? findPackageDirectory(*folder) : std::nullopt;
    }();
    return directory;
}

std::optional<fs::path> SceneDescription::bundledModel() {
    return bundledModel(ScenePlaces::ofProcess());
}

std::optional<fs::path> SceneDescription::bundledModel(const ScenePlaces& places) {
    if (!places.resourceDirectory) return std::nullopt;
    const fs::path model = *places.resourceDirectory / "house.glb";
    if (!fileExists(model)) return std::nullopt;
    return model;
}

fs::path SceneDescription::defaultModel() {
    return defaultModel(ScenePlaces::ofProcess());
}

// Prefers the viewer folder beside the package, then the bundled model, then the current
// directory. For a package at /src/pkg the first choice is /src/viewer/house.glb.
fs::path SceneDescription::defaultModel(const ScenePlaces& places) {
    if (places.packageDirectory) {
        const fs::path viewerModel = places.packageDirectory->parent_path() / "viewer" / "house.glb";
        if (fileExists(viewerModel)) return viewerModel;
    }
    if (const auto bundled = bundledModel(places)) return *bundled;
    // Nothing was found, so the result names a file that is not there. The caller gets the
    // preferred location and must be ready for the read to fail.
    if (places.packageDirectory) return places.packageDirectory->parent_path() / "viewer" / "house.glb";
    return places.currentDirectory / "house.glb";
}

ResolvedScene SceneDescription::resolveSource(const std::optional<std::string>& explicitPath,
                                              const fs::path& modelURL, const LoadedModel& model,
                                              const LogFunction& log) {
    return resolveSource(explicitPath, modelURL, model, log, ScenePlaces::ofProcess());
}

ResolvedScene SceneDescription::resolveSource(const std::optional<std::string>& explicitPath,
                                              const fs::path& modelURL, const LoadedModel& model,
                                              const LogFunction& log, const ScenePlaces& places) {
    // Progress lines go through here without the "warning: " prefix that decode adds, and an empty
    // log function is allowed here too.
    const auto say = [&](const std::string& line) {
        if (log) log(line);
    };
    const auto summary = [&](const SceneDescription& scene, const fs::path& url) {
        // The light count comes from lightList and leaves out disabled lights, so it can be lower
        // than the number in the file.
        say("scene: " + url.string() + "  (" + std::to_string(scene.lightList().size()) + " lights, " +
            std::to_string(scene.cameras ? scene.cameras->size() : 0) + " cameras)");
    };

    if (explicitPath) {
        const fs::path url = fromFolder(places.currentDirectory, fs::path(*explicitPath));
        // A path asked for by name has no substitute: if it is missing, the call throws instead of
        // trying the other places.
        if (!fileExists(url)) throw SceneError("scene file not found: " + url.string());
        SceneDescription scene = load(url, log);
        summary(scene, url);
        return {std::move(scene), url};
    }

    // For the model models/a.glb this is models/scene.json under the current directory. It comes
    // first because a scene next to the model takes precedence over the samples.
    const fs::path besideModel = fromFolder(places.currentDirectory, modelURL).parent_path() / "scene.json";
    std::vector<fs::path> candidates{besideModel};
    if (places.resourceDirectory) candidates.push_back(*places.resourceDirectory / "sample_scene.json");
    if (places.packageDirectory) candidates.push_back(*places.packageDirectory / "sample_scene.json");
    candidates.push_back(places.currentDirectory / "sample_scene.json");

    for (const fs::path& candidate : candidates) {
        if (!fileExists(candidate)) continue;
        // The first candidate that exists decides the outcome. If it cannot be parsed, load throws
        // and the later ones are not tried.
        SceneDescription scene = load(candidate, log);
        if (candidate != besideModel)
            say("scene: " + besideModel.string() + " not found - using the sample scene");
        summary(scene, candidate);
        return {std::move(scene), candidate};
    }
    say("scene: no scene.json found - using auto-generated defaults");
    // The empty path tells the caller that the scene came from no file.
    return {defaults(model), std::nullopt};
}

SceneDescription SceneDescription::defaults(const LoadedModel& model) {
    // A model without triangles has empty bounds (minimum above maximum); it is placed at the origin.
    float3 lo = model.boundsMin, hi = model.boundsMax;
    // The finite test and the ordering test are both needed: bounds can be finite yet reversed, or
    // ordered yet infinite.
    const bool usable = allFinite(lo) && allFinite(hi) && lo.x <= hi.x && lo.y <= hi.y && lo.z <= hi.z;
    if (!usable) lo = hi = float3(0.0f);
    const float3 c = (lo + hi) / 2.0f;
    // The camera distance grows with the larger horizontal extent, plus a margin of 4. For x 0 to
    // 10, y 0 to 3 and z 0 to 6, s is 15, the eye is at (15.5, 1.6, 16.5) and the target at (5,
    // 1.5, 3). Empty bounds give s = 4, which keeps eye and target apart.
    const float s = 1.1f * std::max(hi.x - lo.x, hi.z - lo.z) + 4.0f;

    SceneDescription scene;
    scene.version = 1;
    // Present but empty, so the scene has no lights of its own.
    scene.lights.emplace();
    scene.north_deg = 0.0f;
    scene.default_camera = "Exterior";
    CameraDef exterior;
    exterior.name = "Exterior";
    exterior.eye = {c.x + 0.7f * s, 1.6f, c.z + 0.9f * s};
    // The aim height follows the model but does not drop below 1.5: a centre height of 1.5 gives
    // 0.9 and is raised, while 5 gives 3.
    exterior.target = {c.x, std::max(0.6f * c.y, 1.5f), c.z};
    exterior.fov_deg = 50.0f;
    CameraDef centre;
    centre.name = "Centre";
    centre.eye = {c.x, 1.5f, c.z};
    centre.target = {c.x + 3.0f, 1.4f, c.z};
    centre.fov_deg = 65.0f;
    scene.cameras = std::vector<CameraDef>{exterior, centre};
    return scene;
}

// ---------------------------------------------------------------------------------------------------------
// Queries
// ---------------------------------------------------------------------------------------------------------

std::vector<SceneDescription::LightDef> SceneDescription::lightList() const {
    // Returns copies, so the caller's list does not depend on the scene's lifetime. A light
    // without an `enabled` field counts as on.
    std::vector<LightDef> on;
    if (!lights) return on;
    for (const auto& light : *lights)
        if (light.enabled.value_or(true)) on.push_back(light);
    return on;
}

// The first match wins: the camera's own value, then the file's defaults, then a built-in one. The
// text returned with the choice says which rule applied, and an empty balance means that no
// temperature was chosen here.
SceneDescription::WhiteBalanceChoice SceneDescription::whiteBalance(const CameraDef* camera, TimeOfDay time,
                                                                    bool interior) const {
    if (camera && camera->wb_kelvin && camera->lookApplies(time))
        return {WhiteBalance::kelvin(*camera->wb_kelvin), "camera wb_kelvin"};
    // By day the file's render defaults are not consulted; only a camera value, tested above,
    // comes before the preset.
    if (time == TimeOfDay::day) return {std::nullopt, "day preset"};
    const RenderDefaults rd = render_defaults.value_or(RenderDefaults{});
    const bool dusk = time == TimeOfDay::dusk;
    if (interior) {
        // The key for the time of day comes before the general one. For an interior at dusk with
        // only wb_kelvin_interior set to 3000 the result is 3000; with neither key set it is 3500.
        const std::optional<float> k =
            dusk ? (rd.wb_kelvin_interior_dusk ? rd.wb_kelvin_interior_dusk : rd.wb_kelvin_interior)
                 : (rd.wb_kelvin_interior_night ? rd.wb_kelvin_interior_night : rd.wb_kelvin_interior);
        if (k) return {WhiteBalance::kelvin(*k), "render_defaults, interior"};
        return {WhiteBalance::kelvin(dusk ? 3500.0f : 3300.0f), "interior default"};
    }
    const std::optional<float> k =
        dusk ? (rd.wb_kelvin_exterior_dusk ? rd.wb_kelvin_exterior_dusk : rd.wb_kelvin_exterior)
             : (rd.wb_kelvin_exterior_night ? rd.wb_kelvin_exterior_night : rd.wb_kelvin_exterior);
    if (k) return {WhiteBalance::kelvin(*k), "render_defaults, exterior"};
    // Unlike the interior, the exterior has no built-in temperature to fall back on.
    return {std::nullopt, "exterior preset"};
}

SiteLocation SceneDescription::siteLocation() const {
    // Latitude and longitude count only as a pair. If just the offset is missing, it is borrowed
    // from the fallback while the coordinates are kept.
    if (site && site->latitude && site->longitude)
        return {*site->latitude, *site->longitude,
                site->utc_offset_hours.value_or(SiteLocation::fallback.utcOffsetHours), true};
    return SiteLocation::fallback;
}

namespace {

constexpr float kPiF = std::numbers::pi_v<float>;

float radians(float degrees) {
    return degrees * kPiF / 180.0f;
}
float degrees(float radians) {
    return radians * 180.0f / kPiF;
}

} // namespace

bool SceneDescription::CameraDef::isHorizontalFov() const {
    const std::string axis = lowercased(fov_axis.value_or("vertical"));
    // The first letter decides, so "h" and "horizontal" agree. An empty axis counts as vertical.
    return !axis.empty() && axis.front() == 'h';
}

// Uses tan(v/2) = tan(h/2) / aspect, with aspect as width over height. A horizontal 90 degrees at
// aspect 2 gives atan(0.5) doubled, about 53.13 degrees. The lower limit on aspect prevents a
// division by zero.
float SceneDescription::CameraDef::verticalFovDeg(float aspect) const {
    const float f = fov_deg.value_or(70.0f);
    if (!isHorizontalFov()) return f;
    return degrees(2.0f * std::atan(std::tan(radians(f) / 2.0f) / std::max(aspect, 1e-6f)));
}

// The inverse of the conversion in verticalFovDeg: a vertical 53.13 degrees at aspect 2 comes back
// as about 90. The angle, or 70 if unset, is returned unchanged when it is already horizontal.
float SceneDescription::CameraDef::horizontalFovDeg(float aspect) const {
    const float f = fov_deg.value_or(70.0f);
    if (isHorizontalFov()) return f;
    return degrees(2.0f * std::atan(aspect * std::tan(radians(f) / 2.0f)));
}

bool SceneDescription::CameraDef::lookApplies(TimeOfDay at) const {
    if (!time) return true;
    const auto named = timeOfDayFromRaw(lowercased(*time));
    // A time that is not recognised is treated like an unset one and applies always. A camera
    // marked "dusk" does not apply at night, so its exposure then reads as 0 and whiteBalance
    // passes it over.
    return !named || *named == at;
}

float SceneDescription::CameraDef::lookExposureEV(TimeOfDay at) const {
    return lookApplies(at) ? exposure_ev.value_or(0.0f) : 0.0f;
}

// Fewer than three values give nullopt rather than a partly filled vector, and values after the
// third are ignored. The numbers are not tested for being finite.
std::optional<float3> vec3(const std::vector<float>& values) {
    if (values.size() < 3) return std::nullopt;
    return float3(values[0], values[1], values[2]);
}

bool allFinite(const float3& v) {
    return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

} // namespace qm
