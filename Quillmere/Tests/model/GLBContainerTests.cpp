/*
 * Builds GLB files byte by byte, some sound and some with one deliberate fault, and checks how the
 * loader walks their chunks. Faults in the container must surface as GLBError with an exact
 * message, while file access and JSON syntax errors arrive as PlatformError with a domain. Where a
 * file should load, the triangle count tells which chunks were used. Most cases stay in memory;
 * the last test goes through a real file.
 */
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "GLBWriter/GLBWriter.hpp"
#include "fixtures/GLBFixtures.hpp"
#include "model/GLBLoader.hpp"

using namespace qm;
using glbw::Bytes;
using glbw::RawChunk;
using glbw::RawGLB;

namespace {

// A one-triangle document: its JSON text and BIN bytes.
std::pair<std::string, Bytes> triangle() {
    // Vertex 1 lies at x = 1, which a later test uses to tell these bytes from a chunk of zeros.
    glbw::Document doc;
    fixtures::addMeshNode(doc, fixtures::addTriangleMesh(doc, {{0, 0, 0}, {1, 0, 0}, {0, 0, 1}}));
    return {doc.toJSON().dump(), doc.binary()};
}

RawChunk chunk(std::uint32_t type, Bytes payload) {
    RawChunk c;
    c.type = type;
    c.payload = std::move(payload);
    // glTF pads JSON chunks with spaces, so the text stays valid JSON, and BIN chunks with zeros.
    c.padByte = type == glbw::kChunkJSON ? 0x20 : 0;
    return c;
}

// Catches GLBError alone, so a PlatformError escapes and fails the calling test. A file that loads
// gives a marker text, which then shows up in the mismatch.
std::string loadError(const Bytes& file) {
    try {
        GLBLoader::loadBytes(file);
    } catch (const GLBError& e) {
        return e.what();
    }
    return "(loaded)";
}

} // namespace

TEST(GLBContainer, HeaderAndChunkFaults) {
    auto [json, bin] = triangle();
    struct Case {
        const char* name;
        // Runs only when the loop at the end calls it. The lambdas refer to the local JSON text,
        // so they must not outlive this test.
        std::function<Bytes()> make;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"19 bytes with a correct header",
         [] {
             RawGLB g;
             // The 12-byte header and these 7 bytes make 19, one short of the 20 that a header and
             // a first chunk header take.
             g.trailing = Bytes(7, 0);
             return glbw::buildRawGLB(g);
         },
         "file is not a binary glTF (.glb)"},
        {"version 1",
         [&] {
             RawGLB g;
             g.version = 1;
             g.chunks.push_back(chunk(glbw::kChunkJSON, glbw::toBytes(json)));
             return glbw::buildRawGLB(g);
         },
         "file is not a binary glTF (.glb)"},
        {"wrong magic",
         [&] {
             RawGLB g;
             // Differs from the real magic, 0x46546C67, only in the lowest byte, which comes first
             // in the file.
             g.magic = 0x46546C68;
             g.chunks.push_back(chunk(glbw::kChunkJSON, glbw::toBytes(json)));
             return glbw::buildRawGLB(g);
         },
         "file is not a binary glTF (.glb)"},
        {"one empty chunk of an unknown type",
         [] {
             RawGLB g;
             // With no payload the file is exactly 20 bytes: long enough to pass as a GLB, so the
             // missing JSON chunk is what gets reported.
             g.chunks.push_back(chunk(0x12345678, {}));
             return glbw::buildRawGLB(g);
         },
         "bad GLB chunk: no JSON chunk"},
        {"chunk one byte past the end",
         [&] {
             RawGLB g;
             RawChunk c = chunk(glbw::kChunkJSON, glbw::toBytes("{}  "));
             // The payload starts at byte 20 and the file ends at 24, so a length of 5 would reach
             // 25.
             c.declaredLength = 5;
             g.chunks.push_back(c);
             return glbw::buildRawGLB(g);
         },
         "bad GLB chunk: chunk overruns file"},
        {"chunk length 0xFFFFFFFF",
         [&] {
             RawGLB g;
             RawChunk c = chunk(glbw::kChunkJSON, glbw::toBytes("{}  "));
             // Guards against 32-bit wrap-around: 20 + 0xFFFFFFFF would come out as 19, which
             // looks as if it lay inside the file.
             c.declaredLength = 0xFFFFFFFFu;
             g.chunks.push_back(c);
             return glbw::buildRawGLB(g);
         },
         "bad GLB chunk: chunk overruns file"},
        {"root is an array", [] { return glbw::makeGLB("[1, 2]"); }, "bad GLB chunk: no JSON chunk"},
        {"no BIN chunk but a triangle to read", [&] { return glbw::makeGLB(json, {}, false); },
         "bad GLB chunk: accessor 0 overruns BIN chunk"},
        {"total length cuts off the only chunk",
         [&] {
             RawGLB g;
             // The file is longer than this, but a walk bounded at 19 has no room for a chunk
             // header after the first 12 bytes.
             g.totalLength = 19;
             g.chunks.push_back(chunk(glbw::kChunkJSON, glbw::toBytes(json)));
             return glbw::buildRawGLB(g);
         },
         "bad GLB chunk: no JSON chunk"},
    };
    for (const auto& c : cases) EXPECT_EQ(loadError(c.make()), c.expected) << c.name;
}

