/*
 * Builds small glTF documents in memory, writes them out and checks the resulting bytes, JSON and
 * container layout. triangleDocument is the shared input: one textured triangle whose values the
 * JSON and round-trip tests look up by index, so the order of its add calls matters. split takes
 * the finished bytes apart using u32 for the header words, independently of the writer. The other
 * tests give the writer minimal or deliberately odd input, and the last one sends the triangle
 * through GLBLoader to see that the reader recovers what was written.
 */
#include "GLBWriter/GLBWriter.hpp"

#include <cstring>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace qm::glbw;
using nlohmann::json;

namespace {

// Reads four bytes, lowest first, so 78 56 34 12 gives 0x12345678. The top byte is widened to
// unsigned before its shift, because a value of 0x80 or more would not fit a signed int. The
// caller must make sure that o + 4 lies within b.
std::uint32_t u32(const Bytes& b, std::size_t o) {
    return b[o] | (b[o + 1] << 8) | (b[o + 2] << 16) | (static_cast<std::uint32_t>(b[o + 3]) << 24);
}

struct Split {
    json root;
    Bytes bin;
    bool hasBin = false;
};

// Mismatches are reported with EXPECT, so the walk goes on and a test sees every problem at once;
// a missing chunk leaves root null or hasBin false.
Split split(const Bytes& glb) {
    Split s;
    EXPECT_EQ(u32(glb, 0), 0x46546C67u);
    EXPECT_EQ(u32(glb, 4), 2u);
    EXPECT_EQ(u32(glb, 8), glb.size());
    std::size_t o = 12;
    while (o + 8 <= glb.size()) {
        std::uint32_t len = u32(glb, o), type = u32(glb, o + 4);
        EXPECT_EQ(len % 4, 0u);
        EXPECT_EQ(o % 4, 0u);
        // The slice includes the chunk's padding, which the parser accepts because trailing spaces
        // are JSON whitespace.
        if (type == kChunkJSON) s.root = json::parse(glb.begin() + o + 8, glb.begin() + o + 8 + len);
        if (type == kChunkBIN) {
            s.bin.assign(glb.begin() + o + 8, glb.begin() + o + 8 + len);
            s.hasBin = true;
        }
        o += 8 + len;
    }
    // One to seven stray bytes would also end the loop, and this comparison is what notices them.
    EXPECT_EQ(o, glb.size());
    return s;
}

Document triangleDocument() {
    Document d;
    // The accessors get indices 0 to 3 in the order of these four calls; the JSON test relies on
    // positions being 0 and indices being 3.
    int pos = d.addPositions({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}});
    int nrm = d.addNormals({{0, 0, 1}, {0, 0, 1}, {0, 0, 1}});
    int uv = d.addTexCoords({{0, 0}, {1, 0}, {0, 1}});
    int idx = d.addIndicesU16({0, 1, 2});
    // Four RGBA pixels: red, green, blue, and white with alpha 128, so that a lost alpha channel
    // or swapped colours would show after the round trip.
    std::uint8_t px[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 128};
    int img = d.addImageBytes(encodePNG(px, 2, 2), "image/png", "checker");
    // The two wrap modes differ on purpose: if S and T were exchanged on the way, the round-trip
    // test would fail.
    int smp = d.addSampler({kLinear, kLinearMipmapLinear, kClampToEdge, kMirroredRepeat, ""});
    int tex = d.addTexture({img, smp, "", nullptr});
    Material m;
    m.name = "glass";
    m.baseColorFactor = {{0.5, 0.5, 0.5, 0.25}};
    m.baseColorTexture = TextureInfo{tex, 0};
    m.transmissionFactor = 1.0;
    m.ior = 1.45;
    m.emissiveFactor = {{1, 1, 1}};
    m.emissiveStrength = 5.0;
    m.alphaMode = "BLEND";
    m.transmissionRoughness = 0.3;
    int mat = d.addMaterial(m);
    Mesh mesh;
    mesh.primitives.push_back({{{"POSITION", pos}, {"NORMAL", nrm}, {"TEXCOORD_0", uv}}, idx, mat, 4});
    int me = d.addMesh(mesh);
    Node n;
    n.name = "roof";
    n.mesh = me;
    n.translation = {{1, 2, 3}};
    n.extras = {{"role", "roof"}};
    int node = d.addNode(n);
    d.setDefaultScene(d.addScene({"", {node}}));
    return d;
}

} // namespace

