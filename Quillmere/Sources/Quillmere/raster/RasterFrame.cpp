// The realtime renderer's render pipelines, depth states and the encoding of one frame: the half-resolution
// pre-pass, the ambient pass and its occlusion blur, the multisampled main pass (sky, opaque surfaces, light
// fittings, glass), the resolve and, on request, the white-balance sums.
#include <algorithm>
#include <atomic>
#include <utility>

#include "gpu/AccelerationStructure.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "gpu/RenderEncoder.hpp"
#include "gpu/RenderPass.hpp"
#include "gpu/RenderPipeline.hpp"
#include "gpu/Texture.hpp"
#include "raster/RasterRenderer.hpp"

namespace qm {

namespace {

using gpu::PixelFormat;

// Throws on a missing name, so a misspelt or absent shader function stops makeRenderPipelines with
// its name in the message instead of going on to a pipeline descriptor with a null stage.
std::shared_ptr<gpu::Function> rasterFunction(const gpu::Library& library, const std::string& name) {
    std::shared_ptr<gpu::Function> f = library.makeFunction(name);
    if (!f) throw RendererError::buildFailed("missing raster function " + name);
    return f;
}

// Clamps where a plain cast would wrap: -3 gives 0 rather than 4294967293, and values from
// 0xFFFFFFFF up give 0xFFFFFFFF. A negative triangle count therefore becomes an index count of 0,
// which encodeFrame tests before it draws.
std::uint32_t u32(std::int64_t v) {
    return v <= 0 ? 0u : v >= 0xFFFFFFFFll ? 0xFFFFFFFFu : std::uint32_t(v);
}

const gpu::Size kGroup8{8, 8, 1};

// A key no other frame of any renderer uses, for the draws of one frame that share shaded vertices.
std::uint64_t nextVertexReuseKey() {
    // Starts at 1 because 0 is the value drawOpaque sets to end the sharing. Relaxed order is
    // enough: the counter only has to give distinct numbers, and no other data is published
    // through it.
    static std::atomic<std::uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

} // namespace

// Builds the pipelines from one table, so a new pass is a new row. The formats and sample counts
// chosen here must agree with the attachments that encodeFrame gives the pass in which each
// pipeline is used.
void RasterRenderer::makeRenderPipelines() {
    const gpu::Library& lib = *pt->library;
    gpu::Device& d = *device;
    struct Spec {
        // Points at the renderer's own member, which the loop assigns once its pipeline is made.
        // If a later row throws, the members of the earlier rows have already been replaced.
        std::shared_ptr<gpu::RenderPipelineState>* target;
        const char* label;
        const char* vertex;
        const char* fragment;
        bool prepass;
        bool blended;
    };
    const Spec specs[] = {
        {&prepassPSO, "raster prepass", "rasterVS", "rasterPrepassFS", true, false},
        {&prepassGlassPSO, "raster prepass (frosted glass)", "rasterAuxVS", "rasterPrepassGlassFS", true,
         false},
        {&mainPSO, "raster main", "rasterVS", "rasterFS", false, false},
        {&proxyPSO, "raster light fittings", "rasterAuxVS", "rasterProxyFS", false, false},
        {&skyPSO, "raster sky", "rasterSkyVS", "rasterSkyFS", false, false},
        {&glassPSO, "raster glass", "rasterGlassVS", "rasterGlassFS", false, true},
    };
    for (const Spec& s : specs) {
        gpu::RenderPipelineDescriptor p;
        p.label = s.label;
        p.vertexFunction = rasterFunction(lib, s.vertex);
        p.fragmentFunction = rasterFunction(lib, s.fragment);
        // Set for the sky as well, although its depth state neither tests nor writes: it is drawn
        // inside the main pass, which has a depth attachment, and the pipeline's formats must
        // match the pass.
        p.depthAttachmentPixelFormat = PixelFormat::depth32Float;
        // The pre-pass rows write two colour targets, in the order encodeFrame attaches them:
        // gbufTex as 0 and albedoTex as 1. They take one sample per pixel; the other rows draw
        // into the multisampled colour target.
        if (s.prepass) {
            p.colorAttachments[0].pixelFormat = PixelFormat::rgba32Float;
            p.colorAttachments[1].pixelFormat = PixelFormat::rgba8Unorm;
            p.rasterSampleCount = 1;
        } else {
            p.colorAttachments[0].pixelFormat = PixelFormat::rgba16Float;
            p.rasterSampleCount = msaaSamples;
        }
        if (s.blended) {
            // out = src + dst x transmittance (the second source); alpha kept.
            auto& c = p.colorAttachments[0];
            // The fragment function has to return two colours for this. With a source of 0.1, a
            // transmittance of 0.5 and 0.8 already in the target, the result is 0.1 + 0.8 x 0.5 =
            // 0.5. The alpha factors, zero and one, keep what the target held.
            c.blendingEnabled = true;
            c.sourceRGBBlendFactor = gpu::BlendFactor::one;
            c.destinationRGBBlendFactor = gpu::BlendFactor::source1Color;
            c.sourceAlphaBlendFactor = gpu::BlendFactor::zero;
            c.destinationAlphaBlendFactor = gpu::BlendFactor::one;
        }
        *s.target = d.makeRenderPipelineState(p);
    }
}

// Makes the three depth states of the frame. The compare direction belongs with the depth clears
// in encodeFrame: these are 0.0, the farthest value, so changing one without the other would
// reject all geometry or keep the wrong surface.
void RasterRenderer::makeDepthStates() {
    gpu::Device& d = *device;
    const auto state = [&d](gpu::CompareFunction compare, bool write, const char* label) {
        gpu::DepthStencilDescriptor s;
        s.depthCompareFunction = compare;
        s.depthWriteEnabled = write;
        s.label = label;
        return d.makeDepthStencilState(s);
    };
    // Reversed depth: larger is nearer.
    depthWrite = state(gpu::CompareFunction::greater, true, "raster depth write");
    // For the last glass draw: panes behind nearer stored depth are rejected, but since nothing is
    // written, one pane doesn't hide another and overlapping panes all blend.
    depthTestOnly = state(gpu::CompareFunction::greater, false, "raster depth test");
    // For the sky, which is drawn first. It passes at any depth and leaves the cleared 0.0 in
    // place, so the opaque surfaces drawn later still pass their greater test against it.
    depthAlways = state(gpu::CompareFunction::always, false, "raster depth always");
}

// Gives one shader stage the whole scene set: uniforms, the rasterBuffers() list, acceleration
// structures, base textures and shadow atlas. The main pass calls it for the fragment stage, and
// again for the vertex stage only when glass is drawn.
void RasterRenderer::bindRasterBuffers(gpu::RenderEncoder& enc, const GPURasterUniforms& U,
                                       RasterStage stage) {
    namespace B = RasterBinding;
    using E = gpu::RenderEncoder;
    const bool vertex = stage == RasterStage::vertex;
    // Pointers to the encoder's setters, picked once by stage. Both stages then run through the
    // same statements and get the same slot numbers, so a binding added below reaches both.
    const auto bytes = vertex ? &E::setVertexBytes : &E::setFragmentBytes;
    const auto buffer = vertex ? &E::setVertexBuffer : &E::setFragmentBuffer;
    const auto structure = vertex ? &E::setVertexAccelerationStructure : &E::setFragmentAccelerationStructure;
    const auto texture = vertex ? &E::setVertexTexture : &E::setFragmentTexture;
    (enc.*bytes)(&U, sizeof U, B::U);
    for (const auto& [b, index] : rasterBuffers()) (enc.*buffer)(b, 0, index);
    (enc.*structure)(pt->opAS, B::opAS);
    // The glass and auxiliary structures and the texture array are optional, and their slots are
    // left alone when the scene has none. opAS is bound without a test because encodeFrame returns
    // early when it is null.
    if (pt->glassAS) (enc.*structure)(pt->glassAS, B::glassAS);
    if (pt->auxAS) (enc.*structure)(pt->auxAS, B::auxAS);
    if (pt->textures) (enc.*texture)(pt->textures->array, B::baseTex);
    (enc.*texture)(shadowTex, B::shadowTex);
}

// The one list of buffers shared by the render stages and the ambient compute pass, so a slot
// number means the same buffer in each. The array size is part of the return type: adding an entry
// means raising it here and in the class declaration.
std::array<RasterRenderer::BufferBinding, 20> RasterRenderer::rasterBuffers() const {
    namespace B = RasterBinding;
    // The shown probes: the previous grid's while nothing of the current one is shown.
    const bool previous = displayRays == 0 && prevProbes;
    // The SH and free-distance buffers are switched by the same flag, so both come from the same
    // probe grid; mixing the two grids would pair one grid's light with the other's distances.
    return {{{pt->opPos, B::opPos},
             {pt->opIdx, B::opIdx},
             {pt->opInfo, B::opInfo},
             {pt->matBuf, B::mats},
             {rlBuf, B::rlights},
             {pt->auxPos, B::auxPos},
             {pt->auxIdx, B::auxIdx},
             {pt->auxInfo, B::auxInfo},
             {pt->skyBuf, B::sky},
             {pt->dfgBuf, B::dfg},
             {pt->dfgAvgBuf, B::dfgAvg},
             {pt->lightBuf, B::lights},
             {previous ? prevProbes->sh : shBuf, B::probeSH},
             {previous ? prevProbes->freeD : freeBuf, B::probeFree},
             {maskBuf, B::probeMasks},
             {rangeBuf, B::ranges},
             {bucketBuf, B::lampBuckets},
             {pt->emTriBuf, B::emTris},
             {pt->opNrm, B::opNrm},
             {pt->opUV, B::opUV}}};
}

// Encodes the passes in the order of their data: the pre-pass writes gbufTex and albedoTex, the
// ambient pass turns them into half-resolution light and occlusion, the main pass shades with
// these into msaaColor, and the resolve makes ldrTex and hdrTex. It commits nothing itself. It
// returns false, with nothing encoded, if resizing fails or there is no opaque geometry or command
// buffer.
bool RasterRenderer::encodeFrame(const std::shared_ptr<gpu::CommandBuffer>& commandBuffer,
                                 std::int64_t frameWidth, std::int64_t frameHeight, bool measureWhiteBalance,
                                 const ProfileFunction& profile) {
    prepare();
    if (!resize(frameWidth, frameHeight)) return false;
    if (!pt->opAS || !pt->opIdx || !commandBuffer) return false;
    // Counted after the early returns, so a refused frame doesn't use up a number. The
    // white-balance capture made below carries this value.
    frameIndex += 1;
    const GPURasterUniforms U = uniforms();
    // A separate handle, because the profile callback may hand back another command buffer after a
    // pass; the passes that follow must go into that one.
    std::shared_ptr<gpu::CommandBuffer> cb = commandBuffer;
    namespace B = RasterBinding;
    namespace V = RasterVertexBinding;
    const std::uint32_t opaqueIndices = u32(3 * pt->opaqueTriangles);
    const std::uint32_t glassIndices = u32(3 * pt->glassTriangles);
    const std::shared_ptr<gpu::Texture> baseTex = pt->textures ? pt->textures->array : nullptr;
    // Both opaque draws (pre-pass and main pass) leave out the runs of triangles wholly outside the view.
    if (builtClusters != pt->geometryGeneration) {
        builtClusters = pt->geometryGeneration;
        const std::size_t positions = pt->opPos ? pt->opPos->length() / sizeof(packed_float3) : 0;
        // Takes the smaller of the indices to be drawn and those the buffer can hold at 4 bytes
        // each, so the build can't read past its end. A shortfall shows up later as a triangle
        // count that differs in drawOpaque.
        const std::size_t indices = std::min<std::size_t>(opaqueIndices, pt->opIdx->length() / 4);
        opClusters.build({pt->opPos ? pt->opPos->contentsAs<const packed_float3>() : nullptr, positions},
                         {pt->opIdx->contentsAs<const std::uint32_t>(), indices});
    }
    opClusters.visibleRanges(U.viewProj, opRanges);
    // The two opaque draws read the same vertex function, uniforms and geometry buffers, which nothing
    // writes in between: the main pass reuses the pre-pass's shaded vertices.
    const std::uint64_t vertexKey = nextVertexReuseKey();
    // Used by both opaque draws, so they send the same triangles under the same key. The caller
    // sets pipeline, depth state and vertex buffers first; these must match between the passes for
    // the shaded vertices to be reusable.
    const auto drawOpaque = [&](gpu::RenderEncoder& enc) {
        enc.setVertexReuseKey(vertexKey);
        // The ranges are used only if the clusters cover every opaque triangle: 1000 clustered
        // triangles match 3000 indices. On a mismatch the whole index buffer is drawn, which costs
        // speed but loses no surface.
        if (opClusters.triangles() * 3 == opaqueIndices)
            enc.drawIndexedPrimitiveRanges(gpu::PrimitiveType::triangle, opRanges, gpu::IndexType::uint32,
                                           pt->opIdx, 0);
        else
            enc.drawIndexedPrimitives(gpu::PrimitiveType::triangle, opaqueIndices, gpu::IndexType::uint32,
                                      pt->opIdx, 0);
        // Ends the sharing, because the same encoder goes on to draw glass or light fittings with
        // other vertex functions and buffers.
        enc.setVertexReuseKey(0);
    };

    // Pre-pass: geometry and albedo at half resolution.
    {
        gpu::RenderPassDescriptor pass;
        pass.colorAttachments[0] = {gbufTex, gpu::LoadAction::clear, gpu::StoreAction::store, {0, 0, 0, 0}};
        pass.colorAttachments[1] = {albedoTex, gpu::LoadAction::clear, gpu::StoreAction::store, {0, 0, 0, 1}};
        // Cleared to 0.0, the farthest value in reversed depth. The contents may be dropped at the
        // end because the main pass has its own multisampled depth and starts it afresh.
        pass.depthAttachment = {prepassDepth, gpu::LoadAction::clear, gpu::StoreAction::dontCare, 0.0};
        if (std::shared_ptr<gpu::RenderEncoder> enc = cb->makeRenderCommandEncoder(pass)) {
            enc->setLabel("raster prepass");
            enc->setRenderPipelineState(prepassPSO);
            enc->setDepthStencilState(depthWrite);
            enc->setCullMode(gpu::CullMode::none);
            enc->setVertexBytes(&U, sizeof U, V::U);
            enc->setVertexBuffer(pt->opPos, 0, V::opPos);
            enc->setVertexBuffer(pt->opNrm, 0, V::opNrm);
            enc->setVertexBuffer(pt->opUV, 0, V::opUV);
            enc->setFragmentBytes(&U, sizeof U, B::U);
            enc->setFragmentBuffer(pt->opPos, 0, RasterPrepassBinding::opPos);
            enc->setFragmentBuffer(pt->opIdx, 0, RasterPrepassBinding::opIdx);
            enc->setFragmentBuffer(pt->opInfo, 0, RasterPrepassBinding::opInfo);
            enc->setFragmentBuffer(pt->matBuf, 0, RasterPrepassBinding::mats);
            if (baseTex) enc->setFragmentTexture(baseTex, B::baseTex);
            if (opaqueIndices > 0) drawOpaque(*enc);
            // Frosted glass goes into the same targets, still with the depthWrite state set above,
            // so a pane replaces the opaque surface only where it is nearer. With no frosted
            // material the draw is skipped and the targets describe opaque surfaces alone.
            if (pt->frostedMaterials > 0 && glassIndices > 0 && pt->auxIdx) {
                enc->setRenderPipelineState(prepassGlassPSO);
                enc->setVertexBuffer(pt->auxPos, 0, V::auxPos);
                enc->setVertexBuffer(pt->auxInfo, 0, V::auxInfo);
                enc->setVertexBuffer(pt->lightBuf, 0, V::lights);
                enc->setFragmentBuffer(pt->auxPos, 0, RasterPrepassBinding::auxPos);
                enc->setFragmentBuffer(pt->auxIdx, 0, RasterPrepassBinding::auxIdx);
                enc->setFragmentBuffer(pt->auxInfo, 0, RasterPrepassBinding::auxInfo);
                enc->drawIndexedPrimitives(gpu::PrimitiveType::triangle, glassIndices, gpu::IndexType::uint32,
                                           pt->auxIdx, 0);
            }
            enc->endEncoding();
        }
    }
    // The callback gets the buffer that holds the pass just encoded and returns the one for the
    // next pass, so it can split the frame for timing. Its result must not be null, as cb is used
    // straight away.
    if (profile) cb = profile("prepass", cb);

    // Ambient light, occlusion and lamp light at half resolution, then the occlusion blur.
    if (std::shared_ptr<gpu::ComputeEncoder> enc = cb->makeComputeCommandEncoder()) {
        namespace T = RasterAmbientTexture;
        const gpu::Size half{u32(halfW), u32(halfH), 1};
        enc->setComputePipelineState(ambientPSO);
        enc->setBytes(&U, sizeof U, B::U);
        for (const auto& [buffer, index] : rasterBuffers()) enc->setBuffer(buffer, 0, index);
        enc->setAccelerationStructure(pt->opAS, B::opAS);
        if (pt->glassAS) enc->setAccelerationStructure(pt->glassAS, B::glassAS);
        if (pt->auxAS) enc->setAccelerationStructure(pt->auxAS, B::auxAS);
        const std::pair<std::shared_ptr<gpu::Texture>, std::uint32_t> textures[] = {
            {gbufTex, T::gbuf},     {ambDTex, T::ambD},          {ambSTex, T::ambS},
            {maskTex, T::mask},     {aoRawTex, T::aoRaw},        {lampTex, T::lamp},
            {shadowTex, T::shadow}, {albedoTex, T::albedo},      {lampSpecTex, T::lampSpec},
            {baseTex, T::baseTex},  {glassReflTex, T::glassRefl}};
        // Null entries are skipped; baseTex, for one, is null when the scene has no texture array.
        for (const auto& [texture, index] : textures)
            if (texture) enc->setTexture(texture, index);
        enc->dispatchThreads(half, kGroup8);

        namespace A = RasterAOBlurBinding;
        // The blur is split into two one-dimensional steps: horizontal from aoRawTex to aoTmpTex,
        // then vertical from aoTmpTex to aoTex. The second reads what the first wrote, so their
        // order is fixed, and the main pass binds only the final aoTex.
        enc->setComputePipelineState(aoBlurPSO);
        const std::int32_t horizontal[2] = {1, 0}, vertical[2] = {0, 1};
        enc->setBytes(horizontal, sizeof horizontal, A::direction);
        enc->setTexture(aoRawTex, A::srcTex);
        enc->setTexture(gbufTex, A::gbufTex);
        enc->setTexture(aoTmpTex, A::dstTex);
        enc->dispatchThreads(half, kGroup8);
        // Only direction, source and destination change for the second step; gbufTex stays bound
        // from the first.
        enc->setBytes(vertical, sizeof vertical, A::direction);
        enc->setTexture(aoTmpTex, A::srcTex);
        enc->setTexture(aoTex, A::dstTex);
        enc->dispatchThreads(half, kGroup8);
        enc->endEncoding();
    }
    if (profile) cb = profile("ambient+AO", cb);

    // Main pass: sky, opaque surfaces, light fittings, glass; 4 samples per pixel.
    {
        gpu::RenderPassDescriptor pass;
        // The old colour is neither loaded nor cleared, which relies on the sky draw below
        // covering the whole frame. The samples are stored because the resolve reads them one by
        // one in a later compute pass.
        pass.colorAttachments[0] = {
            msaaColor, gpu::LoadAction::dontCare, gpu::StoreAction::store, {0, 0, 0, 1}};
        pass.depthAttachment = {msaaDepth, gpu::LoadAction::clear, gpu::StoreAction::dontCare, 0.0};
        if (std::shared_ptr<gpu::RenderEncoder> enc = cb->makeRenderCommandEncoder(pass)) {
            enc->setLabel("raster main");
            enc->setCullMode(gpu::CullMode::none);
            bindRasterBuffers(*enc, U, RasterStage::fragment);
            enc->setVertexBytes(&U, sizeof U, V::U);

            // Must come before the surfaces: it ignores depth, so drawn later it would paint over
            // them.
            enc->setRenderPipelineState(skyPSO);
            enc->setDepthStencilState(depthAlways);
            enc->drawPrimitives(gpu::PrimitiveType::triangle, 0, 3);

            namespace M = RasterMainTexture;
            enc->setRenderPipelineState(mainPSO);
            enc->setDepthStencilState(depthWrite);
            enc->setVertexBuffer(pt->opPos, 0, V::opPos);
            enc->setVertexBuffer(pt->opNrm, 0, V::opNrm);
            enc->setVertexBuffer(pt->opUV, 0, V::opUV);
            const std::pair<std::shared_ptr<gpu::Texture>, std::uint32_t> textures[] = {
                {gbufTex, M::gbuf},
                {ambDTex, M::ambD},
                {ambSTex, M::ambS},
                {maskTex, M::mask},
                {aoTex, M::ao},
                {lampTex, M::lamp},
                {lampSpecTex, M::lampSpec},
                {glassReflTex, M::glassRefl}};
            for (const auto& [texture, index] : textures) enc->setFragmentTexture(texture, index);
            if (opaqueIndices > 0) drawOpaque(*enc);

            // Light fittings follow the glass in the auxiliary set.
            const std::int64_t fittings = pt->auxTriangles - pt->glassTriangles;
            enc->setVertexBuffer(pt->auxPos, 0, V::auxPos);
            enc->setVertexBuffer(pt->auxInfo, 0, V::auxInfo);
            enc->setVertexBuffer(pt->lightBuf, 0, V::lights);
            if (fittings > 0 && pt->auxIdx) {
                enc->setRenderPipelineState(proxyPSO);
                // The last argument is a byte offset that skips the glass: three indices of 4
                // bytes make 12 bytes a triangle, so 100 glass triangles put the first fitting at
                // byte 1200.
                enc->drawIndexedPrimitives(gpu::PrimitiveType::triangle, u32(3 * fittings),
                                           gpu::IndexType::uint32, pt->auxIdx,
                                           std::size_t(12 * pt->glassTriangles));
            }

            // Glass comes last because it blends over what the target already holds; a surface
            // drawn after it would not be dimmed by it.
            if (glassIndices > 0 && (debugFlags & RASTER_OFF_GLASS) == 0 && pt->auxIdx) {
                bindRasterBuffers(*enc, U, RasterStage::vertex);
                enc->setRenderPipelineState(glassPSO);
                // Draws all the glass once and passes the number to the fragment function, which
                // can tell the two passes apart by it; the depth state is the other difference.
                const auto glassPass = [&](std::uint32_t number,
                                           const std::shared_ptr<gpu::DepthStencilState>& depth) {
                    enc->setFragmentBytes(&number, sizeof number, B::glassPass);
                    enc->setDepthStencilState(depth);
                    enc->drawIndexedPrimitives(gpu::PrimitiveType::triangle, glassIndices,
                                               gpu::IndexType::uint32, pt->auxIdx, 0);
                };
                // Pass 0 writes depth, so it has to run first: pass 1 then fails its greater test
                // at and behind the depths that pass 0 stored. Without frosted materials pass 1
                // alone is enough.
                if (pt->frostedMaterials > 0) glassPass(0, depthWrite);
                glassPass(1, depthTestOnly);
            }
            enc->endEncoding();
        }
    }
    if (profile) cb = profile("main pass", cb);

    // Resolve (tone-mapping every sample) and the white-balance sums.
    if (std::shared_ptr<gpu::ComputeEncoder> enc = cb->makeComputeCommandEncoder()) {
        namespace R = RasterResolveBinding;
        GPUToneParams tone;
        // An override replaces the white-balance gains entirely; the two are not multiplied.
        const float3 gains = pt->displayGainsOverride ? *pt->displayGainsOverride : pt->whiteBalanceGains();
        tone.gain = float4(gains, 0.0f);
        tone.look =
            float4(pt->settings.saturation, pt->settings.lookPower, pt->settings.lookSaturation, 0.0f);
        tone.opts = uint4(rawValue(pt->settings.toneMapper), u32(width), u32(height), 0u);
        enc->setComputePipelineState(resolvePSO);
        enc->setTexture(msaaColor, R::msaaTex);
        enc->setTexture(ldrTex, R::ldrTex);
        enc->setTexture(hdrTex, R::hdrTex);
        enc->setBytes(&tone, sizeof tone, R::tone);
        enc->dispatchThreads(gpu::Size{u32(width), u32(height), 1}, kGroup8);
        // Kept beside hdrTex, since readRadiance multiplies by it later, when the settings may
        // already differ.
        hdrWhiteLuminance = U.params.x;

        if (measureWhiteBalance && wbPartA && wbPartB) {
            namespace W = RasterWhiteBalanceBinding;
            const float mean = lastWBMean.load();
            // Four times the mean that readWhiteBalance stored last: a mean of 0.5 gives a cap of
            // 2.0. Until a positive mean is known, 0 is passed.
            const float cap = mean > 0.0f ? 4.0f * mean : 0.0f;
            enc->setComputePipelineState(wbPSO);
            enc->setTexture(hdrTex, W::hdrTex);
            enc->setTexture(gbufTex, W::gbufTex);
            enc->setTexture(albedoTex, W::albedoTex);
            enc->setBytes(&cap, sizeof cap, W::cap);
            enc->setBuffer(wbPartA, 0, W::partA);
            enc->setBuffer(wbPartB, 0, W::partB);
            const std::uint32_t g = W::group;
            // Rounds up so that a partly filled group at the right or bottom edge is still summed:
            // with g = 16, a width of 961 needs (961 + 15) / 16 = 61 groups, where plain division
            // would give 60.
            enc->dispatchThreadgroups(gpu::Size{(u32(halfW) + g - 1) / g, (u32(halfH) + g - 1) / g, 1},
                                      gpu::Size{g, g, 1});
            // A new object for each measurement, filled before it is stored, so a reader gets
            // buffers, group count and frame index that belong together. It is stored while
            // encoding: the sums are in the buffers only once the GPU has run the command buffer.
            auto capture = std::make_shared<WhiteBalanceCapture>();
            capture->partA = wbPartA;
            capture->partB = wbPartB;
            capture->groups = wbGroups;
            capture->frameIndex = frameIndex;
            wbCapture.store(std::move(capture));
        }
        enc->endEncoding();
    }
    return true;
}

} // namespace qm
