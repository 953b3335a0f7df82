#pragma once
// The GPU program: the one table of kernels (and later vertex and fragment functions) that the device
// layer's library is made from. Each section of the program registers its functions here.
#include <optional>
#include <string>
#include <utility>

#include "gpu/Kernel.hpp"
#include "gpu/Library.hpp"

namespace qm::GPUProgram {

// The function-constant index of `kGuides`.
inline constexpr std::uint32_t kGuidesIndex = 0;

// Registers a kernel written as a template on `kGuides`: the variant with the guides is chosen when the
// function is made with the constant true; made with it false, or without constants, the other one.
template <auto WithoutGuides, auto WithGuides>
void addGuidesKernel(gpu::ProgramTable& table, std::string name) {
    table.addFunction(std::move(name),
                      [](const gpu::VariantRequest& r) -> std::optional<gpu::ProgramFunction> {
                          const bool guides = r.boolConstant(kGuidesIndex).value_or(false);
                          return gpu::ProgramFunction{gpu::FunctionType::kernel,
                                                      guides ? gpu::perThreadKernel<WithGuides>()
                                                             : gpu::perThreadKernel<WithoutGuides>()};
                      });
}

// The whole program, built on first use; immutable afterwards and safe from any thread.
const gpu::ProgramTable& table();

} // namespace qm::GPUProgram
