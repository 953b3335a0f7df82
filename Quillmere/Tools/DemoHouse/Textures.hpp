#pragma once
// Seamlessly tiling material pictures made by code (8-bit sRGB RGBA, rows from the top).
#include <cstdint>
#include <string>
#include <vector>

namespace qm::house {

struct TextureImage {
    std::string name;
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgba;
};

namespace Textures {
// Oak floor boards: eight boards across, staggered ends, grain and per-board tone.
TextureImage woodFloor(int size);
// Square glazed tiles, four by four, with grout lines.
TextureImage tiles(int size);
// Stretcher-bond brickwork, four bricks by twelve courses.
TextureImage brick(int size);
// A basket-weave upholstery fabric.
TextureImage fabric(int size);
// Interlocking concrete roof tiles in courses.
TextureImage roofTiles(int size);
} // namespace Textures

} // namespace qm::house
