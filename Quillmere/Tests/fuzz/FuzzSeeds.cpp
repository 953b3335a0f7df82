/*
 * Builds the starting inputs for the fuzz targets as byte vectors and derives repeatable mutations
 * from them. The .glb seeds come from documents assembled through the writer or from hand-written
 * JSON wrapped in a container, while the text readers get string literals. A target's name selects
 * its seeds, which then pass through random edits driven by a fixed generator. For .glb, part of
 * the edits go to the JSON text taken out of a container, and the result is wrapped again with
 * matching lengths. Nothing is kept between calls, so equal arguments give equal bytes.
 */
#include "fuzz/FuzzSeeds.hpp"

#include <algorithm>
#include <random>
#include <string_view>

#include "GLBWriter/GLBWriter.hpp"
#include "fixtures/GLBFixtures.hpp"

namespace qm::fuzz {

namespace {

Input bytesOf(std::string_view text) {
    return Input(text.begin(), text.end());
}

// Each literal becomes a view whose length ends at the first NUL, so a seed given here can't hold
// a raw zero byte; the \\0 in a JSON5 seed is a backslash and a digit.
std::vector<Input> allOf(std::initializer_list<std::string_view> texts) {
    std::vector<Input> out;
    for (std::string_view t : texts) out.push_back(bytesOf(t));
    return out;
}

// A mesh with normals, texture coordinates and 16-bit indices under a transformed node with a role.
glbw::Document texturedHouse() {
    glbw::Document d;
    glbw::Material wall;
    wall.name = "wall";
    wall.baseColorFactor = std::array<double, 4>{0.8, 0.7, 0.6, 1.0};
    // Texture 0 exists only once the first addTexture call below has run, so the order of those
    // calls decides which picture the wall shows.
    wall.baseColorTexture = glbw::TextureInfo{0, 0};
    glbw::Sampler sampler;
    sampler.wrapS = 33071;
    const int image = d.addImageBytes(fixtures::solidPNG(4, 2), "image/png", "brick");
    d.addTexture({image, d.addSampler(sampler), "", nullptr});
    d.addImageDataURI(fixtures::solidPNG(1, 1), "image/png");
    // Image 1 is the data URI picture added just above; the embedded PNG before it took index 0.
    d.addTexture({1, {}, "", nullptr});
    const int material = d.addMaterial(wall);
    glbw::Material glass;
    glass.name = "glass";
    glass.alphaMode = "BLEND";
    glass.baseColorFactor = std::array<double, 4>{1, 1, 1, 0.2};
    glass.transmissionFactor = 1.0;
    glass.ior = 1.45;
    glass.transmissionRoughness = 0.3;
    const int glassMaterial = d.addMaterial(glass);
    glbw::Primitive prim;
    prim.attributes["POSITION"] = d.addPositions({{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}});
    prim.attributes["NORMAL"] = d.addNormals({{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}});
    prim.attributes["TEXCOORD_0"] = d.addTexCoords({{0, 0}, {1, 0}, {1, 1}, {0, 1}});
    prim.indices = d.addIndicesU16({0, 1, 2, 0, 2, 3});
    prim.material = material;
    // The copy shares the wall's vertex accessors and replaces only material and indices, so one
    // mesh has 16-bit and 32-bit indices over the same four vertices. Its single triangle 0, 2, 1
    // winds against the wall's.
    glbw::Primitive pane = prim;
    pane.material = glassMaterial;
    pane.indices = d.addIndicesU32({0, 2, 1});
    glbw::Mesh mesh;
    mesh.primitives = {prim, pane};
    mesh.extras = {{"role", "Wall"}};
    const int m = d.addMesh(mesh);
    glbw::Node child;
    child.mesh = m;
    child.translation = std::array<double, 3>{1, 2, 3};
    child.rotation = std::array<double, 4>{0, 0.7071, 0, 0.7071};
    // The negative x scale mirrors the mesh, giving the node transform a negative determinant,
    // which reverses the triangles' winding.
    child.scale = std::array<double, 3>{-1, 1, 1};
    const int c = d.addNode(child);
    glbw::Node parent;
    parent.children = {c};
    parent.matrix = std::array<double, 16>{2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    parent.extras = {{"role", "roof"}};
    d.addScene({"main", {d.addNode(parent)}});
    d.setDefaultScene(0);
    return d;
}

// Accessors of every component type, normalized and not, with a stride, and one without a view.
glbw::Document accessorKinds() {
    glbw::Document d;
    glbw::Primitive prim;
    prim.attributes["POSITION"] =
        d.addAccessor({0, 0, 0, 1, 0, 0, 0, 0, 1}, glbw::ComponentType::Float, "VEC3");
    prim.attributes["NORMAL"] =
        d.addAccessor({0, 1, 0, 0, 1, 0, 0, 1, 0}, glbw::ComponentType::Byte, "VEC3", true);
    prim.attributes["TEXCOORD_0"] =
        d.addAccessor({0, 0, 1, 0, 0, 1}, glbw::ComponentType::UnsignedShort, "VEC2", true);
    prim.indices = d.addAccessor({0, 1, 2}, glbw::ComponentType::UnsignedByte, "SCALAR");
    // No buffer view is set, and glTF defines such an accessor as all zeros; the count of 3
    // matches the other attributes.
    glbw::Accessor zeros;
    zeros.count = 3;
    zeros.type = "VEC3";
    prim.attributes["COLOR_0"] = d.addAccessor(zeros);
    glbw::Primitive lines = prim;
    // Mode 1 is glTF's LINES, so the same accessors also appear in a primitive that isn't made of
    // triangles.
    lines.mode = 1;
    glbw::Mesh mesh;
    mesh.primitives = {prim, lines};
    fixtures::addMeshNode(d, d.addMesh(mesh));
    return d;
}

} // namespace

std::vector<Input> glbSeeds() {
    std::vector<Input> out;
    out.push_back(texturedHouse().toGLB());
    out.push_back(accessorKinds().toGLB());
    glbw::Document plain;
    plain.addMesh({});
    fixtures::addTriangleMesh(plain, fixtures::square(0, 0, 0, 1));
    out.push_back(plain.toGLB());
    // A zero stride over a long count, a sparse accessor, a node cycle and an external buffer.
    const auto raw = [](const std::string& json, std::size_t binBytes) {
        // The parentheses matter: Input(4, 0) is four zero bytes, while braces would make a list
        // of the two values.
        return fixtures::glbOfJSON(json, Input(binBytes, 0));
    };
    // Nodes 0 and 1 are each other's children and both are scene roots, so a walk that doesn't
    // bound itself would never end.
    out.push_back(raw(R"({"accessors":[{"count":3,"type":"VEC3","sparse":{}}],)"
                      R"("meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],)"
                      R"("nodes":[{"mesh":0,"children":[1]},{"children":[0],"mesh":0}],"scene":0,)"
                      R"("scenes":[{"nodes":[0,1]}]})",
                      4));
    out.push_back(
        raw(R"({"bufferViews":[{"buffer":1,"byteLength":4}],"accessors":[{"bufferView":0,"count":1}],)"
            R"("meshes":[{"primitives":[{"attributes":{"POSITION":0},"indices":0,"mode":4}]}]})",
            4));
    return out;
}

