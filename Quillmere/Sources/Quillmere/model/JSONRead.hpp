#pragma once
// Untyped reading of glTF JSON: every key is read with a type test, and a value of the wrong type counts as
// absent. Integers are JSON numbers that convert exactly to a 64-bit integer; booleans are not numbers.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace qm::jsonread {

using json = nlohmann::json;

inline const json* member(const json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

inline const json* memberArray(const json& object, const char* key) {
    const json* v = member(object, key);
    return v && v->is_array() ? v : nullptr;
}

inline const json* memberObject(const json& object, const char* key) {
    const json* v = member(object, key);
    return v && v->is_object() ? v : nullptr;
}

// The list under `key`, or an empty list when it is missing or not a list.
inline const json& listOrEmpty(const json& object, const char* key) {
    static const json empty = json::array();
    const json* v = memberArray(object, key);
    return v ? *v : empty;
}

inline std::optional<std::int64_t> asInteger(const json& v) {
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

inline std::optional<double> asNumber(const json& v) {
    if (!v.is_number()) return std::nullopt;
    return v.get<double>();
}

// A double as a 32-bit float; magnitudes beyond the float range become infinities.
inline float toFloat(double d) {
    constexpr double maxFloat = std::numeric_limits<float>::max();
    if (d > maxFloat) return std::numeric_limits<float>::infinity();
    if (d < -maxFloat) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

inline float numberOr(const json& v, float fallback) {
    auto d = asNumber(v);
    return d ? toFloat(*d) : fallback;
}

inline std::optional<std::int64_t> memberInteger(const json& object, const char* key) {
    const json* v = member(object, key);
    return v ? asInteger(*v) : std::nullopt;
}

inline std::int64_t integerOr(const json& object, const char* key, std::int64_t fallback) {
    return memberInteger(object, key).value_or(fallback);
}

inline std::optional<double> memberNumber(const json& object, const char* key) {
    const json* v = member(object, key);
    return v ? asNumber(*v) : std::nullopt;
}

inline float floatOr(const json& object, const char* key, float fallback) {
    auto d = memberNumber(object, key);
    return d ? toFloat(*d) : fallback;
}

inline std::optional<std::string> memberString(const json& object, const char* key) {
    const json* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

inline std::string stringOr(const json& object, const char* key, const std::string& fallback) {
    return memberString(object, key).value_or(fallback);
}

inline bool boolOr(const json& object, const char* key, bool fallback) {
    const json* v = member(object, key);
    return v && v->is_boolean() ? v->get<bool>() : fallback;
}

} // namespace qm::jsonread
