/*
 * Turns a latitude-longitude sky image into tables for drawing directions in proportion to the
 * light they carry. One pass weighs the upper-hemisphere pixels and sums them per row and in
 * total; a second divides by those sums to get the row and column distributions and the density,
 * so the three agree. Without usable light or width, a uniform distribution takes their place.
 */
#include "model/SkyTables.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace qm {

namespace {

constexpr double kTwoPiSquared = 19.739208802178716;

// The uniform distribution over the upper rows, used when the sky gives no light to sample by. With one
// row (a height of 1) that row is the upper hemisphere.
void fillUniform(SkyTables& t, std::size_t width, std::size_t height) {
    // The lower bound of 1 keeps the divisor above zero. A height of 4 gives row entries 0.5, 1,
    // 1, 1, so the lower rows have no probability.
    const std::size_t upperRows = std::max<std::size_t>(height / 2, 1);
    for (std::size_t y = 0; y < height; ++y)
        t.rowCdf[y] =
            static_cast<float>(std::min(static_cast<double>(y + 1) / static_cast<double>(upperRows), 1.0));
    for (std::size_t y = 0; y < height; ++y)
        for (std::size_t x = 0; x < width; ++x)
            t.colCdf[y * width + x] =
                static_cast<float>(static_cast<double>(x + 1) / static_cast<double>(width));
    const std::size_t count = std::min(upperRows * width, width * height);
    // A width of 0 leaves no pixels to share the density, and the division below would be by zero.
    if (count == 0) return;
    const float value =
        (static_cast<float>(width * height) / static_cast<float>(kTwoPiSquared)) / static_cast<float>(count);
    std::fill(t.pdf.begin(), t.pdf.begin() + static_cast<std::ptrdiff_t>(count), value);
}

} // namespace

SkyTables SkyTables::build(const float4* env, std::size_t width, std::size_t height) {
    SkyTables t;
    if (height == 0) return t;
    t.rowCdf.assign(height, 0.0f);
    t.colCdf.assign(width * height, 0.0f);
    t.pdf.assign(width * height, 0.0f);
    if (width == 0) {
        fillUniform(t, width, height);
        return t;
    }

    // Pixel weights: sin(theta) x luminance over the upper hemisphere (the middle row of an odd height
    // included); light that is negative or not finite gives no weight.
    std::vector<double> weight(width * height, 0.0);
    std::vector<double> rowWeight(height, 0.0);
    double total = 0.0;
    for (std::size_t y = 0; y < height; ++y) {
        // Stops at the first row whose centre is below the horizon: a height of 4 uses rows 0 and
        // 1, a height of 5 rows 0 to 2.
        if (2 * y + 1 > height) break;
        const double theta = (static_cast<double>(y) + 0.5) / static_cast<double>(height) * std::numbers::pi;
        const double sinTheta = std::sin(theta);
        double sum = 0.0;
        for (std::size_t x = 0; x < width; ++x) {
            const float4& p = env[y * width + x];
            const float luminance = 0.2126f * p.x + 0.7152f * p.y + 0.0722f * p.z;
            // A NaN or infinite channel makes the luminance non-finite too, so the whole pixel
            // drops out instead of spoiling every sum.
            const double w = std::isfinite(luminance) ? sinTheta * std::max(luminance, 0.0f) : 0.0;
            weight[y * width + x] = w;
            sum += w;
        }
        rowWeight[y] = sum;
        total += sum;
    }
    if (!(total > 0.0) || !std::isfinite(total)) {
        fillUniform(t, width, height);
        return t;
    }

    double running = 0.0;
    for (std::size_t y = 0; y < height; ++y) {
        // Row weights of 1 and 3 give entries 0.25 and 1; rows below the horizon add nothing and
        // stay at 1.
        running += rowWeight[y];
        t.rowCdf[y] = static_cast<float>(std::min(running / total, 1.0));
    }
    t.rowCdf[height - 1] = 1.0f;

    const double pdfScale = static_cast<double>(width * height) / kTwoPiSquared;
    for (std::size_t y = 0; y < height; ++y) {
        float* cdf = &t.colCdf[y * width];
        if (rowWeight[y] > 0.0) {
            double rowRunning = 0.0;
            for (std::size_t x = 0; x < width; ++x) {
                rowRunning += weight[y * width + x];
                cdf[x] = static_cast<float>(std::min(rowRunning / rowWeight[y], 1.0));
            }
        } else {
            // A row without light still gets an even ramp ending at 1, which avoids dividing by
            // its zero weight; its density stays 0.
            for (std::size_t x = 0; x < width; ++x)
                cdf[x] = static_cast<float>(static_cast<double>(x + 1) / static_cast<double>(width));
        }
        for (std::size_t x = 0; x < width; ++x)
            t.pdf[y * width + x] = static_cast<float>(pdfScale * (weight[y * width + x] / total));
    }
    return t;
}

} // namespace qm