std::vector<Input> json5Seeds() {
    return allOf({
        R"({unquoted: 'single', "double": "esc\n\t\u00e9\uD83D\uDE00", trailing: [1, 2, 3,],})",
        "// a comment\n/* block */ {hex: 0xFF, neg: -0x10, big: 18446744073709551615, huge: "
        "-9223372036854775809}",
        "[Infinity, -Infinity, NaN, +1, .5, 5., 1e-400, 1.7976931348623157e308, 0, -0]",
        "{a: {b: {c: [[[[{}]]]]}}}",
        "'line \\\n continued' ",
        "{\"dup\": 1, dup: 2, $id_: true, \\u0061bc: null}",
        "\"\\x41\\0\\v\\f\\b\\/\\'\"",
        "[\xe2\x80\xa8 1 \xe2\x80\xa9, \xc2\xa0 2]",
    });
}

std::vector<Input> sceneSeeds() {
    return allOf({
        R"({
  // the house's scene
  version: 1, north_deg: 12.5, default_camera: "Hall",
  lights: [
    {id: "l1", room: "hall", kind: "downlight", position: [1, 2.6, 3], lumens: 800, kelvin: 2700, cone_deg: 60},
    {id: "strip", kind: "strip", position: [0, 2, 0], end: [2, 2, 0], lumens_per_m: 400, width: 0.02},
    {position: [0, 1, 0], direction: [0, -1, 0], radius: 0.05, enabled: false},
    {id: "bad", position: "here"}, 7,
  ],
  cameras: [
    {name: "Hall", eye: [1, 1.6, 2], target: [3, 1.5, 2], fov_deg: 65, fov_axis: "H", time: "Dusk",
     exposure_ev: 1.5, wb_kelvin: 3200},
    {name: "far", eye: [1e19, 0, 0], target: [0, 0, 0]},
    {name: "same", eye: [1, 1, 1], target: [1, 1, 1]},
    {name: "odd", eye: [0, 1, 0, 9], target: [1, 1, 0], fov_deg: NaN, fov_axis: "x", time: "noon",
     exposure_ev: 11, wb_kelvin: 900},
  ],
  render_defaults: {wb_kelvin_interior: 3500, wb_kelvin_exterior_night: 900},
  site: {latitude: -27.7, longitude: 153.0, utc_offset_hours: 10},
})",
        R"({version: 2, north_deg: Infinity, render_defaults: "warm", site: {}, default_camera: "none"})",
        R"({lights: {}, cameras: []})",
        R"({cameras: [{}, {}, {}], site: {latitude: 90.5, longitude: 0}})",
        "[]",
    });
}

