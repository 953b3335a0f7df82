#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gpu/VectorTypes.hpp"
#include "model/SiteLocation.hpp"
#include "model/TimeOfDay.hpp"
#include "model/WhiteBalance.hpp"
#include "support/Error.hpp"

namespace qm {

struct LoadedModel;
struct ResolvedScene;
struct ScenePlaces;

// The scene reader's failure: a scene file that is missing, cannot be read or whose top level does not
// decode. what() is the complete message.
class SceneError : public Error {
public:
    using Error::Error;
    const std::string& description() const noexcept { return message(); }
};

// The scene contract that goes with a house model: named cameras, lamps, north, white-balance defaults and
// the site, as read from `scene.json`. Plain values, copied freely; every field is named after its file key.
struct SceneDescription {
    using LogFunction = std::function<void(const std::string&)>;

    struct CameraDef {
        std::string name;
        std::vector<float> eye;
        std::vector<float> target;
        std::optional<float> fov_deg;
        std::optional<std::string> fov_axis;
        std::optional<std::string> time;
        std::optional<float> exposure_ev;
        std::optional<float> wb_kelvin;

        // Whether the field of view is measured across the image: `fov_axis` ("vertical" when absent) begins
        // with "h" in any letter case.
        bool isHorizontalFov() const;
        // The field of view in degrees along each image axis for an image of width/height `aspect`, from
        // `fov_deg` (70 when absent) on the camera's own axis.
        float verticalFovDeg(float aspect) const;
        float horizontalFovDeg(float aspect) const;
        // Whether the camera's own exposure and white balance apply at a time of day: false only when `time`
        // names another time of day.
        bool lookApplies(TimeOfDay time) const;
        // `exposure_ev` (0 when absent) when the look applies, else 0.
        float lookExposureEV(TimeOfDay time) const;
    };

    struct LightDef {
        std::optional<std::string> id;
        std::optional<std::string> room;
        std::optional<std::string> kind;
        std::vector<float> position;
        std::optional<std::vector<float>> end;
        std::optional<std::vector<float>> direction;
        std::optional<float> lumens;
        std::optional<float> lumens_per_m;
        std::optional<float> kelvin;
        std::optional<float> radius;
        std::optional<float> cone_deg;
        std::optional<float> width;
        std::optional<bool> enabled;
    };

    struct RenderDefaults {
        std::optional<float> wb_kelvin_interior;
        std::optional<float> wb_kelvin_interior_dusk;
        std::optional<float> wb_kelvin_interior_night;
        std::optional<float> wb_kelvin_exterior;
        std::optional<float> wb_kelvin_exterior_dusk;
        std::optional<float> wb_kelvin_exterior_night;
    };

    struct SiteDef {
        std::optional<double> latitude;
        std::optional<double> longitude;
        std::optional<double> utc_offset_hours;
    };

    std::optional<std::int64_t> version;
    std::optional<std::vector<LightDef>> lights;
    std::optional<std::vector<CameraDef>> cameras;
    std::optional<std::string> default_camera;
    std::optional<float> north_deg;
    std::optional<RenderDefaults> render_defaults;
    std::optional<SiteDef> site;

    // Files larger than this are refused as unreadable; a scene file is a few kilobytes.
    static constexpr std::uintmax_t kMaxFileBytes = 16u << 20;
    // Entries of `lights` and of `cameras` read from one file; later entries are ignored with one warning.
    static constexpr std::size_t kMaxListEntries = 65536;
    // A camera's eye and target lie within this many metres of the origin on each axis (ten times the reach
    // of the model's vertices); a ray from farther out would be invalid for the ray tracer.
    static constexpr float kMaxCameraCoordinate = 1e6f;

    // Reads and validates one scene file leniently: bad entries and values are skipped or repaired with one
    // warning line each, written to `log` in a fixed order. Throws SceneError when the file cannot be read
    // or its top level does not decode.
    static SceneDescription load(const std::filesystem::path& url, const LogFunction& log);
    // The same for the file's text; `url` names the file in the messages.
    static SceneDescription decode(std::string_view text, const std::filesystem::path& url,
                                   const LogFunction& log);

    // The scene for a model and the file it came from: the explicit file when one is named (it must exist),
    // else "scene.json" beside the model, else "sample_scene.json" in the installed resources, the
    // development checkout or the current folder, else `defaults(model)`. The choice and the file's warnings
    // go to `log`. Throws SceneError for a missing explicit file and for a file that cannot be read or parsed
    // (the search stops there).
    static ResolvedScene resolveSource(const std::optional<std::string>& explicitPath,
                                       const std::filesystem::path& modelURL, const LoadedModel& model,
                                       const LogFunction& log);
    static ResolvedScene resolveSource(const std::optional<std::string>& explicitPath,
                                       const std::filesystem::path& modelURL, const LoadedModel& model,
                                       const LogFunction& log, const ScenePlaces& places);

    // The generated scene: cameras "Exterior" (the default) and "Centre" placed from the model's bounds, no
    // lamps. A model without triangles is placed as if its bounds were the origin.
    static SceneDescription defaults(const LoadedModel& model);

    // Where the default model is looked for; the file need not exist.
    static std::filesystem::path defaultModel();
    static std::filesystem::path defaultModel(const ScenePlaces& places);

    // "house.glb" in the installed resources folder, when it exists there.
    static std::optional<std::filesystem::path> bundledModel();
    static std::optional<std::filesystem::path> bundledModel(const ScenePlaces& places);

    // The root of the development checkout that the running executable belongs to (the package folder
    // holding "CMakeLists.txt" and "Sources/Quillmere"), found once from the executable's folder.
    static const std::optional<std::filesystem::path>& packageDirectory();
    // The search behind packageDirectory from any start folder: the start folder and up to seven parents.
    static std::optional<std::filesystem::path> findPackageDirectory(const std::filesystem::path& start);

    // The lamps that are switched on (`enabled` absent or true), in file order.
    std::vector<LightDef> lightList() const;

    // The white balance for a camera (may be null), time of day and interior flag, and a short text naming
    // where it came from; no white balance means the time of day's preset applies.
    struct WhiteBalanceChoice {
        std::optional<WhiteBalance> wb;
        std::string source;
    };
    WhiteBalanceChoice whiteBalance(const CameraDef* camera, TimeOfDay time, bool interior) const;

    // The scene's site when it gives latitude and longitude, else the built-in fallback site.
    SiteLocation siteLocation() const;
};

// What resolveSource found: the scene and the file it was read from (none for generated defaults).
struct ResolvedScene {
    SceneDescription scene;
    std::optional<std::filesystem::path> url;
};

// The places the scene and model search looks in besides the model's own folder. `ofProcess` gives the
// running program's; tests make their own.
struct ScenePlaces {
    // The installed resources folder (<executable folder>/../share/quillmere), which stands for an
    // application bundle's resources.
    std::optional<std::filesystem::path> resourceDirectory;
    std::optional<std::filesystem::path> packageDirectory;
    std::filesystem::path currentDirectory;

    static ScenePlaces ofProcess();
};

// The first three numbers of a list as a vector; none when the list is shorter.
std::optional<float3> vec3(const std::vector<float>& values);

// True when all three components are finite.
bool allFinite(const float3& v);

} // namespace qm
