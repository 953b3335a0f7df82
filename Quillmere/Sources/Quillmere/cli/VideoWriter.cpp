#include "cli/VideoWriter.hpp"
#include "support/TextCase.hpp"

#include <cctype>
#include <cmath>
#include <string>

#include "cli/OptionText.hpp"

namespace qm {

std::optional<VideoWriter::Codec> VideoWriter::codecFromRaw(std::string_view raw) {
    if (raw == "h264") return Codec::h264;
    if (raw == "hevc") return Codec::hevc;
    return std::nullopt;
}

std::string_view VideoWriter::rawValue(Codec codec) {
    return codec == Codec::hevc ? "hevc" : "h264";
}

std::optional<std::int64_t> VideoWriter::parseBitrate(std::string_view text) {
    std::string word = lowercased(text);
    const auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!word.empty() && isSpace(word.back())) word.pop_back();
    std::size_t first = 0;
    while (first < word.size() && isSpace(word[first])) ++first;
    word.erase(0, first);

    double factor = 1;
    if (!word.empty() && word.back() == 'm') {
        factor = 1e6;
        word.pop_back();
    } else if (!word.empty() && word.back() == 'k') {
        factor = 1e3;
        word.pop_back();
    }
    const auto value = OptionText::readDouble(word);
    if (!value || !(*value > 0)) return std::nullopt;
    const double bits = std::trunc(*value * factor);
    // 2^63 is the first value that no longer fits.
    if (!(bits < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(bits);
}

} // namespace qm
