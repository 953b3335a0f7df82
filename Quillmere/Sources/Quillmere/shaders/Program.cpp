/*
 * Collects the renderer's GPU functions into one table: a private builder passes the same table to
 * each section's registration function in turn, and the public accessor keeps the finished result
 * for every later caller.
 */
#include "shaders/Program.hpp"

#include "shaders/Denoise.hpp"
#include "shaders/EnergyTableKernel.hpp"
#include "shaders/LampShadowKernel.hpp"
#include "shaders/LightGridKernels.hpp"
#include "shaders/PathTraceKernel.hpp"
#include "shaders/ProbeKernels.hpp"
#include "shaders/RasterFrameKernels.hpp"
#include "shaders/RasterPassFunctions.hpp"
#include "shaders/RasterPasses.hpp"
#include "shaders/SkyKernels.hpp"
#include "shaders/TemporalKernels.hpp"
#include "shaders/ToneKernels.hpp"

namespace qm::GPUProgram {

namespace {

gpu::ProgramTable makeTable() {
    gpu::ProgramTable t;
    // Surface model.
    t.addKernel<&dfgGen>("dfgGen");
    // Tone mapping.
    addToneKernels(t);
    // Sky.
    addSkyKernels(t);
    // Denoisers.
    addDenoiseKernels(t);
    addTemporalKernels(t);
    // Light-visibility grid.
    addLightGridKernels(t);
    // Path tracing.
    addPathTraceKernels(t);
    // Realtime renderer: probes and lamp shadow maps.
    addProbeKernels(t);
    addLampShadowKernels(t);
    // Realtime frame.
    addRasterAmbientKernel(t);
    addRasterFrameKernels(t);
    addRasterPassFunctions(t);
    return t;
}

} // namespace

const gpu::ProgramTable& table() {
    // Initialisation of a local static runs once even when several threads arrive together; the
    // others wait for it, so none sees a half-filled table, and the returned reference stays valid
    // until static destruction.
    static const gpu::ProgramTable program = makeTable();
    return program;
}

} // namespace qm::GPUProgram
