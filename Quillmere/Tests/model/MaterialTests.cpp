/*
 * Builds small binary glTF documents in memory, loads them through GLBLoader and checks the
 * materials, textures and warnings that come out. A test fills a glbw::Document, toGLB turns it
 * into bytes and loadBytes reads them back; material parsing and Base64 decoding are also called
 * directly on small inputs. References between parts of a document are positions in the order of
 * adding, and the warnings quote the same positions, so moving an add call changes the expected
 * results. Several tests compare the whole warning list, where an extra, missing or reordered line
 * is a failure.
 */
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/GLBFixtures.hpp"
#include "model/GLBLoader.hpp"

using namespace qm;
using glbw::Document;
using nlohmann::json;

namespace {

// Three corners without an index list, so a primitive using them adds three vertices and one
// triangle to the loaded model.
const std::vector<fixtures::Vec3> kTriangle = {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}};

// Goes through the serialised bytes with the loader's default limits; a test that needs other
// limits or edited JSON calls loadBytes itself.
LoadedModel load(const Document& doc) {
    return GLBLoader::loadBytes(doc.toGLB());
}

// A document with one texture per image, all textures used by no material.
Document withImages(const std::vector<glbw::Bytes>& encoded) {
    Document d;
    // The inner call runs first and returns the new image's index, which becomes the texture's
    // source. Image i and texture i therefore both belong to encoded[i], and the tests read
    // warning numbers as positions in that vector.
    for (const auto& bytes : encoded) d.addTexture({d.addImageBytes(bytes, "image/png"), {}, "", nullptr});
    return d;
}

// A PNG whose header declares the given size (the pixel data is a 1 x 1 image's).
glbw::Bytes pngDeclaring(std::uint32_t width, std::uint32_t height) {
    // In a PNG the 8-byte signature and the first chunk's 8 bytes of length and type come before
    // the header data, so the width is at offset 16 and the height at 20. Both are big-endian:
    // 40000 is 0x00009C40 and is written as 00 00 9C 40, the shift going 24, 16, 8, 0.
    glbw::Bytes png = fixtures::solidPNG(1, 1);
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    return png;
}

} // namespace

