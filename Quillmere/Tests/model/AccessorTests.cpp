/*
 * Checks how glTF accessors, described in JSON, are read from a binary chunk into flat arrays of
 * floats and unsigned integers. The tests wrap an accessor and a buffer view in a small root
 * object, pass it with the bytes to an AccessorReader, and compare either the arrays or the text
 * of the error. A reader adds up the components it has read across calls, so the budget test
 * depends on repeated reads through one reader, while the other tests make a new reader for each
 * read.
 */
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "model/GLBLoader.hpp"

using namespace qm;
using nlohmann::json;
using Bytes = GLBLoader::Bytes;

namespace {

Bytes floatsBytes(std::initializer_list<float> values) {
    Bytes b(values.size() * 4);
    std::memcpy(b.data(), std::data(values), b.size());
    return b;
}

// Success gives the fixed text "(read)", so one string comparison covers both outcomes. Exceptions
// of other types are not caught here and fail the test.
std::string readError(const json& root, const Bytes& bin, std::int64_t index,
                      std::uint64_t budget = GLBLoader::Limits{}.components) {
    try {
        GLBLoader::AccessorReader(root, bin, budget).read(index);
    } catch (const GLBError& e) {
        return e.what();
    }
    return "(read)";
}

// The default view covers the 64 bytes that several tests use as their chunk. json::array is
// spelled out because a brace list around a single json value may be taken as a copy of that value
// and not as a one-element array.
json rootWith(json accessor, json view = json{{"buffer", 0}, {"byteLength", 64}}) {
    return json{{"accessors", json::array({accessor})}, {"bufferViews", json::array({view})}};
}

} // namespace

TEST(Accessor, StructuralErrors) {
    const Bytes bin(64, 0);
    struct Case {
        const char* name;
        json root;
        std::int64_t index;
        std::string expected;
    };
    // In the last case the elements start 20 bytes apart, and the final one needs just its own 12
    // bytes: 2 * 20 + 12 = 52. From offset 13 that ends at 65, one past the chunk.
    const std::vector<Case> cases = {
        {"index beyond the list", rootWith({{"count", 1}}), 5, "missing glTF data: accessor 5"},
        {"negative index", rootWith({{"count", 1}}), -1, "missing glTF data: accessor -1"},
        {"sparse key of any value", rootWith({{"sparse", nullptr}, {"count", 1}}), 0,
         "unsupported glTF feature: sparse accessors"},
        {"external buffer", rootWith({{"bufferView", 0}, {"count", 1}}, {{"buffer", 1}, {"byteLength", 4}}),
         0, "unsupported glTF feature: external buffers"},
        {"unknown component type", rootWith({{"bufferView", 0}, {"count", 1}, {"componentType", 5124}}), 0,
         "unsupported glTF feature: componentType 5124"},
        {"stride 20 needs 52 bytes",
         rootWith({{"bufferView", 0}, {"count", 3}, {"type", "VEC3"}},
                  {{"buffer", 0}, {"byteStride", 20}, {"byteOffset", 13}}),
         0, "bad GLB chunk: accessor 0 overruns BIN chunk"},
    };
    for (const auto& c : cases) EXPECT_EQ(readError(c.root, bin, c.index), c.expected) << c.name;

    // 52 bytes fit exactly from offset 12 of 64.
    json fits = rootWith({{"bufferView", 0}, {"count", 3}, {"type", "VEC3"}},
                         {{"byteStride", 20}, {"byteOffset", 12}});
    // The view here names no buffer and no length, and the read still succeeds, so a missing
    // buffer key counts as buffer 0.
    EXPECT_EQ(readError(fits, bin, 0), "(read)");
    // The buffer is checked even without elements.
    EXPECT_EQ(readError(rootWith({{"bufferView", 0}, {"count", 0}}, {{"buffer", 2}}), bin, 0),
              "unsupported glTF feature: external buffers");
    // Nothing is read (or thrown) for zero elements, whatever the component type.
    EXPECT_EQ(readError(rootWith({{"bufferView", 0}, {"count", 0}, {"componentType", 5124}}), bin, 0),
              "(read)");
}

