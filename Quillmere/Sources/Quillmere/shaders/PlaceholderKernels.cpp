/*
 * Fills the gaps in a program table with entries that register normally and throw once they run. A
 * kernel's name travels as an array index: the index picks a template instance, whose address is
 * registered under that name and which looks the name up again to build its error. Render
 * functions share one throwing body per signature instead, and their message carries no name. The
 * table is checked when the call is made, so real functions must be registered beforehand to take
 * precedence.
 */
#include "shaders/PlaceholderKernels.hpp"

#include <array>
#include <stdexcept>

#include "gpu/RenderFunction.hpp"
#include <string>
#include <utility>

namespace qm::GPUProgram {

namespace {

// A name's position here is also its index in kEntries, and the array size must equal the number
// of names: a size too large would leave empty names at the end, which would be registered like
// the others.
constexpr std::array<std::string_view, 26> kNames = {
    "pathTrace",
    "pathTraceWavefront",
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

// Expands the indices 0 to 25 into one function address per name, in the order of kNames. Entry 2,
// for example, is placeholderGroup<2>, which throws "kernel skyGen is not available in this
// build".
template <std::size_t... I>
constexpr std::array<gpu::KernelGroupFunction, sizeof...(I)> makeEntries(std::index_sequence<I...>) {
    return {&placeholderGroup<I>...};
}

constexpr auto kEntries = makeEntries(std::make_index_sequence<kNames.size()>{});

// Render stand-ins: the rasterizer names the function whose call failed, so one of each shape serves.
struct StandInVertex {
    float4 position;
};

StandInVertex standInVertex(const gpu::ArgumentTable&, std::uint32_t) {
    throw std::runtime_error(placeholderRenderFailure());
}
float4 standInFragment(const gpu::FragmentInput<StandInVertex>&, const gpu::ArgumentTable&) {
    throw std::runtime_error(placeholderRenderFailure());
}
gpu::TwoColorOutput standInFragment2(const gpu::FragmentInput<StandInVertex>&, const gpu::ArgumentTable&) {
    throw std::runtime_error(placeholderRenderFailure());
}

// The realtime renderer's vertex and fragment functions; the prepass and glass fragments return two colours
// (two targets, or a colour and its transmittance).
constexpr std::array<std::string_view, 4> kVertexNames = {"rasterVS", "rasterAuxVS", "rasterSkyVS",
                                                          "rasterGlassVS"};
constexpr std::array<std::string_view, 3> kFragmentNames = {"rasterFS", "rasterProxyFS", "rasterSkyFS"};
// Kept apart from kFragmentNames because the list a name is in decides the return type it is
// registered with.
constexpr std::array<std::string_view, 3> kTwoOutputFragmentNames = {"rasterPrepassFS",
                                                                     "rasterPrepassGlassFS", "rasterGlassFS"};

} // namespace

std::span<const std::string_view> placeholderKernelNames() {
    // The span views a constant array with static storage, so it stays valid after the call.
    return kNames;
}

std::string placeholderRenderFailure() {
    return "not available in this build";
}

std::string placeholderFailure(std::string_view kernel) {
    return "kernel " + std::string(kernel) + " is not available in this build";
}

void addPlaceholderKernels(gpu::ProgramTable& table) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        const std::string name(kNames[i]);
        if (table.find(name)) continue;
        const gpu::KernelGroupFunction entry = kEntries[i];
        // The entry is captured by value because the loop's local is gone by the time a variant is
        // requested.
        table.addFunction(name, [entry](const gpu::VariantRequest&) -> std::optional<gpu::ProgramFunction> {
            return gpu::ProgramFunction{gpu::FunctionType::kernel, entry};
        });
    }
    const auto add = [&table](std::string_view name, gpu::ProgramFunction function) {
        if (!table.find(std::string(name))) table.addVariant(std::string(name), function);
    };
    for (std::string_view name : kVertexNames) add(name, gpu::vertexFunction<&standInVertex>());
    for (std::string_view name : kFragmentNames) add(name, gpu::fragmentFunction<&standInFragment>());
    for (std::string_view name : kTwoOutputFragmentNames)
        add(name, gpu::fragmentFunction<&standInFragment2>());
}

} // namespace qm::GPUProgram