// Feeds JSON straight to parseMaterial, with no document around it. A texture index such as 2 is
// therefore just stored; whether that texture exists is checked only in a full load, which
// DefaultMaterialAndTextureReferences covers.
TEST(Material, Fields) {
    struct Case {
        const char* name;
        json material;
        std::function<void(const ModelMaterial&)> check;
    };
    // In these initialisers nlohmann::json makes an object from a list of pairs that start with a
    // string, and an array from other lists, such as {1, "x", 0.5, 1}. Emissive strength
    // multiplies the factor: 1 x 5 gives 5, while an absent factor is 0 and 0 x 5 stays 0. Wrong
    // types and wrong lengths fall back to a default instead of failing the load.
    const std::vector<Case> cases = {
        {"empty: glTF defaults, named by index", json::object(),
         [](const ModelMaterial& m) {
             // The number comes from the index 3 that the loop below passes for each case.
             EXPECT_EQ(m.name, "material3");
             EXPECT_EQ(m.baseColor, float4(1, 1, 1, 1));
             EXPECT_EQ(m.metallic, 1.0f);
             EXPECT_EQ(m.roughness, 1.0f);
             EXPECT_EQ(m.alphaMode, "OPAQUE");
             EXPECT_EQ(m.alphaCutoff, 0.5f);
             EXPECT_FALSE(m.doubleSided);
             EXPECT_EQ(m.transmission, 0.0f);
             EXPECT_EQ(m.ior, 1.5f);
             EXPECT_FALSE(m.baseColorTexture);
         }},
        {"factor entry that is not a number counts as 1",
         {{"pbrMetallicRoughness", {{"baseColorFactor", {1, "x", 0.5, 1}}}}},
         [](const ModelMaterial& m) { EXPECT_EQ(m.baseColor, float4(1, 1, 0.5f, 1)); }},
        {"factor of three entries is ignored",
         {{"pbrMetallicRoughness", {{"baseColorFactor", {0.1, 0.2, 0.3}}}}},
         [](const ModelMaterial& m) { EXPECT_EQ(m.baseColor, float4(1, 1, 1, 1)); }},
        {"emissive strength scales the factor",
         {{"emissiveFactor", {1, 1, 1}},
          {"extensions", {{"KHR_materials_emissive_strength", {{"emissiveStrength", 5}}}}}},
         [](const ModelMaterial& m) { EXPECT_EQ(m.emissive, float3(5, 5, 5)); }},
        {"strength without a factor",
         {{"extensions", {{"KHR_materials_emissive_strength", {{"emissiveStrength", 5}}}}}},
         [](const ModelMaterial& m) { EXPECT_EQ(m.emissive, float3(0, 0, 0)); }},
        {"frosted roughness clamped high",
         {{"extras", {{"transmission_roughness", 1.7}}}},
         [](const ModelMaterial& m) { EXPECT_EQ(m.transmissionRoughness, 1.0f); }},
        {"frosted roughness clamped low",
         {{"extras", {{"transmission_roughness", -0.2}}}},
         [](const ModelMaterial& m) { EXPECT_EQ(m.transmissionRoughness, 0.0f); }},
        {"frosted roughness of the wrong type",
         {{"extras", {{"transmission_roughness", "0.5"}}}},
         [](const ModelMaterial& m) { EXPECT_EQ(m.transmissionRoughness, 0.0f); }},
        {"glass extensions and flags",
         {{"extensions",
           {{"KHR_materials_transmission", {{"transmissionFactor", 0.9}}},
            {"KHR_materials_ior", json::object()}}},
          {"alphaMode", "blend"},
          {"alphaCutoff", 0.25},
          {"doubleSided", true},
          {"pbrMetallicRoughness", {{"metallicFactor", "0"}, {"roughnessFactor", 0.1}}}},
         [](const ModelMaterial& m) {
             EXPECT_EQ(m.transmission, 0.9f);
             // The extension is present but its object is empty, which must give the same 1.5 as
             // having no extension.
             EXPECT_EQ(m.ior, 1.5f);
             // The mode is stored as written, in lower case here, so code that compares it has to
             // allow for that.
             EXPECT_EQ(m.alphaMode, "blend");
             EXPECT_EQ(m.alphaCutoff, 0.25f);
             EXPECT_TRUE(m.doubleSided);
             // The factor was the string "0". It is not converted to a number, so the default of 1
             // stays.
             EXPECT_EQ(m.metallic, 1.0f);
             EXPECT_EQ(m.roughness, 0.1f);
         }},
        {"texture set without an index is 0",
         {{"pbrMetallicRoughness", {{"baseColorTexture", {{"texCoord", 2}}}}}},
         [](const ModelMaterial& m) {
             EXPECT_FALSE(m.baseColorTexture);
             // The set number 2 is dropped along with the missing index, so a material without a
             // texture asks for no particular coordinate set.
             EXPECT_EQ(m.baseColorTexCoord, 0);
         }},
        {"texture and set",
         {{"name", "oak"}, {"pbrMetallicRoughness", {{"baseColorTexture", {{"index", 2}, {"texCoord", 1}}}}}},
         [](const ModelMaterial& m) {
             EXPECT_EQ(m.name, "oak");
             EXPECT_EQ(m.baseColorTexture, 2);
             EXPECT_EQ(m.baseColorTexCoord, 1);
         }},
        {"a value too large for a float becomes infinite",
         {{"pbrMetallicRoughness", {{"roughnessFactor", 1e300}}}},
         [](const ModelMaterial& m) { EXPECT_TRUE(std::isinf(m.roughness)); }},
    };
    for (const auto& c : cases) {
        // Adds the case name to a failure message, which otherwise would point at a lambda without
        // saying which input it was given.
        SCOPED_TRACE(c.name);
        c.check(GLBLoader::parseMaterial(c.material, 3));
    }
}