std::vector<Input> cameraPathSeeds() {
    // The second path spans 1e9 seconds at 240 frames a second, 2.4e11 frames, which doesn't fit
    // in 32 bits. The third has key times running backwards, and the fourth has two identical
    // poses with a zero duration.
    return allOf({
        R"({name: "walk", fps: 30, duration_s: 4, time_of_day: "dusk", fov_axis: "horizontal",
  keyframes: [
    {t_s: 0, eye: [0, 1.6, 0], target: [1, 1.5, 0], fov_v_deg: 60, label: "door"},
    {t_s: 1.5, eye: [2, 1.6, 0], target: [3, 1.5, 1]},
    {t_s: 2.5, eye: [2, 1.6, 0], target: [3, 1.5, 1], fov_deg: 50},
    {t_s: 4, eye: [4, 1.7, 2], target: [4, 1.5, 5]},
  ],
  look_keys: [{t_s: 0, wb_kelvin: 3000, exposure_ev: 0.5}, {t_s: 4, exposure_ev: -1}, {wb_kelvin: 5000}],
})",
        R"({keyframes: [{t_s: 0, eye: [0, 0, 0], target: [0, 0, 1]}, {t_s: 1e9, eye: [1e6, 0, 0], target: [0, 1e6, 1]}],
  fps: 240})",
        R"({keyframes: [{t_s: 1, eye: [0, 0, 0], target: [0, 0, 1]}, {t_s: 0.5, eye: [1, 0, 0], target: [1, 0, 1]}]})",
        R"({keyframes: [{t_s: 0, eye: [0, 0, 0], target: [0, 0, 1]}, {t_s: 1, eye: [0, 0, 0], target: [0, 0, 1]}],
  duration_s: 0})",
    });
}

std::vector<Input> seedsFor(const std::string& target) {
    if (target == "glb") return glbSeeds();
    if (target == "json5") return json5Seeds();
    if (target == "scene") return sceneSeeds();
    if (target == "camera_path") return cameraPathSeeds();
    // FuzzRegression asserts that the seeds aren't empty, so a misspelt target name fails there
    // instead of passing with nothing run.
    return {};
}

std::vector<Input> variations(const std::vector<Input>& seeds, std::size_t count, std::uint32_t seed) {
    static const std::string_view tokens[] = {
        "1e999",
        "-1e400",
        "NaN",
        "Infinity",
        "18446744073709551616",
        "-9223372036854775809",
        "4294967295",
        "0",
        "-1",
        "null",
        "[[[[[[[[",
        "{\"a\":{\"a\":{",
        "\"\\uD800\"",
        "\xff\xfe",
        "\xc0\x80",
        "//",
        "/*",
        "0x",
        "1e19",
        "89000000",
        "\"\"",
    };
    std::mt19937 random(seed);
    // The remainder is used directly because the standard fixes mt19937's output but not that of
    // its distributions, which may differ between libraries. Adding a draw, a token or a case
    // changes the inputs that follow for the same seed.
    const auto below = [&](std::size_t n) { return n == 0 ? 0 : std::size_t(random() % n); };
    std::vector<Input> out;
    out.reserve(count);
    for (std::size_t k = 0; k < count && !seeds.empty(); ++k) {
        Input v = seeds[below(seeds.size())];
        const int edits = 1 + int(below(4));
        for (int e = 0; e < edits; ++e) {
            // The position may equal the size, so insertions can append. It is drawn anew for each
            // edit because the previous one may have changed the length.
            const std::size_t at = below(v.size() + 1);
            switch (below(7)) {
            case 0: // flip a bit
                // A position at the end is clamped to the last byte; with 4 bytes, 4 becomes 3.
                // The empty check comes first because size() - 1 would wrap.
                if (!v.empty()) v[std::min(at, v.size() - 1)] ^= std::uint8_t(1u << below(8));
                break;
            case 1: // set a byte
                if (!v.empty()) v[std::min(at, v.size() - 1)] = std::uint8_t(random());
                break;
            case 2: { // insert a token
                const std::string_view t = tokens[below(std::size(tokens))];
                v.insert(v.begin() + std::ptrdiff_t(at), t.begin(), t.end());
                break;
            }
            case 3: // delete a run
                // Removes 1 to 16 bytes, cut off at the end: with 10 bytes, position 8 and a draw
                // of 5, the end 14 becomes 10 and two bytes go. At the very end the range is
                // empty.
                v.erase(v.begin() + std::ptrdiff_t(at),
                        v.begin() + std::ptrdiff_t(std::min(v.size(), at + 1 + below(16))));
                break;
            case 4: // truncate
                v.resize(at);
                break;
            case 5: { // splice in a run of another seed
                const Input& other = seeds[below(seeds.size())];
                // The run stays inside the other seed: for 10 bytes and a start of 7, the length
                // is 0 to 3. An empty seed gives 0 for both.
                const std::size_t from = below(other.size()), length = below(other.size() - from + 1);
                v.insert(v.begin() + std::ptrdiff_t(at), other.begin() + std::ptrdiff_t(from),
                         other.begin() + std::ptrdiff_t(from + length));
                break;
            }
            default: // duplicate a run
                if (at < v.size()) {
                    // The run is copied out first because vector::insert must not be given
                    // iterators into the vector it is changing.
                    const Input run(v.begin() + std::ptrdiff_t(at),
                                    v.begin() + std::ptrdiff_t(std::min(v.size(), at + 1 + below(64))));
                    v.insert(v.begin() + std::ptrdiff_t(at), run.begin(), run.end());
                }
            }
        }
        out.push_back(std::move(v));
    }
    return out;
}

} // namespace qm::fuzz

