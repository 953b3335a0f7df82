/*
 * Checks a render pipeline description once, at construction, and keeps what it resolves: the
 * vertex and fragment entries, the number of colour attachments in use and whether one of them
 * blends. The checks run in order and the first that fails throws LibraryError, so a constructed
 * state has passed them all. The raw-value conversions report an unknown number as nullopt instead
 * of casting it, and the constructor uses the blend one to vet its factors.
 */
#include "gpu/RenderPipeline.hpp"

#include <string>

namespace qm::gpu {

std::optional<BlendFactor> blendFactorFromRaw(std::uint32_t raw) {
    // The accepted values have a gap: 9 and 15 convert, while 10 to 14 give nullopt.
    if (raw <= 9 || (raw >= 15 && raw <= 18)) return static_cast<BlendFactor>(raw);
    return std::nullopt;
}

std::optional<CompareFunction> compareFunctionFromRaw(std::uint32_t raw) {
    if (raw > 7) return std::nullopt;
    return static_cast<CompareFunction>(raw);
}

namespace {

bool namesSource1(BlendFactor f) {
    return f == BlendFactor::source1Color || f == BlendFactor::oneMinusSource1Color ||
           f == BlendFactor::source1Alpha || f == BlendFactor::oneMinusSource1Alpha;
}

bool colorRenderable(PixelFormat f) {
    return bytesPerPixel(f) != 0 && f != PixelFormat::depth32Float;
}

std::string pipelineName(const RenderPipelineDescriptor& d) {
    return d.label.empty() ? std::string("render pipeline") : "render pipeline \"" + d.label + "\"";
}

} // namespace

const std::string& RenderPipelineState::fragmentName() const {
    // Static because the function returns a reference, which must outlive the call when there is
    // no fragment function.
    static const std::string none = "(none)";
    return descriptor_.fragmentFunction ? descriptor_.fragmentFunction->name() : none;
}

RenderPipelineState::RenderPipelineState(const RenderPipelineDescriptor& d) : descriptor_(d) {
    const std::string name = pipelineName(d);
    // Throws, so the lines after a failed check never run; the dereferences of vertexFunction
    // below rely on that.
    const auto fail = [&](const std::string& why) { throw LibraryError(name + ": " + why); };
    if (!d.vertexFunction) fail("no vertex function");
    if (d.vertexFunction->functionType() != FunctionType::vertex || !d.vertexFunction->entry().vertex)
        fail("function " + d.vertexFunction->name() + " is not a vertex function");
    vertex_ = d.vertexFunction->entry();
    if (d.rasterSampleCount != 1 && d.rasterSampleCount != 4)
        fail("sample count " + std::to_string(d.rasterSampleCount) + " is not supported (1 or 4)");
    if (d.depthAttachmentPixelFormat != PixelFormat::invalid &&
        d.depthAttachmentPixelFormat != PixelFormat::depth32Float)
        fail("the depth attachment format is not a depth format");

    bool source1 = false;
    for (std::uint32_t i = 0; i < kMaxColorAttachments; ++i) {
        const auto& a = d.colorAttachments[i];
        if (a.pixelFormat == PixelFormat::invalid) continue;
        if (!colorRenderable(a.pixelFormat))
            fail("colour attachment " + std::to_string(i) + " has a format that cannot be rendered to");
        // colorAttachments_ counts the slots used so far, so it equals i only while they are
        // contiguous from 0. With slot 0 unused and slot 1 set, i is 1 against a count of 0, and
        // the pipeline is refused.
        if (i != colorAttachments_)
            fail("colour attachment " + std::to_string(i) + " follows an unused attachment");
        ++colorAttachments_;
        for (BlendFactor f : {a.sourceRGBBlendFactor, a.destinationRGBBlendFactor, a.sourceAlphaBlendFactor,
                              a.destinationAlphaBlendFactor}) {
            // Factors must be known even with blending off, but only an enabled blend makes the
            // pipeline dual-source.
            if (!blendFactorFromRaw(std::uint32_t(f))) fail("unknown blend factor");
            if (a.blendingEnabled && namesSource1(f)) source1 = true;
        }
        if (a.blendingEnabled) blends_ = true;
    }

    if (!d.fragmentFunction) {
        if (colorAttachments_ != 0) fail("colour attachments need a fragment function");
        // A depth-only pipeline ends here, with fragment_ left as default-constructed.
        return;
    }
    if (d.fragmentFunction->functionType() != FunctionType::fragment || !d.fragmentFunction->entry().fragment)
        fail("function " + d.fragmentFunction->name() + " is not a fragment function");
    fragment_ = d.fragmentFunction->entry();
    // Only the float counts are compared: records of float4, float3, float2 and of float4, float2,
    // float3 both have 9 and would match.
    if (fragment_.stageFloats != vertex_.stageFloats)
        fail("the input of fragment function " + d.fragmentFunction->name() + " (" +
             std::to_string(fragment_.stageFloats) + " floats) is not the output of vertex function " +
             d.vertexFunction->name() + " (" + std::to_string(vertex_.stageFloats) + " floats)");
    if (source1) {
        if (colorAttachments_ != 1) fail("dual-source blending writes exactly one colour attachment");
        if (fragment_.colorOutputs != 2)
            fail("dual-source blending needs a fragment function with two outputs");
    } else if (fragment_.colorOutputs < colorAttachments_) {
        fail("fragment function " + d.fragmentFunction->name() + " writes " +
             std::to_string(fragment_.colorOutputs) + " colours for " + std::to_string(colorAttachments_) +
             " colour attachments");
    }
}

} // namespace qm::gpu
