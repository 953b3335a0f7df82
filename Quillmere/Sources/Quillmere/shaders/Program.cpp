#include "shaders/Program.hpp"

#include "shaders/EnergyTableKernel.hpp"

namespace qm::GPUProgram {

namespace {

gpu::ProgramTable makeTable() {
    gpu::ProgramTable t;
    // Surface model.
    t.addKernel<&dfgGen>("dfgGen");
    return t;
}

} // namespace

const gpu::ProgramTable& table() {
    static const gpu::ProgramTable program = makeTable();
    return program;
}

} // namespace qm::GPUProgram
