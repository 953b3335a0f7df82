/*
 * Builds the realtime renderer on top of an existing path tracer and derives the state its frames
 * read. Construction loads tuning, pipelines and small initial lamp buffers, and throws if a
 * required piece is missing. After that, prepare compares the path tracer's generation counters
 * with its own stamps and rebuilds lamps, probe grid and sky light only when they differ. resize
 * replaces the frame targets as one set, and uniforms packs camera, sun, probes and settings into
 * one block. Since uniforms only reads members, prepare and resize have to run before it for the
 * block to match the frame.
 */
#include "raster/RasterRenderer.hpp"

#include <cmath>
#include <cstdio>
#include <limits>
#include <numbers>
#include <utility>

#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "gpu/Texture.hpp"
#include "raster/RasterTargets.hpp"

namespace qm {

namespace {

// A list with fewer than three numbers counts as absent and gives the fallback; entries past the
// third are ignored.
float3 vec3Or(const std::vector<float>& v, float3 fallback) {
    return v.size() >= 3 ? float3(v[0], v[1], v[2]) : fallback;
}

// Saturates at both ends: negative values give 0, and anything past 32 bits gives 0xFFFFFFFF.
std::uint32_t toU32(std::int64_t v) {
    return v <= 0 ? 0u : v >= 0xFFFFFFFFll ? 0xFFFFFFFFu : std::uint32_t(v);
}

// A raster kernel's pipeline; a function the library lacks is the renderer's own error.
std::shared_ptr<gpu::ComputePipelineState> rasterKernel(gpu::Device& device, const gpu::Library& library,
                                                        const std::string& name) {
    std::shared_ptr<gpu::Function> function = library.makeFunction(name);
    if (!function) throw RendererError::buildFailed("missing raster function " + name);
    return device.makeComputePipelineState(function);
}

} // namespace

std::shared_ptr<RasterRenderer> RasterRenderer::create(std::shared_ptr<Renderer> renderer,
                                                       const Options& options) {
    // make_shared needs a public constructor; the private Token type marks that constructor as
    // reserved for create.
    return std::make_shared<RasterRenderer>(Token{}, std::move(renderer), options);
}

std::shared_ptr<RasterRenderer> RasterRenderer::create(std::shared_ptr<Renderer> renderer) {
    return create(std::move(renderer), Options{});
}

RasterRenderer::RasterRenderer(Token, std::shared_ptr<Renderer> renderer, const Options& options)
    : pt(std::move(renderer)), injectedEnvironment(options.environment) {
    if (!pt) throw RendererError::buildFailed("no path tracer to draw with");
    log = [](const std::string& line) {
        std::fputs(line.c_str(), stdout);
        std::fputc('\n', stdout);
    };

    // Tuning, one look-up per variable.
    const RasterTuning t =
        RasterTuning::fromEnvironment(injectedEnvironment ? *injectedEnvironment : Environment::process());
    aoRadius = t.aoRadius;
    aoStrength = t.aoStrength;
    debugFlags = t.debugFlags;
    lampShadowMode = t.lampShadowMode;
    useLightMasks = t.useLightMasks;
    probeVisibilityRays = t.probeVisibilityRays;
    maxRasterPixels = t.maxRasterPixels;
    probeFilterPasses = t.probeFilterPasses;
    probeFilterBilateral = t.probeFilterBilateral;
    detailTransfer = t.detailTransfer;
    maxProbes = t.maxProbes;

    device = pt->device;
    // Tested before any pipeline is made, so an unsuitable GPU is reported with this message
    // rather than by a pipeline failure.
    if (!device || !device->supportsRaytracingFromRender())
        throw RendererError::buildFailed(
            "this GPU cannot use ray queries in render passes (supportsRaytracingFromRender)");
    const gpu::Library& lib = *pt->library;
    gpu::Device& d = *device;

    makeRenderPipelines();
    shadowGenPSO = rasterKernel(d, lib, "lampShadowGen");
    ambientPSO = rasterKernel(d, lib, "rasterAmbient");
    aoBlurPSO = rasterKernel(d, lib, "rasterAOBlur");
    resolvePSO = rasterKernel(d, lib, "rasterResolve");
    compositePSO = rasterKernel(d, lib, "rasterComposite");
    wbPSO = rasterKernel(d, lib, "rasterWhiteBalance");
    makeDepthStates();

    // Placeholders until the lamps are built.
    rlBuf = d.makeBuffer(sizeof(GPURLight), gpu::StorageMode::shared);
    rangeBuf = d.makeBuffer(sizeof(uint2) * 2, gpu::StorageMode::shared);
    const GPURLampBucket everywhere{float4(0.0f), float4(std::numeric_limits<float>::infinity())};
    bucketBuf = d.makeBuffer(&everywhere, sizeof everywhere, gpu::StorageMode::shared);
    // While these are bound rasterLightCount is still 0, so uniforms reports no raster lamps.
    shadowTex = makeShadowAtlas(d, 1);
    if (!rlBuf || !rangeBuf || !bucketBuf || !shadowTex)
        throw RendererError::buildFailed("could not allocate the realtime renderer's lamp buffers");
}

RasterRenderer::~RasterRenderer() = default;

double RasterRenderer::secondsPerPath() const {
    std::lock_guard<std::mutex> lock(timing->timingLock);
    return timing->secondsPerPath;
}

std::shared_ptr<const RasterRenderer::WhiteBalanceCapture> RasterRenderer::lastWhiteBalanceCapture() const {
    // The returned pointer keeps that capture and its buffers alive even if a later frame stores a
    // new one meanwhile.
    return wbCapture.load();
}

bool RasterRenderer::bakeDebugOn() const {
    // An injected environment decides alone: if it lacks the variable, debug output is off even
    // when the process has it set.
    if (injectedEnvironment) return injectedEnvironment->isSet("QM_BAKE_DEBUG");
    return Environment::process().isSet("QM_BAKE_DEBUG");
}

// Preparation -------------------------------------------------------------------------------------------

void RasterRenderer::prepare() {
    // The order matters: the grid is chosen before restartBake, which clears whichever accBuf is
    // current.
    if (pt->geometryGeneration != builtGeometry) {
        builtGeometry = pt->geometryGeneration;
        buildLights();
        // The masks were baked for the earlier geometry and lamps. Until the next resolve,
        // uniforms reports zero mask words.
        masksValid = false;
        setUpProbeGrid();
        computeGlobalSH();
        restartBake();
    }
    // A new sky changes only the light, so grid and masks are kept. If both stamps were stale the
    // bake restarts twice, which costs a second clear but loses nothing, as no probe was traced in
    // between.
    if (pt->environmentGeneration != builtEnvironment) {
        builtEnvironment = pt->environmentGeneration;
        computeGlobalSH();
        restartBake();
    }
}

// Frame size and targets -----------------------------------------------------------------------------------

std::pair<std::int64_t, std::int64_t> RasterRenderer::rasterSize(std::int64_t w, std::int64_t h) const {
    // Computed in double, so huge sides can't overflow the product.
    const double p = double(w) * double(h);
    if (maxRasterPixels > 0 && w > 0 && h > 0 && p > double(maxRasterPixels)) {
        // The root spreads the reduction over both sides: a budget of 1,000,000 and a 2000 x 2000
        // frame give a scale of 0.5 and 1000 x 1000. A maxRasterPixels of zero or less turns the
        // limit off.
        const double s = std::sqrt(double(maxRasterPixels) / p);
        const auto side = [s](std::int64_t v) {
            // Truncation stays within the budget, but the floor of 16 may exceed it: 100000 x 20
            // with that budget becomes 70710 x 16, about 1.13 million pixels.
            return std::max<std::int64_t>(std::int64_t(s * double(v)), 16);
        };
        return {side(w), side(h)};
    }
    return {w, h};
}

bool RasterRenderer::resize(std::int64_t frameWidth, std::int64_t frameHeight) {
    const std::int64_t w = std::max<std::int64_t>(frameWidth, 16);
    const std::int64_t h = std::max<std::int64_t>(frameHeight, 16);
    // The ldrTex test makes sure a matching size counts only once targets really exist.
    if (w == width && h == height && ldrTex) return true;
    // Everything is made into a separate set first. On failure the old targets and their sizes are
    // still a matching whole.
    std::optional<RasterTargets> made = RasterTargets::make(*device, w, h, &lastError);
    if (!made) return false;
    RasterTargets& t = *made;
    width = w;
    height = h;
    halfW = t.halfW;
    halfH = t.halfH;
    gbufTex = std::move(t.gbufTex);
    albedoTex = std::move(t.albedoTex);
    prepassDepth = std::move(t.prepassDepth);
    ambDTex = std::move(t.ambDTex);
    ambSTex = std::move(t.ambSTex);
    maskTex = std::move(t.maskTex);
    aoRawTex = std::move(t.aoRawTex);
    aoTmpTex = std::move(t.aoTmpTex);
    aoTex = std::move(t.aoTex);
    lampTex = std::move(t.lampTex);
    lampSpecTex = std::move(t.lampSpecTex);
    glassReflTex = std::move(t.glassReflTex);
    msaaColor = std::move(t.msaaColor);
    msaaDepth = std::move(t.msaaDepth);
    ldrTex = std::move(t.ldrTex);
    hdrTex = std::move(t.hdrTex);
    wbGroups = t.wbGroups;
    wbPartA = std::move(t.wbPartA);
    wbPartB = std::move(t.wbPartB);
    lastError.clear();
    return true;
}

// Uniforms ----------------------------------------------------------------------------------------------

GPURasterUniforms RasterRenderer::uniforms() const {
    // The renderer's own camera, when set, overrides the path tracer's.
    const SceneDescription::CameraDef& cam = camera ? *camera : pt->camera;
    const float3 eye = vec3Or(cam.eye, float3(0.0f, 1.5f, 0.0f));
    const float3 target = vec3Or(cam.target, eye + float3(1.0f, 0.0f, 0.0f));
    float3 f = target - eye;
    // With eye and target nearly equal there is no direction to normalize, so the view falls back
    // to +x instead of producing NaNs.
    f = glm::length(f) < 1e-5f ? float3(1.0f, 0.0f, 0.0f) : glm::normalize(f);
    // This is f cross the y axis, written out. Looking along +x gives r = (0, 0, 1) and u = (0, 1,
    // 0).
    float3 r(-f.z, 0.0f, f.x);
    // Looking straight up or down leaves r with no length. With the fallback, f = (0, -1, 0) gives
    // u = (0, 0, -1).
    r = glm::length(r) < 1e-5f ? float3(1.0f, 0.0f, 0.0f) : glm::normalize(r);
    const float3 u = glm::cross(r, f);

    // Before the first resize both sides are 0; raising them to 1 gives an aspect of 1 instead of
    // a division by zero.
    const float a = float(std::max<std::int64_t>(width, 1)) / float(std::max<std::int64_t>(height, 1));
    // Half the vertical extent of the view at distance 1: about 0.577 for a 60 degree field of
    // view.
    const float t = std::tan(cam.verticalFovDeg(a) * std::numbers::pi_v<float> / 180.0f / 2.0f);

    // Rows of V and P as written; glm is column-major, so each row fills one component of every column.
    float4x4 V(0.0f), P(0.0f);
    const float4 vRows[4] = {float4(r, -glm::dot(r, eye)), float4(u, -glm::dot(u, eye)),
                             float4(-f, glm::dot(f, eye)), float4(0.0f, 0.0f, 0.0f, 1.0f)};
    // Reversed depth with no far plane: clip z is the near distance and w the distance ahead, so
    // depth is 1 at the near plane, 0.1 at ten times that and tends to 0. Nearer is larger, and
    // depth tests and clears have to agree with that.
    const float4 pRows[4] = {float4(1.0f / (a * t), 0.0f, 0.0f, 0.0f), float4(0.0f, 1.0f / t, 0.0f, 0.0f),
                             float4(0.0f, 0.0f, 0.0f, kRasterNear), float4(0.0f, 0.0f, -1.0f, 0.0f)};
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) {
            V[col][row] = vRows[row][col];
            P[col][row] = pRows[row][col];
        }

