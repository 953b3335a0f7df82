#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace qm {

// The video writer of camera-path renders. For now it carries what the option parser needs of it: the codec
// choice and the bit-rate reader.
class VideoWriter final {
public:
    enum class Codec { h264, hevc };

    static std::optional<Codec> codecFromRaw(std::string_view raw);
    static std::string_view rawValue(Codec codec);

    // "16M", "8000k", "12000000", "1.5m": lower-cased and trimmed; a final "m" or "k" multiplies by a million
    // or a thousand; the rest must be a positive number in the C library's syntax; the product is rounded
    // toward zero. No value for anything else, and for a product beyond the 64-bit range.
    static std::optional<std::int64_t> parseBitrate(std::string_view text);
};

} // namespace qm
