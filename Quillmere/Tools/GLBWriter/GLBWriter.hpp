#pragma once
// Builds binary glTF (.glb) files in code, for test fixtures and the demo house. Output bytes depend only on
// what was added (JSON keys are written sorted, the BIN chunk is zero padded), so equal inputs give equal
// files. Not thread safe: one Document per thread.
#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qm::glbw {

using Bytes = std::vector<std::uint8_t>;

enum class ComponentType : int {
    Byte = 5120,
    UnsignedByte = 5121,
    Short = 5122,
    UnsignedShort = 5123,
    UnsignedInt = 5125,
    Float = 5126,
};

// Bytes per component (4 for a value outside the table).
std::size_t componentSize(ComponentType type);
// Components of an element type name ("SCALAR" 1, "VEC2" 2, "VEC3" 3, "VEC4" 4, "MAT2" 4, "MAT3" 9,
// "MAT4" 16; 1 otherwise).
int componentCount(const std::string& type);

// glTF constants the fixtures use.
inline constexpr int kArrayBuffer = 34962;
inline constexpr int kElementArrayBuffer = 34963;
inline constexpr int kModeTriangles = 4;
inline constexpr int kRepeat = 10497;
inline constexpr int kClampToEdge = 33071;
inline constexpr int kMirroredRepeat = 33648;
inline constexpr int kNearest = 9728;
inline constexpr int kLinear = 9729;
inline constexpr int kLinearMipmapLinear = 9987;

struct BufferView {
    std::size_t byteOffset = 0;
    std::size_t byteLength = 0;
    std::optional<int> byteStride;
    std::optional<int> target;
    std::string name;
};

struct Accessor {
    std::optional<int> bufferView; // none: the accessor reads as zeros
    std::size_t byteOffset = 0;
    ComponentType componentType = ComponentType::Float;
    bool normalized = false;
    std::size_t count = 0;
    std::string type = "SCALAR";
    std::vector<double> min; // written when not empty
    std::vector<double> max;
    std::string name;
    nlohmann::json extra = nlohmann::json::object(); // merged into the accessor's JSON as written
};

struct Primitive {
    std::map<std::string, int> attributes; // "POSITION", "NORMAL", "TEXCOORD_0", ...
    std::optional<int> indices;
    std::optional<int> material;
    std::optional<int> mode;
    nlohmann::json extra = nlohmann::json::object();
};

struct Mesh {
    std::string name;
    std::vector<Primitive> primitives;
    nlohmann::json extras; // null: no "extras" key
};

struct Node {
    std::string name;
    std::optional<int> mesh;
    std::vector<int> children;
    std::optional<std::array<double, 16>> matrix; // column major
    std::optional<std::array<double, 3>> translation;
    std::optional<std::array<double, 4>> rotation; // x, y, z, w
    std::optional<std::array<double, 3>> scale;
    nlohmann::json extras; // null: no "extras" key, e.g. {"role": "roof"}
};

struct Scene {
    std::string name;
    std::vector<int> nodes;
};

struct TextureInfo {
    int index = 0;
    std::optional<int> texCoord;
};

struct Material {
    std::string name;
    // pbrMetallicRoughness, written when any of these is set
    std::optional<std::array<double, 4>> baseColorFactor;
    std::optional<double> metallicFactor;
    std::optional<double> roughnessFactor;
    std::optional<TextureInfo> baseColorTexture;

    std::optional<std::array<double, 3>> emissiveFactor;
    std::optional<double> emissiveStrength;   // KHR_materials_emissive_strength
    std::optional<double> transmissionFactor; // KHR_materials_transmission
    std::optional<double> ior;                // KHR_materials_ior
    std::optional<std::string> alphaMode;
    std::optional<double> alphaCutoff;
    std::optional<bool> doubleSided;
    std::optional<double> transmissionRoughness; // extras "transmission_roughness": frosted glass
    nlohmann::json extras;                       // further extras keys (an object), merged
};

struct Sampler {
    std::optional<int> magFilter;
    std::optional<int> minFilter;
    std::optional<int> wrapS;
    std::optional<int> wrapT;
    std::string name;
};

struct Texture {
    std::optional<int> source;
    std::optional<int> sampler;
    std::string name;
    nlohmann::json extensions; // null: none (e.g. a KHR_texture_basisu fixture)
};

struct Image {
    std::string name;
    std::optional<int> bufferView;
    std::optional<std::string> uri;
    std::optional<std::string> mimeType;
};

// One glTF document with its BIN chunk.
class Document {
public:
    // BIN bytes: appended at the next multiple of `alignment`; returns the offset.
    std::size_t appendBinary(const void* data, std::size_t length, std::size_t alignment = 4);
    const Bytes& binary() const { return bin_; }