// Covers references that only a full load can check: a negative index, one past the end and a
// valid one. The document has no mesh, yet the loader still appends its default material after the
// three declared ones, at index 3.
TEST(Material, DefaultMaterialAndTextureReferences) {
    Document d;
    const int tex = d.addTexture({d.addImageBytes(fixtures::solidPNG(2, 2), "image/png"), {}, "", nullptr});
    for (int index : {-1, 99, tex}) {
        glbw::Material m;
        m.name = "m" + std::to_string(index);
        // The second value asks for coordinate set 1, which makes it visible below that the set
        // survives when the texture is dropped.
        m.baseColorTexture = glbw::TextureInfo{index, 1};
        d.addMaterial(m);
    }
    LoadedModel model = load(d);
    ASSERT_EQ(model.materials.size(), 4u);
    EXPECT_EQ(model.warnings,
              (std::vector<std::string>{"material 'm-1': baseColorTexture -1 is missing or could not be "
                                        "decoded - using baseColorFactor only",
                                        "material 'm99': baseColorTexture 99 is missing or could not be "
                                        "decoded - using baseColorFactor only"}));
    EXPECT_FALSE(model.materials[0].baseColorTexture);
    EXPECT_EQ(model.materials[0].baseColorTexCoord, 1);
    EXPECT_EQ(model.materials[2].baseColorTexture, 0);
    const ModelMaterial& fallback = model.materials[3];
    EXPECT_EQ(fallback.name, "__default");
    // These values differ from the glTF defaults checked in Fields, which are white, fully
    // metallic, roughness 1 and single-sided. A primitive without a material and an empty material
    // object are thus not the same thing.
    EXPECT_EQ(fallback.baseColor, float4(0.8f, 0.8f, 0.8f, 1));
    EXPECT_EQ(fallback.metallic, 0.0f);
    EXPECT_EQ(fallback.roughness, 0.9f);
    EXPECT_TRUE(fallback.doubleSided);
}

// Four primitives share one textured material, but two of them lack usable coordinates. Those two
// must move to a single untextured copy of it, with one warning for both, while the other two keep
// the texture.
TEST(Material, UntexturedCopiesAndTextureCoordinates) {
    Document d;
    const int tex = d.addTexture({d.addImageBytes(fixtures::solidPNG(2, 2), "image/png"), {}, "", nullptr});
    glbw::Material wood;
    wood.name = "wood";
    wood.baseColorTexture = glbw::TextureInfo{tex, 1};
    const int mat = d.addMaterial(wood);
    const int pos = d.addPositions(kTriangle);
    const int uvFloat = d.addTexCoords({{0, 0}, {1, 0}, {0.5f, 1}});
    // Read in pairs this is (0, 0), (2, 0), (1, 3), one for each of the three corners.
    const int uvInt = d.addAccessor({0, 0, 2, 0, 1, 3}, glbw::ComponentType::UnsignedShort, "VEC2");
    // Two coordinates for three vertices: the attribute is present but too short, which must be
    // treated like an absent one.
    const int uvShort = d.addTexCoords({{0, 0}, {1, 0}});
    glbw::Mesh mesh;
    auto prim = [&](std::optional<int> uv) {
        glbw::Primitive p;
        p.attributes["POSITION"] = pos;
        // Has to be set 1, because the material's texture asks for that set.
        if (uv) p.attributes["TEXCOORD_1"] = *uv;
        p.material = mat;
        return p;
    };
    mesh.primitives = {prim(uvFloat), prim({}), prim(uvInt), prim(uvShort)};
    d.addMesh(mesh);
    LoadedModel m = load(d);
    EXPECT_EQ(m.warnings,
              (std::vector<std::string>{"material 'wood' is textured but a primitive of mesh 0 has no "
                                        "usable TEXCOORD_1 - drawn untextured"}));
    ASSERT_EQ(m.materials.size(), 3u);
    EXPECT_FALSE(m.materials[2].baseColorTexture);
    EXPECT_EQ(m.materials[2].name, "wood");
    // Material 0 is the textured wood, 1 the loader's default and 2 the untextured copy. The
    // second and fourth primitives both point at the same copy.
    EXPECT_EQ(m.triMaterial, (std::vector<std::uint32_t>{0, 2, 0, 2}));
    EXPECT_EQ(m.uvs[2], float2(0.5f, 1));
    EXPECT_EQ(m.uvs[8], float2(1, 3)); // integers converted without normalisation
    // Each primitive adds three vertices, so index 4 is the second corner of the second primitive.
    // It has no coordinates and is filled with zeros, which keeps the later primitives'
    // coordinates in step with their vertices.
    EXPECT_EQ(m.uvs[4], float2(0, 0));
}

