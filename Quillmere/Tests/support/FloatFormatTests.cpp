/*
 * Checks formatFloat and formatFloatList against exact text, then reads numbers back to prove no
 * bits are lost. The two tables pin the shortest digits and the switch between plain and exponent
 * form, which depends on the type: floats change over at 1e7, doubles at 1e16, and both go to an
 * exponent between 0.0001 and 0.00001. The list test adds the brackets and separators around the
 * same element text.
 */
#include "support/FloatFormat.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace qm {
namespace {

struct FloatCase {
    float value;
    const char* text;
};

TEST(FloatFormat, SinglePrecisionTable) {
    // Text is compared instead of numbers, so -0.0 stays distinct from 0.0 and NaN can be checked
    // at all. A NaN prints as "nan" whatever its sign.
    const FloatCase cases[] = {
        {0.0f, "0.0"},
        {-0.0f, "-0.0"},
        {1.0f, "1.0"},
        {70.0f, "70.0"},
        {200.0f, "200.0"},
        {600.0f, "600.0"},
        {3000.0f, "3000.0"},
        {-2.0f, "-2.0"},
        {0.1f, "0.1"},
        {0.005f, "0.005"},
        {2.5f, "2.5"},
        {1.5684f, "1.5684"},
        {1.0f / 3.0f, "0.33333334"},
        {0.0001f, "0.0001"},
        {0.00001f, "1e-05"},
        {1.5e-5f, "1.5e-05"},
        {1000000.0f, "1000000.0"},
        {9999999.0f, "9999999.0"},
        {1e7f, "1e+07"},
        {1.25e7f, "1.25e+07"},
        {16777216.0f, "1.6777216e+07"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {std::numeric_limits<float>::infinity(), "inf"},
        {-std::numeric_limits<float>::infinity(), "-inf"},
        {std::numeric_limits<float>::quiet_NaN(), "nan"},
        {-std::numeric_limits<float>::quiet_NaN(), "nan"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatFloat(c.value), c.text) << "value " << c.value;
    }
}

// The member type selects the precision: one third needs eight digits as a float but sixteen here.
struct DoubleCase {
    double value;
    const char* text;
};

TEST(FloatFormat, DoublePrecisionTable) {
    const DoubleCase cases[] = {
        {0.0, "0.0"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.1f, "0.10000000149011612"}, // a float widened keeps its binary value
        {12.0, "12.0"},
        {1e7, "10000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e16, "1e+16"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {0.00001, "1e-05"},
        {-4.5e-300, "-4.5e-300"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
        {std::nan(""), "nan"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatFloat(c.value), c.text) << "value " << c.value;
    }
}

TEST(FloatFormat, ShortestTextReadsBackExactly) {
    // 8388607.5f is 2^23 - 0.5, where neighbouring floats lie 0.5 apart, so one lost digit would
    // read back as another value.
    const float floats[] = {0.3f, 1.1f, 123.456f, 6.02e23f, 1.17549435e-38f, 8388607.5f};
    for (float f : floats) EXPECT_EQ(std::stof(formatFloat(f)), f) << formatFloat(f);
    const double doubles[] = {0.3, 1.1, 123.456, 6.02214076e23, 2.2250738585072014e-308, 4503599627370495.5};
    for (double d : doubles) EXPECT_EQ(std::stod(formatFloat(d)), d) << formatFloat(d);
}

TEST(FloatFormat, Lists) {
    EXPECT_EQ(formatFloatList(std::vector<float>{}), "[]");
    EXPECT_EQ(formatFloatList(std::vector<float>{0.0f, 0.0f}), "[0.0, 0.0]");
    EXPECT_EQ(formatFloatList(std::vector<float>{1.0f, 0.1f, std::numeric_limits<float>::quiet_NaN()}),
              "[1.0, 0.1, nan]");
    // 2.0 stays plain while -1e20 is past the 1e16 limit for doubles.
    const double d[] = {2.0, -1e20};
    EXPECT_EQ(formatFloatList(std::span<const double>(d)), "[2.0, -1e+20]");
}

} // namespace
} // namespace qm
