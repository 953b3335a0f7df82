#pragma once
// The lamp builder: the scene file's lamp entries become the path tracer's analytic lamp records, proxy
// meshes that stand for the visible fittings (one lamp index per proxy triangle) and the light tree over the
// lamps.
//
// A `LightBuild` is a plain value owned by whoever built it; `build` runs on the caller's thread and never
// fails (unusable entries are repaired or skipped with one warning line each).
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "gpu/VectorTypes.hpp"
#include "model/SceneDescription.hpp"
#include "shaders/ShaderTypes.hpp"

namespace qm {

struct LightBuild {
    using Log = SceneDescription::LogFunction;

    // The unit icosphere: vertices and counter-clockwise (seen from outside) faces.
    struct Icosphere {
        std::vector<float3> vertices;
        std::vector<std::array<std::uint32_t, 3>> faces;
    };

    // An emitter normal cone: unit axis and the cosine of its half-angle (-1 or less: all directions).
    struct NormalCone {
        float3 axis{0.0f, 1.0f, 0.0f};
        float cosTheta = 1.0f;
    };

    // Lamps are addressed by 16 bits in the light-visibility grid's cell entries; entries past this many
    // accepted lamps are skipped with a warning.
    static constexpr std::size_t kMaxLights = 65536;

    std::vector<GPULight> lights;        // one record per accepted lamp, in the light tree's leaf order
    std::vector<float3> positions;       // proxy-mesh vertices, world metres (tightly packed, 12 bytes each)
    std::vector<std::uint32_t> indices;  // proxy triangles, counter-clockwise seen from the emitting side
    std::vector<std::uint32_t> triLight; // per proxy triangle: its lamp's index in `lights`
    std::vector<GPULightNode> nodes;     // the light tree in pre-order; empty without lamps
    float totalLumens = 0.0f;            // flux of the accepted lamps (before the lamp scale)
    int skipped = 0;                     // entries skipped with a warning

    // Validates and converts every entry in order, then builds the light tree. Warnings go to log.
    static LightBuild build(const std::vector<SceneDescription::LightDef>& lights, const Log& log);

    // Append one lamp record, its proxy mesh and its triangles' lamp index; add its flux to the total.
    void addSphere(const std::optional<std::string>& id, float3 centre, float radius, float lumens,
                   float3 color);
    void addQuad(const std::optional<std::string>& id, float3 start, float3 end, float3 normal, float width,
                 float lumens, float3 color);
    void addDisc(const std::optional<std::string>& id, float3 centre, float3 normal, float radius,
                 float lumens, float exponent, float3 color);

    // Builds the light tree (pre-order, path bits in each record), reorders `lights` into leaf order and
    // remaps `triLight`. Without lamps it leaves `nodes` empty and changes nothing else.
    void buildTree();

    // The cosine exponent whose lobe falls to half intensity at the edge of a beam of full angle beamDeg.
    static float cosineExponent(float beamDeg);

    // The union of two normal cones (Conty and Kulla 2018); `a` is the running cone.
    static NormalCone unionCone(const NormalCone& a, const NormalCone& b);

    // The unit icosphere after `subdivisions` rounds of midpoint subdivision (negative counts as 0).
    static Icosphere icosphere(int subdivisions);

    // The icosphere of 2 subdivisions scaled so that every face plane lies at least 1.002 from the centre.
    // Computed once on first use; thread-safe.
    static const Icosphere& enclosingIcosphere();
};

} // namespace qm
