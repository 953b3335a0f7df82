#pragma once
// The .glb reader: container, accessors, scene graph, materials and embedded images. Stateless; loading runs
// on the caller's thread (image decoding fans out to worker threads) and two loads may run at once.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/LoadedModel.hpp"
#include "support/Error.hpp"

namespace qm {

class GLBError : public Error {
public:
    enum class Kind { badChunk, unsupported, missing, notGLB };

    static GLBError badChunk(const std::string& text) {
        return {Kind::badChunk, "bad GLB chunk: " + text, text};
    }
    static GLBError unsupported(const std::string& text) {
        return {Kind::unsupported, "unsupported glTF feature: " + text, text};
    }
    static GLBError missing(const std::string& text) {
        return {Kind::missing, "missing glTF data: " + text, text};
    }
    static GLBError notGLB() { return {Kind::notGLB, "file is not a binary glTF (.glb)", ""}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& text() const noexcept { return text_; } // the payload; empty for notGLB

private:
    GLBError(Kind kind, std::string message, std::string text)
        : Error(std::move(message)), kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

namespace GLBLoader {

using Bytes = std::vector<std::uint8_t>;

// What one load may ask of the machine; a file past a limit fails with a GLBError or, for an image, is
// skipped with a warning. The defaults fit any real house model: the largest that loads has 16 million
// triangles, and with them up to about 28 million vertices, or fewer beside many large textures
// (`modelBytes`).
struct Limits {
    std::uint64_t components = 1ull << 28;          // accessor components read over the whole model
    std::uint64_t nodeVisits = 1ull << 22;          // node visits of the walk, all paths counted
    std::uint64_t triangles = 16'000'000;           // kept triangles
    std::int64_t imagePixels = 8192ll * 8192ll;     // per image, from its header, before decoding
    std::int64_t imageSide = 32768;                 // per image side
    std::uint64_t decodeBytesInFlight = 1ull << 31; // estimated working memory of the decodes running at once
    std::uint64_t pictureBytes = 3ull << 29; // decoded pictures after shrinking, once per texture using one
    std::uint64_t modelBytes = 8ull << 30;   // what the load and the scene build allocate (estimate below)
};
inline constexpr std::uint64_t kFileBytes = 0xFFFFFFFFull; // a .glb's length is a 32-bit field

// The estimate behind `Limits::modelBytes`. A vertex is held by the model (position, normal, uv), copied by
// the scene build, packed and uploaded: 32 + 32 + 24 + 32 bytes. A triangle is held by the model (indices,
// material, role), listed and uploaded by the scene build (indices and info), copied into the path tracer's
// 128-byte shading record, and indexed by the ray-tracing structure, whose high-quality build with spatial
// splits peaks at about 256 bytes per triangle.
inline constexpr std::uint64_t kBytesPerVertex = 120;
inline constexpr std::uint64_t kBytesPerTriangle = 18 + 40 + 128 + 256;

inline constexpr int kMaxTextureSide = 2048;

// Reads the file and returns the model. Throws PlatformError (domain "file") when the file cannot be read
// (also when it is not a regular file or is longer than `kFileBytes`), PlatformError (domain "json") when
// the JSON chunk is not valid JSON, GLBError otherwise (a number the JSON chunk holds beyond the range of a
// double included).
LoadedModel load(const std::filesystem::path& path, const Limits& limits = {});
// The same from bytes in memory.
LoadedModel loadBytes(const Bytes& file, const Limits& limits = {});

// Assembles the model from the JSON root and the BIN bytes (empty without a BIN chunk).
LoadedModel parse(const nlohmann::json& root, const Bytes& bin, const Limits& limits = {});

ModelMaterial parseMaterial(const nlohmann::json& material, std::int64_t index);
std::vector<std::optional<ModelTexture>> parseTextures(const nlohmann::json& root, const Bytes& bin,
                                                       std::vector<std::string>& warnings,
                                                       const Limits& limits = {});
// An image object's encoded bytes: from its buffer view, or from a Base64 data URI.
std::optional<Bytes> imageData(const nlohmann::json& image, const nlohmann::json& bufferViews,
                               const Bytes& bin);
// Strict standard Base64 ('=' padding only at the end, length a multiple of 4).
std::optional<Bytes> decodeBase64(std::string_view text);

struct AccessorData {
    std::vector<float> floats;
    std::vector<std::uint32_t> uints;
    std::int64_t comps = 1;
    std::int64_t count = 0;
};

// Reads accessors of one document, charging every component read to the model's budget.
class AccessorReader {
public:
    AccessorReader(const nlohmann::json& root, const Bytes& bin,
                   std::uint64_t componentBudget = Limits{}.components);
    AccessorData read(std::int64_t index);
    // The element count an accessor declares, before anything is read; 0 when it has none or is no accessor.
    std::int64_t declaredCount(std::int64_t index) const;
    std::uint64_t componentsRead() const { return used_; }

private:
    const nlohmann::json* accessors_;
    const nlohmann::json* bufferViews_;
    const Bytes& bin_;
    std::uint64_t budget_;
    std::uint64_t used_ = 0;
};

} // namespace GLBLoader
} // namespace qm