TEST(Accessor, StridedFloatsAndZeroFilledAccessors) {
    // Three floats plus two fillers make the stride of 20 bytes, and the last element has no
    // fillers after it. A -9 in the result would mean that the stride was ignored.
    Bytes bin = floatsBytes({1, 2, 3, -9, -9, 4, 5, 6, -9, -9, 7, 8, 9});
    json root = rootWith({{"bufferView", 0}, {"count", 3}, {"type", "VEC3"}}, {{"byteStride", 20}});
    auto a = GLBLoader::AccessorReader(root, bin).read(0);
    EXPECT_EQ(a.floats, (std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_TRUE(a.uints.empty());
    EXPECT_EQ(a.comps, 3);
    EXPECT_EQ(a.count, 3);

    // An accessor without a view and one whose view index does not exist both give zeros. Both
    // arrays are filled, 2 elements * 2 components = 4 entries.
    for (json accessor :
         {json{{"count", 2}, {"type", "VEC2"}}, json{{"count", 2}, {"type", "VEC2"}, {"bufferView", 7}}}) {
        // The root and the bytes are temporaries that live until the end of this statement, so the
        // reader is used at once and not kept.
        auto z = GLBLoader::AccessorReader(rootWith(accessor), {}).read(0);
        EXPECT_EQ(z.floats, std::vector<float>(4, 0.0f));
        EXPECT_EQ(z.uints, std::vector<std::uint32_t>(4, 0u));
    }
}

TEST(Accessor, ComponentTypesAndNormalisation) {
    const Bytes bin = {0x80, 0x7F, 0xFF, 0x00, 0x00, 0x80, 0xFF, 0x7F,
                       0xFF, 0xFF, 0x00, 0x00, 0x78, 0x56, 0x34, 0x12};
    struct Case {
        const char* name;
        int componentType;
        bool normalized;
        std::int64_t offset, count;
        std::vector<float> floats;
        std::vector<std::uint32_t> uints;
    };
    // Signed integers are widened with their sign and stored as unsigned: the byte 0x80 is -128
    // and becomes 2^32 - 128 = 4294967168. Normalising divides by the largest positive value, and
    // -128 / 127 is held at -1. Normalised unsigned types fill both arrays, normalised signed
    // types the floats alone.
    const std::vector<Case> cases = {
        {"i8", 5120, false, 0, 2, {}, {4294967168u, 127u}},
        {"i8 normalised", 5120, true, 0, 2, {-1.0f, 1.0f}, {}},
        {"u8", 5121, false, 0, 3, {}, {128u, 127u, 255u}},
        {"u8 normalised", 5121, true, 0, 3, {128 / 255.0f, 127 / 255.0f, 1.0f}, {128u, 127u, 255u}},
        {"i16", 5122, false, 4, 2, {}, {4294934528u, 32767u}},
        {"i16 normalised", 5122, true, 4, 2, {-1.0f, 1.0f}, {}},
        {"u16 normalised", 5123, true, 8, 1, {1.0f}, {65535u}},
        {"u32", 5125, false, 12, 1, {}, {0x12345678u}},
    };
    for (const auto& c : cases) {
        json root = rootWith({{"bufferView", 0},
                              {"count", c.count},
                              {"componentType", c.componentType},
                              {"normalized", c.normalized},
                              {"byteOffset", c.offset}});
        auto a = GLBLoader::AccessorReader(root, bin).read(0);
        EXPECT_EQ(a.floats, c.floats) << c.name;
        EXPECT_EQ(a.uints, c.uints) << c.name;
    }
}

TEST(Accessor, UntypedKeysAndElementTypes) {
    // The largest case reads 3 matrices of 16 floats, 192 bytes, which is why this chunk is bigger
    // than the others.
    const Bytes bin(256, 1);
    struct Case {
        json accessor;
        std::int64_t comps, count;
    };
    // A whole number written as a float, 3.0, is a valid count, while 2.5 or a string counts as 0.
    // An unknown type name, or a type that is not a string, means one component.
    const std::vector<Case> cases = {
        {{{"bufferView", 0}, {"count", 3.0}, {"type", "MAT4"}}, 16, 3},
        {{{"bufferView", 0}, {"count", 2}, {"type", "VEC7"}}, 1, 2},
        {{{"bufferView", 0}, {"count", 2}, {"type", 3}}, 1, 2},
        {{{"bufferView", 0}, {"count", 2.5}, {"type", "VEC4"}}, 4, 0},
        {{{"bufferView", 0}, {"count", "4"}}, 1, 0},
    };
    for (const auto& c : cases) {
        auto a = GLBLoader::AccessorReader(rootWith(c.accessor), bin).read(0);
        EXPECT_EQ(a.comps, c.comps) << c.accessor.dump();
        EXPECT_EQ(a.count, c.count) << c.accessor.dump();
        EXPECT_EQ(a.floats.size(), static_cast<std::size_t>(c.comps * c.count));
    }
    // A normalized flag of the wrong type counts as false.
    json root = rootWith({{"bufferView", 0}, {"count", 1}, {"componentType", 5121}, {"normalized", "yes"}});
    // Without normalising, unsigned bytes go to the integer array, so empty floats show that "yes"
    // had no effect.
    EXPECT_TRUE(GLBLoader::AccessorReader(root, bin).read(0).floats.empty());
}

TEST(Accessor, HostileCountsOffsetsAndStridesAreRefused) {
    const Bytes bin(64, 0);
    const std::string overrun = "bad GLB chunk: accessor 0 overruns BIN chunk";
    const std::vector<json> cases = {
        rootWith({{"count", 1ll << 40}, {"type", "MAT4"}}),                        // zeros, no view
        rootWith({{"bufferView", 0}, {"count", 1000000000}}, {{"byteStride", 0}}), // stride 0
        rootWith({{"bufferView", 0}, {"count", -3}}),                              // negative count
        rootWith({{"count", -3}}),                                                 // negative, no view
        rootWith({{"bufferView", 0}, {"count", 1}, {"byteOffset", -4}}),           // negative offset
        rootWith({{"bufferView", 0}, {"count", 2}},
                 {{"byteStride", -4}, {"byteOffset", 8}}), // negative stride
        rootWith({{"bufferView", 0}, {"count", 1}, {"byteOffset", 9223372036854775807ll}},
                 {{"byteOffset", 9223372036854775807ll}}), // offset sum overflow
        rootWith({{"bufferView", 0}, {"count", 1ll << 62}}, {{"byteStride", 1ll << 62}}), // count x stride
        rootWith({{"bufferView", 0}, {"count", 18446744073709551615ull}}), // beyond 64-bit signed
    };
    // These inputs aim at the size arithmetic. 2^62 * 2^62 is 2^124, which is 0 in 64 bits and
    // would seem to fit. The first case has no bytes to overrun but asks for 2^44 zeros, so it has
    // to be refused before memory is reserved.
    for (const auto& root : cases) {
        const std::string e = readError(root, bin, 0);
        // A count beyond 64-bit signed integers is not an integer at all: zero elements, nothing read.
        if (root["accessors"][0]["count"].is_number_unsigned() &&
            root["accessors"][0]["count"].get<std::uint64_t>() > (1ull << 63))
            EXPECT_EQ(e, "(read)");
        else
            EXPECT_EQ(e, overrun) << root.dump();
    }
}

TEST(Accessor, BudgetCoversTheWholeModel) {
    const Bytes bin(64, 0);
    json root = rootWith({{"bufferView", 0}, {"count", 16}});
    // One read takes 16 components, so two reads make 32 of the 40 allowed, and the third would
    // reach 48. The data fits the chunk each time, so the budget alone causes the exception.
    GLBLoader::AccessorReader reader(root, bin, 40);
    reader.read(0);
    reader.read(0);
    EXPECT_EQ(reader.componentsRead(), 32u);
    EXPECT_THROW(reader.read(0), GLBError);
}
