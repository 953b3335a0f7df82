/*
 * Builds glTF 2.0 documents in memory and packs them as binary GLB files, with helpers for PNG and
 * base64 encoding. Callers add data and objects to a Document, and each add call returns the index
 * by which later objects refer to the new one, so things are normally added before whatever uses
 * them. Binary data collects in one shared buffer, bin_, while the other objects wait in lists.
 * Nothing is serialised until toJSON walks those lists; toGLB then joins the text and the buffer
 * into chunks. References are not checked, and a raw layer below lets a caller set header fields
 * directly.
 */
#include "GLBWriter/GLBWriter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <set>
#include <stdexcept>

#include <png.h>

namespace qm::glbw {
namespace {

using json = nlohmann::json;

// Shifting the bytes out lowest first gives little-endian output, as GLB needs, whatever the
// host's byte order.
void putU32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

template <std::size_t N>
json array(const std::array<double, N>& a) {
    json j = json::array();
    for (double v : a) j.push_back(v);
    return j;
}

// Appends one component in its stored form. Normalized integers are scaled by the type's largest
// value, then rounded and clamped: 0.5 as a normalized UnsignedByte is 127.5, stored as 128.
// Out-of-range input saturates instead of wrapping.
void putComponent(Bytes& out, double v, ComponentType type, bool normalized) {
    auto clampRound = [](double x, double lo, double hi) {
        // Written as a negated comparison because every comparison with NaN is false; x < lo would
        // let NaN through to llround.
        if (!(x >= lo)) x = lo; // NaN goes to lo
        if (x > hi) x = hi;
        return std::llround(x);
    };
    auto little = [&out](std::uint64_t bits, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
    };
    switch (type) {
    case ComponentType::Float: {
        float f = static_cast<float>(v);
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        little(bits, 4);
        break;
    }
    case ComponentType::Byte:
        // A negative result becomes a large unsigned value whose low byte is the two's complement
        // form, so -1 is written as 0xFF. Short relies on the same with two bytes.
        little(static_cast<std::uint64_t>(clampRound(normalized ? v * 127.0 : v, -128, 127)), 1);
        break;
    case ComponentType::UnsignedByte:
        little(static_cast<std::uint64_t>(clampRound(normalized ? v * 255.0 : v, 0, 255)), 1);
        break;
    case ComponentType::Short:
        little(static_cast<std::uint64_t>(clampRound(normalized ? v * 32767.0 : v, -32768, 32767)), 2);
        break;
    case ComponentType::UnsignedShort:
        little(static_cast<std::uint64_t>(clampRound(normalized ? v * 65535.0 : v, 0, 65535)), 2);
        break;
    case ComponentType::UnsignedInt:
        // The normalized flag has no effect on 32-bit integers; the value is only rounded and
        // clamped.
        little(static_cast<std::uint64_t>(clampRound(v, 0, 4294967295.0)), 4);
        break;
    default:
        // Four zero bytes for an unknown type, in step with the size componentSize reports for it,
        // so strides still add up.
        little(0, 4);
        break;
    }
}

// The value a reader sees for a stored component (what min and max must describe).
double storedValue(double v, ComponentType type, bool normalized) {
    // Encodes with putComponent and decodes the bytes again, so rounding and clamping are
    // included. A normalized UnsignedByte 0.5 comes back as 128 / 255, about 0.502.
    Bytes b;
    putComponent(b, v, type, normalized);
    switch (type) {
    case ComponentType::Float: {
        float f;
        std::memcpy(&f, b.data(), 4);
        return f;
    }
    case ComponentType::Byte: {
        double x = static_cast<std::int8_t>(b[0]);
        // Signed types have one more negative step than positive: -128 / 127 would be below -1, so
        // it is held at -1.
        return normalized ? std::max(x / 127.0, -1.0) : x;
    }
    case ComponentType::UnsignedByte:
        return normalized ? b[0] / 255.0 : b[0];
    case ComponentType::Short: {
        double x = static_cast<std::int16_t>(b[0] | (b[1] << 8));
        return normalized ? std::max(x / 32767.0, -1.0) : x;
    }
    case ComponentType::UnsignedShort: {
        double x = b[0] | (b[1] << 8);
        return normalized ? x / 65535.0 : x;
    }
    case ComponentType::UnsignedInt:
        return static_cast<double>(
            static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
            (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24));
    default:
        return 0;
    }
}

// Copies top-level members over the target, replacing those with the same key. Anything but an
// object, null included, changes nothing.
void mergeExtra(json& target, const json& extra) {
    if (extra.is_object())
        for (auto it = extra.begin(); it != extra.end(); ++it) target[it.key()] = it.value();
}

} // namespace

std::size_t componentSize(ComponentType type) {
    switch (type) {
    case ComponentType::Byte:
    case ComponentType::UnsignedByte:
        return 1;
    case ComponentType::Short:
    case ComponentType::UnsignedShort:
        return 2;
    // Float and UnsignedInt end up here together with unknown values.
    default:
        return 4;
    }
}

int componentCount(const std::string& type) {
    if (type == "VEC2") return 2;
    if (type == "VEC3") return 3;
    if (type == "VEC4" || type == "MAT2") return 4;
    if (type == "MAT3") return 9;
    if (type == "MAT4") return 16;
    // SCALAR, and also any unknown name, counts as one component. The result is never zero, which
    // the division in addAccessor depends on.
    return 1;
}

// Adds bytes to the shared buffer and returns where they start. With 10 bytes present and an
// alignment of 4, two zero bytes go in first and the offset is 12. Padding is added even when
// length is 0.
std::size_t Document::appendBinary(const void* data, std::size_t length, std::size_t alignment) {
    // Guards the remainder below against division by zero.
    if (alignment == 0) alignment = 1;
    while (bin_.size() % alignment != 0) bin_.push_back(0);
    std::size_t offset = bin_.size();
    const auto* p = static_cast<const std::uint8_t*>(data);
    if (length > 0) bin_.insert(bin_.end(), p, p + length);
    return offset;
}

// Stores the view as given, without comparing its range with bin_, so the caller answers for
// offset and length.
int Document::addBufferView(const BufferView& view) {
    views_.push_back(view);
    return static_cast<int>(views_.size() - 1);
}

// Copies the data into the buffer and describes exactly that range; alignment padding in front of
// it belongs to no view.
int Document::addBufferView(const void* data, std::size_t length, std::optional<int> byteStride,
                            std::optional<int> target, std::size_t alignment) {
    BufferView v;
    v.byteOffset = appendBinary(data, length, alignment);
    v.byteLength = length;
    v.byteStride = byteStride;
    v.target = target;
    return addBufferView(v);
}

int Document::addAccessor(const Accessor& accessor) {
    accessors_.push_back(accessor);
    return static_cast<int>(accessors_.size() - 1);
}

// Encodes a flat list of numbers, element after element, into a buffer view of its own and adds an
// accessor for it. Values left over after the last whole element are dropped: 7 values as VEC3
// make 2 elements.
int Document::addAccessor(const std::vector<double>& values, ComponentType componentType,
                          const std::string& type, bool normalized, bool vertexAttribute, bool withMinMax) {
    const std::size_t comps = static_cast<std::size_t>(componentCount(type));
    const std::size_t size = componentSize(componentType);
    const std::size_t count = values.size() / comps;
    const std::size_t element = size * comps;
    // glTF wants vertex attributes to start on 4-byte boundaries, so an element is rounded up. A
    // VEC3 of UnsignedByte has 3 bytes and a stride of 4; a VEC3 of Float has 12 and needs no
    // padding.
    const std::size_t stride = vertexAttribute ? (element + 3) / 4 * 4 : element;
    Bytes data;
    data.reserve(count * stride);
    for (std::size_t e = 0; e < count; ++e) {
        for (std::size_t c = 0; c < comps; ++c)
            putComponent(data, values[e * comps + c], componentType, normalized);
        while (data.size() % stride != 0) data.push_back(0);
    }
    std::optional<int> byteStride;
    // A stride is written only when padding makes it differ from the element size; without one,
    // readers take the elements as tightly packed.
    if (vertexAttribute && stride != element) byteStride = static_cast<int>(stride);
    // A view that ends in padding would be larger than the accessor needs; trim the last element's tail.
    std::size_t length = count == 0 ? 0 : (count - 1) * stride + element;
    // With an explicit stride the view covers whole strides, the last padding included: two VEC3
    // elements of UnsignedByte take 8 bytes.
    if (byteStride) length = count * stride;
    data.resize(length);
    Accessor a;
    // Aligned to at least 4 even for byte data, so the view's offset also suits vertex attributes.
    a.bufferView = addBufferView(data.data(), data.size(), byteStride,
                                 vertexAttribute ? std::optional<int>(kArrayBuffer) : std::nullopt,
                                 std::max<std::size_t>(size, 4));
    a.componentType = componentType;
    a.normalized = normalized;
    a.count = count;
    a.type = type;
    if (withMinMax && count > 0) {
        // Starting from infinities lets the first stored value set both bounds. An accessor
        // without elements skips this and keeps empty bounds, which toJSON leaves out.
        a.min.assign(comps, std::numeric_limits<double>::infinity());
        a.max.assign(comps, -std::numeric_limits<double>::infinity());
        for (std::size_t e = 0; e < count; ++e)
            for (std::size_t c = 0; c < comps; ++c) {
                // Bounds come from the stored value, not the input, or a reader comparing them
                // with the decoded data could find values outside.
                double v = storedValue(values[e * comps + c], componentType, normalized);
                a.min[c] = std::min(a.min[c], v);
                a.max[c] = std::max(a.max[c], v);
            }
    }
    return addAccessor(a);
}

// Positions carry min and max because glTF requires them on the POSITION attribute; normals and
// texture coordinates go without. Passing floats through double loses nothing.
int Document::addPositions(const std::vector<std::array<float, 3>>& positions) {
    std::vector<double> v;
    v.reserve(positions.size() * 3);
    for (const auto& p : positions) v.insert(v.end(), p.begin(), p.end());
    return addAccessor(v, ComponentType::Float, "VEC3", false, true, true);
}

int Document::addNormals(const std::vector<std::array<float, 3>>& normals) {
    std::vector<double> v;
    v.reserve(normals.size() * 3);
    for (const auto& p : normals) v.insert(v.end(), p.begin(), p.end());
    return addAccessor(v, ComponentType::Float, "VEC3", false, true, false);
}

int Document::addTexCoords(const std::vector<std::array<float, 2>>& uvs) {
    std::vector<double> v;
    v.reserve(uvs.size() * 2);
    for (const auto& p : uvs) v.insert(v.end(), p.begin(), p.end());
    return addAccessor(v, ComponentType::Float, "VEC2", false, true, false);
}

// The indices are copied as they lie in memory, not through putComponent, so the little-endian
// layout glTF expects comes from a little-endian host. The 32-bit variant works the same way.
int Document::addIndicesU16(const std::vector<std::uint16_t>& indices) {
    int view = addBufferView(indices.data(), indices.size() * 2, std::nullopt, kElementArrayBuffer);
    Accessor a;
    a.bufferView = view;
    a.componentType = ComponentType::UnsignedShort;
    a.count = indices.size();
    a.type = "SCALAR";
    return addAccessor(a);
}

int Document::addIndicesU32(const std::vector<std::uint32_t>& indices) {
    int view = addBufferView(indices.data(), indices.size() * 4, std::nullopt, kElementArrayBuffer);
    Accessor a;
    a.bufferView = view;
    a.componentType = ComponentType::UnsignedInt;
    a.count = indices.size();
    a.type = "SCALAR";
    return addAccessor(a);
}

// Like the other plain add methods below, this stores a copy and returns its position. Items are
// never removed or reordered here, so an index handed out stays valid.
int Document::addMesh(const Mesh& mesh) {
    meshes_.push_back(mesh);
    return static_cast<int>(meshes_.size() - 1);
}

int Document::addNode(const Node& node) {
    nodes_.push_back(node);
    return static_cast<int>(nodes_.size() - 1);
}

int Document::addScene(const Scene& scene) {
    scenes_.push_back(scene);
    return static_cast<int>(scenes_.size() - 1);
}

int Document::addMaterial(const Material& material) {
    materials_.push_back(material);
    return static_cast<int>(materials_.size() - 1);
}

int Document::addSampler(const Sampler& sampler) {
    samplers_.push_back(sampler);
    return static_cast<int>(samplers_.size() - 1);
}

int Document::addTexture(const Texture& texture) {
    textures_.push_back(texture);
    return static_cast<int>(textures_.size() - 1);
}

int Document::addImage(const Image& image) {
    images_.push_back(image);
    return static_cast<int>(images_.size() - 1);
}

// Puts the encoded image into the binary buffer, so it travels in the BIN chunk. The bytes are not
// inspected; mimeType has to match them.
int Document::addImageBytes(const Bytes& encoded, const std::string& mimeType, const std::string& name) {
    Image im;
    im.name = name;
    im.bufferView = addBufferView(encoded.data(), encoded.size());
    im.mimeType = mimeType;
    return addImage(im);
}

// Embeds the image in the JSON text instead. The binary buffer is untouched, and base64 makes the
// data about a third larger.
int Document::addImageDataURI(const Bytes& encoded, const std::string& mimeType, const std::string& name) {
    Image im;
    im.name = name;
    im.uri = "data:" + mimeType + ";base64," + base64Encode(encoded);
    im.mimeType = mimeType;
    return addImage(im);
}

// Writes each list as a top-level array and omits empty ones, since glTF does not allow empty
// arrays there. Optional members are tested for presence, not for value, so an index of 0 is still
// written. The document itself is not changed, so this can be called repeatedly.
json Document::toJSON() const {
    json root = json::object();
    root["asset"] = {{"version", "2.0"}, {"generator", generator}};
    // Filled while materials and textures are written, so it must be output after both. A set
    // keeps each name once and in a fixed order.
    std::set<std::string> extensionsUsed;

    // There is a single buffer without a URI, which in a GLB means the BIN chunk. Its length is
    // the unpadded size, so the chunk may be up to three bytes longer.
    if (!bin_.empty()) root["buffers"] = json::array({{{"byteLength", bin_.size()}}});

    if (!views_.empty()) {
        json list = json::array();
        for (const auto& v : views_) {
            json j = {{"buffer", 0}, {"byteLength", v.byteLength}};
            // Zero is the default offset in glTF and can be left out.
            if (v.byteOffset != 0) j["byteOffset"] = v.byteOffset;
            if (v.byteStride) j["byteStride"] = *v.byteStride;
            if (v.target) j["target"] = *v.target;
            if (!v.name.empty()) j["name"] = v.name;
            list.push_back(j);
        }
        root["bufferViews"] = list;
    }

    if (!accessors_.empty()) {
        json list = json::array();
        for (const auto& a : accessors_) {
            json j = {
                {"componentType", static_cast<int>(a.componentType)}, {"count", a.count}, {"type", a.type}};
            if (a.bufferView) j["bufferView"] = *a.bufferView;
            if (a.byteOffset != 0) j["byteOffset"] = a.byteOffset;
            if (a.normalized) j["normalized"] = true;
            if (!a.min.empty()) j["min"] = a.min;
            if (!a.max.empty()) j["max"] = a.max;
            if (!a.name.empty()) j["name"] = a.name;
            // Merged last, so extra members override the ones written above. Primitives do the
            // same.
            mergeExtra(j, a.extra);
            list.push_back(j);
        }
        root["accessors"] = list;
    }

    if (!meshes_.empty()) {
        json list = json::array();
        for (const auto& m : meshes_) {
            json prims = json::array();
            for (const auto& p : m.primitives) {
                json attrs = json::object();
                for (const auto& [k, v] : p.attributes) attrs[k] = v;
                json j = {{"attributes", attrs}};
                if (p.indices) j["indices"] = *p.indices;
                if (p.material) j["material"] = *p.material;
                if (p.mode) j["mode"] = *p.mode;
                mergeExtra(j, p.extra);
                prims.push_back(j);
            }
            json j = {{"primitives", prims}};
            if (!m.name.empty()) j["name"] = m.name;
            if (!m.extras.is_null()) j["extras"] = m.extras;
            list.push_back(j);
        }
        root["meshes"] = list;
    }

    if (!nodes_.empty()) {
        json list = json::array();
        for (const auto& n : nodes_) {
            json j = json::object();
            if (!n.name.empty()) j["name"] = n.name;
            if (n.mesh) j["mesh"] = *n.mesh;
            if (!n.children.empty()) j["children"] = n.children;
            if (n.matrix) j["matrix"] = array(*n.matrix);
            if (n.translation) j["translation"] = array(*n.translation);
            if (n.rotation) j["rotation"] = array(*n.rotation);
            if (n.scale) j["scale"] = array(*n.scale);
            if (!n.extras.is_null()) j["extras"] = n.extras;
            list.push_back(j);
        }
        root["nodes"] = list;
    }

    if (!scenes_.empty()) {
        json list = json::array();
        for (const auto& s : scenes_) {
            json j = {{"nodes", s.nodes}};
            if (!s.name.empty()) j["name"] = s.name;
            list.push_back(j);
        }
        root["scenes"] = list;
    }
    // Independent of the list above: the index is written whenever it is set, so it should name a
    // scene that was added.
    if (defaultScene_) root["scene"] = *defaultScene_;

    if (!materials_.empty()) {
        json list = json::array();
        for (const auto& m : materials_) {
            json j = json::object();
            if (!m.name.empty()) j["name"] = m.name;
            json pbr = json::object();
            if (m.baseColorFactor) pbr["baseColorFactor"] = array(*m.baseColorFactor);
            if (m.metallicFactor) pbr["metallicFactor"] = *m.metallicFactor;
            if (m.roughnessFactor) pbr["roughnessFactor"] = *m.roughnessFactor;
            if (m.baseColorTexture) {
                json t = {{"index", m.baseColorTexture->index}};
                if (m.baseColorTexture->texCoord) t["texCoord"] = *m.baseColorTexture->texCoord;
                pbr["baseColorTexture"] = t;
            }
            // Leaves out an empty block, so a material with none of these values keeps the glTF
            // defaults.
            if (!pbr.empty()) j["pbrMetallicRoughness"] = pbr;
            if (m.emissiveFactor) j["emissiveFactor"] = array(*m.emissiveFactor);
            json ext = json::object();
            if (m.emissiveStrength)
                ext["KHR_materials_emissive_strength"] = {{"emissiveStrength", *m.emissiveStrength}};
            if (m.transmissionFactor)
                ext["KHR_materials_transmission"] = {{"transmissionFactor", *m.transmissionFactor}};
            if (m.ior) ext["KHR_materials_ior"] = {{"ior", *m.ior}};
            // Each extension used by a material must also be listed at the top level, so the names
            // are collected from what was actually written.
            for (auto it = ext.begin(); it != ext.end(); ++it) extensionsUsed.insert(it.key());
            if (!ext.empty()) j["extensions"] = ext;
            if (m.alphaMode) j["alphaMode"] = *m.alphaMode;
            if (m.alphaCutoff) j["alphaCutoff"] = *m.alphaCutoff;
            if (m.doubleSided) j["doubleSided"] = *m.doubleSided;
            // Copied first so that transmission_roughness can be added without changing the
            // material; it replaces a member of that name. Extras that are not an object are
            // dropped here, whereas meshes and nodes write any value except null.
            json extras = m.extras.is_object() ? m.extras : json::object();
            if (m.transmissionRoughness) extras["transmission_roughness"] = *m.transmissionRoughness;
            if (!extras.empty()) j["extras"] = extras;
            list.push_back(j);
        }
        root["materials"] = list;
    }

    if (!samplers_.empty()) {
        json list = json::array();
        for (const auto& s : samplers_) {
            json j = json::object();
            if (s.magFilter) j["magFilter"] = *s.magFilter;
            if (s.minFilter) j["minFilter"] = *s.minFilter;
            if (s.wrapS) j["wrapS"] = *s.wrapS;
            if (s.wrapT) j["wrapT"] = *s.wrapT;
            if (!s.name.empty()) j["name"] = s.name;
            list.push_back(j);
        }
        root["samplers"] = list;
    }

    if (!textures_.empty()) {
        json list = json::array();
        for (const auto& t : textures_) {
            json j = json::object();
            if (t.source) j["source"] = *t.source;
            if (t.sampler) j["sampler"] = *t.sampler;
            if (!t.name.empty()) j["name"] = t.name;
            // An empty extensions object is skipped, and the names in a filled one are declared
            // along with those from materials.
            if (t.extensions.is_object() && !t.extensions.empty()) {
                j["extensions"] = t.extensions;
                for (auto it = t.extensions.begin(); it != t.extensions.end(); ++it)
                    extensionsUsed.insert(it.key());
            }
            list.push_back(j);
        }
        root["textures"] = list;
    }

    if (!images_.empty()) {
        json list = json::array();
        for (const auto& im : images_) {
            json j = json::object();
            if (!im.name.empty()) j["name"] = im.name;
            if (im.bufferView) j["bufferView"] = *im.bufferView;
            if (im.uri) j["uri"] = *im.uri;
            if (im.mimeType) j["mimeType"] = *im.mimeType;
            list.push_back(j);
        }
        root["images"] = list;
    }

    if (!extensionsUsed.empty()) root["extensionsUsed"] = json(extensionsUsed);
    // Applied last, so it can alter anything generated above. By merge patch rules a null removes
    // a member, objects merge and arrays are replaced whole. The binary buffer is not adjusted to
    // match.
    if (rootPatch.is_object() && !rootPatch.empty()) root.merge_patch(rootPatch);
    return root;
}

// The BIN chunk is present exactly when bin_ has data, the same test that makes toJSON write the
// buffers entry. Dumping throws if a string is not valid UTF-8.
Bytes Document::toGLB() const {
    return makeGLB(toJSON().dump(), bin_, !bin_.empty());
}

void Document::write(const std::filesystem::path& path) const {
    writeFile(path, toGLB());
}

// Puts the JSON chunk first, as the format demands. It is padded with spaces, which a JSON parser
// skips, and the binary chunk with zeros.
Bytes makeGLB(const std::string& jsonText, const Bytes& bin, bool withBin) {
    RawGLB glb;
    RawChunk j;
    j.type = kChunkJSON;
    j.payload = toBytes(jsonText);
    j.padByte = 0x20;
    glb.chunks.push_back(j);
    if (withBin) {
        RawChunk b;
        b.type = kChunkBIN;
        b.payload = bin;
        b.padByte = 0;
        glb.chunks.push_back(b);
    }
    return buildRawGLB(glb);
}

// Lays out a 12-byte header and then the chunks, each with its length, type and payload. Lengths
// are computed unless the caller sets them, and set values are written unchecked even if they
// disagree with the contents.
Bytes buildRawGLB(const RawGLB& glb) {
    Bytes out;
    putU32(out, glb.magic);
    putU32(out, glb.version);
    putU32(out, 0); // total length, patched below
    for (const auto& c : glb.chunks) {
        // Rounds up to a multiple of 4, and the length field includes the padding: a payload of 5
        // bytes gets 3 pad bytes and a length of 8.
        std::size_t padded = c.pad ? (c.payload.size() + 3) / 4 * 4 : c.payload.size();
        putU32(out, c.declaredLength ? *c.declaredLength : static_cast<std::uint32_t>(padded));
        putU32(out, c.type);
        out.insert(out.end(), c.payload.begin(), c.payload.end());
        out.resize(out.size() + (padded - c.payload.size()), c.padByte);
    }
    out.insert(out.end(), glb.trailing.begin(), glb.trailing.end());
    // Counts everything written, trailing bytes included. One chunk with a 5-byte payload gives 12
    // + 8 + 8 = 28.
    std::uint32_t total = glb.totalLength ? *glb.totalLength : static_cast<std::uint32_t>(out.size());
    // Bytes 8 to 11 are the third header word, after magic and version.
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<std::uint8_t>(total >> (8 * i));
    return out;
}

namespace {
// libpng calls this for each piece of output; the pointer is the one registered with
// png_set_write_fn, here the result vector in encodePNG.
void pngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
// Nothing to flush, as the output is already in memory.
void pngFlush(png_structp) {}
} // namespace

// Compresses tightly packed 8-bit RGBA rows, top row first, into a PNG held in memory. The caller
// keeps the pixels, which must hold width * height * 4 bytes. Failures are reported as exceptions.
Bytes encodePNG(const std::uint8_t* rgba, int width, int height) {
    if (width <= 0 || height <= 0 || rgba == nullptr) throw std::runtime_error("encodePNG: empty image");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) throw std::runtime_error("encodePNG: libpng unavailable");
    png_infop info = png_create_info_struct(png);
    if (!info) {
        // The write struct already exists at this point and has to be released before throwing.
        png_destroy_write_struct(&png, nullptr);
        throw std::runtime_error("encodePNG: libpng unavailable");
    }
    Bytes out;
    // Row pointers into the caller's pixels, not copies: at width 4, row 2 starts at byte 32.
    // Sizes are widened before multiplying so that large images do not overflow int. The
    // const_cast only satisfies libpng's signature.
    std::vector<png_bytep> rows(static_cast<std::size_t>(height));
    for (int y = 0; y < height; ++y)
        rows[static_cast<std::size_t>(y)] =
            const_cast<png_bytep>(rgba + static_cast<std::size_t>(y) * static_cast<std::size_t>(width) * 4);
    // With no error handler given, libpng reports errors by jumping back here, so this must
    // precede the writing calls. Both vectors are created earlier, so the jump skips no
    // constructor and the throw destroys them normally.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        throw std::runtime_error("encodePNG: libpng failed");
    }
    png_set_write_fn(png, &out, pngWrite, pngFlush);
    png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                 PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    // Writes the closing chunk; out is not a complete PNG before this.
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// Turns each 3 bytes into 4 characters of 6 bits and fills the last group with '='. Empty input
// gives an empty string.
std::string base64Encode(const Bytes& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Comparing i + 2 with the size, rather than subtracting from the size, avoids unsigned
    // wrap-around on inputs shorter than 2 bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left: its 8 bits fill two characters, the second padded with zero bits. The single
    // byte 77 gives 19 and 16, so "TQ==".
    if (i + 1 == bytes.size()) {
        std::uint32_t v = bytes[i] << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        // Two bytes left: 16 bits fill three characters. The bytes 77 and 97 give 19, 22 and 4, so
        // "TWE=".
        std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// Copies the characters only; no terminating zero is added.
Bytes toBytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Replaces an existing file in place. The folder must already exist, as a failed open throws.
void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    if (!f) throw std::runtime_error("cannot write " + path.string());
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

} // namespace qm::glbw
