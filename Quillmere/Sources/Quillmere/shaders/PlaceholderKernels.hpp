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

// Adds a stand-in for every name of placeholderKernelNames() that `table` lacks, and for the realtime
// renderer's vertex and fragment functions it lacks; the table's own functions are left as they are. The
// kernel stand-ins accept any function constants. A render stand-in's record is one float4 (the position),
// so a pipeline pairs a stand-in with a stand-in (a real vertex function needs its real fragment function).
void addPlaceholderKernels(gpu::ProgramTable& table);

// The message of a kernel stand-in's failure.
std::string placeholderFailure(std::string_view kernel);
// What a render stand-in's failure says after the rasterizer's "vertex function NAME: " or "fragment
// function NAME: ".
std::string placeholderRenderFailure();

} // namespace qm::GPUProgram
