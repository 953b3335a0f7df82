// Loading a one-million-triangle model made in code: a height-field grid with normals, texture
// coordinates and 32-bit indices, under a few nodes with roles.
#include <cmath>
#include <filesystem>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "GLBWriter/GLBWriter.hpp"
#include "model/GLBLoader.hpp"

namespace {

// Writes the model to a temporary file and returns its path; the caller has to remove it.
std::filesystem::path makeModel() {
    constexpr int kCols = 1000, kRows = 500; // 2 x 1000 x 500 = 1,000,000 triangles
    std::vector<std::array<float, 3>> positions, normals;
    std::vector<std::array<float, 2>> uvs;
    // Both loops include their end, since a grid of 1000 x 500 cells has 1001 x 501 = 501,501
    // corners. That is too many for 16-bit indices.
    for (int r = 0; r <= kRows; ++r)
        for (int c = 0; c <= kCols; ++c) {
            const float x = c * 0.05f, z = r * 0.05f, y = 0.2f * std::sin(x) * std::cos(z);
            positions.push_back({x, y, z});
            normals.push_back({0, 1, 0});
            uvs.push_back({c / float(kCols), r / float(kRows)});
        }
    std::vector<std::uint32_t> indices;
    indices.reserve(6u * kCols * kRows);
    for (int r = 0; r < kRows; ++r)
        for (int c = 0; c < kCols; ++c) {
            // The corners of one cell: b is right of a, d is one row on and e is diagonal to a.
            // For r = 1, c = 2 they are 1003, 1004, 2004 and 2005. Both triangles wind so that
            // they face up, in line with the normals.
            const std::uint32_t a = r * (kCols + 1) + c, b = a + 1, d = a + kCols + 1, e = d + 1;
            indices.insert(indices.end(), {a, d, b, b, d, e});
        }
    qm::glbw::Document doc;
    qm::glbw::Primitive prim;
    prim.attributes["POSITION"] = doc.addPositions(positions);
    prim.attributes["NORMAL"] = doc.addNormals(normals);
    prim.attributes["TEXCOORD_0"] = doc.addTexCoords(uvs);
    prim.indices = doc.addIndicesU32(indices);
    qm::glbw::Material m;
    m.name = "terrain";
    prim.material = doc.addMaterial(m);
    qm::glbw::Mesh mesh;
    mesh.primitives.push_back(prim);
    qm::glbw::Node node;
    node.mesh = doc.addMesh(mesh);
    // The grid spans 50 by 25 units from the origin, so this shift centres it.
    node.translation = {{-25, 0, -12.5}};
    node.extras = {{"role", "Site"}};
    qm::glbw::Node root;
    // addNode returns the index that the parent stores, so children are added before their
    // parents.
    root.children = {doc.addNode(node)};
    doc.setDefaultScene(doc.addScene({"", {doc.addNode(root)}}));
    // The process id keeps benchmark processes running at the same time from writing to the same
    // file.
    const auto path =
        std::filesystem::temp_directory_path() / ("qm-bench-model-" + std::to_string(::getpid()) + ".glb");
    doc.write(path);
    return path;
}

void BM_LoadMillionTriangles(benchmark::State& state) {
    // Made before the loop starts, so generating and writing the file is not timed.
    static const std::filesystem::path path = makeModel();
    for (auto _ : state) {
        qm::LoadedModel model = qm::GLBLoader::load(path);
        benchmark::DoNotOptimize(model.indices.data());
        if (model.triangleCount() != 1000000) state.SkipWithError("unexpected triangle count");
    }
    state.counters["triangles"] = 1e6;
    std::filesystem::remove(path);
}
// The fixed count spares the trial runs that would otherwise search for one; the file is removed
// at the end of the first call, so such further calls would not find it.
BENCHMARK(BM_LoadMillionTriangles)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
