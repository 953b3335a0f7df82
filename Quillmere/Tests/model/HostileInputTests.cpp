// Hostile model and scene files, made by code: each must end quickly in a clear error or warnings, within a
// memory cap, never in a crash, a hang or an unbounded allocation.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <zlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "GLBWriter/GLBWriter.hpp"
#include "fixtures/GLBFixtures.hpp"
#include "model/GLBLoader.hpp"
#include "model/SceneDescription.hpp"
#include "support/Error.hpp"

using namespace qm;
using glbw::Bytes;
using ::testing::HasSubstr;

namespace {

namespace fs = std::filesystem;

// Runs `body` in a child process whose address space is capped (not under the sanitizers, which reserve
// far more); the child's exit status says whether `body` held.
void withinMemoryCap(std::size_t bytes, const std::function<bool()>& body) {
    const auto run = [&] {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        const rlimit cap{bytes, bytes};
        ::setrlimit(RLIMIT_AS, &cap);
#endif
        std::_Exit(body() ? 0 : 1);
    };
    // The loads use worker threads, which a plain fork would leave behind: the child runs anew instead.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

std::string loadFailure(const Bytes& file, const GLBLoader::Limits& limits = {}) {
    try {
        GLBLoader::loadBytes(file, limits);
    } catch (const Error& e) {
        return e.what();
    }
    return "(loaded)";
}

// A PNG whose header declares the given size (the pixel data is a 1 x 1 image's).
Bytes pngDeclaring(std::uint32_t width, std::uint32_t height) {
    Bytes png = fixtures::solidPNG(1, 1);
    for (int i = 0; i < 4; ++i) {
        png[16 + i] = static_cast<std::uint8_t>(width >> (24 - 8 * i));
        png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
    }
    return png;
}

// `count` images over the one buffer view of `png`, each the source of one texture.
glbw::Document imagesSharingOnePNG(const Bytes& png, int count) {
    glbw::Document d;
    const int view = d.addBufferView(png.data(), png.size());
    for (int i = 0; i < count; ++i) {
        glbw::Image image;
        image.bufferView = view;
        image.mimeType = "image/png";
        d.addTexture({d.addImage(image), {}, "", nullptr});
    }
    return d;
}

// A 4 x 2 RGBA PNG whose image data inflates to `inflated` bytes (it needs 34) and whose second chunk may
// declare a length beyond the file.
Bytes pngInflatingTo(std::size_t inflated, std::uint32_t idatLength = 0) {
    const auto chunk = [](Bytes& out, const char* type, const Bytes& data, std::uint32_t declared) {
        const std::uint32_t length = declared ? declared : std::uint32_t(data.size());
        for (int i = 3; i >= 0; --i) out.push_back(std::uint8_t(length >> (8 * i)));
        Bytes typed(type, type + 4);
        typed.insert(typed.end(), data.begin(), data.end());
        const auto crc = std::uint32_t(::crc32(0, typed.data(), uInt(typed.size())));
        out.insert(out.end(), typed.begin(), typed.end());
        for (int i = 3; i >= 0; --i) out.push_back(std::uint8_t(crc >> (8 * i)));
    };
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    chunk(png, "IHDR", {0, 0, 0, 4, 0, 0, 0, 2, 8, 6, 0, 0, 0}, 0);
    const Bytes raw(inflated, 0);
    uLongf size = ::compressBound(uLong(raw.size()));
    Bytes packed(size);
    ::compress(packed.data(), &size, raw.data(), uLong(raw.size()));
    packed.resize(size);
    chunk(png, "IDAT", packed, idatLength);
    chunk(png, "IEND", {}, 0);
    return png;
}

struct TempFolder {
    fs::path path = fs::temp_directory_path() / ("qm-hostile-" + std::to_string(::getpid()));
    TempFolder() { fs::create_directories(path); }
    ~TempFolder() { fs::remove_all(path); }
};

} // namespace

TEST(HostileModel, JSONTheLibraryCannotHoldIsAGLBError) {
    for (const char* number : {"1e999", "-1e400"}) {
        const std::string json =
            std::string(R"({"asset":{"version":"2.0"},"nodes":[{"scale":[)") + number + R"(,1,1]}]})";
        EXPECT_EQ(loadFailure(fixtures::glbOfJSON(json)),
                  std::string("bad GLB chunk: the JSON chunk cannot be read: number overflow parsing '") +
                      number + "'");
    }
    // Text that is not JSON stays the JSON reader's own error.
    try {
        GLBLoader::loadBytes(fixtures::glbOfJSON("{\"asset\":"));
        FAIL();
    } catch (const PlatformError& e) {
        EXPECT_EQ(e.domain(), "json");
    }
}

TEST(HostileModel, AZeroStrideAccessorOfNinetyMillionVerticesIsRefusedBeforeItAllocates) {
    const std::string json = R"({"asset":{"version":"2.0"},
        "accessors":[{"bufferView":0,"count":89000000,"type":"VEC3","componentType":5126}],
        "bufferViews":[{"buffer":0,"byteLength":12,"byteStride":0}],
        "meshes":[{"primitives":[{"attributes":{"POSITION":0}}]}],"nodes":[{"mesh":0}]})";
    const Bytes file = fixtures::glbOfJSON(json, Bytes(12, 0));
    EXPECT_LT(file.size(), 400u);
    withinMemoryCap(std::size_t(1) << 30, [&] {
        return loadFailure(file) == "unsupported glTF feature: model needing more than 8192 MiB to load and "
                                    "render (vertices, triangles and textures together)";
    });
}

