#pragma once
// Stand-ins for kernels whose sections of the program are not written yet. The renderer makes every
// pipeline when it is created, so each kernel it names must exist in the table; a stand-in lets creation
// succeed while any dispatch of it fails its command buffer with an error that names the kernel.
#include <span>
#include <string_view>

#include "gpu/Library.hpp"

namespace qm::GPUProgram {

// The kernels that may be stood in for, in the order the renderer makes their pipelines.
std::span<const std::string_view> placeholderKernelNames();

// Adds a stand-in for every name of placeholderKernelNames() that `table` lacks; the table's own kernels
// are left as they are. The stand-ins accept any function constants.
void addPlaceholderKernels(gpu::ProgramTable& table);

// The message of a stand-in's failure.
std::string placeholderFailure(std::string_view kernel);

} // namespace qm::GPUProgram
