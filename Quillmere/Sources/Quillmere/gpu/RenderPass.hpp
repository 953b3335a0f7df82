#pragma once
// What a render pass draws into: up to two colour attachments and a depth attachment, each with its load and
// store actions and clear value. All attachments of a pass have the same size and sample count.
#include <array>
#include <cstdint>
#include <memory>

#include "gpu/RenderPipeline.hpp"
#include "gpu/Texture.hpp"

namespace qm::gpu {

// Metal's raw values. dontCare leaves what the target holds (its content is not defined by the pass).
enum class LoadAction : std::uint32_t { dontCare = 0, load = 1, clear = 2 };
// dontCare: the pass may keep the target in tile memory only; a depth target is then never written whole.
enum class StoreAction : std::uint32_t { dontCare = 0, store = 1 };

struct ClearColor {
    double red = 0.0, green = 0.0, blue = 0.0, alpha = 1.0;
};

struct RenderPassColorAttachmentDescriptor {
    std::shared_ptr<Texture> texture;
    LoadAction loadAction = LoadAction::dontCare;
    StoreAction storeAction = StoreAction::store;
    ClearColor clearColor;
};

struct RenderPassDepthAttachmentDescriptor {
    std::shared_ptr<Texture> texture;
    LoadAction loadAction = LoadAction::clear;
    StoreAction storeAction = StoreAction::dontCare;
    double clearDepth = 1.0;
};

struct RenderPassDescriptor {
    std::array<RenderPassColorAttachmentDescriptor, kMaxColorAttachments> colorAttachments{};
    RenderPassDepthAttachmentDescriptor depthAttachment;
};

} // namespace qm::gpu