// Pictures whose long side exceeds 2048 are scaled down to it, and the short side follows but
// never falls below 1. For 4096 x 1024 the factor is 0.5, giving 512; for 3000 x 1 the exact
// height would be 0.68 and becomes 1; for 4097 x 3 it would be just under 1.5 and also becomes 1.
// A side of exactly 2048 is left alone.
TEST(Textures, ShrinkToTheLongSide) {
    struct Case {
        int w, h, expectW, expectH;
    };
    const std::vector<Case> cases = {
        {4096, 1024, 2048, 512}, {3000, 1, 2048, 1}, {4097, 3, 2048, 1}, {2048, 7, 2048, 7}};
    std::vector<glbw::Bytes> images;
    // One flat colour, so averaging neighbouring pixels while shrinking cannot change the values
    // checked below.
    for (const auto& c : cases) images.push_back(fixtures::solidPNG(c.w, c.h, {10, 20, 30, 255}));
    LoadedModel m = load(withImages(images));
    ASSERT_EQ(m.textures.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(m.textures[i]);
        const ModelTexture& t = *m.textures[i];
        EXPECT_EQ(t.image->width, cases[i].expectW);
        EXPECT_EQ(t.image->height, cases[i].expectH);
        // The size before shrinking stays available next to the reduced picture.
        EXPECT_EQ(t.sourceWidth, cases[i].w);
        EXPECT_EQ(t.sourceHeight, cases[i].h);
        EXPECT_EQ(t.image->pixels[0], 10);
        EXPECT_EQ(t.image->pixels[3], 255);
        EXPECT_EQ(t.name, "image" + std::to_string(i));
    }
    EXPECT_TRUE(m.warnings.empty());
}

TEST(Textures, ByteSources) {
    const glbw::Bytes png = fixtures::solidPNG(3, 2);
    Document d;
    // Adds an image and a texture that points at it, which keeps the two numberings equal.
    auto texture = [&](glbw::Image image) { d.addTexture({d.addImage(image), {}, "", nullptr}); };
    d.addImageDataURI(png, "image/png", "uri");
    d.addTexture({0, {}, "", nullptr});                                                  // data URI
    texture({"", {}, "wood.png", {}});                                                   // external file
    texture({"", {}, "data:image/png;base64,iVBOR w0=", {}});                            // bad Base64
    texture({"", d.addBufferView(glbw::BufferView{0, 0, {}, {}, ""}), {}, "image/png"}); // byteLength 0
    texture({"", d.addBufferView(glbw::BufferView{1u << 30, 16, {}, {}, ""}), {}, {}});  // beyond BIN
    texture({"", {}, {}, "image/jpeg"});                                                 // nothing at all
    // This is image 6, after the data URI at 0 and the five added through the lambda; the next
    // line relies on that number.
    d.addImageBytes(glbw::toBytes("not an image at all"), "image/png");
    d.addTexture({6, {}, "", nullptr}); // undecodable
    LoadedModel m = load(d);
    ASSERT_EQ(m.textures.size(), 7u);
    ASSERT_TRUE(m.textures[0]);
    EXPECT_EQ(m.textures[0]->name, "uri");
    EXPECT_EQ(m.textures[0]->image->width, 3);
    for (int i = 1; i < 7; ++i) EXPECT_FALSE(m.textures[static_cast<std::size_t>(i)]) << i;
    // Images 1 to 5 fail before there are any bytes to decode and share one text, whatever the
    // cause. Image 6 does have bytes, so it gets as far as the decoder and is reported with its
    // type.
    EXPECT_EQ(m.warnings, (std::vector<std::string>{
                              "texture image 1: no embedded data (external image files are not supported)",
                              "texture image 2: no embedded data (external image files are not supported)",
                              "texture image 3: no embedded data (external image files are not supported)",
                              "texture image 4: no embedded data (external image files are not supported)",
                              "texture image 5: no embedded data (external image files are not supported)",
                              "texture image 6: could not decode (image/png)",
                          }));
}

