#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Whole-text number parsing shared by the environment readers and option parsers. The text must be one
// number and nothing else, apart from surrounding spaces and tabs: "1.5", "-2", "+3", "1e-3", ".5".
// Integers are decimal and must fit their type; floating-point text that overflows its type, and words,
// give no value. "inf" and "nan" parse as such; callers that tune with them refuse non-finite values.
std::optional<float> parseFloatText(std::string_view text);
std::optional<double> parseDoubleText(std::string_view text);
std::optional<std::int64_t> parseIntText(std::string_view text);
std::optional<std::uint32_t> parseUInt32Text(std::string_view text);

// A list of numbers: split at ",", empty pieces dropped, the pieces that parse as floating-point numbers
// kept in order, the others skipped. "1,,2,x,3" gives [1, 2, 3].
std::vector<float> parseFloatListText(std::string_view text);

// A snapshot of environment variables, read once and then unchanged, so that a test can hand a component
// the exact environment it needs instead of changing the process's own.
//
// Tuning values follow one rule: absent or unparsable keeps the caller's default silently; a value that is
// not finite keeps the default; an integer outside the caller's range keeps the default; a list of the wrong
// length keeps the default. Switches are read the way each caller says (`isExactly`, `switchOn`).
//
// Immutable after construction; safe to share between threads.
class Environment {
public:
    Environment() = default;
    explicit Environment(std::map<std::string, std::string, std::less<>> values)
        : values_(std::move(values)) {}

    // The process's environment at the moment of the call.
    static Environment process();

    // The raw text, or no value when the variable is absent.
    std::optional<std::string> value(std::string_view name) const;
    // Present with any value, the empty one included.
    bool isSet(std::string_view name) const;
    // Present and exactly `text` ("1" is not "true", " 1" is not "1").
    bool isExactly(std::string_view name, std::string_view text) const;
    // Absent gives `fallback`; exactly "0" gives false; any other value gives true.
    bool switchOn(std::string_view name, bool fallback = true) const;

    // Optional readers: no value when absent, unparsable, not finite or out of range.
    std::optional<float> optionalFloat(std::string_view name) const;
    std::optional<double> optionalDouble(std::string_view name) const;
    std::optional<std::int64_t>
    optionalInt(std::string_view name, std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                std::int64_t max = std::numeric_limits<std::int64_t>::max()) const;
    std::optional<std::uint32_t> optionalUInt32(std::string_view name) const;

    // Readers with a default.
    float floatValue(std::string_view name, float fallback) const;
    double doubleValue(std::string_view name, double fallback) const;
    int intValue(std::string_view name, int fallback, int min = std::numeric_limits<int>::min(),
                 int max = std::numeric_limits<int>::max()) const;
    std::int64_t int64Value(std::string_view name, std::int64_t fallback,
                            std::int64_t min = std::numeric_limits<std::int64_t>::min(),
                            std::int64_t max = std::numeric_limits<std::int64_t>::max()) const;
    std::uint32_t uint32Value(std::string_view name, std::uint32_t fallback) const;

    // The numbers of a list variable as `parseFloatListText` reads them; no value when the variable is absent
    // or any kept number is not finite. Callers with their own length rules start here.
    std::optional<std::vector<float>> floatList(std::string_view name) const;
    // Exactly `length` numbers, else no value.
    std::optional<std::vector<float>> floatList(std::string_view name, std::size_t length) const;
    // Exactly N numbers, else `fallback`.
    template <std::size_t N>
    std::array<float, N> floatArray(std::string_view name, const std::array<float, N>& fallback) const {
        const auto list = floatList(name, N);
        if (!list) return fallback;
        std::array<float, N> out{};
        for (std::size_t i = 0; i < N; ++i) out[i] = (*list)[i];
        return out;
    }

private:
    std::map<std::string, std::string, std::less<>> values_;
};

} // namespace qm
