/*
 * Holds the renderer's adjustable values with their defaults, and converts the enumerations among
 * them to and from raw codes or text. Reading a raw value can fail and then gives an empty
 * optional, while writing one cannot. The hash specialisations at the end go through the same raw
 * values, so equal enumerators hash alike.
 */
#pragma once
// The path tracer's settings and the small enumerations that travel in them. `RenderSettings` is a plain
// value: the command line's options embed one, the app fills one, and the renderer holds a copy.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/WhiteBalance.hpp"
#include "pathtracer/Cutaway.hpp"

namespace qm {

// Lamp choice for next-event estimation; raw values are the GPU program's NEE_* codes.
enum class NEEMode : std::uint32_t { tree = 0, cell = 1, risTree = 2, risCell = 3 };

// The bound is the last enumerator's code and has to grow with the enumeration. Without it the
// cast would yield a mode that has no enumerator, for instance from 4.
inline std::optional<NEEMode> neeModeFromRaw(std::uint32_t raw) {
    if (raw > 3) return std::nullopt;
    return static_cast<NEEMode>(raw);
}
constexpr std::uint32_t rawValue(NEEMode mode) {
    return static_cast<std::uint32_t>(mode);
}

// The tone operator; raw values are the tone record's operator codes.
enum class ToneMapper : std::uint32_t { agx = 0, aces = 1, clamp = 2 };

// Codes above 2 are refused before the cast; a new operator needs this bound raised.
inline std::optional<ToneMapper> toneMapperFromRaw(std::uint32_t raw) {
    if (raw > 2) return std::nullopt;
    return static_cast<ToneMapper>(raw);
}
constexpr std::uint32_t rawValue(ToneMapper mapper) {
    return static_cast<std::uint32_t>(mapper);
}

// The camera projection, by its text raw value.
enum class Projection { perspective, equirect };

// The match is exact and case-sensitive, so "Equirect" or an empty text gives no projection.
inline std::optional<Projection> projectionFromRaw(std::string_view raw) {
    if (raw == "perspective") return Projection::perspective;
    if (raw == "equirect") return Projection::equirect;
    return std::nullopt;
}
// Whatever is not equirect is written as "perspective", so a third enumerator would need a branch
// here and in projectionFromRaw to survive a round trip.
constexpr std::string_view rawValue(Projection projection) {
    return projection == Projection::equirect ? "equirect" : "perspective";
}

struct RenderSettings {
    std::int64_t width = 1280;
    std::int64_t height = 720;
    std::uint32_t maxDepth = 10;
    std::uint32_t rrDepth = 3;
    float clampMultiple = 10;
    float regularizeRoughness = 0.2f;
    bool noCaustics = true;
    bool hideRoof = false;
    float emissiveNits = 1000;
    float lightScale = 1;
    bool sceneLights = true;
    ToneMapper toneMapper = ToneMapper::agx;
    float exposureCompensation = 0;
    float cameraExposureEV = 0;
    // Empty optionals are distinct from zero: an override of 0 is a set value.
    std::optional<float> ev100Override;
    std::optional<WhiteBalance> whiteBalanceOverride;
    std::optional<WhiteBalance> cameraWhiteBalance;
    float saturation = 1;
    float lookPower = 1.12f;
    float lookSaturation = 1.1f;
    std::uint32_t seed = 0;
    std::int64_t skyWidth = 1024;
    std::int64_t skyHeight = 512;
    bool debugNoLightNEE = false;
    bool debugNoSkyNEE = false;
    bool debugNeeOnly = false;
    bool debugAlbedo = false;
    bool debugNeeStats = false;
    // The default is raw code 1, not the enumeration's zero value.
    NEEMode neeMode = NEEMode::cell;
    std::uint32_t risCandidates = 8;
    float lightGridCell = 0.25f;
    std::int64_t lightGridRays = 32;
    // These three values, the roulette, the NEE mode and the candidate count are copied into the
    // tuning each time Renderer::sceneBindings runs, so a change reaches the next bindings made.
    float lightGridEps = 0.1f;
    float lightGridVisFloor = 0.2f;
    float lightGridOffset = 0.03f;
    float emissiveRoulette = 0.1f;
    std::optional<float> clipAbove;
    std::vector<std::string> hideMaterials;
    bool emissiveOneSided = false;
    // As a set, a room named twice is held once, and iteration follows the sorted names whatever
    // the order of insertion.
    std::set<std::string> disabledRooms;
    float textureFootprint = 0.75f;
    bool mfxViewNormals = false;
    bool mfxNoSplit = false;
    Cutaway cutaway = Cutaway::whole;
    Projection projection = Projection::perspective;
};

} // namespace qm

// Stands outside qm because a specialisation of std::hash has to be declared in a namespace
// enclosing std. It must also be visible before the first use of this hash, or the generic
// enumeration hash would already be instantiated.
template <>
struct std::hash<qm::NEEMode> {
    std::size_t operator()(qm::NEEMode m) const noexcept {
        return std::hash<std::uint32_t>{}(qm::rawValue(m));
    }
};
template <>
struct std::hash<qm::ToneMapper> {
    std::size_t operator()(qm::ToneMapper m) const noexcept {
        return std::hash<std::uint32_t>{}(qm::rawValue(m));
    }
};
// Hashes the text rather than a number, since this enumeration's raw value is a string view.
template <>
struct std::hash<qm::Projection> {
    std::size_t operator()(qm::Projection p) const noexcept {
        return std::hash<std::string_view>{}(qm::rawValue(p));
    }
};