TEST(HostileModel, TheModelBudgetCountsVerticesAndTriangles) {
    glbw::Document d;
    fixtures::addMeshNode(d,
                          fixtures::addTriangleMesh(d, fixtures::square(0, 0, 0, 1))); // 6 vertices, 2 tris
    GLBLoader::Limits limits;
    limits.modelBytes = 6 * GLBLoader::kBytesPerVertex + 2 * GLBLoader::kBytesPerTriangle;
    EXPECT_EQ(GLBLoader::loadBytes(d.toGLB(), limits).triangleCount(), 2u);
    limits.modelBytes -= 1;
    EXPECT_THAT(loadFailure(d.toGLB(), limits), HasSubstr("model needing more than"));
    limits.modelBytes = 6 * GLBLoader::kBytesPerVertex; // the vertices fit, their triangles do not
    EXPECT_THAT(loadFailure(d.toGLB(), limits), HasSubstr("model needing more than"));
}

TEST(HostileModel, ASharedImageIsDecodedOnceAndEveryUseCounts) {
    // Five uses of a 16 x 16 picture fit; the three after them are skipped.
    const glbw::Document small = imagesSharingOnePNG(fixtures::solidPNG(16, 16), 8);
    GLBLoader::Limits limits;
    limits.pictureBytes = 5 * 16 * 16 * 4;
    const LoadedModel m = GLBLoader::loadBytes(small.toGLB(), limits);
    ASSERT_EQ(m.textures.size(), 8u);
    for (std::size_t i = 0; i < 5; ++i) {
        ASSERT_TRUE(m.textures[i]) << i;
        EXPECT_EQ(m.textures[i]->image, m.textures[0]->image) << "one decode shared";
        EXPECT_EQ(m.textures[i]->sourceWidth, 16);
    }
    for (std::size_t i = 5; i < 8; ++i) EXPECT_FALSE(m.textures[i]) << i;
    EXPECT_EQ(m.warnings.size(), 3u);
    EXPECT_EQ(m.warnings.front(),
              "texture image 5: skipped - the model's pictures would need more than 5120 bytes");

    // 128 images of one 8192 x 8192 picture: 96 uses of its 2048 x 2048 copy fit the default budget. The
    // picture is decoded once (here it fails: only its header is that large).
    const glbw::Document large = imagesSharingOnePNG(pngDeclaring(8192, 8192), 128);
    withinMemoryCap(std::size_t(3) << 30, [&] {
        const LoadedModel big = GLBLoader::loadBytes(large.toGLB());
        std::size_t skipped = 0, undecoded = 0;
        for (const std::string& w : big.warnings) {
            skipped +=
                w.find("skipped - the model's pictures would need more than 1536 MiB") != std::string::npos;
            undecoded += w.find("could not decode (image/png)") != std::string::npos;
        }
        return skipped == 32 && undecoded == 96;
    });
}

TEST(HostileModel, PNGsThatWouldMakeTheDecoderReserveGigabytesAreRefused) {
    // A chunk that declares 1.8 GB within a file of a few hundred bytes, and 32 MiB of image data where
    // 34 bytes are needed; the honest picture beside them decodes.
    const Bytes honest = pngInflatingTo(34);
    const std::vector<Bytes> images = {pngInflatingTo(34, 0x6C736513), pngInflatingTo(32u << 20), honest};
    glbw::Document d;
    for (const Bytes& png : images) d.addTexture({d.addImageBytes(png, "image/png"), {}, "", nullptr});
    withinMemoryCap(std::size_t(1) << 30, [&] {
        const LoadedModel m = GLBLoader::loadBytes(d.toGLB());
        return m.warnings == std::vector<std::string>{"texture image 0: could not decode (image/png)",
                                                      "texture image 1: could not decode (image/png)"} &&
               m.textures.size() == 3 && m.textures[2] && m.textures[2]->image->width == 4;
    });
}

