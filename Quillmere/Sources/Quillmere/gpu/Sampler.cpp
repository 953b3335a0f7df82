/*
 * Puts a sampler descriptor's anisotropy and level-of-detail limits in order once, before lookups
 * use them.
 */
#include "gpu/Sampler.hpp"

namespace qm::gpu {

Sampler::Sampler(const SamplerDescriptor& descriptor) : d_(descriptor) {
    d_.maxAnisotropy = std::clamp<std::uint32_t>(d_.maxAnisotropy, 1, kMaxAnisotropy);
    // Negated comparisons also catch NaN, which a plain `<` would let through.
    if (!(d_.lodMinClamp >= 0.0f)) d_.lodMinClamp = 0.0f;
    if (!(d_.lodMaxClamp >= d_.lodMinClamp)) d_.lodMaxClamp = d_.lodMinClamp;
}

} // namespace qm::gpu
