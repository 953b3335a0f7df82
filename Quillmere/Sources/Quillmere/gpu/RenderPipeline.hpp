#pragma once
// Render pipeline and depth states: what a draw runs (a vertex and a fragment function), which targets it
// writes in which formats, how it blends, and how it tests depth. Made by the Device, immutable afterwards.
// Owner: shared; safe from any thread.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "gpu/Library.hpp"
#include "gpu/Texture.hpp"

namespace qm::gpu {

inline constexpr std::uint32_t kMaxColorAttachments = 2;

// Blend factors (Metal's raw values). The operation is always an add.
enum class BlendFactor : std::uint32_t {
    zero = 0,
    one = 1,
    sourceColor = 2,
    oneMinusSourceColor = 3,
    sourceAlpha = 4,
    oneMinusSourceAlpha = 5,
    destinationColor = 6,
    oneMinusDestinationColor = 7,
    destinationAlpha = 8,
    oneMinusDestinationAlpha = 9,
    source1Color = 15,
    oneMinusSource1Color = 16,
    source1Alpha = 17,
    oneMinusSource1Alpha = 18,
};

std::optional<BlendFactor> blendFactorFromRaw(std::uint32_t raw);

struct RenderPipelineColorAttachmentDescriptor {
    PixelFormat pixelFormat = PixelFormat::invalid; // invalid: the attachment is not used
    // Off: the fragment's colour replaces the target's. On: rgb = src.rgb * sourceRGB + dst.rgb *
    // destinationRGB and alpha likewise, per covered sample. Factors naming source 1 take the fragment's
    // second output (dual-source blending: one colour attachment, two outputs).
    bool blendingEnabled = false;
    BlendFactor sourceRGBBlendFactor = BlendFactor::one;
    BlendFactor destinationRGBBlendFactor = BlendFactor::zero;
    BlendFactor sourceAlphaBlendFactor = BlendFactor::one;
    BlendFactor destinationAlphaBlendFactor = BlendFactor::zero;
};

struct RenderPipelineDescriptor {
    std::string label;
    std::shared_ptr<Function> vertexFunction;
    // None: the pipeline writes depth only (no colour attachments).
    std::shared_ptr<Function> fragmentFunction;
    std::array<RenderPipelineColorAttachmentDescriptor, kMaxColorAttachments> colorAttachments{};
    PixelFormat depthAttachmentPixelFormat = PixelFormat::invalid;
    // 1 or 4.
    std::uint32_t rasterSampleCount = 1;
};

class RenderPipelineState final {
public:
    // Throws LibraryError when a function is missing or of the wrong type, when the fragment function's
    // input is not the vertex function's output, or when formats, outputs, blend factors or the sample count
    // do not fit together.
    explicit RenderPipelineState(const RenderPipelineDescriptor& descriptor);

    const std::string& label() const { return descriptor_.label; }
    const RenderPipelineDescriptor& descriptor() const { return descriptor_; }

    // Internal: what the rasterizer runs.
    const ProgramFunction& vertex() const { return vertex_; }
    const ProgramFunction* fragment() const { return descriptor_.fragmentFunction ? &fragment_ : nullptr; }
    const std::string& vertexName() const { return descriptor_.vertexFunction->name(); }
    const std::string& fragmentName() const;
    std::uint32_t sampleCount() const { return descriptor_.rasterSampleCount; }
    std::uint32_t colorAttachmentCount() const { return colorAttachments_; }
    // True when any colour attachment blends.
    bool blends() const { return blends_; }

private:
    RenderPipelineDescriptor descriptor_;
    ProgramFunction vertex_;
    ProgramFunction fragment_;
    std::uint32_t colorAttachments_ = 0;
    bool blends_ = false;
};

// Depth comparisons (Metal's raw values). Depth here is reversed: larger is nearer, cleared to 0.
enum class CompareFunction : std::uint32_t {
    never = 0,
    less = 1,
    equal = 2,
    lessEqual = 3,
    greater = 4,
    notEqual = 5,
    greaterEqual = 6,
    always = 7,
};

std::optional<CompareFunction> compareFunctionFromRaw(std::uint32_t raw);

struct DepthStencilDescriptor {
    CompareFunction depthCompareFunction = CompareFunction::always;
    bool depthWriteEnabled = false;
    std::string label;
};

class DepthStencilState final {
public:
    explicit DepthStencilState(const DepthStencilDescriptor& descriptor) : descriptor_(descriptor) {}
    const std::string& label() const { return descriptor_.label; }
    CompareFunction depthCompareFunction() const { return descriptor_.depthCompareFunction; }
    bool depthWriteEnabled() const { return descriptor_.depthWriteEnabled; }

private:
    DepthStencilDescriptor descriptor_;
};

enum class CullMode : std::uint32_t { none = 0, front = 1, back = 2 };
// Which screen-space winding faces the viewer (Metal's default: clockwise).
enum class Winding : std::uint32_t { clockwise = 0, counterClockwise = 1 };
enum class PrimitiveType : std::uint32_t { triangle = 3 };
enum class IndexType : std::uint32_t { uint32 = 1 };
// Indices [firstIndex, firstIndex + indexCount) of an index buffer, counted from the draw's buffer offset.
struct IndexRange {
    std::uint32_t firstIndex = 0;
    std::uint32_t indexCount = 0;
};

} // namespace qm::gpu
