/*
 * Reads accumulated images back from GPU buffers and writes them as binary dump files. The work
 * goes in three steps: a command buffer runs the conversion in queue order, the calling thread
 * waits for it to complete, and only then is the file written. Both formats share one header of
 * magic, width, height and sample count, followed by little-endian floats averaged by the
 * accumulated weight. Sizes are checked before the bytes are allocated, because the writer fills a
 * fixed-size vector without bounds checks.
 */
#include "pathtracer/RadianceDumps.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "gpu/BlitEncoder.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "pathtracer/RendererError.hpp"

namespace qm::RadianceDumps {

namespace {

// Appends little-endian words to a preallocated byte vector.
class ByteWriter {
public:
    // `size` must cover everything written later: the vector never grows, and the indexed writes
    // are unchecked.
    explicit ByteWriter(std::size_t size) : bytes_(size) {}
    void u32(std::uint32_t v) {
        // Shifting makes the byte order independent of the host: 0x01020304 is stored as 04 03 02
        // 01.
        bytes_[at_++] = std::uint8_t(v);
        bytes_[at_++] = std::uint8_t(v >> 8);
        bytes_[at_++] = std::uint8_t(v >> 16);
        bytes_[at_++] = std::uint8_t(v >> 24);
    }
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
    // The array type admits only four-character literals; the terminating zero is not written.
    void magic(const char (&text)[5]) {
        for (int i = 0; i < 4; ++i) bytes_[at_++] = std::uint8_t(text[i]);
    }
    // Moves the vector out, so the writer must not be used afterwards.
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

// Pixels of a W x H image whose file has `floatsPerPixel` floats per pixel; throws when the size does not
// fit the header or memory.
std::uint64_t checkedPixels(std::int64_t width, std::int64_t height, std::size_t floatsPerPixel) {
    constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (width < 0 || height < 0 || width > kMax || height > kMax)
        throw std::length_error("dump size does not fit in 32 bits");
    // Both factors fit in 32 bits, so the 64-bit product cannot overflow.
    const std::uint64_t pixels = std::uint64_t(width) * std::uint64_t(height);
    // Largest pixel count whose header plus payload still fits in size_t, at 4 bytes per float.
    // Dividing here keeps the callers' later multiplication from wrapping.
    const std::uint64_t limit =
        (std::numeric_limits<std::size_t>::max() - kHeaderBytes) / (floatsPerPixel * 4);
    if (pixels > limit) throw std::length_error("dump does not fit in memory");
    return pixels;
}

void header(ByteWriter& out, const char (&magic)[5], std::int64_t width, std::int64_t height,
            std::uint32_t sampleCount) {
    out.magic(magic);
    out.u32(std::uint32_t(width));
    out.u32(std::uint32_t(height));
    out.u32(sampleCount);
}

// A longer source is accepted; only its first `pixels` records are read.
void requirePixels(std::span<const float4> s, std::uint64_t pixels) {
    if (s.size() < pixels) throw std::length_error("dump source is shorter than the image");
}

bool holdsPixels(const std::shared_ptr<gpu::Buffer>& buffer, std::int64_t width, std::int64_t height) {
    if (!buffer || width < 0 || height < 0) return false;
    const std::uint64_t have = buffer->length() / sizeof(float4);
    // Dividing instead of multiplying avoids overflow for huge sizes: 2,073,600 records over 1080
    // rows allow a width of up to 1920. Height 0 is tested first because it would divide by zero,
    // and it needs no records.
    return height == 0 || std::uint64_t(width) <= have / std::uint64_t(height);
}

std::span<const float4> pixelsOf(const gpu::Buffer& buffer) {
    return {buffer.contentsAs<const float4>(), buffer.length() / sizeof(float4)};
}

} // namespace

std::vector<std::uint8_t> radianceDumpBytes(std::span<const float4> source, std::int64_t width,
                                            std::int64_t height, std::uint32_t sampleCount) {
    const std::uint64_t pixels = checkedPixels(width, height, 3);
    requirePixels(source, pixels);
    ByteWriter out(kHeaderBytes + std::size_t(pixels) * 12);
    header(out, "QMDP", width, height, sampleCount);
    for (std::uint64_t i = 0; i < pixels; ++i) {
        const float4 s = source[i];
        // The w component is the weight the sums are divided by: (6, 3, 0) with w = 3 is written
        // as (2, 1, 0). The floor keeps a pixel without samples from dividing by zero, so zero
        // sums stay 0.
        const float w = std::max(s.w, 1e-30f);
        out.f32(s.x / w);
        out.f32(s.y / w);
        out.f32(s.z / w);
    }
    return out.take();
}

std::vector<std::uint8_t> guideDumpBytes(std::span<const float4> accum, std::span<const float4> guideA,
                                         std::span<const float4> guideB, std::int64_t width,
                                         std::int64_t height, std::uint32_t sampleCount) {
    const std::uint64_t pixels = checkedPixels(width, height, 8);
    requirePixels(accum, pixels);
    requirePixels(guideA, pixels);
    requirePixels(guideB, pixels);
    ByteWriter out(kHeaderBytes + std::size_t(pixels) * 32);
    header(out, "QMDG", width, height, sampleCount);
    for (std::uint64_t i = 0; i < pixels; ++i) {
        // One weight, taken from the accumulation, serves both guides. Their own w components are
        // data and are averaged like the rest, giving eight floats per pixel.
        const float c = std::max(accum[i].w, 1e-30f);
        for (int k = 0; k < 4; ++k) out.f32(guideA[i][k] / c);
        for (int k = 0; k < 4; ++k) out.f32(guideB[i][k] / c);
    }
    return out.take();
}

// Replaces any existing file at `path`. Once the file is open, a failed write or close removes it
// before throwing; an empty span leaves an empty file.
void writeFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    const auto failure = [&path](int error) {
        return std::filesystem::filesystem_error("could not write the file", std::filesystem::path(path),
                                                 std::error_code(error, std::generic_category()));
    };
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw failure(errno);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        // Interrupted by a signal before anything was written, so the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // errno is saved before the cleanup calls can overwrite it. A write that returns 0
            // sets no errno, so it is reported as an I/O error.
            const int error = n < 0 ? errno : EIO;
            ::close(fd);
            // A truncated dump would read as a smaller or corrupt image.
            ::unlink(path.c_str());
            throw failure(error);
        }
        // A write may be partial: after 600 of 1000 bytes, the next pass writes the remaining 400
        // from offset 600.
        done += std::size_t(n);
    }
    // Some file systems report a delayed write error only at close, so its result counts as well.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(path.c_str());
        throw failure(error);
    }
}

