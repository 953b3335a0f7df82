// Writes the seed corpus of a fuzz target into a folder: `qm-fuzz-seeds <target> <folder>`.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "fuzz/FuzzSeeds.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s glb|json5|scene|camera_path <folder>\n", argv[0]);
        return 2;
    }
    // An empty list is how an unknown target shows, so a known one needs at least one seed.
    const auto seeds = qm::fuzz::seedsFor(argv[1]);
    if (seeds.empty()) {
        std::fprintf(stderr, "%s: unknown target %s\n", argv[0], argv[1]);
        return 2;
    }
    // Makes missing parent folders and accepts an existing folder; old seeds with the same number
    // are overwritten, higher-numbered ones stay.
    std::filesystem::create_directories(argv[2]);
    for (std::size_t i = 0; i < seeds.size(); ++i) {
        std::ofstream file(std::filesystem::path(argv[2]) / ("seed-" + std::to_string(i)), std::ios::binary);
        file.write(reinterpret_cast<const char*>(seeds[i].data()), std::streamsize(seeds[i].size()));
    }
    return 0;
}
