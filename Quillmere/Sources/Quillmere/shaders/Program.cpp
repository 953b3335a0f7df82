#include "shaders/Program.hpp"

#include "shaders/EnergyTableKernel.hpp"
#include "shaders/ToneKernels.hpp"

namespace qm::GPUProgram {

namespace {

gpu::ProgramTable makeTable() {
    gpu::ProgramTable t;
    // Surface model.
    t.addKernel<&dfgGen>("dfgGen");
    // Tone mapping.
    addToneKernels(t);
    return t;
}

} // namespace

const gpu::ProgramTable& table() {
    static const gpu::ProgramTable program = makeTable();
    return program;
}

} // namespace qm::GPUProgram
