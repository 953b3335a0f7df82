// demo-house: writes the demo house model (house.glb) and its scene (scene.json) into a folder.
//   demo-house <folder>              both files
//   demo-house --scene-only <file>   the scene alone (the package's sample scene is this file)
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <unistd.h>

#include "GLBExport.hpp"
#include "HouseModel.hpp"
#include "SceneFile.hpp"

namespace {

// Writes under a temporary name of this process beside the target, then renames it into place, so a
// concurrent build never sees a half-written file.
void writeAtomically(const std::filesystem::path& path, const void* data, std::size_t size) {
    std::filesystem::path tmp = path;
    tmp += ".tmp." + std::to_string(::getpid());
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
        out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    std::filesystem::rename(tmp, path);
}

} // namespace

int main(int argc, char** argv) {
    try {
        if (argc == 3 && std::string(argv[1]) == "--scene-only") {
            const std::string text = qm::house::sceneText();
            writeAtomically(argv[2], text.data(), text.size());
            return 0;
        }
        if (argc != 2) {
            std::fprintf(stderr, "usage: demo-house <folder> | demo-house --scene-only <file>\n");
            return 2;
        }
        const std::filesystem::path dir = argv[1];
        std::filesystem::create_directories(dir);
        const qm::house::HouseModel house = qm::house::buildHouse();
        const auto glb = qm::house::toDocument(house).toGLB();
        writeAtomically(dir / "house.glb", glb.data(), glb.size());
        const std::string text = qm::house::sceneText();
        writeAtomically(dir / "scene.json", text.data(), text.size());
        std::printf("demo-house: %s (%zu triangles, %zu materials, %zu textures, %.1f MB) and scene.json\n",
                    (dir / "house.glb").string().c_str(), house.placedTriangles(), house.materials.size(),
                    house.images.size(), static_cast<double>(glb.size()) / 1e6);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "demo-house: %s\n", e.what());
        return 1;
    }
}
