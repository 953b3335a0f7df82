#pragma once
// The GPU program: the one table of kernels (and later vertex and fragment functions) that the device
// layer's library is made from. Each section of the program registers its functions here.
#include "gpu/Library.hpp"

namespace qm::GPUProgram {

// The whole program, built on first use; immutable afterwards and safe from any thread.
const gpu::ProgramTable& table();

} // namespace qm::GPUProgram
