// fixture-radiance: traces the integrator's test room (Tests/fixtures/IntegratorScene.hpp: lamps of every
// shape, an emissive panel, clear and frosted glass, the sun, an importance-sampled sky and a light grid)
// and writes every path's radiance as raw 32-bit floats, for byte-wise comparison of two builds
// (Tools/bit-identity.sh). Each path has its own seed, so the file does not depend on the scheduling.
//
//   fixture-radiance <out.bin> [side] [spp]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "fixtures/IntegratorScene.hpp"
#include "gpu/Parallel.hpp"

namespace {

using namespace qm;

// The room in one NEE mode and one variant: L and the first emitter term per path, 6 floats each.
template <bool kGuides, NeeVariant V>
void traceRoom(const fixtures::Scene& scene, int side, int spp, std::uint32_t salt, std::vector<float>& out) {
    const fixtures::RoomCamera cam;
    const PathStart ps = fixtures::cameraStart(6, 3);
    const std::size_t paths = std::size_t(side) * side * spp;
    const std::size_t first = out.size();
    out.resize(first + paths * 6);
    gpu::parallelFor(paths, 256, [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) {
            const std::uint64_t pix = i / std::uint64_t(spp);
            std::uint32_t seed = pcgHash(std::uint32_t(i) ^ pcgHash(salt));
            const float px = (float(pix % side) + rnd(seed)) / float(side) * 2.0f - 1.0f;
            const float py = (float(pix / side) + rnd(seed)) / float(side) * 2.0f - 1.0f;
            const PathOut p = scene.trace<kGuides, V>(cam.eye, cam.dir(px, py), ps, seed);
            float* o = out.data() + first + i * 6;
            o[0] = p.L.x, o[1] = p.L.y, o[2] = p.L.z;
            o[3] = p.E0.x, o[4] = p.E0.y, o[5] = p.E0.z;
        }
    });
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: fixture-radiance <out.bin> [side] [spp]\n");
        return 2;
    }
    const int side = argc > 2 ? std::atoi(argv[2]) : 48;
    const int spp = argc > 3 ? std::atoi(argv[3]) : 8;
    if (side < 1 || side > 1024 || spp < 1 || spp > 1024) {
        std::fprintf(stderr, "fixture-radiance: side and spp must be 1-1024\n");
        return 2;
    }
    try {
        std::vector<float> out;
        fixtures::Scene room;
        fixtures::buildTestRoom(room);
        constexpr NeeVariant kRis{true, false};
        for (const std::uint32_t mode : {NEE_TREE, NEE_CELL, NEE_RIS_TREE, NEE_RIS_CELL}) {
            room.setMode(mode);
            traceRoom<false, NeeVariant{}>(room, side, spp, 1u + mode, out);
            traceRoom<true, kRis>(room, side, spp, 11u + mode, out);
        }
        fixtures::Scene dark;
        fixtures::buildTestRoom(dark, false);
        traceRoom<true, NeeVariant{}>(dark, side, spp, 21u, out);
        std::FILE* f = std::fopen(argv[1], "wb");
        if (!f || std::fwrite(out.data(), sizeof(float), out.size(), f) != out.size() ||
            std::fclose(f) != 0) {
            std::fprintf(stderr, "fixture-radiance: cannot write %s\n", argv[1]);
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fixture-radiance: %s\n", e.what());
        return 1;
    }
    return 0;
}