namespace qm::fuzz {

namespace {

constexpr std::uint32_t kGLBMagic = 0x46546C67; // "glTF"

// Reads little-endian whatever the host's byte order or the pointer's alignment; the caller must
// have checked that four bytes are there. Widening before the shift keeps a high top byte out of
// the sign bit of an int.
std::uint32_t readU32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

void appendU32(Input& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
}

} // namespace

std::optional<Input> jsonChunkOf(const Input& glb) {
    // The 20 bytes are the 12-byte file header plus the first chunk's length at 12 and type at 16.
    // The version and total length aren't checked, so damaged headers can still yield their JSON.
    if (glb.size() < 20 || readU32(glb.data()) != kGLBMagic || readU32(glb.data() + 16) != glbw::kChunkJSON)
        return std::nullopt;
    // Held in 64 bits so that adding 20 can't wrap: in 32 bits, a length of 0xFFFFFFFF would give
    // 19 and pass the bounds test.
    const std::uint64_t length = readU32(glb.data() + 12);
    if (20 + length > glb.size()) return std::nullopt;
    return Input(glb.begin() + 20, glb.begin() + 20 + std::ptrdiff_t(length));
}

std::optional<Input> withJSONChunk(const Input& glb, const Input& json) {
    const std::optional<Input> old = jsonChunkOf(glb);
    if (!old) return std::nullopt;
    // Chunks are padded to 4 bytes, so an old payload of 21 bytes puts the rest at 20 + 24 = 44.
    // The minimum covers a file that ends before its padding.
    const std::size_t restAt = std::min(glb.size(), 20 + ((old->size() + 3) & ~std::size_t(3)));
    Input padded = json;
    while (padded.size() % 4 != 0) padded.push_back(' ');
    Input out;
    appendU32(out, kGLBMagic);
    appendU32(out, 2);
    // Total of headers, padded text and the remaining bytes: 5 bytes of JSON padded to 8, with 12
    // bytes following, give 20 + 8 + 12 = 40.
    appendU32(out, std::uint32_t(20 + padded.size() + (glb.size() - restAt)));
    appendU32(out, std::uint32_t(padded.size()));
    appendU32(out, glbw::kChunkJSON);
    out.insert(out.end(), padded.begin(), padded.end());
    out.insert(out.end(), glb.begin() + std::ptrdiff_t(restAt), glb.end());
    return out;
}

std::vector<Input> variationsFor(const std::string& target, std::size_t count, std::uint32_t seed) {
    const std::vector<Input> seeds = seedsFor(target);
    if (target != "glb") return variations(seeds, count, seed);
    // The first half edits whole containers, and the other takes the remainder, so an odd count of
    // 5 splits into 2 and 3.
    std::vector<Input> out = variations(seeds, count / 2, seed);
    std::vector<Input> texts;
    for (const Input& s : seeds)
        if (auto json = jsonChunkOf(s)) texts.push_back(std::move(*json));
    const std::vector<Input> edited = variations(texts, count - count / 2, seed + 1);
    // The container is picked by position, not by where the text came from, so edited JSON may
    // meet another seed's binary chunk. A container without a readable JSON chunk adds nothing,
    // which can leave fewer than count results.
    for (std::size_t i = 0; i < edited.size(); ++i)
        if (auto glb = withJSONChunk(seeds[i % seeds.size()], edited[i])) out.push_back(std::move(*glb));
    return out;
}

} // namespace qm::fuzz