void dumpLinear(const std::string& path, const std::shared_ptr<gpu::CommandQueue>& queue,
                const std::shared_ptr<gpu::Buffer>& source, std::int64_t width, std::int64_t height,
                std::uint32_t sampleCount) {
    const auto failure = [] { return RendererError::buildFailed("could not read back the image"); };
    if (!queue || !holdsPixels(source, width, height)) throw failure();
    auto commandBuffer = queue->makeCommandBuffer();
    if (!commandBuffer) throw failure();
    commandBuffer->setLabel("radiance dump");
    // Shared between the encoded work, which fills it, and this thread, which reads it after the
    // wait.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    // Run as part of the command buffer, the conversion sees the image as left by work committed
    // earlier on this queue. The captured pointers keep source and result alive until it has run.
    commandBuffer->encodeWork([bytes, source, width, height, sampleCount] {
        *bytes = radianceDumpBytes(pixelsOf(*source), width, height, sampleCount);
    });
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    // `bytes` is filled only if the work ran, so any other status must stop here, before an
    // existing file is truncated.
    if (commandBuffer->status() != gpu::CommandBufferStatus::completed) throw failure();
    writeFile(path, *bytes);
}

void dumpGuides(const std::string& path, const std::shared_ptr<gpu::CommandQueue>& queue,
                const std::shared_ptr<gpu::Buffer>& accum, const std::shared_ptr<gpu::Buffer>& guideA,
                const std::shared_ptr<gpu::Buffer>& guideB, std::int64_t width, std::int64_t height,
                std::uint32_t sampleCount) {
    const auto failure = [] { return RendererError::buildFailed("could not read back the guides"); };
    if (!queue || !holdsPixels(accum, width, height) || !holdsPixels(guideA, width, height) ||
        !holdsPixels(guideB, width, height))
        throw failure();
    const std::uint64_t pixels = checkedPixels(width, height, 8);
    const std::size_t planeBytes = std::size_t(pixels) * sizeof(float4);

    // An empty image still gets a one-byte buffer, and its blit is skipped below.
    auto copy = queue->device()->makeBuffer(std::max<std::size_t>(planeBytes, 1), gpu::StorageMode::shared);
    if (!copy) throw failure();
    auto commandBuffer = queue->makeCommandBuffer();
    if (!commandBuffer) throw failure();
    commandBuffer->setLabel("guide dump");
    auto blit = commandBuffer->makeBlitCommandEncoder();
    if (!blit) throw failure();
    if (planeBytes > 0) blit->copy(guideB, 0, copy, 0, planeBytes);
    blit->endEncoding();
    // The accumulation and the first guide are read in queue order too, after the copy.
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    // The second guide is read from the copy, which the blit encoded earlier in this command
    // buffer has filled.
    commandBuffer->encodeWork([bytes, accum, guideA, copy, width, height, sampleCount] {
        *bytes =
            guideDumpBytes(pixelsOf(*accum), pixelsOf(*guideA), pixelsOf(*copy), width, height, sampleCount);
    });
    commandBuffer->commit();
    commandBuffer->waitUntilCompleted();
    if (commandBuffer->status() != gpu::CommandBufferStatus::completed) throw failure();
    writeFile(path, *bytes);
}

} // namespace qm::RadianceDumps
