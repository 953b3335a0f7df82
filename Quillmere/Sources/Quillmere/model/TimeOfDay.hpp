#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace qm {

// The three lighting situations a render can be set in; the raw values are the words of the command line,
// the scene file and the preferences.
enum class TimeOfDay { day, dusk, night };

// Every case, in order.
inline constexpr std::array<TimeOfDay, 3> allTimesOfDay = {TimeOfDay::day, TimeOfDay::dusk, TimeOfDay::night};

constexpr std::string_view rawValue(TimeOfDay time) {
    switch (time) {
    case TimeOfDay::day:
        return "day";
    case TimeOfDay::dusk:
        return "dusk";
    case TimeOfDay::night:
        return "night";
    }
    return "day";
}

// The case whose raw value is exactly `text` (case-sensitive), else no value.
constexpr std::optional<TimeOfDay> timeOfDayFromRaw(std::string_view text) {
    for (TimeOfDay time : allTimesOfDay) {
        if (rawValue(time) == text) return time;
    }
    return std::nullopt;
}

} // namespace qm
