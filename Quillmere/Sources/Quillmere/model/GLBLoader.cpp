/*
 * Turns a binary glTF file into one LoadedModel with flat arrays of world-space vertices,
 * triangles, materials and textures. Control runs from load through loadBytes, which splits the
 * file into its JSON and BIN chunks, to parse, which runs an Assembler. That prepares materials
 * and textures first, then walks the node tree and appends a transformed copy of a mesh at each
 * visit, taking its numbers from an AccessorReader. The reader's component budget and the
 * Assembler's byte estimate add up over the whole model, and passing either one ends the load with
 * a GLBError.
 */
#include "model/GLBLoader.hpp"
#include "support/TextCase.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <limits>
#include <map>
#include <set>
#include <unordered_map>

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model/JSONRead.hpp"
#include "model/TextureSet.hpp"

namespace qm::GLBLoader {
namespace {

using json = nlohmann::json;
using namespace jsonread;

// These are compared with words from readU32, so the lowest byte comes first in the file: the
// magic is stored as 67 6C 54 46.
constexpr std::uint32_t kMagic = 0x46546C67;
constexpr std::uint32_t kChunkJSON = 0x4E4F534A;
constexpr std::uint32_t kChunkBIN = 0x004E4942;
// Largest absolute coordinate a vertex may have after its world transform.
constexpr float kMaxCoordinate = 100000.0f;

// Joining single bytes makes the result independent of the host's byte order and of the pointer's
// alignment.
std::uint32_t readU32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Sizes of glTF component codes. An unknown code also gets 4 here; the switch in
// AccessorReader::read is what rejects it.
std::size_t componentBytes(std::int64_t componentType) {
    switch (componentType) {
    case 5120:
    case 5121:
        return 1;
    case 5122:
    case 5123:
        return 2;
    default:
        return 4;
    }
}

// A type outside this list counts as one component, so a POSITION accessor of such a type fails
// appendMesh's test for three and its primitive is skipped.
std::int64_t componentsOf(const std::string& type) {
    if (type == "SCALAR") return 1;
    if (type == "VEC2") return 2;
    if (type == "VEC3") return 3;
    if (type == "VEC4") return 4;
    if (type == "MAT4") return 16;
    return 1;
}

// Besides real overruns this also reports negative counts, offsets and strides, and a spent
// component budget.
GLBError overrun(std::int64_t index) {
    return GLBError::badChunk("accessor " + std::to_string(index) + " overruns BIN chunk");
}

void writeStderrLine(const std::string& line) {
    // The newline is joined on first so that the whole line goes out in a single fwrite.
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Standard-error warnings of one kind: the first `kShown` are written, the rest counted and summed up in one
// line at the end, so that a file of a million bad primitives cannot flood the log.
class StderrWarnings {
public:
    static constexpr std::uint64_t kShown = 100;
    explicit StderrWarnings(std::string what) : what_(std::move(what)) {}
    void write(const std::string& line) {
        // The count goes on rising past the limit, because finish derives the number of hidden
        // lines from it.
        if (++count_ <= kShown) writeStderrLine(line);
    }
    // To be called once, after the last write: 250 warnings give 100 lines and then "150 more".
    void finish() const {
        if (count_ > kShown)
            writeStderrLine("warning: " + std::to_string(count_ - kShown) + " more " + what_ + " not shown");
    }

private:
    std::string what_;
    std::uint64_t count_ = 0;
};

GLBError overBudget(const Limits& limits) {
    // The shift turns bytes into whole MiB, rounding down.
    return GLBError::unsupported("model needing more than " + std::to_string(limits.modelBytes >> 20) +
                                 " MiB to load and render (vertices, triangles and textures together)");
}

// What the texture array will hold: one layer per texture a material uses, every layer as large as the
// largest picture needs, with its mip chain.
std::uint64_t textureArrayBytes(const LoadedModel& model) {
    // A set, because materials sharing a texture share one layer.
    std::set<std::int64_t> used;
    std::int64_t longest = 0;
    for (const ModelMaterial& m : model.materials) {
        if (!m.baseColorTexture) continue;
        // The index is used unchecked: run has already cleared references to textures that are out
        // of range or undecoded.
        const auto& texture = model.textures[static_cast<std::size_t>(*m.baseColorTexture)];
        if (!texture || !used.insert(*m.baseColorTexture).second) continue;
        longest = std::max<std::int64_t>({longest, texture->image->width, texture->image->height});
    }
    if (used.empty()) return 0;
    const auto side = static_cast<std::uint64_t>(TextureSet::layerSize(longest));
    // Four bytes per texel, and a mip chain adds about a third. Two textures with a side of 1024
    // give 2 * 1024 * 1024 * 4 / 3 * 4 = 11184808 bytes.
    return used.size() * side * side * 4 / 3 * 4;
}

float4x4 nodeLocalMatrix(const json& node) {
    // A matrix of exactly 16 entries takes precedence over translation, rotation and scale. It is
    // stored by columns, as GLM's are, so entries 12 to 14 land in column 3, the translation.
    if (const json* m = memberArray(node, "matrix"); m && m->size() == 16) {
        float4x4 local(0.0f);
        for (int i = 0; i < 16; ++i) local[i / 4][i % 4] = numberOr((*m)[static_cast<std::size_t>(i)], 0.0f);
        return local;
    }
    // Each part starts as the identity and stays so when its array is absent or has the wrong
    // length.
    float4x4 t(1.0f), r(1.0f), s(1.0f);
    if (const json* v = memberArray(node, "translation"); v && v->size() == 3)
        t[3] = float4(numberOr((*v)[0], 0.0f), numberOr((*v)[1], 0.0f), numberOr((*v)[2], 0.0f), 1.0f);
    if (const json* q = memberArray(node, "rotation"); q && q->size() == 4) {
        const float x = numberOr((*q)[0], 0.0f), y = numberOr((*q)[1], 0.0f), z = numberOr((*q)[2], 0.0f),
                    w = numberOr((*q)[3], 0.0f);
        // Columns of the rotation matrix of the quaternion, as given (not normalised).
        r[0] = float4(1 - 2 * (y * y + z * z), 2 * (x * y + z * w), 2 * (x * z - y * w), 0);
        r[1] = float4(2 * (x * y - z * w), 1 - 2 * (x * x + z * z), 2 * (y * z + x * w), 0);
        r[2] = float4(2 * (x * z + y * w), 2 * (y * z - x * w), 1 - 2 * (x * x + y * y), 0);
    }
    if (const json* v = memberArray(node, "scale"); v && v->size() == 3) {
        s[0][0] = numberOr((*v)[0], 0.0f);
        s[1][1] = numberOr((*v)[1], 0.0f);
        s[2][2] = numberOr((*v)[2], 0.0f);
    }
    // Scale acts first and translation last: with scale 2, a quarter turn about z and translation
    // (5, 0, 0), the point (1, 0, 0) goes to (2, 0, 0), (0, 2, 0) and then (5, 2, 0).
    return t * r * s;
}

// Having no value, as opposed to an empty string, is what lets visit pass on the parent's role and
// appendMesh turn to the mesh's own.
std::optional<std::string> roleOf(const json& object) {
    const json* extras = memberObject(object, "extras");
    if (!extras) return std::nullopt;
    return memberString(*extras, "role");
}

// A list whose every entry is an integer; none when any entry is not.
std::optional<std::vector<std::int64_t>> integerList(const json& object, const char* key) {
    const json* list = memberArray(object, key);
    if (!list) return std::nullopt;
    std::vector<std::int64_t> out;
    out.reserve(list->size());
    for (const json& v : *list) {
        auto i = asInteger(v);
        // One bad entry discards the list: a node then has no children, and a scene falls back to
        // the roots that rootNodes derives.
        if (!i) return std::nullopt;
        out.push_back(*i);
    }
    return out;
}

bool inRange(std::int64_t i, std::size_t n) {
    return i >= 0 && static_cast<std::uint64_t>(i) < n;
}

// Room for `more` elements, growing geometrically so that many small primitives stay linear in time.
template <typename T>
void growFor(std::vector<T>& v, std::size_t more) {
    // With size 90, capacity 100 and 20 more to come, the new capacity is at least max(110, 200) =
    // 200.
    if (v.capacity() - v.size() >= more) return;
    v.reserve(std::max(v.size() + more, 2 * v.capacity()));
}

// Builds one model in one call of run, which moves the result out, so an object serves for a
// single load. It refers to the caller's JSON and bytes without copying them, and both must
// outlive it.
class Assembler {
public:
    Assembler(const json& root, const Bytes& bin, const Limits& limits)
        : root_(root), bin_(bin), limits_(limits), accessorsList_(listOrEmpty(root, "accessors")),
          meshes_(listOrEmpty(root, "meshes")), nodes_(listOrEmpty(root, "nodes")),
          materialsList_(listOrEmpty(root, "materials")), reader_(root, bin, limits.components) {}

    LoadedModel run() {
        // Role 0 is the empty name, the one a mesh gets when neither it nor its nodes name a role.
        model_.roleNames.push_back("");
        roleIds_.emplace("", 0);

        for (std::size_t i = 0; i < materialsList_.size(); ++i)
            model_.materials.push_back(parseMaterial(materialsList_[i], static_cast<std::int64_t>(i)));

        // Textures come before geometry because appendMesh reads texture coordinates just for
        // materials that still have a texture.
        model_.textures = parseTextures(root_, bin_, model_.warnings, limits_);
        for (ModelMaterial& m : model_.materials) {
            if (!m.baseColorTexture) continue;
            const std::int64_t t = *m.baseColorTexture;
            if (!inRange(t, model_.textures.size()) || !model_.textures[static_cast<std::size_t>(t)]) {
                model_.warnings.push_back("material '" + m.name + "': baseColorTexture " + std::to_string(t) +
                                          " is missing or could not be decoded - using baseColorFactor only");
                m.baseColorTexture.reset();
            }
        }
        // Taken before __default and the untextured copies are added, so that a material index
        // from the file cannot reach those.
        fileMaterials_ = model_.materials.size();
        // Keeps the index of the default material, which equals this count, within 32 bits.
        if (fileMaterials_ >= std::numeric_limits<std::uint32_t>::max())
            throw GLBError::unsupported("more than 4294967294 materials");
        defaultMaterial_ = static_cast<std::uint32_t>(fileMaterials_);
        // Drawn on primitives that name no material or one out of range.
        ModelMaterial fallback;
        fallback.name = "__default";
        fallback.baseColor = float4(0.8f, 0.8f, 0.8f, 1.0f);
        fallback.metallic = 0;
        fallback.roughness = 0.9f;
        fallback.doubleSided = true;
        model_.materials.push_back(fallback);

        // Textures take their share first and geometry gets the rest. Refusing an excess here also
        // keeps the later limits_.modelBytes - bytes_ from wrapping around.
        bytes_ = textureArrayBytes(model_);
        if (bytes_ > limits_.modelBytes) throw overBudget(limits_);
        walkRoots();
        modeWarnings_.finish();
        dropWarnings_.finish();

        // A maximum below the minimum marks core bounds that no vertex has widened, as when all
        // kept triangles have the role "site"; the full bounds then stand in.
        if (model_.coreBoundsMax.x < model_.coreBoundsMin.x) {
            model_.coreBoundsMin = model_.boundsMin;
            model_.coreBoundsMax = model_.boundsMax;
        }
        // A plain return of a member would copy the whole model.
        return std::move(model_);
    }

private:
    void walkRoots() {
        const float4x4 identity(1.0f);
        // Must come first: rootNodes, countVisits and visit all read nodeInfo_.
        prepareNodes();
        const std::optional<std::vector<std::int64_t>> roots = rootNodes();
        if (!roots) {
            // Without a node there is no role to inherit either, so each mesh falls back on its
            // own.
            for (std::size_t m = 0; m < meshes_.size(); ++m)
                appendMesh(static_cast<std::int64_t>(m), identity, std::nullopt);
            return;
        }
        // The walk's size first, from the node table alone: a small file whose nodes instance each other
        // over and over fails at once, not after millions of mesh copies.
        std::uint64_t visits = 0;
        // One counter runs across all roots, so the budget covers the walk as a whole, and it is
        // checked before the first mesh is appended.
        for (std::int64_t n : *roots) countVisits(n, 0, visits);
        for (std::int64_t n : *roots) visit(n, identity, 0, std::nullopt);
    }

    // The walk's roots: the default scene's nodes, else every node that is no other node's child; none when
    // the file has no nodes (then every mesh is assembled once, untransformed).
    std::optional<std::vector<std::int64_t>> rootNodes() const {
        const std::int64_t s = integerOr(root_, "scene", 0);
        const json& scenes = listOrEmpty(root_, "scenes");
        // A scene index out of range, or a scene without a usable node list, falls through to the
        // search for parentless nodes.
        if (inRange(s, scenes.size()))
            if (auto roots = integerList(scenes[static_cast<std::size_t>(s)], "nodes")) return roots;
        if (nodes_.empty()) return std::nullopt;
        std::vector<bool> isChild(nodes_.size(), false);
        for (const NodeInfo& node : nodeInfo_)
            for (std::int64_t c : node.children)
                if (inRange(c, nodes_.size())) isChild[static_cast<std::size_t>(c)] = true;
        // Nodes that form a closed cycle are all children of one another, so none becomes a root:
        // 0 -> 1 -> 0 yields an empty list.
        std::vector<std::int64_t> roots;
        for (std::size_t i = 0; i < nodes_.size(); ++i)
            if (!isChild[i]) roots.push_back(static_cast<std::int64_t>(i));
        return roots;
    }

    // What the walk needs of each node, read from the JSON once however often the node is reached.
    struct NodeInfo {
        float4x4 local;
        std::optional<std::int64_t> mesh;
        std::optional<std::string> role;
        std::vector<std::int64_t> children;
    };

    void prepareNodes() {
        nodeInfo_.reserve(nodes_.size());
        for (const json& node : nodes_) {
            NodeInfo info{nodeLocalMatrix(node), memberInteger(node, "mesh"), roleOf(node), {}};
            if (auto children = integerList(node, "children")) info.children = std::move(*children);
            // One entry per node in file order, so a node index from the file is also the index
            // here.
            nodeInfo_.push_back(std::move(info));
        }
    }

    // Whether the walk enters node i at this depth: a node in the table, at most 63 levels below a root.
    bool walks(std::int64_t i, int depth) const { return inRange(i, nodeInfo_.size()) && depth <= 63; }

    // Counts the visits `visit` will make from node i, and fails the load once they pass the budget. The
    // walk itself then stays within it.
    void countVisits(std::int64_t i, int depth, std::uint64_t& visits) const {
        // Must be the same test as in visit, or the count would not match the walk. The depth
        // limit also ends cycles: a root that lists itself once as a child is entered 64 times, at
        // depths 0 to 63.
        if (!walks(i, depth)) return;
        // Thirty nodes that each list the next one twice would already make 2^30 - 1 visits.
        // Throwing during the count bounds the time spent on counting as well.
        if (++visits > limits_.nodeVisits)
            throw GLBError::unsupported("node tree with more than " + std::to_string(limits_.nodeVisits) +
                                        " node visits (nodes instanced too often or in a cycle)");
        for (std::int64_t c : nodeInfo_[static_cast<std::size_t>(i)].children)
            countVisits(c, depth + 1, visits);
    }

    void visit(std::int64_t i, const float4x4& parent, int depth,
               const std::optional<std::string>& inherited) {
        if (!walks(i, depth)) return;
        const NodeInfo& node = nodeInfo_[static_cast<std::size_t>(i)];
        // With the parent on the left, a point passes through the node's own transform first and
        // then through those of its ancestors.
        const float4x4 world = parent * node.local;
        // The nearest role on the path wins. The reference points into nodeInfo_ or at the
        // caller's role, and neither changes during the walk, so no string is copied.
        const std::optional<std::string>& role = node.role ? node.role : inherited;
        // A mesh reached by several nodes is appended again each time, with its own transform and
        // role.
        if (node.mesh) appendMesh(*node.mesh, world, role);
        for (std::int64_t c : node.children) visit(c, world, depth + 1, role);
    }

    std::uint16_t roleID(const std::string& name) {
        // The id is the name's position in roleNames, so a known name must reuse its entry and not
        // be pushed again.
        if (auto it = roleIds_.find(name); it != roleIds_.end()) return it->second;
        const auto id = static_cast<std::uint16_t>(std::min<std::size_t>(model_.roleNames.size(), 65535));
        model_.roleNames.push_back(name);
        roleIds_.emplace(name, id);
        return id;
    }

    std::uint32_t untexturedCopy(std::uint32_t material, std::int64_t mesh) {
        // One copy per textured material, shared by later primitives without coordinates. The
        // warning therefore appears once and names just the first mesh concerned.
        if (auto it = copies_.find(material); it != copies_.end()) return it->second;
        // Copied by value, because the push_back below may reallocate the vector it comes from.
        ModelMaterial copy = model_.materials[material];
        copy.baseColorTexture.reset();
        if (model_.materials.size() >= std::numeric_limits<std::uint32_t>::max())
            throw GLBError::unsupported("more than 4294967294 materials");
        const auto index = static_cast<std::uint32_t>(model_.materials.size());
        model_.warnings.push_back("material '" + copy.name + "' is textured but a primitive of mesh " +
                                  std::to_string(mesh) + " has no usable TEXCOORD_" +
                                  std::to_string(copy.baseColorTexCoord) + " - drawn untextured");
        model_.materials.push_back(std::move(copy));
        copies_.emplace(material, index);
        return index;
    }

    // Appends one world-space copy of mesh m. For each primitive it settles the material, reads
    // the accessors, adds the vertices, then the triangles that refer to them, and last widens the
    // bounds. A primitive of no use is skipped with continue, whereas an unreadable accessor or a
    // spent budget throws and ends the whole load.
    void appendMesh(std::int64_t m, const float4x4& world, const std::optional<std::string>& nodeRole) {
        if (!inRange(m, meshes_.size())) return;
        const json& mesh = meshes_[static_cast<std::size_t>(m)];
        // A role from the node or its ancestors overrides the mesh's own.
        std::string roleText = nodeRole ? *nodeRole : roleOf(mesh).value_or("");
        // Lowercasing comes before the lookup so that "Site" and "site" share an id and both count
        // as site.
        roleText = lowercased(roleText);
        const std::uint16_t role = roleID(roleText);
        const bool site = roleText == "site";

        const float3x3 upper(world);
        const float3x3 normalMatrix = glm::inverse(upper);
        // A zero scale has no inverse and yields infinite or NaN entries. The determinant is then
        // not consulted and the winding stays as stored.
        bool finiteInverse = true;
        for (int c = 0; c < 3; ++c)
            for (int r = 0; r < 3; ++r) finiteInverse = finiteInverse && std::isfinite(normalMatrix[c][r]);
        // The inverse's determinant has the sign of the matrix's own. A mirror such as scale (-1,
        // 1, 1) gives -1, and two corners of each triangle are swapped so that its front side
        // stays the front.
        const bool flip = finiteInverse && glm::determinant(normalMatrix) < 0;
        // The inverse transpose keeps normals perpendicular under uneven scale: with scale (2, 1,
        // 1) the direction (1, 1, 0) becomes (0.5, 1, 0) before it is normalised.
        const float3x3 normalTransform = glm::transpose(normalMatrix);

        const json* primitives = memberArray(mesh, "primitives");
        if (!primitives) return;
        for (const json& prim : *primitives) {
            if (!prim.is_object()) continue;
            // An absent mode means triangles, as does 4, in glTF.
            if (auto mode = memberInteger(prim, "mode"); mode && *mode != 4) {
                modeWarnings_.write("warning: skipping glTF primitive with mode " + std::to_string(*mode) +
                                    " (only triangles)");
                continue;
            }
            const json* attributes = memberObject(prim, "attributes");
            if (!attributes) continue;
            const auto positionAccessor = memberInteger(*attributes, "POSITION");
            if (!positionAccessor) continue;

            std::uint32_t materialIndex = defaultMaterial_;
            if (auto mi = memberInteger(prim, "material"); mi && inRange(*mi, fileMaterials_))
                materialIndex = static_cast<std::uint32_t>(*mi);
            {
                // The reference stays inside this block because untexturedCopy may later
                // reallocate the materials.
                const ModelMaterial& mat = model_.materials[materialIndex];
                // A cut-out material whose own alpha is below its cutoff, say 0.2 against 0.5,
                // would show nothing, since a texture's alpha can just lower it further.
                if (mat.alphaMode == "MASK" && mat.baseColor.w < mat.alphaCutoff) continue;
            }

            // The vertices' share of the budget is known from the declared count, before anything is read.
            const auto declared = static_cast<std::uint64_t>(reader_.declaredCount(*positionAccessor));
            // Dividing what is left, and not multiplying the count, keeps a huge declared count
            // from overflowing.
            if (declared > (limits_.modelBytes - bytes_) / kBytesPerVertex) throw overBudget(limits_);
            const AccessorData pos = reader_.read(*positionAccessor);
            // Positions must arrive as floats. Integers that are not normalised fill uints alone,
            // so such a primitive is skipped.
            if (pos.comps != 3 || pos.floats.empty()) continue;
            const std::int64_t n = pos.count;
            // Guarantees that the subscripts 3 * v to 3 * v + 2 below stay inside the array.
            if (static_cast<std::uint64_t>(n) * 3 > pos.floats.size()) continue;

            std::vector<float> normals;
            // The number of normals is not compared with n; vertices beyond the end of the array
            // get a zero normal in the loop.
            if (auto na = memberInteger(*attributes, "NORMAL")) normals = reader_.read(*na).floats;

            std::vector<float> texcoords;
            bool useUV = false;
            if (model_.materials[materialIndex].baseColorTexture) {
                // The material chooses which coordinate set its texture uses.
                const std::string key =
                    "TEXCOORD_" + std::to_string(model_.materials[materialIndex].baseColorTexCoord);
                if (auto ta = memberInteger(*attributes, key.c_str())) {
                    AccessorData uv = reader_.read(*ta);
                    // A set that does not give exactly one pair per vertex is ignored.
                    if (uv.comps == 2 && uv.count == n) {
                        // Floats are tried first: a normalised unsigned accessor fills both
                        // arrays, and its scaled values are the wanted ones. Plain integers are
                        // taken over unscaled.
                        if (uv.floats.size() == static_cast<std::size_t>(2 * n)) {
                            texcoords = std::move(uv.floats);
                            useUV = true;
                        } else if (uv.uints.size() == static_cast<std::size_t>(2 * n)) {
                            texcoords.assign(uv.uints.begin(), uv.uints.end());
                            useUV = true;
                        }
                    }
                }
                // Changes the material of this primitive alone; others using the same material
                // keep the texture.
                if (!useUV) materialIndex = untexturedCopy(materialIndex, m);
            }

            const std::size_t base = model_.positions.size();
            // Triangle corners are stored as 32-bit indices into the shared vertex array, so base
            // plus any local index has to fit.
            if (base + static_cast<std::uint64_t>(n) > std::numeric_limits<std::uint32_t>::max())
                throw GLBError::unsupported("model with more than 4294967295 vertices");
            const auto count = static_cast<std::size_t>(n);
            // Holds bytes_ at or below modelBytes, which the subtraction in fits relies on.
            if (count > (limits_.modelBytes - bytes_) / kBytesPerVertex) throw overBudget(limits_);
            bytes_ += count * kBytesPerVertex;
            std::vector<bool> valid(count);
            growFor(model_.positions, count);
            growFor(model_.normals, count);
            growFor(model_.uvs, count);
            for (std::size_t v = 0; v < count; ++v) {
                const float4 p4 =
                    world * float4(pos.floats[3 * v], pos.floats[3 * v + 1], pos.floats[3 * v + 2], 1.0f);
                float3 p(p4);
                const bool ok = std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) &&
                                std::max({std::fabs(p.x), std::fabs(p.y), std::fabs(p.z)}) <= kMaxCoordinate;
                // A bad vertex still takes its slot, at the origin, because leaving it out would
                // shift the indices of those after it. Its flag in valid makes the triangles that
                // use it drop out.
                if (!ok) p = float3(0.0f);
                valid[v] = ok;

                float2 uv(0.0f);
                if (useUV && 2 * v + 1 < texcoords.size()) {
                    const float u = texcoords[2 * v], w = texcoords[2 * v + 1];
                    // A pair with an infinite or NaN part becomes (0, 0).
                    if (std::isfinite(u) && std::isfinite(w)) uv = float2(u, w);
                }
                float3 normal(0.0f);
                if (3 * v + 2 < normals.size()) {
                    const float3 t =
                        normalTransform * float3(normals[3 * v], normals[3 * v + 1], normals[3 * v + 2]);
                    const float length = glm::length(t);
                    // Too short a vector has no usable direction; the normal then stays zero, as
                    // it does when the file gives none.
                    if (length > 1e-12f) normal = t / length;
                }
                model_.positions.push_back(p);
                model_.normals.push_back(normal);
                model_.uvs.push_back(uv);
            }

            std::vector<std::uint32_t> generated;
            const std::vector<std::uint32_t>* indices = &generated;
            AccessorData indexData;
            // Just the integer array is used, so an index accessor of floats yields no triangles.
            // A negative index was stored as a huge unsigned number and fails the range test
            // below.
            if (auto ia = memberInteger(prim, "indices")) {
                indexData = reader_.read(*ia);
                indices = &indexData.uints;
            } else {
                // Without an index list the vertices form triangles in order: 0, 1, 2, then 3, 4,
                // 5.
                generated.resize(count);
                for (std::size_t v = 0; v < count; ++v) generated[v] = static_cast<std::uint32_t>(v);
            }
            // One or two indices left over at the end are ignored: 8 indices make 2 triangles.
            const std::size_t triangles = indices->size() / 3;
            const auto fits = [&](std::size_t kept) {
                return model_.triMaterial.size() + kept <= limits_.triangles &&
                       kept <= (limits_.modelBytes - bytes_) / kBytesPerTriangle;
            };
            // The cheap test on the raw number comes first; the indices are counted just when it
            // fails.
            if (triangles > 0 && !fits(triangles)) {
                // Count what would be kept before refusing: skipped corners do not count.
                std::size_t kept = 0;
                for (std::size_t t = 0; t < triangles; ++t)
                    if ((*indices)[3 * t] < count && (*indices)[3 * t + 1] < count &&
                        (*indices)[3 * t + 2] < count)
                        ++kept;
                // Triangles with an invalid vertex are still in this count, so it may exceed what
                // the loop below keeps but cannot fall short of it. Testing this limit separately
                // picks the right message.
                if (model_.triMaterial.size() + kept > limits_.triangles)
                    throw GLBError::unsupported("model with more than " + std::to_string(limits_.triangles) +
                                                " triangles");
                if (!fits(kept)) throw overBudget(limits_);
            }
            const std::size_t trianglesBefore = model_.triMaterial.size();
            std::int64_t dropped = 0;
            const auto b32 = static_cast<std::uint32_t>(base);
            growFor(model_.indices, 3 * triangles);
            growFor(model_.triMaterial, triangles);
            growFor(model_.triRole, triangles);
            // Marks corners of kept triangles, so that unreferenced vertices, and bad ones parked
            // at the origin, do not stretch the bounds.
            std::vector<std::uint8_t> used(count, 0);
            for (std::size_t t = 0; t < triangles; ++t) {
                const std::uint32_t a = (*indices)[3 * t], b = (*indices)[3 * t + 1],
                                    c = (*indices)[3 * t + 2];
                // An index past the primitive's vertices is passed over silently; just bad
                // positions count as dropped.
                if (a >= count || b >= count || c >= count) continue;
                if (!valid[a] || !valid[b] || !valid[c]) {
                    ++dropped;
                    continue;
                }
                // Local indices become global ones: with base 100 the triangle 0, 1, 2 is stored
                // as 100, 101, 102, or as 100, 102, 101 when flipped.
                model_.indices.push_back(b32 + a);
                model_.indices.push_back(b32 + (flip ? c : b));
                model_.indices.push_back(b32 + (flip ? b : c));
                used[a] = used[b] = used[c] = 1;
                // triMaterial and triRole run in parallel, one entry for three entries of indices.
                model_.triMaterial.push_back(materialIndex);
                model_.triRole.push_back(role);
            }
            // Charges the triangles actually kept, not the number the index list promised.
            bytes_ += (model_.triMaterial.size() - trianglesBefore) * kBytesPerTriangle;
            // Bounds over the vertices of the kept triangles.
            float3 lo = model_.boundsMin, hi = model_.boundsMax;
            float3 coreLo = model_.coreBoundsMin, coreHi = model_.coreBoundsMax;
            for (std::size_t v = 0; v < count; ++v) {
                if (!used[v]) continue;
                const float3& p = model_.positions[base + v];
                for (int k = 0; k < 3; ++k) {
                    lo[k] = std::min(lo[k], p[k]);
                    hi[k] = std::max(hi[k], p[k]);
                    // Site geometry widens the full bounds but not the core bounds.
                    if (!site) {
                        coreLo[k] = std::min(coreLo[k], p[k]);
                        coreHi[k] = std::max(coreHi[k], p[k]);
                    }
                }
            }
            model_.boundsMin = lo;
            model_.boundsMax = hi;
            model_.coreBoundsMin = coreLo;
            model_.coreBoundsMax = coreHi;
            if (dropped > 0) {
                // The model keeps the exact total even after the warnings on standard error have
                // reached their limit.
                model_.droppedTriangles += dropped;
                dropWarnings_.write(
                    "warning: mesh " + std::to_string(m) + " (material '" +
                    model_.materials[materialIndex].name + "'): dropped " + std::to_string(dropped) +
                    " triangle(s) with non-finite or out-of-range (> 100 km) vertex positions");
            }
        }
    }

    const json& root_;
    const Bytes& bin_;
    const Limits limits_;
    const json& accessorsList_;
    const json& meshes_;
    const json& nodes_;
    const json& materialsList_;
    // One reader serves the whole model, so repeated reads of the same accessor add up against its
    // budget.
    AccessorReader reader_;
    LoadedModel model_;
    std::unordered_map<std::string, std::uint16_t> roleIds_;
    // From a textured material's index to that of its untextured copy.
    std::map<std::uint32_t, std::uint32_t> copies_;
    std::size_t fileMaterials_ = 0;
    std::uint32_t defaultMaterial_ = 0;
    std::uint64_t bytes_ = 0; // the estimate behind Limits::modelBytes so far
    std::vector<NodeInfo> nodeInfo_;
    StderrWarnings modeWarnings_{"skipped primitives"};
    StderrWarnings dropWarnings_{"meshes with dropped triangles"};
};

// Reads a whole regular file of at most kFileBytes. Failures throw a PlatformError that carries an
// errno code and names the file.
Bytes readFile(const std::filesystem::path& path) {
    auto fail = [&](int code, const std::string& reason) {
        return PlatformError("file", code,
                             "The file \"" + path.filename().string() + "\" couldn't be read: " + reason +
                                 " (" + path.string() + ")");
    };
    auto failErrno = [&](int code) { return fail(code, std::strerror(code)); };
    // Opened without blocking, so that a named pipe without a writer cannot stall the open; only a regular
    // file is read, so a device such as /dev/zero cannot feed the reader without end.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) throw failErrno(errno);
    // Closes the descriptor on return and on each of the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asks the open descriptor, not the path, so the checks concern the very file that is read
    // even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0) throw failErrno(errno);
    if (S_ISDIR(st.st_mode)) throw failErrno(EISDIR);
    if (!S_ISREG(st.st_mode)) throw fail(EINVAL, "it is not a regular file");
    const std::string tooLong = "it is longer than a .glb can be (4 GiB)";
    // Tested before reserve, so that an oversized file cannot first claim its memory.
    if (static_cast<std::uint64_t>(st.st_size) > kFileBytes) throw fail(EFBIG, tooLong);
    // Non-blocking mode was wanted for the open alone, so the flag is removed before reading.
    if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    Bytes data;
    // The reported size is a mere hint for the allocation; the loop below runs until read returns
    // 0.
    data.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[1 << 16];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            // A signal interrupted the call before any data came, so it is repeated.
            if (errno == EINTR) continue;
            throw failErrno(errno);
        }
        if (got == 0) break;
        // A file that grows while it is read is still held to the cap.
        if (data.size() + static_cast<std::size_t>(got) > kFileBytes) throw fail(EFBIG, tooLong);
        data.insert(data.end(), buffer, buffer + got);
    }
    return data;
}

