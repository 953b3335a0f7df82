#pragma once
// The environment of a render: the sun (at night the moon) placed with the scene's north, the sky map
// generated on the device, its sampling tables and the illuminances derived from them.
//
// `SkyEnvironment` stands for these Renderer fields: `skyBuf`, `skyRowCdf`, `skyColumns`, `skyGuide`,
// `sunIlluminance`, `sunDir`, `sunOn`, `skyIrradiance`, `globalIlluminance`, and the values behind
// `zenithLuminance` and the map's size; the Renderer keeps `environment`, `sunOutBuf` and
// `environmentGeneration` itself. The uniforms' `counts.z`/`counts.w` must carry the size of the map in
// `skyBuf` (`width`/`height`, 0 before a map exists), not the settings read afresh: the lookups index the
// buffer by them, and the settings may change before the next call.
//
// `Renderer::setEnvironment` then reads:
//
//     void Renderer::setEnvironment(const EnvironmentPreset& env) {
//         const float north = scene && scene->north_deg ? *scene->north_deg : 0.0f;
//         SkyEnvironment sky = SkyEnvironment::make({*device, *queue, skyPipeline, sunOutBuf}, env, north,
//                                                   settings.skyWidth, settings.skyHeight, skyBuf);
//         environment = env;
//         skyBuf = sky.skyBuf;
//         skyRowCdf = sky.skyRowCdf;
//         skyColumns = sky.skyColumns;
//         skyGuide = sky.skyGuide;
//         skyMapWidth = sky.width; // new fields: the map's size and its zenith luminance
//         skyMapHeight = sky.height;
//         zenithLuminanceValue = sky.zenithLuminance;
//         sunIlluminance = sky.sunIlluminance;
//         sunDir = sky.sunDir;
//         sunOn = sky.sunOn;
//         skyIrradiance = sky.skyIrradiance;
//         globalIlluminance = sky.globalIlluminance;
//         environmentGeneration += 1;
//         resetAccumulation(false);
//     }
//
// A failure throws before anything is replaced, so the Renderer keeps its previous environment (a reused
// map buffer may then hold a partial sky).
//
// Owner: the renderer's thread. `make` blocks until the device has generated the sky; the buffers are
// read by later work on the same queue, and nothing writes them until the next `make`.
#include <cstdint>
#include <memory>
#include <vector>

#include "gpu/VectorTypes.hpp"
#include "model/EnvironmentPreset.hpp"
#include "model/SkyTables.hpp"
#include "shaders/SkyKernels.hpp"

namespace qm {

namespace gpu {
class Buffer;
class CommandQueue;
class ComputePipelineState;
class Device;
} // namespace gpu

struct SkyEnvironment {
    // What making an environment works with; all owned by the caller.
    struct Inputs {
        gpu::Device& device;
        gpu::CommandQueue& queue;
        std::shared_ptr<gpu::ComputePipelineState> skyPipeline; // `skyGen`
        std::shared_ptr<gpu::Buffer> sunOutBuf;                 // at least 16 bytes
    };

    std::shared_ptr<gpu::Buffer> skyBuf; // width x height float4 radiance
    // The SkyTables in the sampler's form (SkySamplerTables): the row CDF, the interleaved columns, the
    // guide.
    std::shared_ptr<gpu::Buffer> skyRowCdf, skyColumns, skyGuide;
    std::uint32_t width = 0, height = 0; // of the map in skyBuf
    bool finite = false;                 // every texel of the map is finite
    float3 sunIlluminance{0.0f};         // lux after the atmosphere, on a surface facing the sun
    float3 sunDir{0.0f, 1.0f, 0.0f};     // unit, toward the sun (moon)
    bool sunOn = false;
    float3 skyIrradiance{0.0f};                 // lux on an upward horizontal surface
    float3 globalIlluminance{1.0f, 1.0f, 1.0f}; // sky plus the sun's share on the same surface
    float zenithLuminance = 0.0f;               // mean luminance of row 0, cd/m^2

    // Generates the sky for `env` with the sun's azimuth turned by `northDeg`, on a map of skyWidth x
    // skyHeight. `previousSkyBuf` is reused when its length fits the map. Throws RendererError: tooLarge
    // for a size outside 1 to 2^32 - 1 per side or past the device's buffer length, buildFailed when the
    // pipeline or sunOutBuf is missing, an allocation, command buffer or encoder cannot be had, or the
    // generation fails.
    static SkyEnvironment make(const Inputs& inputs, const EnvironmentPreset& env, float northDeg,
                               std::int64_t skyWidth, std::int64_t skyHeight,
                               const std::shared_ptr<gpu::Buffer>& previousSkyBuf);
};

// The column tables sampleSky reads (shaders/Sky.hpp), made from a W x H map's SkyTables: the column CDF
// and the density interleaved per pixel, and each row's guide. Empty for an empty map.
struct SkySamplerTables {
    std::vector<float2> columns;      // W x H
    std::vector<std::uint32_t> guide; // skyGuideSize(H): the rows' guides and the row search's

    static SkySamplerTables make(const SkyTables& tables, std::uint32_t width, std::uint32_t height);
};

// Unit vector toward a sun at elevation `elevationDeg` and compass azimuth `azimuthDeg` + `northDeg`
// (azimuth 0 toward -z, 90 toward +x, y up).
float3 sunDirection(float elevationDeg, float azimuthDeg, float northDeg);

// The generator's record for `env` with the sun along `sunDir` on a W x H map.
SkyParams makeSkyParams(const EnvironmentPreset& env, float3 sunDir, std::uint32_t W, std::uint32_t H);

// Whether the read-back sun record lights the scene.
bool sunIsOn(float4 sunOut, float3 sunDir);

// Integral of L cos(theta) over the upper hemisphere of a W x H map (in double precision); 0 without a map
// or with H <= 1.
float3 computeSkyIrradiance(const float4* sky, std::uint32_t W, std::uint32_t H);

// Mean Rec. 709 luminance of row 0; 0 without a map.
float zenithLuminance(const float4* sky, std::uint32_t W, std::uint32_t H);

} // namespace qm