    int addBufferView(const BufferView& view);
    // Appends the bytes to BIN and makes a view over exactly them.
    int addBufferView(const void* data, std::size_t length, std::optional<int> byteStride = std::nullopt,
                      std::optional<int> target = std::nullopt, std::size_t alignment = 4);
    int addAccessor(const Accessor& accessor);

    // Packs `values` (one double per component, converted to the component type; normalized integer types
    // take values in [-1, 1] or [0, 1] and scale them) into a new tightly packed view. With
    // `vertexAttribute`, elements are padded to multiples of 4 bytes (byteStride set when padded) and the
    // view targets ARRAY_BUFFER. With `withMinMax`, per-component min and max are written.
    int addAccessor(const std::vector<double>& values, ComponentType componentType, const std::string& type,
                    bool normalized = false, bool vertexAttribute = true, bool withMinMax = false);
    // Typed conveniences, float data tightly packed.
    int addPositions(const std::vector<std::array<float, 3>>& positions); // with min and max
    int addNormals(const std::vector<std::array<float, 3>>& normals);
    int addTexCoords(const std::vector<std::array<float, 2>>& uvs);
    int addIndicesU16(const std::vector<std::uint16_t>& indices);
    int addIndicesU32(const std::vector<std::uint32_t>& indices);

    int addMesh(const Mesh& mesh);
    int addNode(const Node& node);
    Node& node(int index) { return nodes_.at(static_cast<std::size_t>(index)); }
    int addScene(const Scene& scene);
    void setDefaultScene(int scene) { defaultScene_ = scene; }
    int addMaterial(const Material& material);
    int addSampler(const Sampler& sampler);
    int addTexture(const Texture& texture);
    int addImage(const Image& image);
    // An encoded image (PNG, JPEG) stored in a buffer view of BIN.
    int addImageBytes(const Bytes& encoded, const std::string& mimeType, const std::string& name = "");
    // An encoded image stored as a Base64 data URI.
    int addImageDataURI(const Bytes& encoded, const std::string& mimeType, const std::string& name = "");

    // Merged into the root after everything else (RFC 7386 merge patch), for keys the helpers do not write.
    nlohmann::json rootPatch = nlohmann::json::object();
    std::string generator = "Quillmere GLBWriter";

    nlohmann::json toJSON() const;
    Bytes toGLB() const;
    void write(const std::filesystem::path& path) const;

private:
    Bytes bin_;
    std::vector<BufferView> views_;
    std::vector<Accessor> accessors_;
    std::vector<Mesh> meshes_;
    std::vector<Node> nodes_;
    std::vector<Scene> scenes_;
    std::optional<int> defaultScene_;
    std::vector<Material> materials_;
    std::vector<Sampler> samplers_;
    std::vector<Texture> textures_;
    std::vector<Image> images_;
};

// A well-formed .glb from a JSON text and BIN bytes (JSON padded with spaces, BIN with zeros); without
// `withBin` no BIN chunk is written.
Bytes makeGLB(const std::string& jsonText, const Bytes& bin = {}, bool withBin = true);

// A .glb with every header and chunk field chosen, for container faults.
struct RawChunk {
    std::uint32_t type = 0x4E4F534A; // "JSON"; 0x004E4942 is "BIN"
    Bytes payload;
    std::optional<std::uint32_t> declaredLength; // none: the payload's size
    bool pad = true;                             // pad the payload to a multiple of 4
    std::uint8_t padByte = 0x20;
};
struct RawGLB {
    std::uint32_t magic = 0x46546C67; // "glTF"
    std::uint32_t version = 2;
    std::optional<std::uint32_t> totalLength; // none: the file's real size
    std::vector<RawChunk> chunks;
    Bytes trailing; // bytes after the last chunk
};
Bytes buildRawGLB(const RawGLB& glb);
inline constexpr std::uint32_t kChunkJSON = 0x4E4F534A;
inline constexpr std::uint32_t kChunkBIN = 0x004E4942;

// PNG of 8-bit RGBA pixels, rows from the top. Throws std::runtime_error when libpng fails.
Bytes encodePNG(const std::uint8_t* rgba, int width, int height);
inline Bytes encodePNG(const Bytes& rgba, int width, int height) {
    return encodePNG(rgba.data(), width, height);
}

std::string base64Encode(const Bytes& bytes);
Bytes toBytes(const std::string& text);
void writeFile(const std::filesystem::path& path, const Bytes& bytes);

} // namespace qm::glbw