TEST(Textures, BufferViewRangesAndDecodeFailures) {
    const glbw::Bytes png = fixtures::solidPNG(3, 2);
    Document d;
    const int good = d.addBufferView(png.data(), png.size());
    d.addImage({"", good, {}, "image/png"});
    // The offset lies within the binary data, so the missing length alone is what makes image 1
    // unusable.
    glbw::BufferView noLength{d.binary().size() - png.size(), 0, {}, {}, ""};
    d.addImage({"", d.addBufferView(noLength), {}, {}});
    d.addImageBytes(glbw::toBytes("garbage bytes"), "image/webp");
    d.addImageBytes(glbw::toBytes("garbage bytes"), "");
    for (int i = 0; i < 4; ++i) d.addTexture({i, {}, "", nullptr});
    // Has no source of its own, only one inside the extension. Image 0 decodes well, but the
    // loader must not pick it up from there.
    d.addTexture({{}, {}, "", {{"KHR_texture_basisu", {{"source", 0}}}}});
    d.addTexture({77, {}, "", nullptr});
    glbw::Material a, b;
    a.name = "a";
    a.baseColorTexture = glbw::TextureInfo{2, {}};
    b.name = "b";
    b.baseColorTexture = glbw::TextureInfo{2, {}};
    d.addMaterial(a);
    d.addMaterial(b);
    // Remove byteLength from the second image's view.
    json root = d.toJSON();
    root["bufferViews"][1].erase("byteLength");
    root["images"][3].erase("mimeType");
    LoadedModel m = GLBLoader::loadBytes(glbw::makeGLB(root.dump(), d.binary()));
    ASSERT_EQ(m.textures.size(), 6u);
    EXPECT_TRUE(m.textures[0]);
    // The order is by stage: images first, then textures, then materials. Both materials that use
    // the failed texture 2 get a line of their own.
    EXPECT_EQ(m.warnings,
              (std::vector<std::string>{
                  "texture image 1: no embedded data (external image files are not supported)",
                  "texture image 2: could not decode (image/webp)",
                  "texture image 3: could not decode (unknown type)",
                  "texture 4: no source image (extensions such as KHR_texture_basisu are not supported)",
                  "material 'a': baseColorTexture 2 is missing or could not be decoded - using "
                  "baseColorFactor only",
                  "material 'b': baseColorTexture 2 is missing or could not be decoded - using "
                  "baseColorFactor only",
              }));
}

TEST(Textures, WrapCodesAndSharedImages) {
    Document d;
    const int img = d.addImageBytes(fixtures::solidPNG(2, 2), "image/png", "brick");
    const int onlyS = d.addSampler({{}, {}, glbw::kClampToEdge, {}, ""});
    const int both = d.addSampler({{}, {}, glbw::kMirroredRepeat, glbw::kClampToEdge, ""});
    d.addTexture({img, onlyS, "", nullptr});
    d.addTexture({img, both, "", nullptr});
    d.addTexture({img, {}, "", nullptr});
    // No sampler 9 exists; the texture must behave like the one before it, which names no sampler.
    d.addTexture({img, 9, "", nullptr});
    LoadedModel m = load(d);
    struct Case {
        std::int64_t s, t;
    };
    // The glTF wrap codes: 33071 clamps to the edge, 33648 repeats mirrored and 10497 repeats. The
    // first sampler sets only S, so T falls back to repeat.
    const std::vector<Case> cases = {{33071, 10497}, {33648, 33071}, {10497, 10497}, {10497, 10497}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(m.textures[i]);
        EXPECT_EQ(m.textures[i]->wrapS, cases[i].s) << i;
        EXPECT_EQ(m.textures[i]->wrapT, cases[i].t) << i;
        EXPECT_EQ(m.textures[i]->name, "brick");
        EXPECT_EQ(m.textures[i]->image, m.textures[0]->image); // decoded once, shared
    }
}

TEST(Textures, ImagesWithoutTexturesAreNotDecoded) {
    Document d;
    // These bytes would give a decode warning if they were read, so the empty warning list shows
    // that they were not.
    d.addImageBytes(glbw::toBytes("garbage"), "image/png");
    d.addImage({"", {}, "far.png", {}});
    LoadedModel m = load(d);
    EXPECT_TRUE(m.textures.empty());
    EXPECT_TRUE(m.warnings.empty());
}

