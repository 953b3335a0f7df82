/*
 * Encodes RGBA frames as H.264 or HEVC through FFmpeg and muxes them into an MPEG-4 or QuickTime
 * file. The constructor opens the encoder, creates a hidden partial file beside the target and
 * writes the container header. Each appended frame is converted to YUV 4:2:0 and encoded, and the
 * resulting packets reach the file through the Encoder's own write and seek callbacks; PNG frames
 * are decoded first and then take the same path. The caller appends frames in display order and
 * then calls finish once, which drains the encoder, completes the file and renames it over the
 * target. Failures surface as VideoError, worded from the file's errno, FFmpeg's last logged error
 * or its return code.
 */
#include "cli/VideoWriter.hpp"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <stb/stb_image.h>

#include "cli/OptionText.hpp"
#include "support/TextCase.hpp"

namespace qm {

namespace {

namespace fs = std::filesystem;
using VideoError = VideoWriter::VideoError;

// FFmpeg's log, kept off the terminal. Its callback may run on the encoders' threads; the last error line
// is kept under a lock for the writer's messages.
class LogSink {
public:
    // FFmpeg has one log callback per process, so there is one sink, shared by all writers.
    static LogSink& shared() {
        static LogSink sink;
        return sink;
    }

    void install() {
        std::call_once(installed_, [] { av_log_set_callback(&LogSink::callback); });
    }

    // The last error line since the previous call, or none.
    std::optional<std::string> takeLastError() {
        std::lock_guard lock(mutex_);
        std::optional<std::string> error = std::move(lastError_);
        // Moving from an optional leaves it engaged, so without the reset the next call would
        // return a hollow message.
        lastError_.reset();
        return error;
    }

private:
    static void callback(void* object, int level, const char* format, va_list args) {
        // Lower levels are more severe, so this drops warnings and anything chattier.
        if (level > AV_LOG_ERROR) return;
        char line[1024];
        int prefix = 1;
        av_log_format_line2(object, level, format, args, line, sizeof line, &prefix);
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // A blank line must not overwrite a useful earlier message.
        if (text.empty()) return;
        LogSink& sink = shared();
        std::lock_guard lock(sink.mutex_);
        sink.lastError_ = std::move(text);
    }

    std::once_flag installed_;
    std::mutex mutex_;
    std::optional<std::string> lastError_;
};

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// The reason of a failed FFmpeg call: the encoder's own last error line, else the call's error code.
std::string reasonOf(int code) {
    // Taking the line also clears it, so it cannot explain a later, unrelated failure.
    if (std::optional<std::string> logged = LogSink::shared().takeLastError()) return *logged;
    return code < 0 ? errorText(code) : std::string("?");
}

std::string sizeText(std::int64_t width, std::int64_t height) {
    return std::to_string(width) + "x" + std::to_string(height);
}

// Both encoders take sides up to 16384; a larger frame is refused before anything is allocated.
constexpr std::int64_t kMaxSide = 16384;

} // namespace

// The open file and FFmpeg's objects of one video.
struct VideoWriter::Encoder {
    // -1 means no open descriptor; finish restores it after closing, so the destructor does not
    // close twice.
    int fd = -1;
    // The errno of a failed write, or 0. It is kept here because FFmpeg calls made afterwards can
    // change errno before the message is built.
    int ioErrno = 0;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* context = nullptr;
    AVStream* stream = nullptr;
    SwsContext* scaler = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    bool headerWritten = false;

    // Also runs when the constructor throws midway, so any member may still be null; FFmpeg's free
    // functions accept that.
    ~Encoder() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        sws_freeContext(scaler);
        avcodec_free_context(&context);
        if (format) {
            // The I/O context is ours and is released separately below.
            format->pb = nullptr;
            avformat_free_context(format);
        }
        if (io) {
            // Freed through the context, not a saved pointer, because libavformat may have
            // replaced the buffer; freeing the context alone would leave it allocated.
            av_freep(&io->buffer);
            avio_context_free(&io);
        }
        if (fd >= 0) ::close(fd);
    }

