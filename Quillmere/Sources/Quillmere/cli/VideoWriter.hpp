#pragma once
// The video writer of camera-path renders: equally sized RGBA frames become one H.264 High or HEVC Main
// video (yuv420p, BT.709 primaries, transfer and matrix, limited range) in an MP4 or QuickTime file, through
// FFmpeg's libavformat, libavcodec and libswscale with libx264 or libx265. Frame n is shown at n / fps and
// lasts 1 / fps; a key frame starts a closed group at least every 2 seconds.
//
// The file is ours from first byte to last: it is opened by this class (no symbolic link followed, closed
// on exec) behind FFmpeg's custom I/O, never handed to FFmpeg's URL layer, written under a hidden partial
// name beside the target, synced, and renamed onto the target by finish(). Until then an older file at the
// target stays whole; a failed writer leaves its partial file, which the next writer of the target removes.
//
// Owner: one thread at a time (the caller's; every operation blocks it). The encoders' log lines never
// reach the terminal: FFmpeg's log goes to a process-wide sink that keeps the last error line for messages.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/Error.hpp"

namespace qm {

class VideoWriter final {
public:
    enum class Codec { h264, hevc };

    // The writer's one error; the message is complete.
    class VideoError : public Error {
    public:
        using Error::Error;
        const std::string& description() const noexcept { return message(); }
    };

    static std::optional<Codec> codecFromRaw(std::string_view raw);
    static std::string_view rawValue(Codec codec);

    // "16M", "8000k", "12000000", "1.5m": lower-cased and trimmed; a final "m" or "k" multiplies by a million
    // or a thousand; the rest must be a positive number in the C library's syntax; the product is rounded
    // toward zero. No value for anything else, and for a product beyond the 64-bit range.
    static std::optional<std::int64_t> parseBitrate(std::string_view text);

    // The bit rate a writer uses: `requested` when at least 1, else fps x width x height x 0.26 (H.264) or
    // 0.155 (HEVC) rounded toward zero; never below 1 kbit/s.
    static std::int64_t chooseBitrate(Codec codec, std::int64_t requested, std::int32_t fps,
                                      std::int64_t width, std::int64_t height);
    // "." + the target's file name + ".partial." + its extension, in the target's folder.
    static std::filesystem::path partialPath(const std::filesystem::path& target);

    // Starts a video for `url`. An odd size fails ("video size WxH must be even") before any file is made,
    // as do a size or frame rate no encoder takes. Throws VideoError.
    VideoWriter(const std::filesystem::path& url, std::int64_t width, std::int64_t height, std::int32_t fps,
                Codec codec, std::int64_t bitrate);
    ~VideoWriter();
    VideoWriter(const VideoWriter&) = delete;
    VideoWriter& operator=(const VideoWriter&) = delete;

    // One frame of width x height tightly packed 8-bit RGBA pixels, rows from the top; alpha is ignored.
    void appendRGBA(std::span<const std::uint8_t> rgba);
    // One frame from an image file of exactly the video's size (checked before decoding), its alpha
    // composited over black.
    void appendPNG(const std::filesystem::path& file);
    // Drains the encoder, completes and syncs the file and renames it onto the target.
    void finish();

    const std::int64_t width, height;
    const std::int32_t fps;
    const Codec codec;
    const std::filesystem::path url;
    std::int64_t framesWritten = 0;
    std::int64_t bitrateUsed = 0; // bits per second, once started

private:
    struct Encoder;
    std::unique_ptr<Encoder> encoder_;
    bool finished_ = false;
};

} // namespace qm