// The JSON library's message without its "[json.exception.<kind>.<id>] " prefix.
std::string jsonDetail(const nlohmann::json::exception& e) {
    const std::string text = e.what();
    const std::size_t close = text.find("] ");
    // Cuts the prefix just when the text starts with it: "[json.exception.type_error.302] type
    // must be string" becomes "type must be string".
    return text.rfind("[json.exception.", 0) == 0 && close != std::string::npos ? text.substr(close + 2)
                                                                                : text;
}

} // namespace

AccessorReader::AccessorReader(const json& root, const Bytes& bin, std::uint64_t componentBudget)
    : accessors_(&listOrEmpty(root, "accessors")), bufferViews_(&listOrEmpty(root, "bufferViews")), bin_(bin),
      budget_(componentBudget) {}

// Lets appendMesh check its budget before anything is allocated. An unknown accessor counts as 0
// here and throws when read is called on it.
std::int64_t AccessorReader::declaredCount(std::int64_t index) const {
    if (!inRange(index, accessors_->size())) return 0;
    return std::max<std::int64_t>(integerOr((*accessors_)[static_cast<std::size_t>(index)], "count", 0), 0);
}

// Decodes one accessor and fills floats, uints or both. Float data and normalised signed integers
// go to floats, other signed integers to uints, and unsigned integers to uints with a scaled copy
// in floats when normalised. Callers tell from the array sizes what they received.
AccessorData AccessorReader::read(std::int64_t index) {
    if (!inRange(index, accessors_->size())) throw GLBError::missing("accessor " + std::to_string(index));
    const json& accessor = (*accessors_)[static_cast<std::size_t>(index)];
    // Refused outright, because reading the base values alone would give wrong geometry.
    if (accessor.is_object() && accessor.contains("sparse")) throw GLBError::unsupported("sparse accessors");

    AccessorData out;
    const std::int64_t count = integerOr(accessor, "count", 0);
    const std::int64_t componentType = integerOr(accessor, "componentType", 5126);
    out.comps = componentsOf(stringOr(accessor, "type", "SCALAR"));
    out.count = count;
    // Tested before the cast, which would turn a negative count into a huge one.
    if (count < 0) throw overrun(index);
    const auto ucount = static_cast<std::uint64_t>(count);
    const auto comps = static_cast<std::uint64_t>(out.comps);

    // Every component a file asks for is charged to one budget for the whole model, so a tiny file cannot
    // make the reader allocate without bound (zero-filled accessors, a stride of 0, repeated instancing).
    auto charge = [&](std::uint64_t arrays) {
        // The first test keeps the product from overflowing, as comps is at most 16 and arrays at
        // most 2. used_ never passes budget_, so the subtraction cannot wrap. A VEC3 accessor of
        // 1000 elements filling two arrays costs 6000.
        if (ucount > budget_ || ucount * comps * arrays > budget_ - used_) throw overrun(index);
        used_ += ucount * comps * arrays;
    };

    const auto viewIndex = memberInteger(accessor, "bufferView");
    // An accessor without a usable view reads as zeros. Both arrays are filled, so that any caller
    // finds the one it looks for, and both are charged.
    if (!viewIndex || !inRange(*viewIndex, bufferViews_->size())) {
        if (count == 0) return out;
        charge(2);
        out.floats.assign(static_cast<std::size_t>(ucount * comps), 0.0f);
        out.uints.assign(static_cast<std::size_t>(ucount * comps), 0u);
        return out;
    }
    const json& view = (*bufferViews_)[static_cast<std::size_t>(*viewIndex)];
    // Buffer 0 stands for the BIN chunk, the sole source of bytes here.
    if (auto buffer = memberInteger(view, "buffer"); buffer && *buffer != 0)
        throw GLBError::unsupported("external buffers");
    // Has to return before the range arithmetic, where ucount - 1 would wrap around for 0.
    if (count == 0) return out;

    const std::int64_t viewOffset = integerOr(view, "byteOffset", 0);
    const std::int64_t accessorOffset = integerOr(accessor, "byteOffset", 0);
    const std::uint64_t size = componentBytes(componentType);
    const auto strideValue = memberInteger(view, "byteStride");
    if (viewOffset < 0 || accessorOffset < 0 || (strideValue && *strideValue < 0)) throw overrun(index);
    // 128 bits hold the product of a 64-bit stride and count without overflow. Without a given
    // stride the elements are tightly packed; a stride of 0 repeats the same element.
    const unsigned __int128 stride = strideValue ? static_cast<unsigned __int128>(*strideValue)
                                                 : static_cast<unsigned __int128>(size * comps);
    const unsigned __int128 start =
        static_cast<unsigned __int128>(viewOffset) + static_cast<unsigned __int128>(accessorOffset);
    // The last element needs its own bytes, not a full stride: three float VEC3 from offset 8 with
    // stride 16 end at 8 + 2 * 16 + 12 = 52.
    const unsigned __int128 end = start + stride * (ucount - 1) + size * comps;
    // Once this passes, the reads below stay inside bin_ and need no checks of their own.
    if (end > bin_.size()) throw overrun(index);

    const bool normalized = boolOr(accessor, "normalized", false);
    const std::uint8_t* base = bin_.data() + static_cast<std::size_t>(start);
    const auto step = static_cast<std::size_t>(stride);
    const std::size_t total = static_cast<std::size_t>(ucount * comps);

    switch (componentType) {
    case 5126: {
        charge(1);
        out.floats.resize(total);
        // Copied bytewise because the offsets need not be multiples of 4.
        for (std::size_t e = 0, k = 0; e < ucount; ++e)
            for (std::size_t c = 0; c < comps; ++c, ++k)
                std::memcpy(&out.floats[k], base + e * step + c * 4, 4);
        break;
    }
    case 5120:
    case 5122: {
        charge(1);
        const bool bytes = componentType == 5120;
        auto value = [&](std::size_t e, std::size_t c) -> std::int32_t {
            const std::uint8_t* p = base + e * step + c * size;
            // The narrowing cast restores the sign: the bytes FE FF join to 0xFFFE, which becomes
            // -2.
            return bytes ? static_cast<std::int8_t>(p[0]) : static_cast<std::int16_t>(p[0] | (p[1] << 8));
        };
        if (normalized) {
            const float divisor = bytes ? 127.0f : 32767.0f;
            out.floats.resize(total);
            // The range has one more negative value than positive ones: -128 / 127 is about -1.008
            // and is raised to -1.
            for (std::size_t e = 0, k = 0; e < ucount; ++e)
                for (std::size_t c = 0; c < comps; ++c, ++k)
                    out.floats[k] = std::max(static_cast<float>(value(e, c)) / divisor, -1.0f);
        } else {
            out.uints.resize(total);
            // Negative values keep their two's complement bits, so -1 becomes 4294967295.
            for (std::size_t e = 0, k = 0; e < ucount; ++e)
                for (std::size_t c = 0; c < comps; ++c, ++k)
                    out.uints[k] = static_cast<std::uint32_t>(value(e, c));
        }
        break;
    }
    case 5121:
    case 5123:
    case 5125: {
        // Normalised data fills both arrays and is charged for both.
        charge(normalized ? 2 : 1);
        out.uints.resize(total);
        for (std::size_t e = 0, k = 0; e < ucount; ++e)
            for (std::size_t c = 0; c < comps; ++c, ++k) {
                const std::uint8_t* p = base + e * step + c * size;
                out.uints[k] = size == 1   ? p[0]
                               : size == 2 ? static_cast<std::uint32_t>(p[0] | (p[1] << 8))
                                           : readU32(p);
            }
        if (normalized) {
            // An 8-bit 51 becomes 51 / 255 = 0.2.
            const float divisor = size == 1 ? 255.0f : 65535.0f;
            out.floats.resize(total);
            for (std::size_t k = 0; k < total; ++k)
                out.floats[k] = static_cast<float>(out.uints[k]) / divisor;
        }
        break;
    }
    default:
        throw GLBError::unsupported("componentType " + std::to_string(componentType));
    }
    return out;
}

