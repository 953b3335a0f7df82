// The normal suite's run of one fuzz target (named by QM_FUZZ_TARGET): its seeds, a fixed set of variations
// of them, and every input kept in its regressions folder, through the same entry point the fuzzer calls.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "fuzz/FuzzSeeds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) __attribute__((weak));

namespace {

void run(const qm::fuzz::Input& input) {
    EXPECT_EQ(LLVMFuzzerTestOneInput(input.data(), input.size()), 0);
}

} // namespace

TEST(FuzzRegression, SeedsVariationsAndKeptFindings) {
    if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(nullptr, nullptr);
    const std::vector<qm::fuzz::Input> seeds = qm::fuzz::seedsFor(QM_FUZZ_TARGET);
    ASSERT_FALSE(seeds.empty());
    for (const auto& input : seeds) run(input);
    for (const auto& input : qm::fuzz::variationsFor(QM_FUZZ_TARGET, 3000, 23)) run(input);
    const std::filesystem::path kept = QM_FUZZ_REGRESSIONS;
    if (std::filesystem::is_directory(kept))
        for (const auto& entry : std::filesystem::directory_iterator(kept)) {
            std::ifstream file(entry.path(), std::ios::binary);
            const qm::fuzz::Input input{std::istreambuf_iterator<char>(file), {}};
            SCOPED_TRACE(entry.path().string());
            run(input);
        }
}
