#include "shaders/PlaceholderKernels.hpp"

#include <array>
#include <stdexcept>
#include <string>
#include <utility>

namespace qm::GPUProgram {

namespace {

constexpr std::array<std::string_view, 25> kNames = {
    "pathTrace",
    "skyGen",
    "tonemap",
    "tonemapTexture",
    "tonemapConfidence",
    "denoisePrep",
    "denoiseAtrous",
    "denoiseFinish",
    "mfxPrep",
    "mfxFinish",
    "denoiseRestore",
    "denoiseResid",
    "denoiseCrease",
    "denoiseRestore2",
    "denoiseBlend",
    "probeBake",
    "probeResolve",
    "probeFilter",
    "lightGridBake",
    // The realtime renderer's kernels, in the order it makes their pipelines.
    "lampShadowGen",
    "rasterAmbient",
    "rasterAOBlur",
    "rasterResolve",
    "rasterComposite",
    "rasterWhiteBalance",
};

// One group entry per name, so that the failure can say which kernel was dispatched.
template <std::size_t I>
void placeholderGroup(const gpu::ArgumentTable&, const gpu::ThreadgroupContext&) {
    throw std::runtime_error(placeholderFailure(kNames[I]));
}

template <std::size_t... I>
constexpr std::array<gpu::KernelGroupFunction, sizeof...(I)> makeEntries(std::index_sequence<I...>) {
    return {&placeholderGroup<I>...};
}

constexpr auto kEntries = makeEntries(std::make_index_sequence<kNames.size()>{});

} // namespace

std::span<const std::string_view> placeholderKernelNames() {
    return kNames;
}

std::string placeholderFailure(std::string_view kernel) {
    return "kernel " + std::string(kernel) + " is not available in this build";
}

void addPlaceholderKernels(gpu::ProgramTable& table) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const std::string name(kNames[i]);
        if (table.find(name)) continue;
        const gpu::KernelGroupFunction entry = kEntries[i];
        table.addFunction(name, [entry](const gpu::VariantRequest&) -> std::optional<gpu::ProgramFunction> {
            return gpu::ProgramFunction{gpu::FunctionType::kernel, entry};
        });
    }
}

} // namespace qm::GPUProgram