TEST(HostileModel, OnlyRegularFilesOfAGLBsLengthAreRead) {
    TempFolder temp;
    const fs::path fifo = temp.path / "pipe.glb";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path sparse = temp.path / "huge.glb";
    std::ofstream(sparse).close();
    fs::resize_file(sparse, GLBLoader::kFileBytes + 1); // sparse: no disk is used
    const struct {
        fs::path path;
        const char* reason;
    } cases[] = {
        {"/dev/zero", "it is not a regular file"},
        {fifo, "it is not a regular file"}, // no writer: the open must not wait for one
        {sparse, "it is longer than a .glb can be (4 GiB)"},
        {temp.path, "Is a directory"},
    };
    for (const auto& c : cases) {
        try {
            GLBLoader::load(c.path);
            ADD_FAILURE() << c.path;
        } catch (const PlatformError& e) {
            EXPECT_EQ(e.domain(), "file");
            EXPECT_THAT(std::string(e.what()), HasSubstr(c.reason)) << c.path;
        }
    }
}

TEST(HostileModel, StandardErrorWarningsOfOneKindAreCapped) {
    glbw::Document d;
    glbw::Mesh mesh;
    glbw::Primitive lines;
    lines.attributes["POSITION"] = d.addPositions({{0, 0, 0}, {1, 0, 0}});
    lines.mode = 1;
    mesh.primitives.assign(300, lines);
    fixtures::addMeshNode(d, d.addMesh(mesh));
    ::testing::internal::CaptureStderr();
    GLBLoader::loadBytes(d.toGLB());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 101);
    EXPECT_THAT(err, HasSubstr("\nwarning: 200 more skipped primitives not shown\n"));
}

TEST(HostileScene, CamerasBeyondTheRayTracersReachAreSkipped) {
    TempFolder temp;
    const fs::path file = temp.path / "scene.json";
    std::ofstream(file) << R"({cameras: [
        {name: "far", eye: [1e19, 1, 0], target: [0, 1, 0]},
        {name: "aim", eye: [0, 1, 0], target: [0, -1e19, 0]},
        {name: "edge", eye: [1e6, 1, -1e6], target: [0, 1, 0]}]})";
    std::vector<std::string> lines;
    const SceneDescription s =
        SceneDescription::load(file, [&](const std::string& l) { lines.push_back(l); });
    ASSERT_TRUE(s.cameras);
    ASSERT_EQ(s.cameras->size(), 1u);
    EXPECT_EQ(s.cameras->front().name, "edge");
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "warning: scene.json: cameras[0] (far) skipped: eye and target must lie within 1000000 m "
                  "of the origin on each axis",
                  "warning: scene.json: cameras[1] (aim) skipped: eye and target must lie within 1000000 m "
                  "of the origin on each axis"}));
}

TEST(HostileScene, MillionsOfBadEntriesReadOnlyTheFirstAndWarnAHundredTimes) {
    TempFolder temp;
    const fs::path file = temp.path / "scene.json";
    {
        std::string text = "{lights: [";
        for (int i = 0; i < 150; ++i) text += "{},";
        text += "], cameras: [";
        for (int i = 0; i < 2'000'000; ++i) text += "7,";
        text += "]}";
        ASSERT_LT(text.size(), SceneDescription::kMaxFileBytes);
        std::ofstream(file) << text;
    }
    withinMemoryCap(std::size_t(2) << 30, [&] {
        std::vector<std::string> lines;
        const SceneDescription s =
            SceneDescription::load(file, [&](const std::string& l) { lines.push_back(l); });
        return s.lights && s.lights->empty() && s.cameras && s.cameras->empty() && lines.size() == 203 &&
               lines[99] ==
                   "warning: scene.json: lights[99] skipped: lights[99]: missing required field 'position'" &&
               lines[100] == "warning: scene.json: 50 more warnings about lights not shown" &&
               lines[201] ==
                   "warning: scene.json: cameras[65536] and the 1934463 entries after it ignored: at "
                   "most 65536 cameras are read" &&
               lines[202] == "warning: scene.json: 65436 more warnings about cameras not shown";
    });
}
