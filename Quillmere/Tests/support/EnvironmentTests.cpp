/*
 * Checks how text settings become typed values, in two layers. The parse functions turn one string
 * into a number or an empty optional, and Environment looks a name up, parses its text and falls
 * back to the caller's default when the result is absent or unusable. The layers differ on
 * infinity and NaN, which the parsers accept and the lookups refuse. Most tests build an
 * Environment from a literal map, so they do not depend on the real process environment; the last
 * one changes that environment to show that a snapshot is a copy.
 */
#include "support/Environment.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace qm {
namespace {

Environment env(std::map<std::string, std::string, std::less<>> values) {
    return Environment(std::move(values));
}

TEST(NumberText, FloatTable) {
    struct Case {
        const char* text;
        std::optional<float> value;
    };
    // Surrounding blanks and a leading plus are accepted, but the rest of the text must be one
    // whole number: "1.5x" and "1 2" give nothing instead of their first part. "1e39" is well
    // formed but above the largest float, about 3.4e38.
    const Case cases[] = {
        {"1.5", 1.5f},   {"-2", -2.0f},      {"+3", 3.0f},  {".5", 0.5f}, {"5.", 5.0f},
        {"1e-3", 1e-3f}, {" 0.25\t", 0.25f}, {"0.1", 0.1f}, {"", {}},     {" ", {}},
        {"abc", {}},     {"1.5x", {}},       {"1,5", {}},   {"+-1", {}},  {"++1", {}},
        {"1e", {}},      {"1e39", {}},       {"0x10", {}},  {"1 2", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseFloatText(c.text), c.value) << '"' << c.text << '"';
    }
    EXPECT_TRUE(std::isinf(*parseFloatText("inf")));
    EXPECT_TRUE(std::isnan(*parseFloatText("nan")));
    EXPECT_EQ(parseDoubleText("1e39"), 1e39);
}

TEST(NumberText, IntegerTable) {
    EXPECT_EQ(parseIntText("42"), 42);
    EXPECT_EQ(parseIntText("-7"), -7);
    EXPECT_EQ(parseIntText("+7"), 7);
    EXPECT_EQ(parseIntText("9223372036854775807"), INT64_MAX);
    // One past the largest 64-bit value is refused, neither wrapped nor clamped.
    EXPECT_EQ(parseIntText("9223372036854775808"), std::nullopt);
    EXPECT_EQ(parseIntText("3.0"), std::nullopt);
    EXPECT_EQ(parseIntText("1e3"), std::nullopt);
    EXPECT_EQ(parseIntText("abc"), std::nullopt);
    EXPECT_EQ(parseUInt32Text("4294967295"), 4294967295u);
    EXPECT_EQ(parseUInt32Text("4294967296"), std::nullopt);
    // A negative number must not wrap round to 4294967295.
    EXPECT_EQ(parseUInt32Text("-1"), std::nullopt);
    EXPECT_EQ(parseUInt32Text("0"), 0u);
}

TEST(NumberText, ListsDropEmptyAndUnparsablePieces) {
    // The empty piece and "x" vanish and the rest close up, so a value's position in the result
    // need not be its position in the text.
    EXPECT_EQ(parseFloatListText("1,,2,x,3"), (std::vector<float>{1, 2, 3}));
    EXPECT_EQ(parseFloatListText("0.02, 0.1"), (std::vector<float>{0.02f, 0.1f}));
    EXPECT_EQ(parseFloatListText(""), std::vector<float>{});
    EXPECT_EQ(parseFloatListText(",,"), std::vector<float>{});
    EXPECT_EQ(parseFloatListText("5"), std::vector<float>{5});
}

TEST(Environment, AbsentOrUnparsableKeepsTheDefault) {
    const auto e = env({{"F", "0.5"},
                        {"BAD", "abc"},
                        {"EMPTY", ""},
                        {"INF", "inf"},
                        {"NAN", "nan"},
                        {"I", "12"},
                        {"BIG", "3000000000"},
                        {"NEG", "-3"},
                        {"U", "4294967295"},
                        {"UBIG", "4294967296"},
                        {"D", "2.25"},
                        {"HUGE", "1e300"}});
    EXPECT_EQ(e.floatValue("F", 1.0f), 0.5f);
    EXPECT_EQ(e.floatValue("MISSING", 1.0f), 1.0f);
    EXPECT_EQ(e.floatValue("BAD", 1.0f), 1.0f);
    EXPECT_EQ(e.floatValue("EMPTY", 1.0f), 1.0f);
    // The text parses, but a non-finite setting is treated as unusable and the default stands.
    EXPECT_EQ(e.floatValue("INF", 1.0f), 1.0f);
    EXPECT_EQ(e.floatValue("NAN", 1.0f), 1.0f);
    EXPECT_EQ(e.floatValue("HUGE", 1.0f), 1.0f); // beyond a float's range
    EXPECT_EQ(e.doubleValue("HUGE", 1.0), 1e300);
    EXPECT_EQ(e.doubleValue("D", 1.0), 2.25);
    EXPECT_EQ(e.doubleValue("NAN", 1.0), 1.0);
    EXPECT_EQ(e.optionalFloat("MISSING"), std::nullopt);
    EXPECT_EQ(e.optionalFloat("F"), 0.5f);

    EXPECT_EQ(e.intValue("I", 3), 12);
    // "0.5" is no integer, so the default 3 comes back, not a truncated 0.
    EXPECT_EQ(e.intValue("F", 3), 3);
    EXPECT_EQ(e.intValue("BIG", 3), 3); // beyond int
    EXPECT_EQ(e.int64Value("BIG", 3), 3000000000);
    EXPECT_EQ(e.intValue("NEG", 3), -3);
    // An out-of-range value yields the default and is not pulled to the nearest bound, which would
    // give 0. The next check shows that the upper bound itself is allowed.
    EXPECT_EQ(e.intValue("NEG", 3, 0, 100), 3); // outside the caller's range
    EXPECT_EQ(e.intValue("I", 3, 0, 12), 12);
    EXPECT_EQ(e.uint32Value("U", 7), 4294967295u);
    EXPECT_EQ(e.uint32Value("UBIG", 7), 7u);
    EXPECT_EQ(e.uint32Value("NEG", 7), 7u);
}

TEST(Environment, Switches) {
    const auto e = env(
        {{"ONE", "1"}, {"ZERO", "0"}, {"TRUE", "true"}, {"FALSE", "false"}, {"EMPTY", ""}, {"SPACED", " 1"}});
    EXPECT_TRUE(e.isExactly("ONE", "1"));
    EXPECT_FALSE(e.isExactly("TRUE", "1"));
    EXPECT_FALSE(e.isExactly("SPACED", "1"));
    EXPECT_FALSE(e.isExactly("MISSING", "1"));

    // The second argument, true when left out, decides only for a name that is not set.
    EXPECT_TRUE(e.switchOn("MISSING"));
    EXPECT_FALSE(e.switchOn("MISSING", false));
    EXPECT_FALSE(e.switchOn("ZERO"));
    EXPECT_TRUE(e.switchOn("FALSE")); // only "0" turns a switch off
    EXPECT_TRUE(e.switchOn("EMPTY"));
    EXPECT_TRUE(e.switchOn("ONE", false));

    // Being set depends on the name alone, so an empty text and "0" both count.
    EXPECT_TRUE(e.isSet("EMPTY"));
    EXPECT_TRUE(e.isSet("ZERO"));
    EXPECT_FALSE(e.isSet("MISSING"));
    EXPECT_EQ(e.value("TRUE"), "true");
    EXPECT_EQ(e.value("MISSING"), std::nullopt);
}

TEST(Environment, ListsOfAGivenLength) {
    const auto e = env({{"TWO", "0.02,0.1"},
                        {"ONE", "0.5"},
                        {"WORDS", "a,b"},
                        {"MIXED", "1,,2,word,3"},
                        {"NONFINITE", "1,inf"},
                        {"FOUR", "1,2,3,4"}});
    EXPECT_EQ(e.floatArray<2>("TWO", {0.04f, 0.16f}), (std::array<float, 2>{0.02f, 0.1f}));
    // One value cannot fill two places, and the default is then used whole, never mixed with the
    // parsed value.
    EXPECT_EQ(e.floatArray<2>("ONE", {0.04f, 0.16f}), (std::array<float, 2>{0.04f, 0.16f}));
    EXPECT_EQ(e.floatArray<2>("WORDS", {0.04f, 0.16f}), (std::array<float, 2>{0.04f, 0.16f}));
    EXPECT_EQ(e.floatArray<2>("NONFINITE", {0.04f, 0.16f}), (std::array<float, 2>{0.04f, 0.16f}));
    EXPECT_EQ(e.floatArray<2>("MISSING", {0.04f, 0.16f}), (std::array<float, 2>{0.04f, 0.16f}));
    // The length is checked after unusable pieces are dropped: "1,,2,word,3" leaves exactly three
    // numbers.
    EXPECT_EQ(e.floatArray<3>("MIXED", {9, 9, 9}), (std::array<float, 3>{1, 2, 3}));
    // A required length must match exactly, so four values are not cut to three. Without one, any
    // number of values will do.
    EXPECT_EQ(e.floatList("FOUR", 3), std::nullopt);
    EXPECT_EQ(e.floatList("FOUR")->size(), 4u);
    EXPECT_EQ(e.floatList("MISSING"), std::nullopt);
    // Unlike a word, which is just skipped, a non-finite number spoils the entire list.
    EXPECT_EQ(e.floatList("NONFINITE"), std::nullopt);
}

TEST(Environment, ProcessSnapshotDoesNotFollowLaterChanges) {
    ::setenv("QM_SUPPORT_TEST_VARIABLE", "2.5", 1);
    const auto snapshot = Environment::process();
    ::setenv("QM_SUPPORT_TEST_VARIABLE", "7", 1);
    EXPECT_EQ(snapshot.floatValue("QM_SUPPORT_TEST_VARIABLE", 0), 2.5f);
    // Each call to process() reads the environment afresh, so it sees 7 while the earlier snapshot
    // keeps 2.5.
    EXPECT_EQ(Environment::process().floatValue("QM_SUPPORT_TEST_VARIABLE", 0), 7.0f);
    ::unsetenv("QM_SUPPORT_TEST_VARIABLE");
    EXPECT_FALSE(Environment::process().isSet("QM_SUPPORT_TEST_VARIABLE"));
}

} // namespace
} // namespace qm
