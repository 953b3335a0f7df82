#pragma once
// The tone kernels: `tonemap` (bytes for saving), `tonemapTexture` (the screen) and `tonemapConfidence`
// (the screen, with the convergence confidence in alpha). Threadgroups of 8 x 8 over the image; threads
// outside `opts.yz` return at once, and so does a dispatch whose buffers are shorter than the image.
#include "gpu/Kernel.hpp"
#include "gpu/Library.hpp"

namespace qm {

// Buffer 0 source, buffer 1 destination bytes (RGBA, four per pixel), buffer 2 ToneParams.
void tonemap(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);
// Buffer 0 source, buffer 2 ToneParams, texture 0 destination (written as (colour, 1)).
void tonemapTexture(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);
// Buffer 0 source, buffer 1 guideB, buffer 2 ToneParams, buffer 3 accum, buffer 4 the confidence
// parameters C, texture 0 destination (colour, confidence).
void tonemapConfidence(const gpu::ArgumentTable& args, const gpu::ThreadPosition& t);

namespace GPUProgram {
// Registers the three tone kernels under their names.
void addToneKernels(gpu::ProgramTable& table);
} // namespace GPUProgram

} // namespace qm
