/*
 * Builds the material table of the demo house and the matching list of texture scales.
 * makeMaterials fills one record per Mat value through three small helpers, then adjusts single
 * fields on a few of them, and refuses to return a table with an unnamed entry. Meshes refer to
 * materials by their position in this table, so the table, the Mat enum and the list from uvScales
 * must keep the same order.
 */
#include <stdexcept>

#include "HouseModel.hpp"

namespace qm::house {

namespace {
// Stored in MaterialDef::texture as an index into HouseModel::images, so the order here has to
// agree with the order of the images in that vector.
enum Image : int { ImgOak, ImgTiles, ImgBrick, ImgFabric, ImgRoof };

MaterialDef plain(std::string name, glm::vec3 c, float roughness, float metallic = 0.0f) {
    MaterialDef m;
    m.name = std::move(name);
    m.baseColor = glm::vec4(c, 1.0f);
    m.roughness = roughness;
    m.metallic = metallic;
    return m;
}

// repeatMetres is the width of one texture repeat, while uvScale holds repeats per metre, hence
// the reciprocal: floor tiles at 1.2 m give about 0.83, sofa fabric at 0.12 m about 8.3. It must
// not be zero. The tint goes into baseColor.
MaterialDef textured(std::string name, int image, float repeatMetres, glm::vec3 tint, float roughness) {
    MaterialDef m = plain(std::move(name), tint, roughness);
    m.texture = image;
    m.uvScale = 1.0f / repeatMetres;
    return m;
}

// Zero roughness here is the surface itself; the blur of frosted glass is set separately in
// transmissionRoughness, which stays empty for clear glass. Panes are double-sided so that they
// show from both sides.
MaterialDef glass(std::string name, glm::vec3 tint) {
    MaterialDef m = plain(std::move(name), tint, 0.0f);
    m.transmission = 1.0f;
    m.ior = 1.52f;
    m.doubleSided = true;
    return m;
}
} // namespace

std::vector<MaterialDef> makeMaterials() {
    // Sized up front, so each entry is set by its enum value and the order of the lines below does
    // not matter.
    std::vector<MaterialDef> m(MatCount);
    m[MatBrick] = textured("brick", ImgBrick, 0.9f, {1, 1, 1}, 0.85f);
    m[MatPlaster] = plain("plaster_white", {0.86f, 0.85f, 0.82f}, 0.92f);
    m[MatPaintSage] = plain("paint_sage", {0.45f, 0.52f, 0.42f}, 0.9f);
    m[MatCeiling] = plain("ceiling_paint", {0.88f, 0.88f, 0.87f}, 0.95f);
    m[MatConcrete] = plain("concrete", {0.45f, 0.44f, 0.42f}, 0.9f);
    m[MatOakFloor] = textured("oak_floor", ImgOak, 1.12f, {1, 1, 1}, 0.45f);
    m[MatFloorTiles] = textured("floor_tiles", ImgTiles, 1.2f, {0.75f, 0.74f, 0.72f}, 0.35f);
    m[MatWallTiles] = textured("wall_tiles", ImgTiles, 0.6f, {0.80f, 0.86f, 0.88f}, 0.15f);
    m[MatRoofTiles] = textured("roof_tiles", ImgRoof, 1.2f, {1, 1, 1}, 0.8f);
    m[MatFascia] = plain("fascia_white", {0.85f, 0.85f, 0.84f}, 0.5f);
    m[MatLawn] = plain("lawn_grass", {0.10f, 0.21f, 0.05f}, 0.95f);
    m[MatPaving] = textured("paving", ImgTiles, 2.4f, {0.62f, 0.60f, 0.56f}, 0.85f);
    m[MatGravel] = plain("gravel", {0.42f, 0.39f, 0.33f}, 1.0f);
    m[MatGlass] = glass("glass_clear", {0.96f, 0.98f, 0.97f});
    m[MatGlassFrosted] = glass("glass_frosted", {0.97f, 0.98f, 0.98f});
    m[MatGlassFrosted].transmissionRoughness = 0.35f;
    m[MatWindowFrame] = plain("window_frame_anthracite", {0.08f, 0.085f, 0.09f}, 0.45f);
    m[MatDoorOak] = plain("door_oak", {0.42f, 0.27f, 0.14f}, 0.5f);
    m[MatPaintedWood] = plain("painted_wood_white", {0.83f, 0.83f, 0.81f}, 0.4f);
    m[MatOak] = plain("oak", {0.56f, 0.39f, 0.22f}, 0.55f);
    m[MatWalnut] = plain("walnut", {0.25f, 0.15f, 0.09f}, 0.5f);
    m[MatSofaFabric] = textured("sofa_fabric", ImgFabric, 0.12f, {0.30f, 0.36f, 0.44f}, 0.95f);
    m[MatBedLinen] = textured("bed_linen", ImgFabric, 0.08f, {0.92f, 0.91f, 0.88f}, 0.9f);
    m[MatDuvet] = textured("duvet_fabric", ImgFabric, 0.1f, {0.62f, 0.55f, 0.48f}, 0.95f);
    m[MatRugFabric] = textured("rug_wool", ImgFabric, 0.2f, {0.55f, 0.30f, 0.22f}, 1.0f);
    m[MatSteel] = plain("brushed_steel", {0.78f, 0.77f, 0.76f}, 0.28f, 1.0f);
    m[MatChrome] = plain("chrome", {0.90f, 0.90f, 0.90f}, 0.06f, 1.0f);
    m[MatMirror] = plain("mirror", {0.95f, 0.95f, 0.95f}, 0.0f, 1.0f);
    m[MatCeramic] = plain("ceramic_white", {0.90f, 0.90f, 0.89f}, 0.12f);
    m[MatCabinet] = plain("cabinet_navy", {0.07f, 0.10f, 0.17f}, 0.55f);
    m[MatBlackGlass] = plain("black_glass", {0.02f, 0.02f, 0.02f}, 0.05f);
    m[MatScreen] = plain("tv_screen", {0.02f, 0.02f, 0.03f}, 0.1f);
    // The screen is the one material here that gives off light: a bluish colour with a strength of
    // 2.
    m[MatScreen].emissive = {0.55f, 0.7f, 1.0f};
    m[MatScreen].emissiveStrength = 2.0f;
    m[MatBlackMetal] = plain("black_metal", {0.05f, 0.05f, 0.05f}, 0.4f, 1.0f);
    m[MatBlackMetal].doubleSided = true; // open lamp shades and cups
    m[MatLeaf] = plain("plant_leaf", {0.09f, 0.25f, 0.07f}, 0.6f);
    m[MatTerracotta] = plain("terracotta", {0.55f, 0.27f, 0.16f}, 0.85f);
    m[MatBark] = plain("tree_bark", {0.20f, 0.15f, 0.11f}, 0.95f);
    m[MatFoliage] = plain("tree_foliage", {0.08f, 0.20f, 0.05f}, 0.85f);
    m[MatFoliage].doubleSided = true;
    m[MatHedge] = plain("hedge", {0.06f, 0.17f, 0.05f}, 0.9f);
    m[MatFenceWood] = plain("fence_wood", {0.33f, 0.24f, 0.16f}, 0.9f);
    m[MatBookRed] = plain("book_red", {0.45f, 0.08f, 0.07f}, 0.6f);
    m[MatBookBlue] = plain("book_blue", {0.08f, 0.14f, 0.35f}, 0.6f);
    m[MatBookOchre] = plain("book_ochre", {0.62f, 0.45f, 0.12f}, 0.6f);
    m[MatBookGreen] = plain("book_green", {0.10f, 0.28f, 0.16f}, 0.6f);
    // An enum value added before MatCount without a line above leaves a default record with an
    // empty name, which is caught here instead of showing up as a plain white surface.
    for (const auto& x : m)
        if (x.name.empty()) throw std::logic_error("demo house: a material has no definition");
    return m;
}

// Entry i belongs to material i, so MeshBuilder can look up a scale by the same index it gets as
// `mat`.
std::vector<float> uvScales(const std::vector<MaterialDef>& materials) {
    std::vector<float> s;
    for (const auto& m : materials) s.push_back(m.uvScale);
    return s;
}

} // namespace qm::house
