// The software rasterizer on the demo house at 1280 x 720, from the Exterior and the Living room cameras:
// (a) a depth-only pass at 1 sample, (b) a 4x multisampled pass whose fragment function writes the
// interpolated normal, (c) the same with a fragment function that traces one occlusion ray toward the sun,
// against (baseline) the same rays traced by a compute kernel from a G-buffer of the visible surfaces.
// Counters: triangles set up and samples depth-tested per second, fragment calls per frame.
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "gpu/RayQuery.hpp"
#include "gpu/RenderEncoder.hpp"
#include "gpu/Texture.hpp"
#include "model/GLBLoader.hpp"
#include "model/SceneDescription.hpp"
#include "pathtracer/Renderer.hpp"

namespace {

using namespace qm;

// Both files sit under the checkout root fixed at compile time, so the benchmark finds them from
// any working directory. house() tests that both exist before it loads either.
const std::filesystem::path kHouse = std::filesystem::path(QM_CHECKOUT_ROOT) / "viewer" / "house.glb";
const std::filesystem::path kScene = std::filesystem::path(QM_CHECKOUT_ROOT) / "viewer" / "scene.json";
constexpr std::uint32_t kWidth = 1280, kHeight = 720;
// Indexed by the camera argument of both benchmarks. uniforms() compares these names exactly with
// those in the scene description, so renaming a camera there makes it throw.
const char* const kCameras[2] = {"Exterior", "Living room"};

// Copied as raw bytes into slot 0 of the vertex, fragment and compute tables and read back there
// as this same type, so one layout serves all the functions. The w of sun is set to 0 and not
// read.
struct Uniforms {
    float4x4 viewProj;
    float4 sun; // toward the sun
};

struct HouseVOut {
    float4 position;
    float3 world;
    float3 normal;
};

// Fetches its own vertex from two tightly packed arrays, positions at slot 1 and normals at slot
// 2, by the index taken from the index buffer. There is no model matrix: the stored positions are
// used directly as world positions, which the occlusion rays later start from.
HouseVOut houseVS(const gpu::ArgumentTable& a, std::uint32_t vid) {
    const Uniforms& u = a.requireConstant<Uniforms>(0);
    const float3 p = a.element<const packed_float3>(1, vid);
    return {u.viewProj * float4(p, 1.0f), p, a.element<const packed_float3>(2, vid)};
}

// Moves each component from [-1, 1] to [0, 1]: the normal (0, 1, 0) is written as (0.5, 1, 0.5).
// The interpolated normal is not brought back to unit length.
float4 normalFS(const gpu::FragmentInput<HouseVOut>& f, const gpu::ArgumentTable&) {
    return float4(f.in.normal * 0.5f + 0.5f, 1.0f);
}

inline bool sunOccluded(const gpu::AccelerationStructure* as, float3 world, float3 normal, float3 sun) {
    const float3 n = glm::dot(normal, sun) < 0.0f ? -normal : normal;
    return gpu::anyHit(as, world + n * 1e-3f, sun, 0.0f, 1e30f);
}

// Same colour as normalFS, with the ray's result in alpha: 1 where the sun is visible, 0 where it
// is blocked. The acceleration structure is read from slot 1, where drawHouse binds it.
float4 shadowFS(const gpu::FragmentInput<HouseVOut>& f, const gpu::ArgumentTable& a) {
    const Uniforms& u = a.requireConstant<Uniforms>(0);
    const bool lit = !sunOccluded(&a.requireAccelerationStructure(1), f.in.world, f.in.normal, float3(u.sun));
    return float4(f.in.normal * 0.5f + 0.5f, lit ? 1.0f : 0.0f);
}

// The baseline pre-pass: world position and normal of the visible surface per pixel (w = 1 where covered).
gpu::TwoColorOutput gbufferFS(const gpu::FragmentInput<HouseVOut>& f, const gpu::ArgumentTable&) {
    return {float4(f.in.world, 1.0f), float4(f.in.normal, 0.0f)};
}

// The baseline: one occlusion ray per covered pixel of the G-buffer, counted at buffer 2.
void shadowRays(const gpu::ArgumentTable& a, const gpu::ThreadPosition& t) {
    const Uniforms& u = a.requireConstant<Uniforms>(0);
    const uint2 p(t.threadPositionInGrid.x, t.threadPositionInGrid.y);
    const float4 w = a.texture(0)->read(p);
    // renderGBuffer clears w to 0 and gbufferFS writes 1, so w tells background from surface.
    // Background pixels trace nothing and leave their texel of the output as it was.
    if (w.w == 0.0f) return;
    const float3 n = float3(a.texture(1)->read(p));
    const bool lit = !sunOccluded(a.accelerationStructure(1), float3(w), n, float3(u.sun));
    a.texture(2)->write(float4(lit ? 1.0f : 0.0f), p);
}

// The strings are the lookup keys that the House constructor passes to makeFunction, so a rename
// has to be made in both places.
gpu::ProgramTable program() {
    gpu::ProgramTable t;
    t.addVertexFunction<&houseVS>("houseVS");
    t.addFragmentFunction<&normalFS>("normalFS");
    t.addFragmentFunction<&shadowFS>("shadowFS");
    t.addFragmentFunction<&gbufferFS>("gbufferFS");
    t.addKernel<&shadowRays>("shadowRays");
    return t;
}

float4x4 viewProjection(const SceneDescription::CameraDef& c) {
    const float3 eye(c.eye[0], c.eye[1], c.eye[2]), target(c.target[0], c.target[1], c.target[2]);
    const float3 f = glm::normalize(target - eye);
    // This is the cross product of f with the up axis (0, 1, 0), written out. A camera looking
    // straight up or down would give a zero vector that cannot be normalized, so the view
    // direction must have a horizontal part.
    const float3 r = glm::normalize(float3(-f.z, 0.0f, f.x));
    const float3 u = glm::cross(r, f);
    const float aspect = float(kWidth) / float(kHeight);
    // Degrees times pi / 360 is half the angle in radians: a field of view of 60 degrees gives
    // tan(0.5236), about 0.577.
    const float t = std::tan(c.verticalFovDeg(aspect) * 3.14159265f / 360.0f);
    // Rows of V and P (reversed depth, infinite far plane: depth = 0.03 / distance); GLM is column-major.
    const float4x4 V = glm::transpose(float4x4(float4(r, -glm::dot(r, eye)), float4(u, -glm::dot(u, eye)),
                                               float4(-f, glm::dot(f, eye)), float4(0, 0, 0, 1)));
    // The last row puts the distance in front of the eye into w, and the third makes z a constant
    // 0.03. After the division, depth is 1 at distance 0.03, 0.01 at distance 3, and falls toward
    // 0 far away, so nearer surfaces have the greater depth.
    const float4x4 P = glm::transpose(float4x4(float4(1 / (aspect * t), 0, 0, 0), float4(0, 1 / t, 0, 0),
                                               float4(0, 0, 0, 0.03f), float4(0, 0, -1, 0)));
    return P * V;
}

// The values are both the first benchmark argument and the index into House::pipelines, so they
// must stay 0 to 2 in step with that array.
enum Mode { depthOnly = 0, msaaNormal = 1, msaaShadow = 2 };

// Members are initialized in the order declared: the queue and the library are made from the
// device and need it first. The renderer is created on the same device, because its buffers and
// acceleration structure are bound in this House's own command buffers.
struct House {
    std::shared_ptr<gpu::Device> device = gpu::Device::createSystemDefault();
    std::shared_ptr<gpu::CommandQueue> queue = device->makeCommandQueue();
    std::shared_ptr<gpu::Library> library = device->makeLibrary(program(), {});
    std::shared_ptr<Renderer> renderer;
    SceneDescription scene;
    std::shared_ptr<gpu::RenderPipelineState> pipelines[3], gbuffer;
    std::shared_ptr<gpu::ComputePipelineState> rays;
    std::shared_ptr<gpu::DepthStencilState> depthWrite;
    std::shared_ptr<gpu::Texture> depth1, color4, depth4, worldTex, normalTex, litTex;

