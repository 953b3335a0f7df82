/*
 * Turns text into numbers and answers queries on a fixed map of environment variables. The number
 * parsers all go through parseWhole, which accepts a number only if it uses up the trimmed text.
 * process() copies the system's variables into a map; the readers look names up there and return
 * no value on failure, and the readers with a default build on those optional ones.
 */
#include "support/Environment.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

extern char** environ;

namespace qm {

namespace {

std::string_view trimmed(std::string_view text) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// from_chars takes no leading "+"; accept one, but not "+-1" or "++1".
std::string_view withoutPlus(std::string_view text) {
    // "+3" becomes "3", while a lone "+" stays as it is and from_chars then refuses it.
    if (text.size() >= 2 && text.front() == '+' && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
    return text;
}

// Trims, drops one plus sign and lets from_chars do the rest, which ignores the locale: a decimal
// point is a dot everywhere.
template <typename T>
std::optional<T> parseWhole(std::string_view text) {
    text = withoutPlus(trimmed(text));
    if (text.empty()) return std::nullopt;
    T value{};
    std::from_chars_result result;
    if constexpr (std::is_floating_point_v<T>) {
        result = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
    } else {
        result = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    }
    // The error code catches overflow and text that is no number; the end pointer catches
    // leftovers, as in "12px", where parsing stops at the "p".
    if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

} // namespace

std::optional<float> parseFloatText(std::string_view text) {
    return parseWhole<float>(text);
}
std::optional<double> parseDoubleText(std::string_view text) {
    return parseWhole<double>(text);
}
std::optional<std::int64_t> parseIntText(std::string_view text) {
    return parseWhole<std::int64_t>(text);
}
std::optional<std::uint32_t> parseUInt32Text(std::string_view text) {
    return parseWhole<std::uint32_t>(text);
}

std::vector<float> parseFloatListText(std::string_view text) {
    std::vector<float> out;
    while (true) {
        const auto comma = text.find(',');
        // Without a further comma, find gives npos and substr takes the rest of the text as the
        // last piece.
        const auto piece = text.substr(0, comma);
        if (!trimmed(piece).empty()) {
            if (const auto number = parseFloatText(piece)) out.push_back(*number);
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return out;
}

Environment Environment::process() {
    std::map<std::string, std::string, std::less<>> values;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view line(*entry);
        const auto equals = line.find('=');
        // Entries without "=" or with an empty name cannot be looked up by name and are left out.
        if (equals == std::string_view::npos || equals == 0) continue;
        // The split is at the first "=", so "A=b=c" gives A the value "b=c". If a name occurs
        // twice, emplace keeps the first entry.
        values.emplace(std::string(line.substr(0, equals)), std::string(line.substr(equals + 1)));
    }
    return Environment(std::move(values));
}

std::optional<std::string> Environment::value(std::string_view name) const {
    // The map's transparent comparator (std::less<>) lets find take the string_view without
    // building a string.
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

bool Environment::isSet(std::string_view name) const {
    return values_.find(name) != values_.end();
}

bool Environment::isExactly(std::string_view name, std::string_view text) const {
    const auto it = values_.find(name);
    return it != values_.end() && it->second == text;
}

bool Environment::switchOn(std::string_view name, bool fallback) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    // A variable set to the empty string therefore counts as on.
    return it->second != "0";
}

std::optional<float> Environment::optionalFloat(std::string_view name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    const auto number = parseFloatText(it->second);
    // from_chars accepts "inf" and "nan", so they have to be refused here.
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

std::optional<double> Environment::optionalDouble(std::string_view name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    const auto number = parseDoubleText(it->second);
    if (!number || !std::isfinite(*number)) return std::nullopt;
    return number;
}

// Both limits are inclusive, and a number outside them is refused, not clamped to the nearer one.
std::optional<std::int64_t> Environment::optionalInt(std::string_view name, std::int64_t min,
                                                     std::int64_t max) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    const auto number = parseIntText(it->second);
    if (!number || *number < min || *number > max) return std::nullopt;
    return number;
}

std::optional<std::uint32_t> Environment::optionalUInt32(std::string_view name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    // A negative number or one above 4294967295 gives no value, because from_chars does not wrap
    // into the unsigned type.
    return parseUInt32Text(it->second);
}

float Environment::floatValue(std::string_view name, float fallback) const {
    return optionalFloat(name).value_or(fallback);
}

double Environment::doubleValue(std::string_view name, double fallback) const {
    return optionalDouble(name).value_or(fallback);
}

int Environment::intValue(std::string_view name, int fallback, int min, int max) const {
    const auto number = optionalInt(name, min, max);
    // The limits are ints, so an accepted number fits the cast. With limits 1 and 8, the text "9"
    // returns the fallback, not 8.
    return number ? static_cast<int>(*number) : fallback;
}

std::int64_t Environment::int64Value(std::string_view name, std::int64_t fallback, std::int64_t min,
                                     std::int64_t max) const {
    return optionalInt(name, min, max).value_or(fallback);
}

std::uint32_t Environment::uint32Value(std::string_view name, std::uint32_t fallback) const {
    return optionalUInt32(name).value_or(fallback);
}

// One infinite or NaN entry rejects the whole list. A variable that is present but holds no
// numbers gives an empty list, which callers can tell from an absent one.
std::optional<std::vector<float>> Environment::floatList(std::string_view name) const {
    const auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    auto list = parseFloatListText(it->second);
    for (float number : list) {
        if (!std::isfinite(number)) return std::nullopt;
    }
    return list;
}

std::optional<std::vector<float>> Environment::floatList(std::string_view name, std::size_t length) const {
    auto list = floatList(name);
    // The length counts the numbers kept, so "1,x,3" has length 2 and fails a request for 3.
    if (!list || list->size() != length) return std::nullopt;
    return list;
}

} // namespace qm