TEST(GLBContainer, UnpaddedJSONLengthSkipsItsPadding) {
    // Spaces go in before the closing brace until the length is 2 modulo 4, which leaves two bytes
    // of padding. A loader that advanced by the declared length alone would look for the BIN chunk
    // two bytes early.
    auto [json, bin] = triangle();
    while (json.size() % 4 != 2) json.insert(json.size() - 1, " ");
    RawGLB g;
    RawChunk j = chunk(glbw::kChunkJSON, glbw::toBytes(json));
    j.declaredLength = static_cast<std::uint32_t>(json.size()); // padding follows but is not counted
    g.chunks.push_back(j);
    g.chunks.push_back(chunk(glbw::kChunkBIN, bin));
    LoadedModel m = GLBLoader::loadBytes(glbw::buildRawGLB(g));
    EXPECT_EQ(m.triangleCount(), 1u);
}

TEST(GLBContainer, LaterChunksReplaceEarlierOnesAndTotalLengthBoundsTheWalk) {
    auto [json, bin] = triangle();
    Bytes emptyBin(bin.size(), 0);
    RawGLB g;
    // The first pair is valid by itself but describes no geometry, so it loads as zero triangles
    // if it is the pair in use.
    g.chunks.push_back(chunk(glbw::kChunkJSON, glbw::toBytes("{}")));
    g.chunks.push_back(chunk(glbw::kChunkBIN, Bytes(4, 0)));
    g.chunks.push_back(chunk(glbw::kChunkJSON, glbw::toBytes(json)));
    g.chunks.push_back(chunk(glbw::kChunkBIN, bin));
    LoadedModel m = GLBLoader::loadBytes(glbw::buildRawGLB(g));
    ASSERT_EQ(m.triangleCount(), 1u);
    // The count shows that the later JSON won; this coordinate shows the later BIN did too, since
    // zeros would read as 0.
    EXPECT_EQ(m.positions[1].x, 1.0f);

    // The same file with the declared total ending before the second pair: the first pair is used.
    Bytes file = glbw::buildRawGLB(g);
    // The file header, then a chunk header and 4 payload bytes for each of the first two chunks:
    // 36 bytes. The two-byte JSON text is padded to 4.
    const std::uint32_t total = 12 + 8 + 4 + 8 + 4;
    // The total length is the third 32-bit word of the header, after magic and version. It is
    // little-endian in the file, so the copy relies on a host of the same byte order.
    std::memcpy(file.data() + 8, &total, 4);
    EXPECT_EQ(GLBLoader::loadBytes(file).triangleCount(), 0u);
}

TEST(GLBContainer, UnknownChunksAndTrailingBytesAreIgnored) {
    auto [json, bin] = triangle();
    RawGLB g;
    // Placed ahead of the JSON chunk, so the loader has to find JSON by its type and not by its
    // position.
    g.chunks.push_back(chunk(0x41424344, Bytes(5, 7)));
    g.chunks.push_back(chunk(glbw::kChunkJSON, glbw::toBytes(json)));
    g.chunks.push_back(chunk(glbw::kChunkBIN, bin));
    // Three bytes cannot hold an 8-byte chunk header, so they must end the walk quietly instead of
    // counting as an overrun.
    g.trailing = {1, 2, 3};
    EXPECT_EQ(GLBLoader::loadBytes(glbw::buildRawGLB(g)).triangleCount(), 1u);
}

TEST(GLBContainer, FileWithoutBinLoadsWhenNothingIsRead) {
    // A missing BIN chunk is an error only once an accessor needs its bytes, as in the triangle
    // case of the fault table.
    EXPECT_EQ(
        GLBLoader::loadBytes(glbw::makeGLB(R"({"asset":{"version":"2.0"}})", {}, false)).triangleCount(), 0u);
}

TEST(GLBContainer, PlatformErrorsForFilesAndJSON) {
    try {
        GLBLoader::load("/nonexistent/dir/house.glb");
        FAIL();
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain(), "file");
        EXPECT_NE(std::string(e.what()).find("house.glb"), std::string::npos);
    }
    try {
        // A directory exists, unlike the path before it, so a check for existence alone would let
        // it through.
        GLBLoader::load(std::filesystem::temp_directory_path());
        FAIL();
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain(), "file");
    }
    try {
        // The container is well formed and only the text inside is broken, so the error belongs to
        // the JSON domain and is not a GLBError.
        GLBLoader::loadBytes(glbw::makeGLB("{\"a\": [1, }"));
        FAIL();
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain(), "json");
    }
}

TEST(GLBContainer, LoadsFromAFile) {
    glbw::Document doc;
    fixtures::addMeshNode(doc, fixtures::addTriangleMesh(doc, fixtures::square(0, 0, 0, 1)));
    // The process id keeps test runs that share the temporary folder from overwriting each other's
    // file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("qm-model-container-" + std::to_string(::getpid()) + ".glb");
    doc.write(path);
    LoadedModel m = GLBLoader::load(path);
    std::filesystem::remove(path);
    EXPECT_EQ(m.triangleCount(), 2u);
    // The square's two triangles have three vertices each; the corners they share are not merged.
    EXPECT_EQ(m.positions.size(), 6u);
}