TEST(Textures, WarningOrderIsStableUnderParallelDecoding) {
    std::vector<glbw::Bytes> images;
    // The multiples of 3 are broken, 16 of the 48. The good ones differ in width, from 65 to 111
    // pixels.
    for (int i = 0; i < 48; ++i)
        images.push_back(i % 3 == 0 ? glbw::toBytes("broken " + std::to_string(i))
                                    : fixtures::solidPNG(64 + i, 32));
    const Document d = withImages(images);
    const std::vector<std::string> first = load(d).warnings;
    ASSERT_EQ(first.size(), 16u);
    // Warning i belongs to image 3i, so the sixth one (i = 5) must name image 15.
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(first[static_cast<std::size_t>(i)],
                  "texture image " + std::to_string(3 * i) + ": could not decode (image/png)");
    // Threads may finish in another order on each run, so a single pass could match by luck.
    for (int round = 0; round < 5; ++round) EXPECT_EQ(load(d).warnings, first);
}

TEST(Textures, OversizedImagesAreRefusedBeforeDecoding) {
    const auto start = std::chrono::steady_clock::now();
    // 100000 x 100000 would need 40 GB at four bytes per pixel. 40000 x 1 is small in area and
    // must still be refused for its long side. The last size goes past 32-bit arithmetic, and at
    // four bytes per pixel past signed 64-bit too.
    LoadedModel m = load(withImages({pngDeclaring(100000, 100000), pngDeclaring(40000, 1),
                                     pngDeclaring(9000, 9000), pngDeclaring(0x7FFFFFFF, 0x7FFFFFFF)}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    ASSERT_EQ(m.warnings.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        // The text is the same as for damaged data, so it does not tell a refusal from a failed
        // decode; the time limit above is there as well.
        EXPECT_EQ(m.warnings[i], "texture image " + std::to_string(i) + ": could not decode (image/png)");
        EXPECT_FALSE(m.textures[i]);
    }
}

TEST(Textures, StrictBase64) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    // Rejected are missing padding, a space, "=" in the middle, three "=" at the end, the "-" of
    // the URL alphabet and more text after the padding. "Zm9vYg==" is accepted while "Zm9vYg" is
    // not.
    const std::vector<Case> cases = {
        {"", ""},       {"Zm9v", "foo"},      {"Zm9vYg==", "foob"}, {"Zm9vYmE=", "fooba"},
        {"Zm9vYg", {}}, {"Zm9v Yg==", {}},    {"Zm=vYg==", {}},     {"Zm9vY===", {}},
        {"Zm9-", {}},   {"Zm9vYg==Zm9v", {}},
    };
    for (const auto& c : cases) {
        auto r = GLBLoader::decodeBase64(c.text);
        if (!c.decoded) {
            EXPECT_FALSE(r) << c.text;
        } else {
            ASSERT_TRUE(r) << c.text;
            EXPECT_EQ(std::string(r->begin(), r->end()), *c.decoded);
        }
    }
}

TEST(Textures, PicturesShareOneMemoryBudgetAndDecodesRunWithinTheirs) {
    std::vector<glbw::Bytes> images;
    // The red value is the image's number, so a picture that ends up in the wrong slot is noticed.
    for (int i = 0; i < 5; ++i)
        images.push_back(fixtures::solidPNG(16, 16, {static_cast<std::uint8_t>(i), 0, 0, 255}));
    const Document d = withImages(images);
    GLBLoader::Limits limits;
    // A 16 x 16 picture takes 1024 bytes, so 3072 bytes hold exactly three. The budget goes to
    // images in index order, not to whichever decode finishes first, so 3 and 4 are the ones left
    // out.
    limits.pictureBytes = 3 * 16 * 16 * 4; // three pictures
    // Smaller than any one picture. A decode that exceeds the limit by itself must still run,
    // otherwise the load would never get past the first image.
    limits.decodeBytesInFlight = 1;        // one decode at a time
    LoadedModel m = GLBLoader::loadBytes(d.toGLB(), limits);
    ASSERT_EQ(m.textures.size(), 5u);
    for (std::size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(m.textures[i]);
        EXPECT_EQ(m.textures[i]->image->pixels[0], i);
    }
    EXPECT_FALSE(m.textures[3]);
    EXPECT_FALSE(m.textures[4]);
    EXPECT_EQ(m.warnings,
              (std::vector<std::string>{"texture image 3: skipped - the model's pictures would need more than 3072 bytes",
                                        "texture image 4: skipped - the model's pictures would need more than 3072 bytes"}));
    // One below the 256 pixels of each picture, so all five are refused, including those that
    // fitted the byte budget.
    limits.imagePixels = 255;
    EXPECT_EQ(GLBLoader::loadBytes(d.toGLB(), limits).warnings.size(), 5u);
}
