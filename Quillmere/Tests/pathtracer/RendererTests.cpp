// Renderer creation: device checks and their messages, the tuning environment, the program's variants,
// the pipelines and the state of a fresh renderer; the settings' defaults and the small enumerations.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "pathtracer/Renderer.hpp"
#include "shaders/PlaceholderKernels.hpp"
#include "shaders/Program.hpp"

namespace qm {
namespace {

// The pairs become the renderer's whole tuning environment, and every other option keeps its
// default. The map is taken by value so a caller's temporary can be moved through instead of
// copied.
Renderer::Options withEnvironment(std::map<std::string, std::string, std::less<>> values) {
    Renderer::Options o;
    o.environment = Environment(std::move(values));
    return o;
}

// With no argument the environment is empty, which gives the baseline renderer that the tuning
// tests compare against. Errors from creation pass straight through to the caller.
std::shared_ptr<Renderer> makeRenderer(std::map<std::string, std::string, std::less<>> env = {}) {
    return Renderer::create(gpu::Device::createSystemDefault(), withEnvironment(std::move(env)));
}

// The message and kind of the RendererError that `f` throws.
template <class F>
std::pair<RendererError::Kind, std::string> rendererError(F&& f) {
    // Only RendererError is caught. A gpu::LibraryError escapes to the test framework and fails
    // the test, so the cases that expect one use their own try blocks.
    try {
        f();
    } catch (const RendererError& e) {
        return {e.kind(), e.what()};
    }
    // Reached only when `f` returns normally. ADD_FAILURE records the failure without leaving the
    // function, which a fatal ASSERT could not do here because the function returns a value. The
    // pair below just satisfies the return type.
    ADD_FAILURE() << "no RendererError";
    return {RendererError::Kind::buildFailed, ""};
}

// Each row breaks one thing on an otherwise working device and expects a particular kind and text.
// A missing device and a failed command queue share one error. The last row also pins an order:
// when all allocations fail, the statistics buffers are reported and not the energy table.
TEST(RendererCreation, DeviceFailuresGiveTheirErrors) {
    struct Case {
        const char* name;
        // Applied to the device before creation. It must stay null in a row that sets `noDevice`,
        // because there is then no device to dereference.
        std::function<void(gpu::Device&)> fault;
        bool noDevice;
        RendererError::Kind kind;
        const char* message;
    };
    const Case cases[] = {
        {"no device", nullptr, true, RendererError::Kind::noDevice, "no ray-tracing device"},
        {"no ray tracing", [](gpu::Device& d) { d.faults().noRaytracing = true; }, false,
         RendererError::Kind::noRaytracing, "this CPU does not support the ray tracer"},
        {"no command queue", [](gpu::Device& d) { d.faults().failCommandQueue = true; }, false,
         RendererError::Kind::noDevice, "no ray-tracing device"},
        {"energy tables without a command buffer",
         [](gpu::Device& d) { d.faults().failCommandBuffer = true; }, false, RendererError::Kind::buildFailed,
         "could not allocate the GGX energy table"},
        {"no statistics buffer", [](gpu::Device& d) { d.faults().failAllAllocations = true; }, false,
         RendererError::Kind::buildFailed, "could not allocate the statistics buffers"},
    };
    for (const Case& c : cases) {
        // Adds the row's name to any failure message, since all rows share the same expectations.
        SCOPED_TRACE(c.name);
        std::shared_ptr<gpu::Device> device = c.noDevice ? nullptr : gpu::Device::createSystemDefault();
        // The fault has to be set before Renderer::create, because the failures under test happen
        // while the renderer is being built. An empty std::function tests false, which skips the
        // null device.
        if (c.fault) c.fault(*device);
        const auto [kind, message] = rendererError([&] { Renderer::create(device, withEnvironment({})); });
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(message, c.message);
    }
}

// Three programs fail creation in three ways: one lacks a kernel the renderer itself checks for,
// one has no functions, and one offers a function of the wrong type. The first gives a
// RendererError, the other two a gpu::LibraryError.
TEST(RendererCreation, MissingKernelsAndUnfitFunctions) {
    // Only the stand-ins: the energy-table kernel is missing.
    gpu::ProgramTable standIns;
    GPUProgram::addPlaceholderKernels(standIns);
    Renderer::Options options;
    options.environment = Environment();
    // Options refers to the table by pointer, so each table is a local that stays alive through
    // the create call using it.
    options.program = &standIns;
    auto [kind, message] =
        rendererError([&] { Renderer::create(gpu::Device::createSystemDefault(), options); });
    EXPECT_EQ(kind, RendererError::Kind::buildFailed);
    EXPECT_EQ(message, "missing kernel dfgGen");

    // A kernel specialised by the guides constant reports the library's own error.
    gpu::ProgramTable empty;
    // Only the program changes; the environment set above is reused. This table lacks dfgGen as
    // well, yet the expected error names pathTrace, so pathTrace is looked up first.
    options.program = &empty;
    try {
        Renderer::create(gpu::Device::createSystemDefault(), options);
        // Without this line a creation that succeeds would skip the catch block and the test would
        // pass.
        ADD_FAILURE() << "created without a program";
    } catch (const gpu::LibraryError& e) {
        EXPECT_EQ(std::string(e.what()), "Function pathTrace was not found in the library");
    }

    // A function that is not a kernel cannot make a compute pipeline.
    gpu::ProgramTable notKernel = GPUProgram::table();
    GPUProgram::addPlaceholderKernels(notKernel);
    // The test depends on this entry being the one found for tonemap. Its body is null because the
    // function type alone must cause the rejection, before anything is dispatched.
    notKernel.addFunction("tonemap", [](const gpu::VariantRequest&) -> std::optional<gpu::ProgramFunction> {
        return gpu::ProgramFunction{gpu::FunctionType::fragment, nullptr};
    });
    options.program = &notKernel;
    try {
        Renderer::create(gpu::Device::createSystemDefault(), options);
        ADD_FAILURE() << "created with a fragment function as a kernel";
    } catch (const gpu::LibraryError& e) {
        EXPECT_EQ(std::string(e.what()), "Function tonemap is not a kernel function");
    }
}

// Pins what a renderer holds before a scene is loaded or a sample taken: counters at zero, no
// model or accumulation, but all pipelines and fixed-size buffers already built.
TEST(RendererCreation, FreshRendererState) {
    auto r = makeRenderer();
    EXPECT_EQ(r->sampleCount, 0u);
    EXPECT_EQ(r->width, 0);
    EXPECT_EQ(r->height, 0);
    EXPECT_FALSE(r->sceneBindings().has_value());
    EXPECT_FALSE(r->model);
    EXPECT_FALSE(r->accum);
    EXPECT_EQ(r->geometryGeneration, 0);
    EXPECT_EQ(r->environmentGeneration, 0);
    EXPECT_EQ(r->accumulationGeneration, 0);
    // Build time varies between runs, so only its sign can be checked.
    EXPECT_GE(r->compileSeconds, 0.0);
    EXPECT_EQ(r->environment, EnvironmentPreset::preset(TimeOfDay::day));
    // Eye and target share the height 1.5 and differ by 1 in x, so the starting view is level and
    // looks along +x.
    EXPECT_EQ(r->camera.eye, (std::vector<float>{0.0f, 1.5f, 0.0f}));
    EXPECT_EQ(r->camera.target, (std::vector<float>{1.0f, 1.5f, 0.0f}));
    EXPECT_EQ(r->camera.fov_deg, 70.0f);
    EXPECT_EQ(r->sunDir, float3(0, 1, 0));
    EXPECT_EQ(r->globalIlluminance, float3(1, 1, 1));
    EXPECT_EQ(r->groundAlbedo, Renderer::defaultGroundAlbedo);
    // These two equal the lightScale and emissiveNits defaults in RenderSettings, which the
    // Defaults test pins. Change both places together.
    EXPECT_EQ(r->builtLightScale, 1.0f);
    EXPECT_EQ(r->builtEmissiveNits, 1000.0f);
    // Fatal on purpose: the length checks below dereference these four pointers.
    ASSERT_TRUE(r->stats && r->sunOutBuf && r->dfgBuf && r->dfgAvgBuf);
    EXPECT_EQ(r->stats->length(), 256u);
    EXPECT_EQ(r->sunOutBuf->length(), 16u);
    EXPECT_EQ(r->dfgBuf->length(), kDfgTableBytes);
    EXPECT_EQ(r->dfgAvgBuf->length(), kDfgAvgBytes);

    // A hand-kept list, so a new pipeline is covered only once it is added here. Pipelines are
    // expected to exist straight after creation, whatever the settings.
    const std::shared_ptr<gpu::ComputePipelineState> pipelines[] = {
        r->ptPipeline,          r->ptGuidesPipeline,         r->skyPipeline,         r->tonePipeline,
        r->toneTexPipeline,     r->toneConfPipeline,         r->dnPrepPipeline,      r->dnAtrousPipeline,
        r->dnFinishPipeline,    r->mfxPrepPipeline,          r->mfxFinishPipeline,   r->dnRestorePipeline,
        r->dnResidPipeline,     r->dnCreasePipeline,         r->dnRestore2Pipeline,  r->dnBlendPipeline,
        r->probePipeline,       r->probeResolvePipeline,     r->probeFilterPipeline, r->lightGridPipeline,
        r->ptWavefrontPipeline, r->ptWavefrontGuidesPipeline};
    for (const auto& p : pipelines) EXPECT_TRUE(p);
    // A non-null pipeline could still hold the wrong kernel, so a few are also checked by function
    // name.
    EXPECT_EQ(r->ptPipeline->function()->name(), "pathTrace");
    EXPECT_EQ(r->ptWavefrontPipeline->function()->name(), "pathTraceWavefront");
    EXPECT_TRUE(r->wavefrontSamples);
    EXPECT_EQ(r->lightGridPipeline->function()->name(), "lightGridBake");

    // The temporal denoiser's fields start as the denoiser chain expects them.
    EXPECT_TRUE(Renderer::metalFXAvailable);
    EXPECT_EQ(r->temporal.denoiser, DenoiserKind::hybrid);
    EXPECT_TRUE(r->temporal.writeDenoiserGuides);
    EXPECT_TRUE(r->temporal.mfxResetPending);
    EXPECT_TRUE(r->temporal.mfxSynchronous);
    EXPECT_FALSE(r->temporal.mfxFailure);
    EXPECT_FALSE(r->asyncLightGrid);
    ASSERT_TRUE(r->grid);
    EXPECT_EQ(r->grid->lightGridToken.load(), 0);
    EXPECT_EQ(r->grid->lightGrid.mode.z, 0u);
}

TEST(RendererCreation, StandInKernelFailsItsCommandBufferByName) {
    // A program without these kernels gets stand-ins that fail the command buffer that dispatches them.
    auto device = gpu::Device::createSystemDefault();
    gpu::ProgramTable empty;
    GPUProgram::addPlaceholderKernels(empty);
    auto library = device->makeLibrary(empty, gpu::CompileOptions{});
    auto queue = device->makeCommandQueue();
    // Each kernel gets its own command buffer, so the error read back belongs to that kernel
    // alone.
    for (const char* kernel : {"probeBake", "probeFilter", "rasterWhiteBalance"}) {
        auto cb = queue->makeCommandBuffer();
        auto enc = cb->makeComputeCommandEncoder();
        enc->setComputePipelineState(device->makeComputePipelineState(library->makeFunction(kernel)));
        enc->dispatchThreads(gpu::Size{8, 8, 1}, gpu::Size{8, 8, 1});
        // Encoding must end before the commit, and status and error are read only after the wait,
        // once the outcome is settled.
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        ASSERT_EQ(cb->status(), gpu::CommandBufferStatus::error);
        ASSERT_TRUE(cb->error());
        EXPECT_EQ(cb->error()->description, GPUProgram::placeholderFailure(kernel));
        // The check above compares against the same function that supplies the text, so it would
        // still hold if the kernel's name were dropped. This one makes sure the name is really
        // there.
        EXPECT_NE(cb->error()->description.find(kernel), std::string::npos);
    }
}

TEST(RendererCreation, StandInsNeverReplaceTheProgramsKernels) {
    gpu::ProgramTable t = GPUProgram::table();
    const auto* before = t.find("dfgGen");
    ASSERT_TRUE(before);
    GPUProgram::addPlaceholderKernels(t);
    for (std::string_view name : GPUProgram::placeholderKernelNames()) EXPECT_TRUE(t.find(std::string(name)));
    // The real energy-table kernel still fills its table: creation's energy tables are finite and non-zero.
    auto r = makeRenderer();
    const float2* dfg = r->dfgBuf->contentsAs<const float2>();
    float sum = 0;
    // One sum covers both channels of all DFG_N * DFG_N entries: a NaN or infinity in any entry
    // makes the total non-finite, so a single isfinite check is enough.
    for (std::uint32_t i = 0; i < DFG_N * DFG_N; ++i) sum += dfg[i].x + dfg[i].y;
    EXPECT_TRUE(std::isfinite(sum));
    EXPECT_GT(sum, 0.0f);
}

// A switch counts as on only when its value is exactly "1". "true", " 1" with a leading space and
// "0" all leave it off, so there is no trimming or boolean parsing.
TEST(RendererCreation, ProgramVariantsFollowTheEnvironmentExactly) {
    struct Case {
        std::map<std::string, std::string, std::less<>> env;
        bool ris, stats;
    };
    const Case cases[] = {
        {{}, false, false},
        {{{"QM_NEE_RIS", "1"}}, true, false},
        {{{"QM_NEE_RIS", "true"}}, false, false},
        {{{"QM_NEE_RIS", " 1"}}, false, false},
        {{{"QM_NEE_STATS", "1"}, {"QM_NEE_RIS", "0"}}, false, true},
        {{{"QM_NEE_STATS", "1"}, {"QM_NEE_RIS", "1"}}, true, true},
    };
    for (const Case& c : cases) {
        auto r = makeRenderer(c.env);
        const auto& macros = r->library->options().preprocessorMacros;
        // Off means the macro is absent, not defined as 0, so the test counts names. Any macro
        // that is present must have the value "1".
        EXPECT_EQ(macros.count("QM_NEE_RIS") == 1, c.ris);
        EXPECT_EQ(macros.count("QM_NEE_STATS") == 1, c.stats);
        for (const auto& [name, value] : macros) EXPECT_EQ(value, "1") << name;
    }
}

TEST(RendererCreation, TuningEnvironment) {
    {
        auto r = makeRenderer({{"QM_MFX_MSIGN", "-1"},
                               {"QM_DENOISER", "hybrid"},
                               {"QM_MFX_HISTORY", "1"},
                               {"QM_MFX_VIEW_NORMALS", "1"},
                               {"QM_MFX_SPLIT", "0"},
                               {"QM_MFX_SCALE", "0.5"},
                               {"QM_MFX_GUIDES", "1"},
                               {"QM_DN_RESTORE", "1.5"},
                               {"QM_DN_CREASE", "0.9,0.1,3"},
                               {"QM_DN_BLEND", "0.2,,0.5"},
                               {"QM_DN_BLEND_SPP", "32,128"},
                               {"QM_ATROUS_SIGMAS", "1,2,3"},
                               {"QM_ATROUS_CHROMA", "0.25,x,0.5,1"},
                               {"QM_CONF", "0.1,0.2"}});
        EXPECT_EQ(r->temporal.motionSign, -1.0f);
        EXPECT_EQ(r->temporal.denoiser, DenoiserKind::hybrid);
        EXPECT_TRUE(r->temporal.mfxHistory);
        EXPECT_TRUE(r->temporal.mfxViewNormals);
        EXPECT_FALSE(r->temporal.mfxSplitEmitters);
        EXPECT_EQ(r->temporal.mfxInputScale, 0.5f);
        EXPECT_EQ(r->temporal.mfxGuideMode, 1);
        EXPECT_EQ(r->atrousTuning.restoreK, 1.5f);
        // Three numbers fill x, y and z, and w becomes 0.
        EXPECT_EQ(r->atrousTuning.creaseParams, float4(0.9f, 0.1f, 3.0f, 0.0f));
        // Empty list items are dropped: "0.2,,0.5" leaves two numbers, just what a range needs.
        EXPECT_EQ(r->temporal.blendRange, float2(0.2f, 0.5f));
        EXPECT_EQ(r->temporal.blendSpp, float2(32.0f, 128.0f));
        // Three sigmas are enough; the fourth keeps its default 0.03.
        EXPECT_EQ(r->atrousTuning.atrousSigmas, float4(1.0f, 2.0f, 3.0f, 0.03f));
        // The unparsable "x" is dropped before the items are counted, so 0.25, 0.5 and 1 remain
        // and are accepted as three values.
        EXPECT_EQ(r->atrousTuning.atrousChroma, float4(0.25f, 0.5f, 1.0f, 0.0f));
        EXPECT_EQ(r->confidenceRange, float2(0.1f, 0.2f));
    }
    {
        // Unparsable, non-finite and wrong-length values keep their defaults.
        auto r = makeRenderer({{"QM_MFX_MSIGN", "minus"},
                               {"QM_DENOISER", "MetalFX"},
                               {"QM_MFX_HISTORY", "true"},
                               {"QM_MFX_SPLIT", "1"},
                               {"QM_MFX_SCALE", "inf"},
                               {"QM_MFX_GUIDES", "2.5"},
                               {"QM_DN_RESTORE", "nan"},
                               {"QM_DN_CREASE", "1,2"},
                               {"QM_DN_BLEND", "0.2,0.3,0.4"},
                               {"QM_DN_BLEND_SPP", "1,inf"},
                               {"QM_ATROUS_SIGMAS", "1,2"},
                               {"QM_ATROUS_CHROMA", "1,2,3,4"},
                               {"QM_CONF", ""}});
        // A baseline for fields whose default is not spelled out as a number below.
        const auto d = makeRenderer();
        EXPECT_EQ(r->temporal.motionSign, 1.0f);
        EXPECT_EQ(r->temporal.denoiser, d->temporal.denoiser);
        EXPECT_FALSE(r->temporal.mfxHistory);
        EXPECT_TRUE(r->temporal.mfxSplitEmitters);
        EXPECT_EQ(r->temporal.mfxInputScale, 1.0f);
        // "2.5" parses as a number but not as a whole one, so the mode stays at 3.
        EXPECT_EQ(r->temporal.mfxGuideMode, 3);
        EXPECT_FALSE(r->atrousTuning.restoreK);
        EXPECT_EQ(r->atrousTuning.creaseParams, d->atrousTuning.creaseParams);
        EXPECT_EQ(r->temporal.blendRange, float2(0.15f, 0.4f));
        EXPECT_EQ(r->temporal.blendSpp, float2(96.0f, 256.0f));
        EXPECT_EQ(r->atrousTuning.atrousSigmas, float4(4.0f, 64.0f, 0.02f, 0.03f));
        // Unlike the sigmas, the chroma list must have exactly three numbers, so four are rejected
        // as a whole and not cut short.
        EXPECT_EQ(r->atrousTuning.atrousChroma, float4(0.5f, 0.05f, 2.0f, 0.0f));
        EXPECT_EQ(r->confidenceRange, float2(0.04f, 0.16f));
    }
    {
        auto r = makeRenderer({{"QM_ATROUS_SIGMAS", "5,6,7,8,9"}, {"QM_DENOISER", "metalfx"}});
        // Sigmas past the fourth are ignored: "5,6,7,8,9" gives 5, 6, 7, 8. With the cases above,
        // two values are refused, three keep the default w, and four or more set all components.
        EXPECT_EQ(r->atrousTuning.atrousSigmas, float4(5.0f, 6.0f, 7.0f, 8.0f));
        // The lower-case spelling is accepted, while "MetalFX" above is not: names match by exact
        // case.
        EXPECT_EQ(r->temporal.denoiser, DenoiserKind::metalfx);
    }
}

TEST(RenderSettingsTest, Defaults) {
    // A const object with no initialiser compiles only if the type supplies its own defaults, so a
    // member added without one would break this line or leave the default to a constructor.
    const RenderSettings s;
    EXPECT_EQ(s.width, 1280);
    EXPECT_EQ(s.height, 720);
    EXPECT_EQ(s.maxDepth, 10u);
    EXPECT_EQ(s.rrDepth, 3u);
    EXPECT_EQ(s.clampMultiple, 10.0f);
    EXPECT_EQ(s.regularizeRoughness, 0.2f);
    EXPECT_TRUE(s.noCaustics);
    EXPECT_FALSE(s.hideRoof);
    EXPECT_EQ(s.emissiveNits, 1000.0f);
    EXPECT_EQ(s.lightScale, 1.0f);
    EXPECT_TRUE(s.sceneLights);
    EXPECT_EQ(s.toneMapper, ToneMapper::agx);
    EXPECT_EQ(s.exposureCompensation, 0.0f);
    EXPECT_EQ(s.cameraExposureEV, 0.0f);
    EXPECT_FALSE(s.ev100Override);
    EXPECT_FALSE(s.whiteBalanceOverride);
    EXPECT_FALSE(s.cameraWhiteBalance);
    EXPECT_EQ(s.saturation, 1.0f);
    EXPECT_EQ(s.lookPower, 1.12f);
    EXPECT_EQ(s.lookSaturation, 1.1f);
    EXPECT_EQ(s.seed, 0u);
    EXPECT_EQ(s.skyWidth, 1024);
    EXPECT_EQ(s.skyHeight, 512);
    EXPECT_FALSE(s.debugNoLightNEE || s.debugNoSkyNEE || s.debugNeeOnly || s.debugAlbedo || s.debugNeeStats);
    EXPECT_EQ(s.neeMode, NEEMode::cell);
    EXPECT_EQ(s.risCandidates, 8u);
    EXPECT_EQ(s.lightGridCell, 0.25f);
    EXPECT_EQ(s.lightGridRays, 32);
    EXPECT_EQ(s.lightGridEps, 0.1f);
    EXPECT_EQ(s.lightGridVisFloor, 0.2f);
    EXPECT_EQ(s.lightGridOffset, 0.03f);
    EXPECT_EQ(s.emissiveRoulette, 0.1f);
    EXPECT_FALSE(s.clipAbove);
    EXPECT_TRUE(s.hideMaterials.empty());
    EXPECT_FALSE(s.emissiveOneSided);
    EXPECT_TRUE(s.disabledRooms.empty());
    EXPECT_EQ(s.textureFootprint, 0.75f);
    EXPECT_FALSE(s.mfxViewNormals || s.mfxNoSplit);
    EXPECT_EQ(s.cutaway, Cutaway::whole);
    EXPECT_EQ(s.projection, Projection::perspective);

    // A new renderer carries the same defaults.
    auto r = makeRenderer();
    // A sample of three fields, enough to show that creation with an empty environment leaves the
    // settings as they were constructed.
    EXPECT_EQ(r->settings.width, s.width);
    EXPECT_EQ(r->settings.neeMode, s.neeMode);
    EXPECT_EQ(r->settings.lookPower, s.lookPower);
}

TEST(RenderSettingsTest, EnumerationsByRawValue) {
    EXPECT_EQ(neeModeFromRaw(0), NEEMode::tree);
    EXPECT_EQ(neeModeFromRaw(3), NEEMode::risCell);
    // Valid raw modes run from 0 to 3; the first number past the end gives no value instead of a
    // clamped mode.
    EXPECT_FALSE(neeModeFromRaw(4));
    // The enumerators must keep the same numbers as the NEE_ constants, so renumbering one side
    // alone fails here.
    EXPECT_EQ(rawValue(NEEMode::risTree), NEE_RIS_TREE);
    EXPECT_EQ(rawValue(NEEMode::cell), NEE_CELL);
    EXPECT_EQ(toneMapperFromRaw(2), ToneMapper::clamp);
    EXPECT_FALSE(toneMapperFromRaw(3));
    EXPECT_EQ(projectionFromRaw("equirect"), Projection::equirect);
    EXPECT_EQ(projectionFromRaw("perspective"), Projection::perspective);
    EXPECT_FALSE(projectionFromRaw("Equirect"));
    EXPECT_FALSE(projectionFromRaw(""));
    EXPECT_EQ(denoiserKindFromRaw("hybrid"), DenoiserKind::hybrid);
    EXPECT_FALSE(denoiserKindFromRaw("MetalFX"));
    // The hash comes from the raw string, not from the enumerator's position, so reordering the
    // enumerators leaves it unchanged.
    EXPECT_EQ(std::hash<Projection>{}(Projection::equirect), std::hash<std::string_view>{}("equirect"));
}

// The confidence fade's edges must increase; a reversed or equal pair keeps the default.
TEST(RendererCreation, ConfidenceEdgesThatDoNotIncreaseKeepTheDefault) {
    const auto d = makeRenderer();
    // One reversed pair and one equal pair. Both parse as two finite numbers, so only the order
    // check can turn them down.
    for (const char* text : {"0.3,0.1", "0.2,0.2"}) {
        const auto r = makeRenderer({{"QM_CONF", text}});
        EXPECT_EQ(r->confidenceRange.x, d->confidenceRange.x) << text;
        EXPECT_EQ(r->confidenceRange.y, d->confidenceRange.y) << text;
    }
    // The counterpart: 0.1 is below 0.3, so the pair is taken, which shows that the rejections
    // above come from the order and not from the variable being ignored.
    const auto r = makeRenderer({{"QM_CONF", "0.1,0.3"}});
    EXPECT_EQ(r->confidenceRange.x, 0.1f);
    EXPECT_EQ(r->confidenceRange.y, 0.3f);
}

} // namespace
} // namespace qm