    // One pipeline descriptor is changed step by step and a pipeline made at each stage, so every
    // setting carries over to the later ones until it is overwritten. Moving a block changes what
    // the pipelines after it get.
    House() {
        const auto quiet = [](const std::string&) {};
        scene = SceneDescription::load(kScene, quiet);
        renderer = Renderer::create(device);
        renderer->log = quiet;
        renderer->load(GLBLoader::load(kHouse), scene);
        gpu::RenderPipelineDescriptor d;
        d.vertexFunction = library->makeFunction("houseVS");
        d.depthAttachmentPixelFormat = gpu::PixelFormat::depth32Float;
        // Made before a fragment function or colour format is set, so this pipeline writes depth
        // alone.
        pipelines[depthOnly] = device->makeRenderPipelineState(d);
        d.rasterSampleCount = 4;
        d.colorAttachments[0].pixelFormat = gpu::PixelFormat::rgba16Float;
        d.fragmentFunction = library->makeFunction("normalFS");
        pipelines[msaaNormal] = device->makeRenderPipelineState(d);
        d.fragmentFunction = library->makeFunction("shadowFS");
        pipelines[msaaShadow] = device->makeRenderPipelineState(d);
        // Back to one sample, to match the single-sample worldTex, normalTex and depth1 that the
        // G-buffer pass draws into. The depth format set at the start still applies.
        d.rasterSampleCount = 1;
        d.fragmentFunction = library->makeFunction("gbufferFS");
        d.colorAttachments[0].pixelFormat = gpu::PixelFormat::rgba32Float;
        d.colorAttachments[1].pixelFormat = gpu::PixelFormat::rgba32Float;
        gbuffer = device->makeRenderPipelineState(d);
        rays = device->makeComputePipelineState(library->makeFunction("shadowRays"));
        gpu::DepthStencilDescriptor dd;
        // Follows from the reversed depth of viewProjection: the nearer surface has the greater
        // value, and the passes clear depth to 0, the far end. With a less comparison nothing
        // would pass.
        dd.depthCompareFunction = gpu::CompareFunction::greater;
        dd.depthWriteEnabled = true;
        depthWrite = device->makeDepthStencilState(dd);
        // Every target has the same size and usage, and a sample count above 1 also switches the
        // texture type to multisample. The sample counts have to agree with those of the pipelines
        // that draw into them.
        const auto make = [&](gpu::PixelFormat f, std::uint32_t samples) {
            gpu::TextureDescriptor t = gpu::TextureDescriptor::texture2D(f, kWidth, kHeight, false);
            if (samples > 1) {
                t.textureType = gpu::TextureType::type2DMultisample;
                t.sampleCount = samples;
            }
            t.usage =
                gpu::textureUsageRenderTarget | gpu::textureUsageShaderRead | gpu::textureUsageShaderWrite;
            return device->makeTexture(t);
        };
        depth1 = make(gpu::PixelFormat::depth32Float, 1);
        color4 = make(gpu::PixelFormat::rgba16Float, 4);
        depth4 = make(gpu::PixelFormat::depth32Float, 4);
        worldTex = make(gpu::PixelFormat::rgba32Float, 1);
        normalTex = make(gpu::PixelFormat::rgba32Float, 1);
        litTex = make(gpu::PixelFormat::r16Float, 1);
    }