    // FFmpeg's write callback. write(2) may accept only part of the data: of 65536 bytes it might
    // take 40000, and the loop then offers the remaining 25536. An interrupted call is retried.
    static int writePacket(void* opaque, std::uint8_t* data, int size) {
        Encoder& e = *static_cast<Encoder*>(opaque);
        int done = 0;
        while (done < size) {
            const ssize_t n = ::write(e.fd, data + done, std::size_t(size - done));
            if (n < 0) {
                if (errno == EINTR) continue;
                e.ioErrno = errno;
                return AVERROR(e.ioErrno);
            }
            done += int(n);
        }
        return size;
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        Encoder& e = *static_cast<Encoder*>(opaque);
        // AVSEEK_SIZE asks for the file's size and must not move the position.
        if (whence & AVSEEK_SIZE) {
            struct stat info {};
            if (::fstat(e.fd, &info) != 0) return AVERROR(errno);
            return info.st_size;
        }
        // AVSEEK_FORCE is FFmpeg's own flag and means nothing to lseek, so it is masked off.
        const off_t at = ::lseek(e.fd, off_t(offset), whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : std::int64_t(at);
    }

    // The reason of a failure: the file's own error first, then the encoder's.
    std::string reason(int code) {
        if (ioErrno != 0) {
            // The file's error wins; the logged line is discarded so that it does not turn up in a
            // later message.
            LogSink::shared().takeLastError();
            return std::strerror(ioErrno);
        }
        return reasonOf(code);
    }

    // Sends one frame (none: the end of the stream) and writes every packet the encoder has ready. Returns
    // 0 or the first negative FFmpeg code.
    int encode(AVFrame* input) {
        // A null frame switches the encoder to draining, after which it accepts no more frames.
        int status = avcodec_send_frame(context, input);
        if (status < 0) return status;
        for (;;) {
            status = avcodec_receive_packet(context, packet);
            // EAGAIN means the encoder wants more input, EOF that it is drained; neither is a
            // failure. Because of reordering and lookahead, one frame may yield no packet or
            // several.
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return 0;
            if (status < 0) return status;
            // Every frame lasts one tick of 1 / fps, the last one included.
            packet->duration = 1;
            // Packets are timed in 1 / fps ticks, but the muxer may have picked a finer time base
            // when the header was written. With 30 fps and a stream base of 1/15360, tick 3
            // becomes 1536.
            av_packet_rescale_ts(packet, context->time_base, stream->time_base);
            packet->stream_index = stream->index;
            // This call takes over the packet's data and leaves the packet blank, ready for the
            // next receive.
            status = av_interleaved_write_frame(format, packet);
            if (status < 0) return status;
        }
    }
};

// The match is exact and case-sensitive: "H264" gives none.
std::optional<VideoWriter::Codec> VideoWriter::codecFromRaw(std::string_view raw) {
    if (raw == "h264") return Codec::h264;
    if (raw == "hevc") return Codec::hevc;
    return std::nullopt;
}

std::string_view VideoWriter::rawValue(Codec codec) {
    return codec == Codec::hevc ? "hevc" : "h264";
}

// Reads bits per second with an optional k or m suffix in either case: " 2.5M " is trimmed and
// lowercased to "2.5m", then read as 2.5 times 1e6, which is 2500000. Without a suffix the number
// is taken as plain bits.
std::optional<std::int64_t> VideoWriter::parseBitrate(std::string_view text) {
    std::string word = lowercased(text);
    // The cast matters because isspace is undefined for negative char values.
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
    // Written as a negated comparison so that NaN is refused along with zero and negative numbers.
    if (!value || !(*value > 0)) return std::nullopt;
    const double bits = std::trunc(*value * factor);
    // 2^63 is the first value that no longer fits.
    if (!(bits < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(bits);
}

// A request below 1 means no choice was made, and the rate then follows from the pixels per
// second. For 1920x1080 at 30 fps, 62208000 pixels times 0.155 gives about 9.6 Mbit/s for HEVC,
// and times 0.26 about 16.2 Mbit/s for H.264.
std::int64_t VideoWriter::chooseBitrate(Codec codec, std::int64_t requested, std::int32_t fps,
                                        std::int64_t width, std::int64_t height) {
    std::int64_t bits = requested;
    if (bits < 1) {
        const double perPixel = codec == Codec::hevc ? 0.155 : 0.26;
        const double product = std::trunc(double(fps) * double(width) * double(height) * perPixel);
        // The cap keeps the conversion to a 64-bit integer in range; a larger double would make
        // the cast undefined.
        bits =
            product < 9.0e18 ? static_cast<std::int64_t>(product) : std::int64_t(9'000'000'000'000'000'000);
    }
    // The floor applies to requested rates too: 500 becomes 1000.
    return std::max<std::int64_t>(bits, 1000);
}

// "/a/clip.mp4" gives "/a/.clip.mp4.partial.mp4". Staying in the target's directory keeps the
// final rename within one file system. The constructor and finish both derive the name from the
// same target, so it must depend on nothing else.
fs::path VideoWriter::partialPath(const fs::path& target) {
    std::string extension = target.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    return target.parent_path() / ("." + target.filename().string() + ".partial." + extension);
}

VideoWriter::VideoWriter(const fs::path& target, std::int64_t w, std::int64_t h, std::int32_t rate, Codec c,
                         std::int64_t bitrate)
    : width(w), height(h), fps(rate), codec(c), url(target) {
    // 4:2:0 stores one chroma sample per 2x2 block of pixels, so both sides must be even.
    if (width % 2 != 0 || height % 2 != 0)
        throw VideoError("video size " + sizeText(width, height) + " must be even");
    const std::string track = std::string(rawValue(codec)) + " track of " + sizeText(width, height);
    const auto cannotTake = [&] { return VideoError("the video encoder cannot take a " + track); };
    // Zero and negative even sizes pass the parity test above and are caught here.
    if (width < 2 || height < 2 || width > kMaxSide || height > kMaxSide) throw cannotTake();
    if (fps < 1 || fps > 1000)
        throw VideoError("video frame rate " + std::to_string(fps) + " is outside 1-1000");

    LogSink::shared().install();
    // Drops a line left by earlier FFmpeg work, so that messages from here on do not quote it.
    LogSink::shared().takeLastError();
    encoder_ = std::make_unique<Encoder>();
    Encoder& e = *encoder_;

    // The encoder first: a size or codec it refuses creates no file.
    const AVCodec* encoder = avcodec_find_encoder_by_name(codec == Codec::hevc ? "libx265" : "libx264");
    if (!encoder) throw cannotTake();
    e.context = avcodec_alloc_context3(encoder);
    if (!e.context) throw cannotTake();
    AVCodecContext& ctx = *e.context;
    // Stays 0 until the last line of the constructor sets the real rate.
    bitrateUsed = 0;
    const std::int64_t bits = chooseBitrate(codec, bitrate, fps, width, height);
    ctx.width = int(width);
    ctx.height = int(height);
    ctx.pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick per frame, which lets appendRGBA use the frame index as the timestamp.
    ctx.time_base = AVRational{1, fps};
    ctx.framerate = AVRational{fps, 1};
    ctx.sample_aspect_ratio = AVRational{1, 1};
    ctx.bit_rate = bits;
    // A keyframe at least every two seconds: 60 frames at 30 fps.
    ctx.gop_size = 2 * fps;
    // With closed groups, no frame refers to pictures across a keyframe.
    ctx.flags |= AV_CODEC_FLAG_CLOSED_GOP;
    // These four fields only label the stream. The scaler set up below does the matching
    // conversion, so the two must change together.
    ctx.color_primaries = AVCOL_PRI_BT709;
    ctx.color_trc = AVCOL_TRC_BT709;
    ctx.colorspace = AVCOL_SPC_BT709;
    ctx.color_range = AVCOL_RANGE_MPEG;
    if (codec == Codec::hevc) {
        av_opt_set(ctx.priv_data, "profile", "main", 0);
        // x265 logs on its own, past FFmpeg's log.
        av_opt_set(ctx.priv_data, "x265-params", "open-gop=0:log-level=none", 0);
    } else {
        av_opt_set(ctx.priv_data, "profile", "high", 0);
        av_opt_set(ctx.priv_data, "coder", "cabac", 0);
    }

    // The container, chosen by name: .mov is QuickTime, everything else MPEG-4.
    const bool quickTime = lowercased(target.extension().string()) == ".mov";
    if (avformat_alloc_output_context2(&e.format, nullptr, quickTime ? "mov" : "mp4", nullptr) < 0 ||
        !e.format)
        throw VideoError("the video encoder: could not start");
    // Must precede avcodec_open2: these containers keep the codec's parameter sets in the file
    // header rather than in the stream, and the encoder has to know that when it opens.
    if (e.format->oformat->flags & AVFMT_GLOBALHEADER) ctx.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int status = avcodec_open2(e.context, encoder, nullptr); status < 0) {
        LogSink::shared().takeLastError();
        throw cannotTake();
    }

    // The partial file, opened by us.
    const fs::path partial = partialPath(target);
    ::unlink(partial.c_str());
    // The unlink above clears a leftover from an earlier run. O_NOFOLLOW makes the open fail if
    // the name is a symbolic link, and O_CLOEXEC keeps the descriptor out of programs the process
    // starts.
    e.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (e.fd < 0) {
        // Saved first, because building the message can change errno.
        const int error = errno;
        throw VideoError("could not create " + partial.string() + ": " + std::strerror(error));
    }
    constexpr int kIOBufferBytes = 1 << 16;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kIOBufferBytes));
    // The callbacks receive the Encoder's address, so it must not move; it lives on the heap
    // behind encoder_. Once the context exists, the buffer is released through it.
    if (buffer)
        e.io =
            avio_alloc_context(buffer, kIOBufferBytes, 1, &e, nullptr, &Encoder::writePacket, &Encoder::seek);
    if (!e.io) {
        // Covers both failures, since av_free accepts null.
        av_free(buffer);
        throw VideoError("the video encoder: could not start");
    }
    // The muxer goes back to fill in sizes it knows only at the end, so the output has to be
    // seekable.
    e.io->seekable = AVIO_SEEKABLE_NORMAL;
    e.format->pb = e.io;
    e.format->flags |= AVFMT_FLAG_CUSTOM_IO;

