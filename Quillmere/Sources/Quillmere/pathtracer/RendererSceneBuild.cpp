// The GPU scene build of the renderer: materials, the triangle loop with the cut-away, emissive records and
// their distribution, the ground quad, the auxiliary set, lamps, buffers and the three acceleration
// structures; and the in-place change of lamp and emissive brightness.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "gpu/AccelerationStructure.hpp"
#include "gpu/AccelerationStructureEncoder.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "pathtracer/Cutaway.hpp"
#include "pathtracer/LightBuild.hpp"
#include "pathtracer/OpaqueTriRecords.hpp"
#include "pathtracer/Renderer.hpp"
#include "support/StringFormat.hpp"

namespace qm {

namespace {

// Largest value a 32-bit index can hold. Sizes are compared with it before they are narrowed to
// std::uint32_t, so an index cannot wrap round to a wrong vertex or record.
constexpr std::uint64_t kMaxIndex = 0xFFFFFFFFull;

// Folds only the ASCII letters A to Z, so the result does not depend on the locale and the bytes
// of a UTF-8 name pass through unchanged.
std::string lowerCased(std::string_view text) {
    std::string out(text);
    for (char& ch : out)
        if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
    return out;
}

// The negated comparison is deliberate: a NaN fails x > lo and so comes out as lo instead of
// spreading into a material row.
float clamp01(float x, float lo = 0.0f, float hi = 1.0f) {
    if (!(x > lo)) return lo;
    return x > hi ? hi : x;
}

// A BLEND material whose alpha is 0.999 or more counts as opaque, so exporting a solid surface in
// blend mode does not make it glass.
bool isBlendGlass(const ModelMaterial& m) {
    return m.alphaMode == "BLEND" && m.baseColor.a < 0.999f;
}
// Decides which geometry set a triangle joins as well as how its row is written, so materialRow
// and the triangle loop must both ask this same function.
bool isGlass(const ModelMaterial& m) {
    return isBlendGlass(m) || m.transmission > 0.01f;
}
// One positive channel is enough; zero, negative and NaN channels do not count.
bool emits(const ModelMaterial& m) {
    return m.emissive.x > 0 || m.emissive.y > 0 || m.emissive.z > 0;
}

// Packs one material for the kernels. params holds roughness, metallic, index of refraction and
// flags; extra holds the texture layer, the transmission roughness and the two wrap values. Glass
// never gets a layer, and opaque rows never get a transmission roughness.
GPUMaterial materialRow(const ModelMaterial& m, float emissiveNits,
                        const std::optional<TextureSet>& textures) {
    GPUMaterial row;
    const bool glass = isGlass(m);
    if (glass) {
        const float3 c(clamp01(m.baseColor.r), clamp01(m.baseColor.g), clamp01(m.baseColor.b));
        // Alpha sets how strongly glass is tinted: each channel moves from the colour's luminance
        // y towards its own value by s. Pure red at alpha 0.5 has y = 0.2126 and becomes about
        // (0.606, 0.106, 0.106); alpha 0 gives a neutral grey, alpha 1 the full colour.
        const float y = 0.2126f * c.r + 0.7152f * c.g + 0.0722f * c.b;
        const float s = clamp01(m.baseColor.a);
        row.baseColor = float4(clamp01(y + (c.r - y) * s), clamp01(y + (c.g - y) * s),
                               clamp01(y + (c.b - y) * s), m.baseColor.a);
    } else {
        // The cap of 0.98 keeps an opaque base colour below total reflection, so light loses some
        // energy at a bounce even on pure white.
        row.baseColor = float4(clamp01(m.baseColor.r, 0.0f, 0.98f), clamp01(m.baseColor.g, 0.0f, 0.98f),
                               clamp01(m.baseColor.b, 0.0f, 0.98f), m.baseColor.a);
    }
    // The w component marks a row that emits. updateLightIntensity relies on it to find the rows
    // to rescale, so it stays 1 whatever the brightness.
    row.emission = emits(m) ? float4(m.emissive * emissiveNits, 1.0f) : float4(0.0f);
    // The flag bits travel as a float; whole numbers up to 2^24 are exact there, so new bits must
    // stay below that.
    const float flags = float((glass ? MAT_GLASS : 0u) | (m.doubleSided ? MAT_DOUBLE_SIDED : 0u));
    row.params = float4(clamp01(m.roughness), clamp01(m.metallic), m.ior, flags);
    // A layer of -1 means untextured. buildScene counts a row as textured when this value is zero
    // or more.
    row.extra = float4(-1.0f, 0.0f, 0.0f, 0.0f);
    if (glass) {
        if (m.transmissionRoughness > 0.001f) row.extra.y = m.transmissionRoughness;
    } else if (m.baseColorTexture && textures) {
        // A texture without a layer in the set leaves the row untextured, with its plain base
        // colour. A layer without a wrap entry gets wrap values of zero.
        const auto layer = textures->layerOfTexture.find(*m.baseColorTexture);
        if (layer != textures->layerOfTexture.end()) {
            const auto wrap = textures->wrapOfTexture.find(*m.baseColorTexture);
            const float2 w = wrap != textures->wrapOfTexture.end() ? wrap->second : float2(0.0f);
            row.extra = float4(float(layer->second), 0.0f, w.x, w.y);
        }
    }
    return row;
}

} // namespace

// Everything one build produces, kept apart from the renderer's members. If buildScene throws,
// this record is dropped and the scene in use stays whole; install moves it over in one go.
struct Renderer::BuiltScene {
    std::shared_ptr<gpu::AccelerationStructure> opAS, auxAS, glassAS;
    std::shared_ptr<gpu::Buffer> opPos, opNrm, opUV, opIdx, opInfo, opTri, auxPos, auxIdx, auxInfo;
    std::shared_ptr<gpu::Buffer> matBuf, lightBuf, nodeBuf, emTriBuf, emCdfBuf;
    // modelMaterialRows leaves out the ground row that buildScene appends, so it is one less than
    // the rows in matBuf.
    std::int64_t texturedMaterials = 0, frostedMaterials = 0, modelMaterialRows = 0;
    std::int64_t lightCount = 0, lightNodes = 0, emissiveCount = 0;
    std::int64_t opaqueTriangles = 0, auxTriangles = 0, glassTriangles = 0;
    std::int64_t hiddenTriangles = 0, clippedTriangles = 0;
    float3 groundAlbedo = defaultGroundAlbedo;
    // The brightness values already multiplied into the lamp and material rows.
    // updateLightIntensity divides by them, so they must describe what the buffers hold, not
    // merely what the settings say.
    float builtLightScale = 1, builtEmissiveNits = 1000;
};

// The elapsed time is written whether or not a set was built, so seconds must point to a valid
// double.
std::optional<TextureSet> Renderer::makeTextures(const LoadedModel& source, double* seconds) const {
    const auto start = std::chrono::steady_clock::now();
    std::optional<TextureSet> set = TextureSet::build(*device, source, log);
    *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return set;
}

// Takes both arguments by value and builds from them first; the renderer's members change only
// after buildScene has returned, so a failed load leaves the previous model, scene and textures in
// place.
void Renderer::load(LoadedModel newModel, SceneDescription newScene) {
    for (const std::string& w : newModel.warnings) log("warning: " + w);

    // The texture array is kept aside until the geometry that refers to its layers has been built.
    double seconds = 0;
    std::optional<TextureSet> newTextures = makeTextures(newModel, &seconds);
    if (!newTextures) newTextures = textures;
    const std::int64_t layers = newTextures ? std::int64_t(newTextures->layerOfTexture.size()) : 0;
    if (layers > 0)
        log(formatted("textures: %lld layer(s) at %lld x %lld px with mips (%.0f MB) in %.2f s",
                      (long long)layers, (long long)newTextures->size, (long long)newTextures->size,
                      double(newTextures->bytes) / 1e6, seconds));
    // The source images are no longer needed once the layers exist. The materials keep their
    // texture keys, which is what later rebuilds look up in the stored set.
    newModel.textures.clear();

    BuiltScene built = buildScene(newModel, &newScene, newTextures);

    // The model must be stored before install, because install bakes the light grid and that reads
    // the model's core bounds.
    model = std::make_shared<const LoadedModel>(std::move(newModel));
    scene = std::move(newScene);
    textures = std::move(newTextures);
    textureLayers = layers;
    install(std::move(built));
    resetAccumulation(false);
}

// Rebuilds from the stored model, scene and textures after a settings change. Without a model it
// still builds the ground quad, so there is something to trace. Unlike load it does not reset the
// accumulation itself.
void Renderer::buildGeometry() {
    static const LoadedModel emptyModel;
    BuiltScene built = buildScene(model ? *model : emptyModel, scene ? &*scene : nullptr, textures);
    install(std::move(built));
}

// Validates the model, fills plain lists on the CPU, copies them into buffers and builds the
// structures last. The list order matters: emissive records hold opaque triangle numbers, and the
// glass structure relies on glass coming first in the auxiliary set. Failures are thrown as
// RendererError before a renderer member is replaced.
Renderer::BuiltScene Renderer::buildScene(const LoadedModel& m, const SceneDescription* sceneFile,
                                          const std::optional<TextureSet>& textureSet) {
    BuiltScene out;
    const std::size_t vertexCount = m.positions.size();
    const std::size_t triangleCount = m.triMaterial.size();

    // A model record whose arrays disagree cannot be traced safely.
    if (m.normals.size() != vertexCount)
        throw RendererError::buildFailed(
            formatted("the model has %zu vertex positions but %zu normals", vertexCount, m.normals.size()));
    // Dividing the index count avoids multiplying an unchecked triangle count; once this holds,
    // triangleCount * 3 below cannot overflow or read past the indices. Surplus indices are
    // ignored.
    if (triangleCount > m.indices.size() / 3)
        throw RendererError::buildFailed(formatted("the model has %zu triangles but only %zu vertex indices",
                                                   triangleCount, m.indices.size()));
    for (std::size_t i = 0; i < triangleCount * 3; ++i)
        if (m.indices[i] >= vertexCount)
            throw RendererError::buildFailed(
                formatted("model triangle %zu uses vertex %u of %zu", i / 3, m.indices[i], vertexCount));
    for (std::size_t t = 0; t < triangleCount; ++t)
        if (m.triMaterial[t] >= m.materials.size())
            throw RendererError::buildFailed(formatted("model triangle %zu uses material %u of %zu", t,
                                                       m.triMaterial[t], m.materials.size()));
    // Leaves room for what is added later: one ground row after the materials and four ground
    // vertices after the model's.
    if (m.materials.size() >= kMaxIndex || vertexCount > kMaxIndex - 4)
        throw RendererError::buildFailed("the model has too many materials or vertices for 32-bit indices");

    // Materials, then the ground row.
    const float nits = settings.emissiveNits;
    std::vector<GPUMaterial> materials;
    materials.reserve(m.materials.size() + 1);
    for (const ModelMaterial& mat : m.materials) {
        materials.push_back(materialRow(mat, nits, textureSet));
        // Counted from the finished rows, so a material whose texture has no layer is not reported
        // as textured.
        if (materials.back().extra.x >= 0) ++out.texturedMaterials;
        if (materials.back().extra.y > 0) ++out.frostedMaterials;
    }
    out.modelMaterialRows = std::int64_t(m.materials.size());
    // The first material named lawn_grass, in whatever letter case, that is untextured, not glass
    // and not emitting lends its colour to the ground. If none qualifies, the default albedo
    // stays.
    for (const ModelMaterial& mat : m.materials) {
        if (lowerCased(mat.name) != "lawn_grass") continue;
        if (mat.baseColorTexture || isBlendGlass(mat) || mat.transmission > 0.01f || emits(mat)) continue;
        out.groundAlbedo =
            float3(clamp01(mat.baseColor.r, 0.01f, 0.98f), clamp01(mat.baseColor.g, 0.01f, 0.98f),
                   clamp01(mat.baseColor.b, 0.01f, 0.98f));
        break;
    }
    // The ground row comes after the model's rows, so a triangle's material number is also its row
    // number without any remapping.
    const std::uint32_t groundRow = std::uint32_t(m.materials.size());
    GPUMaterial ground;
    ground.baseColor = float4(out.groundAlbedo, 1.0f);
    ground.emission = float4(0.0f);
    ground.params = float4(0.95f, 0.0f, 1.5f, float(MAT_DOUBLE_SIDED));
    ground.extra = float4(-1.0f, 0.0f, 0.0f, 0.0f);
    materials.push_back(ground);

    // Hidden materials, the view and the roles.
    CutSettings cutSettings;
    cutSettings.hideMaterials = settings.hideMaterials;
    cutSettings.cutaway = settings.cutaway;
    cutSettings.hideRoof = settings.hideRoof;
    cutSettings.clipAbove = settings.clipAbove;
    // One cut serves the whole build: it trims the triangles here, filters the lamps further down
    // and supplies the counters and the summary text, so geometry and lamps follow the same view.
    SceneCut cut(m, cutSettings, log);

    // Vertex arrays; clipping appends to them.
    std::vector<float3> positions = m.positions;
    std::vector<float3> normals = m.normals;
    // UVs are used only when there is one for each vertex; otherwise zeros stand in, keeping the
    // three arrays the same length.
    std::vector<float2> uvs =
        m.uvs.size() == vertexCount ? m.uvs : std::vector<float2>(vertexCount, float2(0.0f));
    CutVertices vertices{positions, normals, uvs};

    std::vector<std::uint32_t> opIdx;
    // The six extra places are for the two ground triangles.
    opIdx.reserve(m.indices.size() + 6);
    // One entry per opaque triangle: its material row and its emissive record or NO_EMISSIVE.
    // Entry i belongs to indices 3i to 3i + 2, so both lists must grow together.
    std::vector<uint2> opInfo;
    std::vector<packed_float3> auxPos;
    std::vector<std::uint32_t> auxIdx;
    std::vector<uint2> auxInfo;
    std::vector<GPUEmissiveTri> emTris;
    // Runs parallel to emTris. Double precision keeps small powers from vanishing when many are
    // summed.
    std::vector<double> emPower;

    // The triangle loop.
    for (std::size_t t = 0; t < triangleCount; ++t) {
        const std::uint32_t mi = m.triMaterial[t];
        const ModelMaterial& mat = m.materials[mi];
        const bool glass = isGlass(mat);
        // Glass is left out of the emissive list even when its material emits, since those records
        // refer to opaque triangles only.
        const bool emissive = !glass && emits(mat);
        // Returns the corners that survive, in threes. A count of zero drops the triangle, and
        // clipping can turn one triangle into several, which all keep the material mi.
        const TriangleIndices<12> kept =
            cut.cut(t, mi, m.indices[3 * t], m.indices[3 * t + 1], m.indices[3 * t + 2], vertices);
        for (std::size_t k = 0; k < kept.count; k += 3) {
            const std::uint32_t a = kept.indices[k], b = kept.indices[k + 1], c = kept.indices[k + 2];
            if (glass) {
                if (auxPos.size() > kMaxIndex - 3)
                    throw RendererError::buildFailed("too many glass triangles for 32-bit indices");
                // Glass corners are copied rather than shared, so the auxiliary indices simply
                // count up: the second triangle has base 3 and uses 3, 4 and 5.
                const std::uint32_t base = std::uint32_t(auxPos.size());
                auxPos.push_back(positions[a]);
                auxPos.push_back(positions[b]);
                auxPos.push_back(positions[c]);
                auxIdx.insert(auxIdx.end(), {base, base + 1, base + 2});
                auxInfo.push_back(uint2(AUX_GLASS, mi));
                continue;
            }
            std::uint32_t record = NO_EMISSIVE;
            if (emissive) {
                const float3 p0 = positions[a], p1 = positions[b], p2 = positions[c];
                // Half the length of this cross product is the area, and its direction is the side
                // given by the winding, which the flip test below needs.
                const float3 cr = glm::cross(p1 - p0, p2 - p0);
                const float area = 0.5f * glm::length(cr);
                // A sliver too small to sample, or one with a NaN area, stays in the opaque set
                // but gets no record.
                if (area > 1e-10f) {
                    if (opInfo.size() > kMaxIndex || emTris.size() >= kMaxIndex)
                        throw RendererError::buildFailed("too many emissive triangles for 32-bit indices");
                    GPUEmissiveTri e;
                    // The size before the push is the number this triangle is about to receive, so
                    // nothing may be added to opInfo between here and the push at the end of the
                    // loop.
                    e.tri = std::uint32_t(opInfo.size());
                    e.area = area;
                    const bool twoSided = mat.doubleSided && !settings.emissiveOneSided;
                    // Only the direction of the summed vertex normals matters. When it opposes the
                    // winding the record is flipped; when the normals nearly cancel out, the
                    // winding is kept.
                    const float3 n = normals[a] + normals[b] + normals[c];
                    e.flags = (twoSided ? EM_TWO_SIDED : 0u) |
                              (glm::length(n) > 1e-6f && glm::dot(cr, n) < 0.0f ? EM_FLIP : 0u);
                    const float3 le = mat.emissive * nits;
                    const float k2 = twoSided ? 2.0f : 1.0f;
                    // Power of a diffuse emitter: area times pi times luminance, doubled when both
                    // sides shine. A one-sided area of 0.5 at luminance 1000 gives about 1571.
                    // These values only weigh the triangles against each other.
                    emPower.push_back(
                        double(k2 * area * PI * (0.2126f * le.r + 0.7152f * le.g + 0.0722f * le.b)));
                    // Links both ways: opInfo leads to the record and the record's tri leads back
                    // to the triangle.
                    record = std::uint32_t(emTris.size());
                    emTris.push_back(e);
                }
            }
            opIdx.insert(opIdx.end(), {a, b, c});
            opInfo.push_back(uint2(mi, record));
        }
    }

    // The ground quad, facing up.
    {
        // The quad reaches 3000 units each way from the model's centre in x and z, but its height
        // is fixed and does not follow the model.
        const float3 c = m.robustCentre();
        // Checked again because clipping may have added vertices since the test at the top.
        if (positions.size() > kMaxIndex - 4)
            throw RendererError::buildFailed("too many vertices for 32-bit indices");
        const std::uint32_t n = std::uint32_t(positions.size());
        const float y = -0.09f;
        positions.push_back(float3(c.x - 3000.0f, y, c.z - 3000.0f));
        positions.push_back(float3(c.x + 3000.0f, y, c.z - 3000.0f));
        positions.push_back(float3(c.x + 3000.0f, y, c.z + 3000.0f));
        positions.push_back(float3(c.x - 3000.0f, y, c.z + 3000.0f));
        for (int i = 0; i < 4; ++i) {
            normals.push_back(float3(0.0f, 1.0f, 0.0f));
            uvs.push_back(float2(0.0f));
        }
        // This corner order makes the cross product of the edges point to +y, matching the normals
        // pushed above. Swapping two corners would turn the winding downwards.
        opIdx.insert(opIdx.end(), {n, n + 2, n + 1, n, n + 3, n + 2});
        opInfo.push_back(uint2(groundRow, NO_EMISSIVE));
        opInfo.push_back(uint2(groundRow, NO_EMISSIVE));
    }

    // The emissive distribution.
    std::vector<float> emCdf;
    {
        double total = 0;
        for (double p : emPower) total += p;
        // With no power to share out, dividing by the total would be meaningless. The records are
        // dropped and the links to them are cleared as well, or triangles would point into an
        // empty list. The negated test also catches a NaN total.
        if (emTris.empty() || !(total > 0)) {
            emTris.clear();
            for (uint2& info : opInfo) info.y = NO_EMISSIVE;
        } else {
            emCdf.reserve(emTris.size());
            // Each entry holds the share of power up to and including its triangle, and pmf holds
            // its own share. Powers 1 and 3 give the cumulative values 0.25 and 1 with pmf 0.25
            // and 0.75.
            double running = 0;
            for (std::size_t i = 0; i < emTris.size(); ++i) {
                running += emPower[i];
                emCdf.push_back(float(running / total));
                emTris[i].pmf = float(emPower[i] / total);
            }
            // Rounding could leave the last entry just under 1, and a random number above it would
            // then find no triangle.
            emCdf.back() = 1.0f;
        }
    }

    // Lamps.
    LightBuild lamps;
    if (settings.sceneLights) {
        std::vector<SceneDescription::LightDef> lights;
        if (sceneFile) lights = sceneFile->lightList();
        if (!settings.disabledRooms.empty())
            std::erase_if(lights, [&](const SceneDescription::LightDef& l) {
                return settings.disabledRooms.count(l.room.value_or("")) != 0;
            });
        lights = cut.filterLights(std::move(lights), log);
        lamps = LightBuild::build(lights, log);
        // Applied after the build, so the tree nodes keep their unscaled values. One common factor
        // does not change how the lamps compare with each other.
        if (settings.lightScale != 1.0f)
            for (GPULight& l : lamps.lights) l.radiance *= settings.lightScale;
    }

    // The auxiliary set's second half: the lamps' proxy meshes, or a placeholder far below the scene.
    out.glassTriangles = std::int64_t(auxInfo.size());
    // Taking the shorter list means each proxy triangle has both three indices and a lamp number;
    // leftovers are ignored.
    const std::size_t proxyTriangles = std::min(lamps.indices.size() / 3, lamps.triLight.size());
    for (std::size_t k = 0; k < proxyTriangles; ++k) {
        if (auxPos.size() > kMaxIndex - 3)
            throw RendererError::buildFailed("too many light-proxy triangles for 32-bit indices");
        const std::uint32_t base = std::uint32_t(auxPos.size());
        for (int j = 0; j < 3; ++j) {
            const std::uint32_t v = lamps.indices[3 * k + j];
            if (v >= lamps.positions.size())
                throw RendererError::buildFailed("light proxy vertex out of range");
            auxPos.push_back(lamps.positions[v]);
        }
        auxIdx.insert(auxIdx.end(), {base, base + 1, base + 2});
        auxInfo.push_back(uint2(AUX_LIGHT, lamps.triLight[k]));
    }
    // SceneBindings::make refuses a scene without an auxiliary structure, so one tiny triangle is
    // supplied when there is neither glass nor a lamp proxy. It counts in auxTriangles but not in
    // glassTriangles.
    if (auxInfo.empty()) {
        auxPos = {packed_float3(0.0f, -10000.0f, 0.0f), packed_float3(0.001f, -10000.0f, 0.0f),
                  packed_float3(0.0f, -10000.0f, 0.001f)};
        auxIdx = {0, 1, 2};
        auxInfo.push_back(uint2(2, 0));
    }

    // Buffers, each a copy of its finished list; an empty list still gets a small buffer.
    const auto buf = [&](const char* name, const void* data, std::size_t count, std::size_t stride) {
        // Tests by division so that count * stride cannot overflow and yield a buffer that is too
        // small.
        if (count > std::numeric_limits<std::size_t>::max() / stride)
            throw RendererError::buildFailed(formatted("the %s buffer would be too large", name));
        const std::size_t bytes = count * stride;
        std::shared_ptr<gpu::Buffer> b = count > 0 ? device->makeBuffer(data, bytes, gpu::StorageMode::shared)
                                                   : device->makeBuffer(std::max<std::size_t>(stride, 16));
        if (!b)
            throw RendererError::buildFailed(formatted("could not allocate the %s buffer (%zu bytes)", name,
                                                       std::max<std::size_t>(bytes, 16)));
        b->setLabel(name);
        return b;
    };
    // buildAS reads vertices at a stride of 12 bytes, so positions must go up as three tightly
    // packed floats.
    const std::vector<packed_float3> posFlat(positions.begin(), positions.end());
    const std::vector<packed_float3> nrmFlat(normals.begin(), normals.end());
    out.opPos = buf("opPos", posFlat.data(), posFlat.size(), sizeof(packed_float3));
    out.opNrm = buf("opNrm", nrmFlat.data(), nrmFlat.size(), sizeof(packed_float3));
    out.opUV = buf("opUV", uvs.data(), uvs.size(), 8);
    out.opIdx = buf("opIdx", opIdx.data(), opIdx.size(), 4);
    out.opInfo = buf("opInfo", opInfo.data(), opInfo.size(), 8);
    // The path tracer's records, filled in place (a zeroed buffer) from the finished lists.
    out.opTri = buf("opTri", nullptr, opInfo.size(), sizeof(GPUOpaqueTri));
    // The records are written straight into shared memory, so opTri must be allocated with one
    // record per opInfo entry first. False means the lists do not fit together, and the build
    // stops.
    if (!fillOpaqueTriRecords({posFlat, nrmFlat, uvs, opIdx, opInfo},
                              {out.opTri->contentsAs<GPUOpaqueTri>(), opInfo.size()}))
        throw RendererError::buildFailed("the opaque triangle records disagree with the vertex arrays");
    // Counted in single floats, three per vertex, which gives the same bytes as 12-byte positions.
    out.auxPos = buf("auxPos", auxPos.data(), auxPos.size() * 3, 4);
    out.auxIdx = buf("auxIdx", auxIdx.data(), auxIdx.size(), 4);
    out.auxInfo = buf("auxInfo", auxInfo.data(), auxInfo.size(), 8);
    out.matBuf = buf("matBuf", materials.data(), materials.size(), sizeof(GPUMaterial));
    out.lightBuf = buf("lightBuf", lamps.lights.data(), lamps.lights.size(), sizeof(GPULight));
    out.nodeBuf = buf("nodeBuf", lamps.nodes.data(), lamps.nodes.size(), sizeof(GPULightNode));
    out.emTriBuf = buf("emTriBuf", emTris.data(), emTris.size(), sizeof(GPUEmissiveTri));
    out.emCdfBuf = buf("emCdfBuf", emCdf.data(), emCdf.size(), 4);

    // Counters.
    out.lightCount = std::int64_t(lamps.lights.size());
    out.lightNodes = std::int64_t(lamps.nodes.size());
    // Recorded from the same settings that scaled the rows above, as the base for later in-place
    // changes.
    out.builtLightScale = settings.lightScale;
    out.builtEmissiveNits = settings.emissiveNits;
    out.emissiveCount = std::int64_t(emTris.size());
    out.opaqueTriangles = std::int64_t(opInfo.size());
    out.auxTriangles = std::int64_t(auxInfo.size());
    out.hiddenTriangles = cut.counters().hiddenTriangles();
    out.clippedTriangles = cut.counters().clippedTriangles();

    // Acceleration structures; the glass structure shares the auxiliary buffers, so a primitive index names
    // the same auxiliary triangle in both.
    out.opAS = buildAS(out.opPos, out.opIdx, out.opaqueTriangles);
    out.auxAS = buildAS(out.auxPos, out.auxIdx, out.auxTriangles);
    // Glass fills the front of the auxiliary set, so a shorter triangle count is enough to select
    // it: with 40 glass and 10 proxy triangles, auxAS covers 50 and glassAS the first 40. Without
    // glass it shares auxAS, which keeps the pointer non-null.
    out.glassAS = out.glassTriangles >= 1 ? buildAS(out.auxPos, out.auxIdx, out.glassTriangles) : out.auxAS;

    // The summary line.
    std::string suffix = cut.summarySuffix(log);
    if (out.texturedMaterials > 0)
        suffix += formatted(", %lld textured material(s)", (long long)out.texturedMaterials);
    if (out.frostedMaterials > 0)
        suffix += formatted(", %lld frosted glass material(s)", (long long)out.frostedMaterials);
    if (out.groundAlbedo != defaultGroundAlbedo)
        suffix += formatted(", ground plane lawn_grass (%.3f, %.3f, %.3f)", double(out.groundAlbedo.r),
                            double(out.groundAlbedo.g), double(out.groundAlbedo.b));
    // totalLumens comes from the lamp build, before scaling, so the scale is multiplied in here to
    // report the brightness in use.
    log(formatted("geometry: %lld opaque tris, %lld glass/light-proxy tris, %lld lights (%.0f lm, %lld tree "
                  "nodes), "
                  "%lld emissive tris",
                  (long long)out.opaqueTriangles, (long long)out.auxTriangles, (long long)out.lightCount,
                  double(lamps.totalLumens * settings.lightScale), (long long)out.lightNodes,
                  (long long)out.emissiveCount) +
        suffix);
    if (lamps.skipped > 0)
        log("warning: " + std::to_string(lamps.skipped) + " scene light(s) skipped - see the warnings above");
    return out;
}

// Replaces the whole scene with plain moves and copies before anything reads it. Leaving out a
// field here would mix old and new data, so a new BuiltScene member needs a line here too.
void Renderer::install(BuiltScene&& b) {
    opAS = std::move(b.opAS);
    auxAS = std::move(b.auxAS);
    glassAS = std::move(b.glassAS);
    opPos = std::move(b.opPos);
    opNrm = std::move(b.opNrm);
    opUV = std::move(b.opUV);
    opIdx = std::move(b.opIdx);
    opInfo = std::move(b.opInfo);
    opTri = std::move(b.opTri);
    auxPos = std::move(b.auxPos);
    auxIdx = std::move(b.auxIdx);
    auxInfo = std::move(b.auxInfo);
    matBuf = std::move(b.matBuf);
    lightBuf = std::move(b.lightBuf);
    nodeBuf = std::move(b.nodeBuf);
    emTriBuf = std::move(b.emTriBuf);
    emCdfBuf = std::move(b.emCdfBuf);
    texturedMaterials = b.texturedMaterials;
    frostedMaterials = b.frostedMaterials;
    modelMaterialRows = b.modelMaterialRows;
    lightCount = b.lightCount;
    lightNodes = b.lightNodes;
    emissiveCount = b.emissiveCount;
    opaqueTriangles = b.opaqueTriangles;
    auxTriangles = b.auxTriangles;
    glassTriangles = b.glassTriangles;
    hiddenTriangles = b.hiddenTriangles;
    clippedTriangles = b.clippedTriangles;
    groundAlbedo = b.groundAlbedo;
    builtLightScale = b.builtLightScale;
    builtEmissiveNits = b.builtEmissiveNits;

    // Runs after the assignments, because the grid is baked from the members just installed.
    buildLightGrid();
    geometryGeneration += 1;
}

// Hands the bake its own references to the current buffers along with the settings that shape it.
// Without a model, the bounds keep their default values.
void Renderer::buildLightGrid() {
    LightGridInputs in;
    in.device = device;
    in.queue = queue;
    in.pipeline = lightGridPipeline;
    // The bindings are made when the bake calls this, not now. It captures this, so the renderer
    // must outlive any use of the function.
    in.sceneBindings = [this] { return sceneBindings(); };
    in.lightBuf = lightBuf;
    in.emTriBuf = emTriBuf;
    in.opPos = opPos;
    in.opIdx = opIdx;
    in.lightCount = lightCount;
    in.emissiveCount = emissiveCount;
    in.glassTriangles = glassTriangles;
    if (model) {
        in.coreBoundsMin = model->coreBoundsMin;
        in.coreBoundsMax = model->coreBoundsMax;
    }
    in.neeMode = settings.neeMode;
    in.lightGridCell = settings.lightGridCell;
    in.lightGridRays = settings.lightGridRays;
    in.asyncLightGrid = asyncLightGrid;
    in.log = log;
    grid->buildLightGrid(in);
}

// Builds over the first `triangles` triangles of the index buffer, which is how a shorter count
// yields the glass structure. It blocks until the GPU has finished, so the caller gets a complete
// structure or an exception.
std::shared_ptr<gpu::AccelerationStructure> Renderer::buildAS(const std::shared_ptr<gpu::Buffer>& positions,
                                                              const std::shared_ptr<gpu::Buffer>& indices,
                                                              std::int64_t triangles) {
    gpu::PrimitiveAccelerationStructureDescriptor descriptor;
    descriptor.geometry.vertexBuffer = positions;
    descriptor.geometry.vertexStride = 12;
    descriptor.geometry.indexBuffer = indices;
    descriptor.geometry.triangleCount = std::size_t(triangles);

    const gpu::AccelerationStructureSizes sizes = gpu::accelerationStructureSizes(descriptor);
    std::shared_ptr<gpu::AccelerationStructure> structure = gpu::AccelerationStructure::make();
    // Working memory for the GPU alone, at least 16 bytes so that the request is never empty. It
    // must live until the build completes, which the wait below ensures.
    std::shared_ptr<gpu::Buffer> scratch = device->makeBuffer(
        std::max<std::size_t>(sizes.buildScratchBufferSize, 16), gpu::StorageMode::private_);
    // Each object is made only if the one before it exists, so a single check of the encoder
    // covers the scratch buffer and command buffer too.
    std::shared_ptr<gpu::CommandBuffer> cb = scratch ? queue->makeCommandBuffer() : nullptr;
    std::shared_ptr<gpu::AccelerationStructureEncoder> encoder =
        cb ? gpu::AccelerationStructureEncoder::make(cb) : nullptr;
    if (!structure || !encoder) throw RendererError::buildFailed("could not allocate acceleration structure");

    encoder->build(structure, descriptor, scratch, 0);
    encoder->endEncoding();
    cb->commit();
    // The outcome is known only after completion; reading the error earlier could miss a failed
    // build.
    cb->waitUntilCompleted();
    if (const auto error = cb->error(); error || cb->status() == gpu::CommandBufferStatus::error)
        throw RendererError::buildFailed("acceleration structure build failed: " +
                                         (error ? error->description : std::string("unknown error")));
    return structure;
}

// Rescales the existing rows instead of rebuilding the geometry. False means that nothing was
// changed. A new value is applied as a ratio to the built one, so both must be positive: a row
// scaled to zero could not be brought back by multiplying.
bool Renderer::updateLightIntensity(float s, float e) {
    if (!lightBuf || !matBuf) return false;
    if (!(s > 0) || !std::isfinite(s) || !(builtLightScale > 0) || !std::isfinite(e)) return false;
    if (emissiveCount > 0 && (!(e > 0) || !(builtEmissiveNits > 0))) return false;

    // Queued work may still read the current rows: the new rows go into new buffers, which work encoded
    // from now on binds, so no kernel ever sees a row change under it.
    std::shared_ptr<gpu::Buffer> newLights = lightBuf;
    std::shared_ptr<gpu::Buffer> newMaterials = matBuf;
    // Rows built at scale 2 and now wanted at 3 are multiplied by 1.5.
    const float r = s / builtLightScale;
    if (lightCount >= 1 && r != 1.0f) {
        // The smaller of the counter and the buffer's capacity, so the loop cannot run past the
        // end.
        const std::size_t count =
            std::min<std::size_t>(std::size_t(lightCount), lightBuf->length() / sizeof(GPULight));
        newLights = device->makeBuffer(lightBuf->contents(), lightBuf->length(), gpu::StorageMode::shared);
        if (!newLights) return false;
        GPULight* rows = newLights->contentsAs<GPULight>();
        for (std::size_t i = 0; i < count; ++i) rows[i].radiance *= r;
        newLights->setLabel(lightBuf->label());
    }
    if (emissiveCount >= 1 && e != builtEmissiveNits) {
        // Emissive triangles all change by the same factor, which cancels out in their shares of
        // the total. The cumulative table and pmf values therefore stay valid and are not
        // rewritten.
        const float q = e / builtEmissiveNits;
        // Stops before the ground row, which does not emit.
        const std::size_t count =
            std::min<std::size_t>(std::size_t(modelMaterialRows), matBuf->length() / sizeof(GPUMaterial));
        newMaterials = device->makeBuffer(matBuf->contents(), matBuf->length(), gpu::StorageMode::shared);
        if (!newMaterials) return false;
        GPUMaterial* rows = newMaterials->contentsAs<GPUMaterial>();
        for (std::size_t i = 0; i < count; ++i)
            if (rows[i].emission.w > 0) {
                rows[i].emission.r *= q;
                rows[i].emission.g *= q;
                rows[i].emission.b *= q;
            }
        newMaterials->setLabel(matBuf->label());
    }
    // Swapped only after both copies have succeeded, so a failed allocation cannot leave lamps and
    // materials at different brightness steps.
    lightBuf = std::move(newLights);
    matBuf = std::move(newMaterials);

    builtLightScale = s;
    // The settings follow, so that the next full build bakes in the same brightness.
    settings.lightScale = s;
    geometryGeneration += 1;
    // Without emissive records the material rows were not rescaled, so the built value must go on
    // describing what they contain.
    if (emissiveCount >= 1) builtEmissiveNits = e;
    settings.emissiveNits = e;
    resetAccumulation(false);
    return true;
}

// Reads the row as the kernels see it, with the light scale already applied. An index out of
// range, or a missing buffer, gives no value.
std::optional<float4> Renderer::lightRadiance(std::int64_t index) const {
    if (!lightBuf || index < 0 || index >= lightCount) return std::nullopt;
    // The small buffer made for an empty lamp list, or a counter larger than the buffer, must not
    // lead to a read past its end.
    if (std::size_t(index) >= lightBuf->length() / sizeof(GPULight)) return std::nullopt;
    return lightBuf->contentsAs<const GPULight>()[index].radiance;
}

} // namespace qm
