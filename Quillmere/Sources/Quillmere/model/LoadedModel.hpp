#pragma once
// The loaded model: one world-space indexed triangle set with materials, textures and node roles. A plain
// value, built once by GLBLoader and never changed afterwards; safe to read from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gpu/VectorTypes.hpp"

namespace qm {

// A decoded picture: 8-bit RGBA, sRGB-encoded colour with straight alpha, rows from the top.
// Immutable once made; textures that share a source image share one object.
struct ModelImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels; // width * height * 4 bytes
};

struct ModelMaterial {
    std::string name;
    float4 baseColor = float4(1, 1, 1, 1);
    float metallic = 1;
    float roughness = 1;
    float3 emissive = float3(0, 0, 0);
    std::string alphaMode = "OPAQUE";
    float alphaCutoff = 0.5f;
    bool doubleSided = false;
    float transmission = 0;
    float ior = 1.5f;
    std::optional<std::int64_t> baseColorTexture; // index into LoadedModel::textures
    std::int64_t baseColorTexCoord = 0;
    float transmissionRoughness = 0; // frosted glass, in [0, 1]
};

struct ModelTexture {
    std::string name;
    std::shared_ptr<const ModelImage> image; // at most 2048 pixels on the long side; never null
    std::int64_t sourceWidth = 0;            // before shrinking
    std::int64_t sourceHeight = 0;
    std::int64_t wrapS = 10497; // glTF codes: 10497 repeat, 33071 clamp to edge, 33648 mirrored repeat
    std::int64_t wrapT = 10497;
};

struct LoadedModel {
    std::vector<float3> positions;
    std::vector<float3> normals;
    std::vector<float2> uvs;
    std::vector<std::optional<ModelTexture>> textures;
    std::vector<std::string> warnings;
    std::vector<std::uint32_t> indices;
    std::vector<std::uint32_t> triMaterial;
    std::vector<std::uint16_t> triRole;
    std::vector<std::string> roleNames;
    std::vector<ModelMaterial> materials;
    float3 boundsMin = float3(3.4028235e38f);
    float3 boundsMax = float3(-3.4028235e38f);
    float3 coreBoundsMin = float3(3.4028235e38f);
    float3 coreBoundsMax = float3(-3.4028235e38f);
    std::int64_t droppedTriangles = 0;

    std::size_t triangleCount() const { return triMaterial.size(); }

    // Whether some triangle lies more than 0.05 m above the point (a camera's eye indoors).
    bool isUnderRoof(float3 point) const;
    // Per-axis median of sampled triangle corners, clamped to +-10000 m.
    float3 robustCentre() const;
};

} // namespace qm