    e.stream = avformat_new_stream(e.format, nullptr);
    // Copied after the encoder was opened, so that the parameter sets it generated are included.
    if (!e.stream || avcodec_parameters_from_context(e.stream->codecpar, e.context) < 0)
        throw VideoError("the video encoder: could not start");
    // A request only; writing the header may replace it, which is why encode rescales each packet.
    e.stream->time_base = ctx.time_base;
    e.stream->avg_frame_rate = ctx.framerate;
    // Players refuse HEVC tagged hev1 in MP4 and QuickTime files.
    e.stream->codecpar->codec_tag =
        codec == Codec::hevc ? MKTAG('h', 'v', 'c', '1') : MKTAG('a', 'v', 'c', '1');

    AVDictionary* muxerOptions = nullptr;
    // Asks the muxer to store the colour description in the container as well as in the video
    // stream.
    av_dict_set(&muxerOptions, "movflags", "+write_colr", 0);
    const int started = avformat_write_header(e.format, &muxerOptions);
    // The header call leaves the options it did not use in the dictionary, so it is freed on
    // success and failure alike.
    av_dict_free(&muxerOptions);
    if (started < 0) throw VideoError("the video encoder: " + e.reason(started));
    e.headerWritten = true;

    // RGBA to limited-range BT.709 YCbCr (swscale's default matrix is BT.601's).
    e.scaler =
        sws_getContext(int(width), int(height), AV_PIX_FMT_RGBA, int(width), int(height), AV_PIX_FMT_YUV420P,
                       SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
    e.frame = av_frame_alloc();
    e.packet = av_packet_alloc();
    if (!e.scaler || !e.frame || !e.packet) throw VideoError("could not allocate a video frame");
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // The 1 marks full-range input and the first 0 limited-range output, so black lands on luma 16
    // and white on 235. Brightness stays at 0, and 1 << 16 is 1.0 in 16.16 fixed point for
    // contrast and saturation.
    sws_setColorspaceDetails(e.scaler, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    e.frame->format = AV_PIX_FMT_YUV420P;
    e.frame->width = int(width);
    e.frame->height = int(height);
    e.frame->color_primaries = AVCOL_PRI_BT709;
    e.frame->color_trc = AVCOL_TRC_BT709;
    e.frame->colorspace = AVCOL_SPC_BT709;
    e.frame->color_range = AVCOL_RANGE_MPEG;
    // Format and size must be set first, since they determine the planes allocated here.
    if (av_frame_get_buffer(e.frame, 0) < 0) throw VideoError("could not allocate a video frame");
    bitrateUsed = bits;
}

VideoWriter::~VideoWriter() = default;

void VideoWriter::appendRGBA(std::span<const std::uint8_t> rgba) {
    if (finished_)
        throw VideoError("video encoder refused frame " + std::to_string(framesWritten) +
                         ": the video is finished");
    // Rows are tightly packed, four bytes per pixel: 1920x1080 needs exactly 8294400 bytes.
    const std::size_t expected = std::size_t(width) * std::size_t(height) * 4;
    if (rgba.size() != expected) {
        throw VideoError("video encoder refused frame " + std::to_string(framesWritten) + ": " +
                         std::to_string(rgba.size()) + " bytes for a " + sizeText(width, height) +
                         " RGBA frame");
    }
    Encoder& e = *encoder_;
    // The encoder may still hold a reference to the previous picture. This gives the frame a
    // buffer of its own when that is so; otherwise scaling would overwrite a picture waiting to be
    // encoded.
    if (av_frame_make_writable(e.frame) < 0) throw VideoError("could not allocate a video frame");
    const std::uint8_t* source[1] = {rgba.data()};
    const int stride[1] = {int(width) * 4};
    sws_scale(e.scaler, source, stride, 0, int(height), e.frame->data, e.frame->linesize);
    // The zero-based index in 1 / fps ticks: frame 60 at 30 fps is shown at 2 seconds.
    e.frame->pts = framesWritten;
    if (const int status = e.encode(e.frame); status < 0) {
        throw VideoError("video encoder refused frame " + std::to_string(framesWritten) + ": " +
                         e.reason(status));
    }
    // Counted only after success, so the messages above name the index of the refused frame.
    ++framesWritten;
}

void VideoWriter::appendPNG(const fs::path& file) {
    const std::string cannotRead = "cannot read " + file.string();
    std::FILE* stream = std::fopen(file.c_str(), "rbe");
    if (!stream) throw VideoError(cannotRead);
    struct Closer {
        std::FILE* f;
        ~Closer() { std::fclose(f); }
    } closer{stream};
    int w = 0, h = 0, channels = 0;
    // The size first: a frame file is outside input, and only an image of the video's size is decoded.
    if (!stbi_info_from_file(stream, &w, &h, &channels)) throw VideoError(cannotRead);
    if (w != width || h != height) {
        throw VideoError(file.filename().string() + " is " + sizeText(w, h) + ", the video is " +
                         sizeText(width, height));
    }
    if (std::fseek(stream, 0, SEEK_SET) != 0) throw VideoError(cannotRead);
    // The final 4 forces RGBA whatever the file holds; an image without alpha comes back fully
    // opaque.
    stbi_uc* pixels = stbi_load_from_file(stream, &w, &h, &channels, 4);
    if (!pixels) throw VideoError(cannotRead);
    struct Freer {
        stbi_uc* p;
        ~Freer() { stbi_image_free(p); }
    } freer{pixels};
    // The loop and the span below are sized from the video, so the decoded size has to agree with
    // it.
    if (w != width || h != height) throw VideoError("cannot decode " + file.string());
    // Alpha over black.
    const std::size_t count = std::size_t(width) * std::size_t(height);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint8_t* p = pixels + 4 * i;
        const unsigned alpha = p[3];
        if (alpha == 255) continue;
        // Scaling by alpha is the blend over black, with 127 added to round: 200 at alpha 128
        // gives 25727 / 255 = 100.
        for (int c = 0; c < 3; ++c) p[c] = std::uint8_t((unsigned(p[c]) * alpha + 127) / 255);
        p[3] = 255;
    }
    appendRGBA(std::span<const std::uint8_t>(pixels, count * 4));
}

void VideoWriter::finish() {
    if (finished_) throw VideoError("video: did not complete (finished twice)");
    // Set before any work, so after a failed finish a second call and further frames are both
    // refused.
    finished_ = true;
    Encoder& e = *encoder_;
    const auto failed = [&](int status) { return VideoError("video: " + e.reason(status)); };
    // Drains the frames the encoder still holds. The trailer indexes every packet, so it has to
    // come after this.
    if (const int status = e.encode(nullptr); status < 0) throw failed(status);
    if (const int status = av_write_trailer(e.format); status < 0) throw failed(status);
    avio_flush(e.io);
    // avio_flush returns nothing; a failed write is recorded in the context's error field.
    if (e.io->error < 0) throw failed(e.io->error);
    // The data is synced before the rename, so the target's name does not come to point at
    // contents that are still unwritten.
    if (::fsync(e.fd) != 0 || ::close(e.fd) != 0) {
        const int error = errno;
        e.fd = -1;
        throw VideoError(std::string("video: ") + std::strerror(error));
    }
    // Keeps the destructor from closing a descriptor number that may since have been reused.
    e.fd = -1;
    // rename(2) replaces the target atomically: a failed move keeps the older video.
    const fs::path partial = partialPath(url);
    if (std::rename(partial.c_str(), url.c_str()) != 0) {
        const int error = errno;
        throw VideoError("could not move the video into place at " + url.string() + ": " +
                         std::strerror(error));
    }
}

} // namespace qm