    // Finds the camera by name and throws if the scene has none of that name. The sun direction is
    // the same for both cameras; it is normalized, to about (0.424, 0.848, 0.318), so that ray
    // distances are in world units.
    Uniforms uniforms(int camera) const {
        for (const auto& c : *scene.cameras)
            if (c.name == kCameras[camera])
                return {viewProjection(c), float4(glm::normalize(float3(0.4f, 0.8f, 0.3f)), 0.0f)};
        throw std::runtime_error(std::string("no camera ") + kCameras[camera]);
    }

    // The slots here must match those the shader functions read: uniforms 0, positions 1 and
    // normals 2 for the vertex stage, uniforms 0 and acceleration structure 1 for the fragment
    // stage. The same bindings serve every pipeline, including those whose fragment function
    // ignores them. The caller sets the pipeline before and ends the encoder after.
    void drawHouse(gpu::RenderEncoder& enc, const Uniforms& u) const {
        enc.setDepthStencilState(depthWrite);
        enc.setVertexBytes(&u, sizeof u, 0);
        enc.setVertexBuffer(renderer->opPos, 0, 1);
        enc.setVertexBuffer(renderer->opNrm, 0, 2);
        enc.setFragmentBytes(&u, sizeof u, 0);
        enc.setFragmentAccelerationStructure(renderer->opAS, 1);
        enc.drawIndexedPrimitives(gpu::PrimitiveType::triangle, std::uint32_t(renderer->opaqueTriangles * 3),
                                  gpu::IndexType::uint32, renderer->opIdx, 0);
    }