    const float lw = pt->whiteLuminance();
    // Zeroed first, so probeDims stays zero when neither grid below can be shown.
    GPURasterUniforms U{};
    U.viewProj = P * V;
    U.camPos = float4(eye, lw > 0.0f ? 1.0f / lw : 0.0f);
    // Scaled to the half extents of the view, so a ray is camFwd plus camRight and camUp weighted
    // by coordinates from -1 to 1.
    U.camRight = float4(r * (a * t), 0.0f);
    U.camUp = float4(u * t, 0.0f);
    U.camFwd = float4(f, kRasterNear);

    const float sunR = pt->environment.sunAngularRadiusDeg * std::numbers::pi_v<float> / 180.0f;
    // Uses 1 - cos x = 2 sin²(x/2), since subtracting a cosine this close to 1 loses most float
    // digits. A radius of 0.27 degrees gives about 1.11e-5, and a solid angle of about 6.98e-5 sr.
    const float s = std::sin(sunR / 2.0f);
    const float oneMinusCos = 2.0f * s * s;
    const float omega = 2.0f * std::numbers::pi_v<float> * oneMinusCos;
    U.sunDir = float4(pt->sunDir, oneMinusCos);
    U.sunIllum = float4(pt->sunIlluminance, pt->sunOn ? 1.0f : 0.0f);
    // Illuminance spread over the sun's solid angle; a sun of zero size gets zero radiance rather
    // than infinity.
    U.sunRadiance = float4(omega > 0.0f ? pt->sunIlluminance / omega : float3(0.0f), omega);