TEST(GLBWriter, ContainerIsWellFormedAndDeterministic) {
    // The document is built twice from nothing, so equal bytes also rule out output that depends
    // on addresses or leftover state.
    Bytes a = triangleDocument().toGLB();
    Bytes b = triangleDocument().toGLB();
    EXPECT_EQ(a, b);
    Split s = split(a);
    ASSERT_TRUE(s.hasBin);
    // The chunk may exceed the buffer's byteLength by up to three padding bytes: a byteLength of
    // 101 allows a chunk of 104.
    EXPECT_EQ(s.root["buffers"][0]["byteLength"].get<std::size_t>() + 3 >= s.bin.size(), true);
    EXPECT_EQ(s.root["asset"]["version"], "2.0");
}

TEST(GLBWriter, JSONCarriesEveryField) {
    json r = split(triangleDocument().toGLB()).root;
    EXPECT_EQ(r["accessors"][0]["min"], json({0.0, 0.0, 0.0}));
    EXPECT_EQ(r["accessors"][0]["max"], json({1.0, 1.0, 0.0}));
    EXPECT_EQ(r["accessors"][3]["componentType"], 5123);
    const json& m = r["materials"][0];
    EXPECT_EQ(m["pbrMetallicRoughness"]["baseColorTexture"]["index"], 0);
    EXPECT_EQ(m["extensions"]["KHR_materials_ior"]["ior"], 1.45);
    EXPECT_EQ(m["extensions"]["KHR_materials_emissive_strength"]["emissiveStrength"], 5.0);
    EXPECT_EQ(m["extras"]["transmission_roughness"], 0.3);
    // Array comparison is ordered, so this fixes the alphabetical order and the absence of
    // duplicates as well as the names.
    EXPECT_EQ(r["extensionsUsed"],
              json({"KHR_materials_emissive_strength", "KHR_materials_ior", "KHR_materials_transmission"}));
    EXPECT_EQ(r["nodes"][0]["extras"]["role"], "roof");
    EXPECT_EQ(r["samplers"][0]["wrapT"], kMirroredRepeat);
    EXPECT_EQ(r["scene"], 0);
    EXPECT_EQ(r["images"][0]["mimeType"], "image/png");
}

TEST(GLBWriter, AccessorPackingOfEveryComponentType) {
    struct Case {
        ComponentType type;
        bool normalized;
        std::vector<double> values;
        Bytes expected;
    };
    // Expected bytes are little-endian: 70000 is 0x00011170, stored as 70 11 01 00. Normalized
    // values are scaled to the type's largest value, so -1.0 as a signed byte becomes -127, which
    // is 0x81 and not 0x80.
    std::vector<Case> cases = {
        {ComponentType::UnsignedByte, false, {1, 255}, {1, 255}},
        {ComponentType::UnsignedByte, true, {0.0, 1.0}, {0, 255}},
        {ComponentType::Byte, false, {-1, 127}, {0xFF, 0x7F}},
        {ComponentType::Byte, true, {-1.0, 1.0}, {0x81, 0x7F}},
        {ComponentType::Short, false, {-2}, {0xFE, 0xFF}},
        {ComponentType::UnsignedShort, true, {1.0}, {0xFF, 0xFF}},
        {ComponentType::UnsignedInt, false, {70000}, {0x70, 0x11, 0x01, 0x00}},
        {ComponentType::Float, false, {1.0}, {0x00, 0x00, 0x80, 0x3F}},
    };
    for (const auto& c : cases) {
        Document d;
        int a = d.addAccessor(c.values, c.type, "SCALAR", c.normalized, false);
        json r = d.toJSON();
        EXPECT_EQ(r["accessors"][a]["componentType"], static_cast<int>(c.type));
        // A missing key counts as false, so the writer is free to leave it out for plain
        // accessors.
        EXPECT_EQ(r["accessors"][a].value("normalized", false), c.normalized);
        // Only the leading bytes are compared, which leaves room for padding after values shorter
        // than four bytes.
        EXPECT_EQ(Bytes(d.binary().begin(), d.binary().begin() + c.expected.size()), c.expected);
    }
}

TEST(GLBWriter, VertexAttributesArePaddedToFourBytes) {
    Document d;
    // The last argument marks vertex data. Three one-byte components then take a stride of four,
    // so two elements fill eight bytes with a zero after each.
    int a = d.addAccessor({1, 2, 3, 4, 5, 6}, ComponentType::UnsignedByte, "VEC3", false, true);
    json r = d.toJSON();
    int view = r["accessors"][a]["bufferView"];
    EXPECT_EQ(r["bufferViews"][view]["byteStride"], 4);
    EXPECT_EQ(r["bufferViews"][view]["target"], kArrayBuffer);
    EXPECT_EQ(d.binary(), (Bytes{1, 2, 3, 0, 4, 5, 6, 0}));
}