    // One frame of `mode`; the seconds the command buffer ran.
    double frame(Mode mode, const Uniforms& u) const {
        auto cb = queue->makeCommandBuffer();
        gpu::RenderPassDescriptor pass;
        if (mode == depthOnly) {
            // Depth is needed only while the pass runs, so its contents are not kept. The clear
            // value 0.0 is the far end of the reversed depth.
            pass.depthAttachment = {depth1, gpu::LoadAction::clear, gpu::StoreAction::dontCare, 0.0};
        } else {
            // The four samples are stored as they are, with no resolve into a single-sample
            // texture, so no resolve is part of the timed frame.
            pass.colorAttachments[0] = {color4, gpu::LoadAction::clear, gpu::StoreAction::store, {}};
            pass.depthAttachment = {depth4, gpu::LoadAction::clear, gpu::StoreAction::dontCare, 0.0};
        }
        auto enc = cb->makeRenderCommandEncoder(pass);
        enc->setRenderPipelineState(pipelines[mode]);
        drawHouse(*enc, u);
        enc->endEncoding();
        return finish(*cb);
    }

    // Fills worldTex and normalTex for one camera; it has to run before traceRays, which reads
    // them. Because finish() waits for completion, the textures can also be read on the processor
    // as soon as this returns.
    void renderGBuffer(const Uniforms& u) const {
        auto cb = queue->makeCommandBuffer();
        gpu::RenderPassDescriptor pass;
        // The zero clear matters here: a w of 0 is how shadowRays and the coverage count recognize
        // a pixel without a surface.
        pass.colorAttachments[0] = {worldTex, gpu::LoadAction::clear, gpu::StoreAction::store, {0, 0, 0, 0}};
        pass.colorAttachments[1] = {normalTex, gpu::LoadAction::clear, gpu::StoreAction::store, {0, 0, 0, 0}};
        pass.depthAttachment = {depth1, gpu::LoadAction::clear, gpu::StoreAction::dontCare, 0.0};
        auto enc = cb->makeRenderCommandEncoder(pass);
        enc->setRenderPipelineState(gbuffer);
        drawHouse(*enc, u);
        enc->endEncoding();
        finish(*cb);
    }

    // Works on whatever renderGBuffer drew last, so the camera is decided there; of the uniforms
    // the kernel uses the sun direction alone.
    double traceRays(const Uniforms& u) const {
        auto cb = queue->makeCommandBuffer();
        auto enc = cb->makeComputeCommandEncoder();
        enc->setComputePipelineState(rays);
        enc->setBytes(&u, sizeof u, 0);
        enc->setAccelerationStructure(renderer->opAS, 1);
        enc->setTexture(worldTex, 0);
        enc->setTexture(normalTex, 1);
        enc->setTexture(litTex, 2);
        // One thread per pixel in groups of 8 x 8, which divide the image exactly: 160 x 90
        // groups.
        enc->dispatchThreads({kWidth, kHeight, 1}, {8, 8, 1});
        enc->endEncoding();
        return finish(*cb);
    }