    // The grid the frame shows: the current one once resolved, else the previous one without masks.
    if (displayRays != 0 && probeCount() > 0) {
        U.probeOrigin = float4(probeOrigin, probeSpacingInUse);
        U.probeDims = uint4(toU32(probeDims[0]), toU32(probeDims[1]), toU32(probeDims[2]),
                            masksValid && useLightMasks ? maskWords : 0u);
    } else if (displayRays == 0 && prevProbes &&
               prevProbes->dims[0] * prevProbes->dims[1] * prevProbes->dims[2] > 0) {
        U.probeOrigin = float4(prevProbes->origin, prevProbes->spacing);
        // PrevProbes carries no mask buffer, and maskBuf already belongs to the new grid, so the
        // mask word count must be 0 here.
        U.probeDims =
            uint4(toU32(prevProbes->dims[0]), toU32(prevProbes->dims[1]), toU32(prevProbes->dims[2]), 0u);
    }
    for (int k = 0; k < 4; ++k) U.globalSH[k] = globalSH[k];

    // The lamp cutoff follows the white luminance, so it scales with exposure: at the default
    // fraction of 0.004, a white of 1000 gives 4.
    U.params = float4(lw, aoRadius, aoStrength, lw * lampCutoffFraction);
    U.counts = uint4(toU32(rasterLightCount), pt->skyMapWidth, pt->skyMapHeight, rawValue(view));
    U.viewport = float4(float(width), float(height), float(halfW), float(halfH));
    U.misc = float4(float(frameIndex), mirrorMaxRoughness, float(shadowTile), float(pt->glassTriangles));
    U.lightInfo =
        uint4(toU32(pt->lightCount), toU32(pt->emissiveCount), pt->glassTriangles > 0 ? 1u : 0u, debugFlags);
    // Switched-off shadows and negative modes both reach the shaders as mode 0.
    U.shadowInfo = float4(float(shadowTile), float(shadowTilesPerSide), float(kShadowAtlasSize),
                          lampShadowsOn ? float(std::max(lampShadowMode, 0)) : 0.0f);
    // The clamp is a multiple of the white luminance; a multiple of zero or less is passed as 0.
    U.misc2 = float4(probeVisibilityRays ? 1.0f : 0.0f,
                     pt->settings.clampMultiple > 0.0f ? lw * pt->settings.clampMultiple : 0.0f, 0.0f, 0.0f);
    return U;
}

} // namespace qm
