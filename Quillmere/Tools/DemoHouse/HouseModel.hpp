#pragma once
// The demo house as plain records: materials, pictures, meshes and the node tree, before it is written out.
#include <optional>
#include <string>
#include <vector>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "MeshBuilder.hpp"
#include "Textures.hpp"

namespace qm::house {

struct MaterialDef {
    std::string name;
    glm::vec4 baseColor{1.0f};
    float metallic = 0.0f;
    float roughness = 0.8f;
    glm::vec3 emissive{0.0f};
    std::optional<float> emissiveStrength;
    std::optional<float> transmission;
    std::optional<float> ior;
    std::optional<float> transmissionRoughness; // frosted glass
    bool doubleSided = false;
    int texture = -1;     // index into HouseModel::images
    float uvScale = 1.0f; // texture repeats per metre
};

struct NodeDef {
    std::string name;
    std::string role; // extras.role; empty: none
    int mesh = -1;
    std::vector<int> children;
    std::optional<glm::vec3> translation;
    std::optional<glm::quat> rotation;
    std::optional<glm::vec3> scale;
};

struct HouseModel {
    std::vector<MaterialDef> materials;
    std::vector<TextureImage> images;
    std::vector<MeshData> meshes;
    std::vector<NodeDef> nodes;
    std::vector<int> roots;

    int addMesh(MeshData mesh);
    int addNode(NodeDef node);
    // Every triangle the node tree places (a mesh counts once per node that names it).
    std::size_t placedTriangles() const;
};

// Material indices of the house, in the order of HouseModel::materials.
enum Mat : int {
    MatBrick,
    MatPlaster,
    MatPaintSage,
    MatCeiling,
    MatConcrete,
    MatOakFloor,
    MatFloorTiles,
    MatWallTiles,
    MatRoofTiles,
    MatFascia,
    MatLawn,
    MatPaving,
    MatGravel,
    MatGlass,
    MatGlassFrosted,
    MatWindowFrame,
    MatDoorOak,
    MatPaintedWood,
    MatOak,
    MatWalnut,
    MatSofaFabric,
    MatBedLinen,
    MatDuvet,
    MatRugFabric,
    MatSteel,
    MatChrome,
    MatMirror,
    MatCeramic,
    MatCabinet,
    MatBlackGlass,
    MatScreen,
    MatBlackMetal,
    MatLeaf,
    MatTerracotta,
    MatBark,
    MatFoliage,
    MatHedge,
    MatFenceWood,
    MatBookRed,
    MatBookBlue,
    MatBookOchre,
    MatBookGreen,
    MatCount
};

std::vector<MaterialDef> makeMaterials();
std::vector<float> uvScales(const std::vector<MaterialDef>& materials);

// The whole house.
HouseModel buildHouse();

} // namespace qm::house
