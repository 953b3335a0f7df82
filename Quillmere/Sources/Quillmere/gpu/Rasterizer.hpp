#pragma once
// Internal to the device: one render pass as the rasterizer runs it (its targets and its draws, each with
// the states and argument tables it was encoded with), and the function that runs it on the device's loop.
#include <array>
#include <cstdint>
#include <vector>

#include "gpu/Device.hpp"
#include "gpu/Kernel.hpp"
#include "gpu/RenderPass.hpp"
#include "gpu/RenderPipeline.hpp"

namespace qm::gpu {

struct DrawCall {
    const RenderPipelineState* pipeline = nullptr;
    CompareFunction depthCompare = CompareFunction::always;
    bool depthWrite = false;
    CullMode cullMode = CullMode::none;
    Winding winding = Winding::clockwise;
    ArgumentTable vertexArguments;
    ArgumentTable fragmentArguments;
    const std::uint32_t* indices = nullptr; // null: vertex ids first, first + 1, ...
    std::uint32_t first = 0;                // vertexStart of a non-indexed draw
    std::uint32_t count = 0;                // vertices or indices, a multiple of 3
    // Indexed draws of several ranges: the ranges (indices counted from `indices`, each count a multiple of
    // 3) whose counts sum to `count`. Empty: the one range [0, count).
    std::vector<IndexRange> ranges;
    // Indexed draws that may share shaded vertices (RenderEncoder::setVertexReuseKey): the key, and the
    // vertex bindings as the encoder compares them.
    std::uint64_t vertexReuseKey = 0;
    std::vector<std::uint64_t> vertexSignature;
};

struct RenderTarget {
    Texture* texture = nullptr;
    LoadAction load = LoadAction::dontCare;
    StoreAction store = StoreAction::store;
    float4 clearColor{0.0f, 0.0f, 0.0f, 1.0f};
    float clearDepth = 1.0f;
};

struct RenderPassWork {
    std::array<RenderTarget, kMaxColorAttachments> color{};
    RenderTarget depth;
    std::uint32_t width = 0, height = 0, sampleCount = 1;
    std::vector<DrawCall> draws;
};

// Runs the pass; throws (with the failing function's name) when a vertex or fragment function fails.
void executeRenderPass(Device& device, const RenderPassWork& pass);

} // namespace qm::gpu
