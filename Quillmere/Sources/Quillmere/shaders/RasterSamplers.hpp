#pragma once
// The two samplers the raster shaders share: linear and nearest filtering, both clamped to the edge, with
// normalised coordinates. Made once, immutable, safe from any thread.
#include "gpu/Sampler.hpp"

namespace qm {

inline const gpu::Sampler& rLinearClamp() {
    static const gpu::Sampler s = [] {
        gpu::SamplerDescriptor d;
        d.minFilter = gpu::SamplerMinMagFilter::linear;
        d.magFilter = gpu::SamplerMinMagFilter::linear;
        return gpu::Sampler(d);
    }();
    return s;
}

inline const gpu::Sampler& rNearestClamp() {
    static const gpu::Sampler s{gpu::SamplerDescriptor{}};
    return s;
}

} // namespace qm
