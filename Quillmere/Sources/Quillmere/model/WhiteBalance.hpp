#pragma once
#include <optional>

namespace qm {

// What the white balance makes neutral: a black body of a given colour temperature, the sun and sky's
// global illuminance (a sunlit grey card), or the measured average light on the visible surfaces.
struct WhiteBalance {
    enum class Kind { kelvin, sky, scene };

    Kind kind = Kind::scene;
    float kelvinValue = 0; // the colour temperature when `kind` is kelvin, else unused

    static constexpr WhiteBalance kelvin(float temperature) { return {Kind::kelvin, temperature}; }
    static constexpr WhiteBalance sky() { return {Kind::sky, 0}; }
    static constexpr WhiteBalance scene() { return {Kind::scene, 0}; }

    constexpr bool isKelvin() const { return kind == Kind::kelvin; }
    constexpr std::optional<float> temperature() const {
        return kind == Kind::kelvin ? std::optional<float>(kelvinValue) : std::nullopt;
    }

    // The same case and, for kelvin, temperatures that compare equal as floats (so a NaN temperature equals
    // nothing, itself included).
    friend constexpr bool operator==(const WhiteBalance& a, const WhiteBalance& b) {
        if (a.kind != b.kind) return false;
        return a.kind != Kind::kelvin || a.kelvinValue == b.kelvinValue;
    }
};

} // namespace qm
