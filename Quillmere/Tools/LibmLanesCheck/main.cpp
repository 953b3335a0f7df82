// libm-lanes-check: compares simd::expLanes, simd::log2Lanes and simd::powLanes with the maths library on all
// 2^32 float arguments (powf at the tone map's exponents: the display encoding's 1/2.4, the AgX outset's 2.2
// and the looks' powers), one slice of the argument range per hardware thread. Prints one line per function
// and exits 1 on any difference. A developer tool: the suite checks samples
// (Tests/shaders/ToneLanesTests.cpp).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "shaders/LibmLanes.hpp"
#include "shaders/SimdLanes.hpp"

namespace {

using L = qm::simd::Lanes<16>;

bool sameBits(float a, float b) {
    std::uint32_t ua, ub;
    std::memcpy(&ua, &a, 4);
    std::memcpy(&ub, &b, 4);
    return ua == ub || (a != a && b != b);
}

// Runs `lanes` (16 arguments to 16 results) and `scalar` over every float; the number of differences.
std::uint64_t differences(const std::function<L::F(L::F)>& lanes, const std::function<float(float)>& scalar) {
    const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    const std::uint64_t total = 1ull << 32, slice = (total / threads + 15) / 16 * 16;
    std::atomic<std::uint64_t> bad{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::uint64_t mine = 0;
            const std::uint64_t end = std::min(total, (t + 1) * slice);
            for (std::uint64_t u = t * slice; u < end; u += 16) {
                float x[16], r[16];
                for (int k = 0; k < 16; ++k) {
                    const std::uint32_t bits = std::uint32_t(u + k);
                    std::memcpy(&x[k], &bits, 4);
                }
                L::store(r, lanes(L::load(x)));
                for (int k = 0; k < 16; ++k)
                    if (!sameBits(r[k], scalar(x[k])) && mine++ < 3)
                        std::printf("  differs at %a: %a vs %a\n", double(x[k]), double(r[k]),
                                    double(scalar(x[k])));
            }
            bad += mine;
        });
    for (std::thread& t : pool) t.join();
    return bad;
}

} // namespace

int main() {
#if !QM_LIBM_LANES_AVX512
    std::printf("libm-lanes-check: this build has no vector form (every lane calls the library)\n");
#endif
    std::uint64_t all = 0;
    const std::uint64_t expBad =
        differences([](L::F x) { return qm::simd::expLanes<L>(x); }, [](float x) { return std::exp(x); });
    std::printf("expf: %llu of 2^32 arguments differ\n", static_cast<unsigned long long>(expBad));
    all += expBad;
    const std::uint64_t log2Bad =
        differences([](L::F x) { return qm::simd::log2Lanes<L>(x); }, [](float x) { return std::log2(x); });
    std::printf("log2f: %llu of 2^32 arguments differ\n", static_cast<unsigned long long>(log2Bad));
    all += log2Bad;
    for (float y : {1.0f / 2.4f, 2.2f, 1.12f, 1.35f}) {
        const std::uint64_t bad = differences([y](L::F x) { return qm::simd::powLanes<L>(x, y); },
                                              [y](float x) { return std::pow(x, y); });
        std::printf("powf(x, %.9g): %llu of 2^32 arguments differ\n", double(y),
                    static_cast<unsigned long long>(bad));
        all += bad;
    }
    return all == 0 ? 0 : 1;
}
