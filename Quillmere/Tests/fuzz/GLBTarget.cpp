// Fuzz target: the .glb reader. The budgets are scaled down, so that an allocation they do not bound shows
// as an out-of-memory finding within the fuzzer's memory limit; the loaded model must keep its invariants.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/FuzzSeeds.hpp"
#include "model/GLBLoader.hpp"

using namespace qm;

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

void checkInvariants(const LoadedModel& m) {
    require(m.positions.size() == m.normals.size() && m.positions.size() == m.uvs.size());
    require(m.indices.size() == 3 * m.triMaterial.size() && m.triRole.size() == m.triMaterial.size());
    for (const std::uint32_t i : m.indices) require(i < m.positions.size());
    for (const std::uint32_t i : m.triMaterial) require(i < m.materials.size());
    for (const std::uint16_t r : m.triRole) require(r < m.roleNames.size());
    for (const ModelMaterial& material : m.materials)
        if (material.baseColorTexture)
            require(*material.baseColorTexture >= 0 &&
                    static_cast<std::size_t>(*material.baseColorTexture) < m.textures.size() &&
                    m.textures[static_cast<std::size_t>(*material.baseColorTexture)]);
    for (const std::uint32_t i : m.indices) {
        const float3& p = m.positions[i];
        require(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The reader's own warnings (skipped primitives, dropped triangles) would flood the fuzzer's log; the
    // sanitizers and the fuzzer keep writing to descriptor 2.
    if (std::FILE* sink = std::fopen("/dev/null", "w")) stderr = sink;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    GLBLoader::Limits limits;
    limits.components = 1u << 22;
    limits.nodeVisits = 1u << 16;
    limits.triangles = 1u << 20;
    limits.imagePixels = 1024 * 1024;
    limits.decodeBytesInFlight = 64u << 20;
    limits.pictureBytes = 64u << 20;
    limits.modelBytes = 256u << 20;
    try {
        const LoadedModel model = GLBLoader::loadBytes(GLBLoader::Bytes(data, data + size), limits);
        checkInvariants(model);
        const float3 centre = model.robustCentre();
        require(std::isfinite(centre.x) && std::isfinite(centre.y) && std::isfinite(centre.z));
        (void)model.isUnderRoof(centre);
    } catch (const GLBError&) {
    } catch (const PlatformError&) {
    }
    return 0;
}

#ifdef QM_LIBFUZZER
extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

// Every other mutation changes the JSON chunk as text and keeps the container's lengths right, so that the
// fuzzer explores the document and not only the container.
extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
    const fuzz::Input glb(data, data + size);
    std::optional<fuzz::Input> json = seed % 2 ? fuzz::jsonChunkOf(glb) : std::nullopt;
    if (!json || size >= maxSize) return LLVMFuzzerMutate(data, size, maxSize);
    const std::size_t length = json->size();
    json->resize(length + (maxSize - size));
    json->resize(LLVMFuzzerMutate(json->data(), length, json->size()));
    const std::optional<fuzz::Input> mutated = fuzz::withJSONChunk(glb, *json);
    if (!mutated || mutated->size() > maxSize) return LLVMFuzzerMutate(data, size, maxSize);
    std::copy(mutated->begin(), mutated->end(), data);
    return mutated->size();
}
#endif