// Takes a container already split into its JSON and BIN parts. A GLBError from the Assembler
// passes through unchanged.
LoadedModel parse(const json& root, const Bytes& bin, const Limits& limits) {
    try {
        return Assembler(root, bin, limits).run();
    } catch (const json::exception& e) {
        // Every read is type-tested; this only keeps a slip from escaping as the library's own error.
        throw GLBError::badChunk("the JSON chunk cannot be read: " + jsonDetail(e));
    }
}

LoadedModel loadBytes(const Bytes& file, const Limits& limits) {
    // 20 bytes are the 12-byte header and one 8-byte chunk header. The length is tested first so
    // that the reads after it stay in range. The second word is the container version.
    if (file.size() < 20 || readU32(file.data()) != kMagic || readU32(file.data() + 4) != 2)
        throw GLBError::notGLB();
    const std::uint64_t declared = readU32(file.data() + 8);
    // Bytes after the declared length are not searched for chunks, and a declared length beyond
    // the file's end is cut to the real one.
    const std::uint64_t limit = std::min<std::uint64_t>(file.size(), declared);
    std::uint64_t o = 12;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> jsonChunk, binChunk; // offset, length
    while (o + 8 <= limit) {
        const std::uint64_t length = readU32(file.data() + o);
        const std::uint32_t type = readU32(file.data() + o + 4);
        // The offsets are 64-bit, so adding a 32-bit length cannot wrap and slip past this test.
        if (o + 8 + length > file.size()) throw GLBError::badChunk("chunk overruns file");
        // A later chunk of the same type replaces an earlier one; chunks of other types are
        // skipped.
        if (type == kChunkBIN)
            binChunk = {{o + 8, length}};
        else if (type == kChunkJSON)
            jsonChunk = {{o + 8, length}};
        // Chunks start on multiples of 4, so a length of 13 moves on by 8 + 16 bytes.
        o = o + 8 + ((length + 3) & ~std::uint64_t(3));
    }
    if (!jsonChunk) throw GLBError::badChunk("no JSON chunk");

    json root;
    try {
        const auto* begin = file.data() + jsonChunk->first;
        root = json::parse(begin, begin + jsonChunk->second);
    } catch (const json::parse_error& e) {
        // parse_error derives from json::exception, so its handler must come first, or malformed
        // JSON would be reported by the general one.
        throw PlatformError("json", e.id, std::string("The GLB's JSON chunk is not valid JSON: ") + e.what());
    } catch (const json::exception& e) {
        // Valid JSON that the library cannot hold, such as a number beyond the range of a double.
        throw GLBError::badChunk("the JSON chunk cannot be read: " + jsonDetail(e));
    }
    // Valid JSON that is not an object, such as a bare list, is treated like an absent chunk.
    if (!root.is_object()) throw GLBError::badChunk("no JSON chunk");

    // Stays empty without a BIN chunk; an accessor with elements in a buffer view then fails as an
    // overrun.
    Bytes bin;
    if (binChunk) {
        const auto begin = file.begin() + static_cast<std::ptrdiff_t>(binChunk->first);
        bin.assign(begin, begin + static_cast<std::ptrdiff_t>(binChunk->second));
    }
    return parse(root, bin, limits);
}

// File trouble surfaces as a PlatformError from readFile, before any of the content is examined.
LoadedModel load(const std::filesystem::path& path, const Limits& limits) {
    return loadBytes(readFile(path), limits);
}

} // namespace qm::GLBLoader
