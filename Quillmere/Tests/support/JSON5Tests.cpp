/*
 * Feeds text to JSON5::parse and checks either the value it yields or the error it throws.
 * Accepted texts are compared both by value and by number kind, since nlohmann's equality alone
 * treats 1 and 1.0 as the same. Refused texts must raise a JSON5Error whose detail, line, column
 * and combined message all match. Further tests cover non-finite numbers, the depth limit and
 * agreement with nlohmann's own parser on plain JSON.
 */
#include "support/JSON5.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace qm {
namespace {

using json = nlohmann::json;

// One accepted text and its value. The name goes into the failure trace, because the texts hold
// control characters and are hard to recognise in output.
struct ValueCase {
    const char* name;
    std::string text;
    json expected;
};

// Which of nlohmann's number kinds a value holds, so that integers and floats are told apart.
std::string kindOf(const json& value) {
    // Unsigned has to be asked first: nlohmann also answers true to is_number_integer for unsigned
    // values, so the other order would report 5u as "integer".
    if (value.is_number_unsigned()) return "unsigned";
    if (value.is_number_integer()) return "integer";
    if (value.is_number_float()) return "float";
    return value.type_name();
}

TEST(JSON5, ReadsTheJSON5Forms) {
    const std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
    const std::int64_t i64min = std::numeric_limits<std::int64_t>::min();
    // The u suffix on expected numbers matters, as it makes nlohmann store them as unsigned, the
    // kind the parser gives to whole numbers without a minus. A minus gives a signed integer, and
    // a point, an exponent or a size beyond 64 bits gives a float: 0x10000000000000000 is 2^64 and
    // becomes 18446744073709551616.0. The character-escape row passes the length 9 explicitly
    // because its string contains a NUL, which would otherwise end it early.
    const ValueCase cases[] = {
        {"empty object", "{}", json::object()},
        {"line comment and trailing comma", "// lamps\n{a: 1,}", {{"a", 1u}}},
        {"block comment, array trailing comma", "/* x */[1, 2,]", json::array({1u, 2u})},
        {"quoted keys of both kinds", "{'a b': 'x', \"c\": \"y\"}", {{"a b", "x"}, {"c", "y"}}},
        {"identifier keys",
         "{$_a1: 1, _: 2, \u00fcn\u00ef: 3, \\u0061b: 4}",
         {{"$_a1", 1u}, {"_", 2u}, {"\u00fcn\u00ef", 3u}, {"ab", 4u}}},
        {"single-quoted string with escaped quote", "'it\\'s \"so\"'", "it's \"so\""},
        {"escaped line breaks", "'one \\\ntwo \\\r\nthree \\\rfour \\\u2028five'", "one two three four five"},
        {"character escapes", "\"\\b\\f\\n\\r\\t\\v\\0\\/\\q\"", std::string("\b\f\n\r\t\v\0/q", 9)},
        {"hex and unicode escapes", "\"\\x41\\u00e9\\uD83D\\uDE00\"", "A\u00e9\U0001F600"},
        {"raw line separators in strings", "\"a\u2028b\u2029c\"", "a\u2028b\u2029c"},
        {"hexadecimal", "0x1F", 31u},
        {"upper-case hexadecimal", "0XaBc", 0xABCu},
        {"negative hexadecimal", "-0xff", -255},
        {"hexadecimal beyond 64 bits", "0x10000000000000000", 18446744073709551616.0},
        {"leading plus", "+5", 5u},
        {"leading decimal point", ".5", 0.5},
        {"trailing decimal point", "5.", 5.0},
        {"negative leading point", "-.25", -0.25},
        {"exponent", "1e3", 1000.0},
        {"signed exponent", "2.5E-2", 0.025},
        {"underflow reads as zero", "1e-400", 0.0},
        {"largest unsigned", "18446744073709551615", u64max},
        {"beyond unsigned is a float", "18446744073709551616", 18446744073709551616.0},
        {"most negative integer", "-9223372036854775808", i64min},
        {"negative integer", "-5", -5},
        {"literals", "[null, true, false]", json::array({nullptr, true, false})},
        {"JSON5 white space", "\uFEFF\u00a0{\u2028a\u3000:\t1\u000b,\u000c}\u2029\r\n", {{"a", 1u}}},
        {"last duplicate wins", "{a: 1, a: {b: 2}}", {{"a", {{"b", 2u}}}}},
        {"comment at the end", "[1] // done", json::array({1u})},
        {"nested", "{a: [{b: []}, {}]}", {{"a", json::array({{{"b", json::array()}}, json::object()})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json value;
        // The assert form ends the test at the first text that throws, as there would be no value
        // to compare.
        ASSERT_NO_THROW(value = JSON5::parse(c.text));
        EXPECT_EQ(value, c.expected) << value.dump();
        // This compares the kind of the outermost value; numbers inside arrays and objects are
        // compared by value alone.
        EXPECT_EQ(kindOf(value), kindOf(c.expected));
    }
}

TEST(JSON5, NonFiniteNumbersAreFloats) {
    const struct {
        const char* text;
        double expected;
    } cases[] = {{"Infinity", INFINITY}, {"+Infinity", INFINITY}, {"-Infinity", -INFINITY}};
    for (const auto& c : cases) {
        const json value = JSON5::parse(c.text);
        ASSERT_TRUE(value.is_number_float()) << c.text;
        EXPECT_EQ(value.get<double>(), c.expected) << c.text;
    }
    // NaN is unequal to itself, so these need isnan and cannot share the table above. A sign in
    // front is accepted.
    for (const char* text : {"NaN", "-NaN", "+NaN"}) {
        const json value = JSON5::parse(text);
        ASSERT_TRUE(value.is_number_float()) << text;
        EXPECT_TRUE(std::isnan(value.get<double>())) << text;
    }
    // The same words must also work as member values, where a comma or brace ends them instead of
    // the end of the text.
    const json object = JSON5::parse("{north_deg: -Infinity, v: NaN}");
    EXPECT_EQ(object["north_deg"].get<double>(), -INFINITY);
    EXPECT_TRUE(std::isnan(object["v"].get<double>()));
}

// One refused text with the expected detail and place. Line and column both start at 1, so an
// empty text fails at 1, 1.
struct ErrorCase {
    const char* name;
    std::string text;
    std::string detail;
    std::size_t line;
    std::size_t column;
};

TEST(JSON5, RefusesBadTextWithItsPlace) {
    const ErrorCase cases[] = {
        {"empty text", "", "unexpected end of text", 1, 1},
        {"only a comment", "  // nothing", "unexpected end of text", 1, 13},
        {"unterminated object", "{a: 1", "unterminated object", 1, 6},
        {"missing comma", "[1 2]", "expected ',' or ']', found '2'", 1, 4},
        {"missing value", "{\n  a: 1,\n  b: }", "unexpected '}'", 3, 6},
        {"missing colon", "{a 1}", "expected ':' after the key, found '1'", 1, 4},
        {"numeric key", "{1: 2}", "expected a key, found '1'", 1, 2},
        {"lone comma", "[,]", "unexpected ','", 1, 2},
        {"double trailing comma", "[1,,]", "unexpected ','", 1, 4},
        {"unterminated string", "'abc", "unterminated string", 1, 1},
        {"raw line break in a string", "'a\nb'", "line break in a string", 1, 3},
        {"leading zero", "01", "leading zeros are not allowed", 1, 1},
        {"bare sign", "-", "invalid number", 1, 1},
        {"bare point", "[.]", "invalid number", 1, 2},
        {"empty exponent", "1e", "missing digits in the exponent", 1, 3},
        {"overflow", "[1e400]", "number out of range", 1, 2},
        {"empty hexadecimal", "0x", "invalid hexadecimal number", 1, 1},
        {"hexadecimal fraction", "0x1.5", "unexpected '.' after the value", 1, 4},
        {"lone high surrogate", "'ab\\uD800'", "lone surrogate in a \\u escape", 1, 4},
        {"high surrogate and a letter", "'\\uD800\\u0041'", "lone surrogate in a \\u escape", 1, 2},
        {"lone low surrogate", "'\\uDC00'", "lone surrogate in a \\u escape", 1, 2},
        {"short unicode escape", "'\\u12'", "invalid escape sequence", 1, 2},
        {"bad hex escape", "'\\xZ1'", "invalid escape sequence", 1, 2},
        {"digit escape", "'\\1'", "invalid escape sequence", 1, 2},
        {"null escape before a digit", "'\\01'", "invalid escape sequence", 1, 2},
        {"invalid byte", "'a\xff'", "invalid UTF-8", 1, 3},
        {"overlong form", "'\xC0\xAF'", "invalid UTF-8", 1, 2},
        {"encoded surrogate", "'\xED\xA0\x80'", "invalid UTF-8", 1, 2},
        {"truncated sequence", "['\xE2\x80", "invalid UTF-8", 1, 3},
        {"unterminated comment", "[1] /* x", "unterminated comment", 1, 5},
        {"garbage after the value", "[1] x", "unexpected 'x' after the value", 1, 5},
        {"two values", "{} {}", "unexpected '{' after the value", 1, 4},
        {"misspelt literal", "tru", "unexpected 't'", 1, 1},
        {"non-ASCII value", "\u00e9", "unexpected U+00E9", 1, 1},
        {"lines and columns in characters", "[1,\r\n2,\n\u2028\"\u00e9\" x]",
         "expected ',' or ']', found 'x'", 4, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            const json value = JSON5::parse(c.text);
            // Reached when the text was accepted. The failure is recorded with the parsed value,
            // and the loop goes on to the next case.
            ADD_FAILURE() << "parsed as " << value.dump();
        } catch (const JSON5Error& error) {
            EXPECT_EQ(error.detail(), c.detail);
            EXPECT_EQ(error.line(), c.line);
            EXPECT_EQ(error.column(), c.column);
            EXPECT_EQ(std::string(error.what()), c.detail + " at line " + std::to_string(c.line) +
                                                     ", column " + std::to_string(c.column));
        }
    }
}

TEST(JSON5, NestingIsBounded) {
    // Builds balanced brackets, so nested(2, '[', ']') is "[[]]" and a refusal can come from the
    // depth alone.
    const auto nested = [](std::size_t depth, char open, char close) {
        return std::string(depth, open) + std::string(depth, close);
    };
    // The limit is inclusive: exactly kMaxDepth levels parse, and one more is refused.
    EXPECT_NO_THROW(JSON5::parse(nested(JSON5::kMaxDepth, '[', ']')));
    EXPECT_THROW(JSON5::parse(nested(JSON5::kMaxDepth + 1, '[', ']')), JSON5Error);
    std::string objects;
    // The <= gives kMaxDepth + 1 opening braces, matched by as many closing ones below, so objects
    // count towards the limit just as arrays do.
    for (std::size_t i = 0; i <= JSON5::kMaxDepth; ++i) objects += "{a:";
    objects += "1" + std::string(JSON5::kMaxDepth + 1, '}');
    try {
        JSON5::parse(objects);
        ADD_FAILURE() << "deep objects parsed";
    } catch (const JSON5Error& error) {
        // The wording contains the number, so changing kMaxDepth from 256 means changing this text
        // too.
        EXPECT_EQ(error.detail(), "nesting deeper than 256 levels");
    }
    // A hostile depth fails cleanly instead of exhausting the stack.
    EXPECT_THROW(JSON5::parse(std::string(1'000'000, '[')), JSON5Error);
    // The second argument replaces the depth limit. At 0 no container may open, but a bare number
    // still parses because it adds no level.
    EXPECT_THROW(JSON5::parse("[1]", 0), JSON5Error);
    EXPECT_NO_THROW(JSON5::parse("1", 0));
}

TEST(JSON5, ReadsLikePlainJSON) {
    const std::string plain =
        R"({"version": 1, "lights": [{"id": "k1", "position": [1.5, 2, -3e-2], "enabled": false}],)"
        R"( "name": "caf\u00e9 \"x\"", "n": null})";
    EXPECT_EQ(JSON5::parse(plain), json::parse(plain));
}

} // namespace
} // namespace qm