TEST(GLBWriter, RawContainerKeepsChosenFields) {
    RawGLB g;
    g.magic = 0x12345678;
    g.version = 1;
    g.totalLength = 99;
    RawChunk c;
    c.type = 0xABCD;
    c.payload = {1, 2, 3};
    c.declaredLength = 1000;
    c.pad = false;
    g.chunks.push_back(c);
    Bytes b = buildRawGLB(g);
    // 12 header bytes, 8 chunk header bytes and 3 payload bytes: with pad off nothing is added,
    // and the declared length of 1000 does not change what is written.
    ASSERT_EQ(b.size(), 23u);
    EXPECT_EQ(u32(b, 0), 0x12345678u);
    EXPECT_EQ(u32(b, 4), 1u);
    EXPECT_EQ(u32(b, 8), 99u);
    EXPECT_EQ(u32(b, 12), 1000u);
    EXPECT_EQ(u32(b, 16), 0xABCDu);
}

TEST(GLBWriter, MakeGLBPadsJSONWithSpaces) {
    Bytes b = makeGLB("{\"a\":1}", {}, false);
    ASSERT_EQ(b.size(), 12u + 8u + 8u);
    EXPECT_EQ(u32(b, 12), 8u);
    // The JSON is 7 bytes long and starts at 12 + 8 = 20, so byte 27 is the single padding byte.
    EXPECT_EQ(b[27], ' ');
}

TEST(GLBWriter, PNGHasSignatureAndDataURIIsBase64) {
    std::uint8_t px[4] = {1, 2, 3, 4};
    Bytes png = encodePNG(px, 1, 1);
    ASSERT_GE(png.size(), 8u);
    EXPECT_EQ(png[1], 'P');
    // Inputs of 4, 5 and 6 bytes cover the three endings: two, one and no equals signs.
    EXPECT_EQ(base64Encode(toBytes("foob")), "Zm9vYg==");
    EXPECT_EQ(base64Encode(toBytes("fooba")), "Zm9vYmE=");
    EXPECT_EQ(base64Encode(toBytes("foobar")), "Zm9vYmFy");
    Document d;
    d.addImageDataURI(png, "image/png");
    EXPECT_EQ(d.toJSON()["images"][0]["uri"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
}

TEST(GLBWriter, RootPatchOverridesKeys) {
    Document d;
    // The patch goes in unchecked, even a string where glTF wants an index, and the document is
    // empty, so accessor 0 can come from nowhere else.
    d.rootPatch = {{"scene", "zero"}, {"accessors", json::array({{{"sparse", json::object()}}})}};
    json r = d.toJSON();
    EXPECT_EQ(r["scene"], "zero");
    EXPECT_TRUE(r["accessors"][0].contains("sparse"));
}

#include "model/GLBLoader.hpp"

TEST(GLBWriter, RoundTripThroughTheModelReader) {
    qm::LoadedModel m = qm::GLBLoader::loadBytes(triangleDocument().toGLB());
    ASSERT_EQ(m.triangleCount(), 1u);
    // Vertex 1 is (1, 0, 0) in the mesh; the node's translation (1, 2, 3) is applied by the
    // reader.
    EXPECT_EQ(m.positions[1], qm::float3(2, 2, 3));
    EXPECT_EQ(m.normals[0], qm::float3(0, 0, 1));
    EXPECT_EQ(m.uvs[2], qm::float2(0, 1));
    EXPECT_EQ(m.roleNames, (std::vector<std::string>{"", "roof"}));
    ASSERT_EQ(m.textures.size(), 1u);
    ASSERT_TRUE(m.textures[0]);
    EXPECT_EQ(m.textures[0]->name, "checker");
    EXPECT_EQ(m.textures[0]->wrapS, kClampToEdge);
    EXPECT_EQ(m.textures[0]->wrapT, kMirroredRepeat);
    EXPECT_EQ(m.textures[0]->image->pixels, (std::vector<std::uint8_t>{255, 0, 0, 255, 0, 255, 0, 255, 0, 0,
                                                                       255, 255, 255, 255, 255, 128}));
    const qm::ModelMaterial& g = m.materials[0];
    EXPECT_EQ(g.name, "glass");
    EXPECT_EQ(g.baseColor, qm::float4(0.5f, 0.5f, 0.5f, 0.25f));
    // The reader multiplies the emissive factor 1 by the strength 5.
    EXPECT_EQ(g.emissive, qm::float3(5, 5, 5));
    EXPECT_EQ(g.transmission, 1.0f);
    EXPECT_EQ(g.ior, 1.45f);
    EXPECT_EQ(g.alphaMode, "BLEND");
    EXPECT_EQ(g.transmissionRoughness, 0.3f);
    EXPECT_EQ(g.baseColorTexture, 0);
    EXPECT_TRUE(m.warnings.empty());
}