    // Commits, blocks until done and returns the command buffer's own run time, which leaves
    // encoding out. A failed buffer throws, so its times never enter the averages.
    static double finish(gpu::CommandBuffer& cb) {
        cb.commit();
        cb.waitUntilCompleted();
        if (cb.status() != gpu::CommandBufferStatus::completed)
            throw std::runtime_error(cb.error() ? cb.error()->description : "the frame failed");
        return cb.gpuEndTime() - cb.gpuStartTime();
    }
};

// The static is set on the first call, so both benchmarks share one loaded House. A missing file
// is remembered as null for the rest of the run, while an exception from the constructor leaves
// the static unset and the next call tries again. The House is never deleted.
House* house() {
    static House* loaded = []() -> House* {
        if (!std::filesystem::exists(kHouse) || !std::filesystem::exists(kScene)) return nullptr;
        return new House;
    }();
    return loaded;
}

void BM_RasterHouse(benchmark::State& state) {
    House* h = house();
    if (!h) {
        state.SkipWithError(
            ("the demo house is missing: " + kHouse.string() + " (build demo_house_files)").c_str());
        return;
    }
    const Mode mode = Mode(state.range(0));
    const Uniforms u = h->uniforms(int(state.range(1)));
    h->frame(mode, u); // warm
    // The device's counters keep running across frames, so they are sampled after the warm-up
    // frame and again after the loop; the difference covers just the measured frames.
    const gpu::RenderStatistics before = h->device->renderStatistics();
    double seconds = 0;
    for (auto _ : state) {
        const double s = h->frame(mode, u);
        seconds += s;
        // The registration asks for manual time, so this value, and not the wall clock, decides
        // the reported time and how many iterations run.
        state.SetIterationTime(s);
    }
    const gpu::RenderStatistics after = h->device->renderStatistics();
    const double frames = double(state.iterations());
    state.counters["ms_per_frame"] = seconds / frames * 1e3;
    // Rates divide by the summed command buffer time, whereas the fragment count below is divided
    // by frames. Ten frames taking 0.05 s together report 5 ms per frame.
    state.counters["tris_setup_per_s"] = double(after.trianglesSetUp - before.trianglesSetUp) / seconds;
    state.counters["samples_tested_per_s"] = double(after.samplesTested - before.samplesTested) / seconds;
    state.counters["fragment_calls_per_frame"] = double(after.fragmentCalls - before.fragmentCalls) / frames;
    state.counters["opaque_tris"] = double(h->renderer->opaqueTriangles);
    state.SetLabel(std::string(kCameras[state.range(1)]) + (mode == depthOnly    ? ", depth only 1x"
                                                            : mode == msaaNormal ? ", 4x normal"
                                                                                 : ", 4x one occlusion ray"));
}
// Runs the six combinations of three modes and two cameras; the mode arrives as range(0) and the
// camera as range(1).
BENCHMARK(BM_RasterHouse)
    ->ArgsProduct({{depthOnly, msaaNormal, msaaShadow}, {0, 1}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

// The baseline of (c): the same occlusion rays from the visible surfaces, traced by a compute kernel.
void BM_ShadowRaysAlone(benchmark::State& state) {
    House* h = house();
    if (!h) {
        state.SkipWithError(
            ("the demo house is missing: " + kHouse.string() + " (build demo_house_files)").c_str());
        return;
    }
    const Uniforms u = h->uniforms(int(state.range(0)));
    // Drawn once, outside the timed loop, so the iterations measure ray tracing without any
    // rasterization.
    h->renderGBuffer(u);
    std::uint64_t covered = 0;
    // Counts the pixels for which the kernel traces a ray, by the same test on w; each comparison
    // adds 0 or 1, up to 921,600 for a full image.
    for (std::uint32_t y = 0; y < kHeight; ++y)
        for (std::uint32_t x = 0; x < kWidth; ++x) covered += h->worldTex->read(uint2(x, y)).w != 0.0f;
    double seconds = 0;
    for (auto _ : state) {
        const double s = h->traceRays(u);
        seconds += s;
        state.SetIterationTime(s);
    }
    state.counters["ms_per_frame"] = seconds / double(state.iterations()) * 1e3;
    state.counters["rays_per_frame"] = double(covered);
    // Each iteration traces the same covered pixels: 600,000 of them over 100 iterations in 2 s
    // would be 30 million rays per second.
    state.counters["rays_per_s"] = double(covered) * double(state.iterations()) / seconds;
    state.SetLabel(std::string(kCameras[state.range(0)]) + ", rays alone");
}
// The single argument is the camera index, so these two runs pair with the msaaShadow runs of the
// same camera.
BENCHMARK(BM_ShadowRaysAlone)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

BENCHMARK_MAIN();
