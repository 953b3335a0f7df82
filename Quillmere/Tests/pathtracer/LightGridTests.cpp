// The light-visibility grid: sizing and slicing, the compaction of counters into cell lists, a bake of a
// closed room with one lamp inside and one behind its wall, the background bake's supersession and
// failures, and the lamp count a cell entry can address.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixtures/SceneModels.hpp"
#include "gpu/AccelerationStructure.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "pathtracer/LightBuild.hpp"
#include "pathtracer/LightGrid.hpp"
#include "pathtracer/RendererError.hpp"
#include "shaders/LightChoice.hpp"
#include "shaders/Program.hpp"
#include "support/BackgroundQueue.hpp"
#include "support/MainThreadQueue.hpp"

using namespace qm;

namespace {

// ---------------------------------------------------------------------------------------------------------
// Sizing and slicing
// ---------------------------------------------------------------------------------------------------------

TEST(LightGridSizing, CellsGrowUntilTheCountFits) {
    struct Case {
        float3 extent;
        float cell;
        float expectedCell;
        uint3 expectedDims;
    };
    // The cell edge grows by a factor of 1.25 until the count fits: 0.25 m gives 400 x 40 x 400 =
    // 6.4 million cells, 0.3125 m gives 320 x 32 x 320 = 3,276,800, and 0.390625 m gives 256 x 26
    // x 256 = 1,703,936. The 26 is 10 / 0.390625 = 25.6 rounded up, so the grid covers the whole
    // box.
    const Case cases[] = {
        {{10, 6, 8}, 0.25f, 0.25f, {40, 24, 32}},
        // 400 x 40 x 400 is too many at 0.25 m; 0.3125 m still is; 0.390625 m fits.
        {{100, 10, 100}, 0.25f, 0.390625f, {256, 26, 256}},
        {{0.1f, 0.1f, 0.1f}, 0.25f, 0.25f, {1, 1, 1}},
        {{1, 1, 1}, 1e30f, 1e30f, {1, 1, 1}}, // a quotient that underflows still gives one cell
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extent.x);
        // The box starts away from zero on all axes, so dims taken from hi alone instead of hi -
        // lo would come out wrong: 9 / 0.25 is 36 cells along x where 40 are expected.
        const LightGridBox box{float3(-1.0f, -0.1f, 2.0f), float3(-1.0f, -0.1f, 2.0f) + c.extent};
        const LightGridGeometry g = lightGridGeometry(c.cell, box);
        // Exact comparison works here because 0.25 and 0.390625 (25/64) are exact in binary.
        EXPECT_EQ(g.cell, c.expectedCell);
        EXPECT_EQ(g.dims, c.expectedDims);
        EXPECT_EQ(g.cells, c.expectedDims.x * c.expectedDims.y * c.expectedDims.z);
        EXPECT_LE(g.cells, LightGridLimits::maxCells);
        EXPECT_EQ(g.origin, box.lo);
    }
    // A box far larger than any model still ends with a grid that fits, not an overflowed count.
    const LightGridGeometry huge = lightGridGeometry(0.25f, {float3(-1e30f), float3(1e30f)});
    // At 0.25 m this box would need about 8e30 cells along each axis, so the count has to be
    // judged before it is squeezed into 32 bits; a wrapped product could look small enough to
    // pass.
    EXPECT_LE(huge.cells, LightGridLimits::maxCells);
    EXPECT_GE(huge.cells, 1u);
    // 1e30 / 1e-30 is beyond the range of a float and becomes infinity. The axis count must
    // saturate at the largest 32-bit value, since converting such a float straight to an integer
    // is undefined.
    EXPECT_EQ(dimsFor(1e-30f, float3(0.0f), float3(1e30f)), uint3(std::numeric_limits<std::uint32_t>::max()));
}

// Covers the three steps that shape the box: bounds of the lit points, unequal margins, then the
// clip to the widened core. An empty result at any of them must come back as no box, not as an
// inverted one.
TEST(LightGridSizing, BoxAroundTheLitPartsClippedToTheCore) {
    const std::vector<float3> points = {{1, 2, 3}, {4, 0.5f, -1}};
    // Grown 2 m sideways, down to -0.1 m, 0.5 m up.
    auto box = lightGridBox(points, float3(-100.0f), float3(100.0f));
    ASSERT_TRUE(box);
    // x starts at 1 - 2 = -1 and z at -1 - 2 = -3. The bottom is -0.1 although the lowest point
    // lies at 0.5, so the ground is covered whatever height the lamps have.
    EXPECT_EQ(box->lo, float3(-1.0f, -0.1f, -3.0f));
    // x ends at 4 + 2 = 6, y at 2 + 0.5 = 2.5 and z at 3 + 2 = 5.
    EXPECT_EQ(box->hi, float3(6.0f, 2.5f, 5.0f));
    // A lamp below the ground keeps its own height as the bottom.
    const std::vector<float3> low = {{0, -3, 0}};
    // The bottom is the smaller of -0.1 and the lowest point, with no extra margin below the lamp.
    EXPECT_EQ(lightGridBox(low, float3(-100.0f), float3(100.0f))->lo.y, -3.0f);
    // Clipped to the core bounds widened by 0.75 m.
    box = lightGridBox(points, float3(0.0f), float3(2.0f));
    ASSERT_TRUE(box);
    // The core 0..2 widens to -0.75..2.75. That cuts x and z, while y keeps its own -0.1 and 2.5
    // because both already lie within the widened range.
    EXPECT_EQ(box->lo, float3(-0.75f, -0.1f, -0.75f));
    EXPECT_EQ(box->hi, float3(2.75f, 2.5f, 2.75f));
    // Nothing lit, a core far from the lamps, or a model without triangles: no box.
    EXPECT_FALSE(lightGridBox({}, float3(-100.0f), float3(100.0f)));
    // The widened core starts at 49.25 and the box around the lamps ends at 6, so the two do not
    // overlap.
    EXPECT_FALSE(lightGridBox(points, float3(50.0f), float3(60.0f)));
    // Bounds with the minimum at the largest float and the maximum at the smallest are what a
    // running min/max leaves when it has seen no vertex.
    EXPECT_FALSE(lightGridBox(points, float3(3.4028235e38f), float3(-3.4028235e38f)));
}

// The expected values follow from one chain: points is the ray count capped at 255, slots is the
// lamps plus one for the emissive triangles, work is their product, and a slice takes as many
// cells as fit in 40 million units of work, but at least 64.
TEST(LightGridSizing, SlicesOfAboutFortyMillionPointSlotPairs) {
    struct Case {
        std::uint64_t cells;
        std::int64_t rays;
        std::uint32_t lamps;
        LightGridSlicing expected;
    };
    // Second row: 32 x 21 = 672 units per cell, 40,000,000 / 672 = 59,523 cells per slice, and
    // 2,000,000 cells then need 34 slices. In the third row the division gives only 5 cells, so
    // the floor of 64 applies and 31,250 slices result.
    const Case cases[] = {
        {30720, 32, 20, {32, 21, 672, 59523, 1, 1, 32}},
        {2'000'000, 32, 20, {32, 21, 672, 59523, 34, 4, 32}},
        {2'000'000, 255, 30000, {255, 30001, 7'650'255, 64, 31250, 4, 32}},
        {100, 1000, 0, {255, 1, 255, 156862, 1, 1, 32}}, // points capped at 255
        {1000, 3, 0, {3, 1, 3, 13'333'333, 1, 1, 3}},    // threadgroups of 3 x 21
        {1'000'000, 250, 2499, {250, 2500, 625'000, 64, 15625, 4, 32}},
        {129, 255, 65536, {255, 65537, 16'711'935, 64, 3, 3, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.cells << " cells, " << c.rays << " rays, " << c.lamps << " lamps");
        const LightGridSlicing s = lightGridSlicing(c.cells, c.rays, c.lamps);
        EXPECT_EQ(s.points, c.expected.points);
        EXPECT_EQ(s.slots, c.expected.slots);
        EXPECT_EQ(s.work, c.expected.work);
        EXPECT_EQ(s.cellsPerSlice, c.expected.cellsPerSlice);
        EXPECT_EQ(s.slices, c.expected.slices);
        // Buffers in flight follow the slice count up to a ceiling of 4: one slice gives 1, the
        // three slices of the last row give 3, and 34 slices give 4.
        EXPECT_EQ(s.buffersInFlight, c.expected.buffersInFlight);
        // The width is the point count, but at most 32, so 3 points give a group 3 wide.
        EXPECT_EQ(s.threadgroupWidth, c.expected.threadgroupWidth);
    }
}

// ---------------------------------------------------------------------------------------------------------
// Compaction
// ---------------------------------------------------------------------------------------------------------

TEST(LightGridCompaction, CountersBecomeRangesAndEntries) {
    // Three lamps plus the emissive slot; four cells.
    LightGridCompaction c;
    // The lamp count sets the stride of the counters, lampCount + 1 per cell, so it must be in
    // place before the first append.
    c.lampCount = 3;
    const std::vector<std::uint32_t> vis = {
        5, 0,   9,   0,   // cell 0: no free point (its counters are ignored)
        1, 0,   255, 1,   // cell 1: lamp 0 seen by 1 of 255, lamp 2 by all, emissive by 1
        0, 0,   0,   254, // cell 2: no lamp, emissive by 254 of 255
        0, 200, 0,   0,   // cell 3: lamp 1 by all 200 free points
    };
    // Free points per cell. These are the divisors for the counters, and 0 marks a cell in which
    // nothing could be measured.
    const std::vector<std::uint32_t> valid = {0, 255, 255, 200};
    // The cells arrive in two batches, as they do from separate slices. The second starts 2 cells
    // x 4 counters = 8 values in, and its ranges must continue after the entries of the first
    // instead of restarting at 0.
    c.append(vis.data(), valid.data(), 2);
    c.append(vis.data() + 8, valid.data() + 2, 2);

    ASSERT_EQ(c.ranges.size(), 4u);
    // A range holds the first entry, the number of lamps, the emissive byte and a flag. The
    // counters 5 and 9 of this cell must leave no entries behind, or the offsets of the cells
    // after it would shift.
    EXPECT_EQ(c.ranges[0], uint4(0, 0, 0, CELL_UNKNOWN));
    EXPECT_EQ(c.ranges[1], uint4(0, 2, 1, 0));
    EXPECT_EQ(c.ranges[2], uint4(2, 0, 254, 0));
    // The offset 2 counts from the start of the whole entry list, past the two entries of cell 1.
    // Cell 2 added none, so it shares the same offset with a length of 0.
    EXPECT_EQ(c.ranges[3], uint4(2, 1, 0, 0));
    // An entry packs the lamp index into the low 16 bits and the visibility byte above it. Lamp 1
    // is seen by 200 of 200 free points, which scales to 255, not 200.
    EXPECT_EQ(c.entries, (std::vector<std::uint32_t>{0u | (1u << 16), 2u | (255u << 16), 1u | (255u << 16)}));
    EXPECT_EQ(c.solidCells, 1);
    // The longest list is that of cell 1, with lamps 0 and 2; the emissive slot does not count as
    // an entry.
    EXPECT_EQ(c.maxEntries, 2);
    EXPECT_EQ(c.emissiveCells, 2);
}

TEST(LightGridCompaction, VisibilityBytesRoundAndStayInOneTo255) {
    struct Case {
        std::uint32_t hits, valid, lampByte, emissiveByte;
    };
    // The byte is hits x 255 / valid, rounded: 1 of 200 is 1.275 and becomes 1, 1 of 2 is 127.5
    // and becomes 128. 255 of 200 would be 325, which does not fit in 8 bits and is therefore
    // capped.
    const Case cases[] = {
        {1, 255, 1, 1},       {255, 255, 255, 255}, {1, 200, 1, 1},   // never 0 once seen
        {128, 255, 128, 128}, {254, 255, 254, 254}, {1, 2, 128, 128}, // 127.5 rounds away from zero
        {255, 200, 255, 255},                                         // more hits than points: capped
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.hits << " of " << k.valid);
        LightGridCompaction c;
        c.lampCount = 1;
        // The same count goes into the lamp slot and the emissive slot, so one append checks the
        // rounding of both.
        const std::uint32_t vis[2] = {k.hits, k.hits};
        c.append(vis, &k.valid, 1);
        ASSERT_EQ(c.entries.size(), 1u);
        // The shift is not masked, so a byte that ran over into bit 24 and above would fail here
        // too.
        EXPECT_EQ(c.entries[0] >> 16, k.lampByte);
        EXPECT_EQ(c.entries[0] & 0xFFFFu, 0u);
        EXPECT_EQ(c.ranges[0].z, k.emissiveByte);
    }
}

// ---------------------------------------------------------------------------------------------------------
// A closed room: a hollow box of 0.5 m walls around a 4 x 3 x 4 m cavity, lamp A inside, lamp B outside the
// +x wall, an emissive panel under the ceiling.
// ---------------------------------------------------------------------------------------------------------

constexpr float kWall = 0.5f;
// The cavity. The outer shell lies kWall further out on every side, from -0.5 to 4.5 in x and z
// and from -0.5 to 3.5 in y.
const float3 kInnerLo(0.0f), kInnerHi(4.0f, 3.0f, 4.0f);
// The outside lamp stands 0.5 m beyond the outer face at x = 4.5, close enough that the grid,
// clipped 0.75 m past the core, still has cells around it.
const float3 kLampInside(2.0f, 2.0f, 2.0f), kLampOutside(5.0f, 1.5f, 2.0f);

void addQuad(std::vector<packed_float3>& pos, std::vector<std::uint32_t>& idx, float3 a, float3 b, float3 c,
             float3 d, float3 facing) {
    // Two triangles a-b-c and a-c-d, wound so that their normal points along `facing`.
    const bool flip = glm::dot(glm::cross(b - a, c - a), facing) < 0.0f;
    // Taken before the corners are appended, so the six indices below refer to this quad's own
    // four vertices.
    const std::uint32_t base = std::uint32_t(pos.size());
    // Swapping b and d reverses the winding and keeps the diagonal a-c, so the index pattern below
    // serves both cases.
    for (const float3& p : {a, flip ? d : b, c, flip ? b : d}) pos.push_back(p);
    idx.insert(idx.end(), {base, base + 1, base + 2, base, base + 2, base + 3});
}

// The six faces of a box, facing outward (or inward, toward its centre).
void addBox(std::vector<packed_float3>& pos, std::vector<std::uint32_t>& idx, float3 lo, float3 hi,
            bool outward) {
    // Turns the outward direction of a face inward when the box is seen from its inside.
    const float s = outward ? 1.0f : -1.0f;
    for (int axis = 0; axis < 3; ++axis) {
        const int u = (axis + 1) % 3, v = (axis + 2) % 3;
        for (int side = 0; side < 2; ++side) {
            float3 corner[4];
            // The corners run around the face: (lo, lo), (hi, lo), (hi, hi), (lo, hi) in u and v.
            // addQuad splits along the first and third corner, so an order that jumped across the
            // face would give overlapping triangles.
            for (int k = 0; k < 4; ++k) {
                corner[k][axis] = side ? hi[axis] : lo[axis];
                corner[k][u] = (k == 1 || k == 2) ? hi[u] : lo[u];
                corner[k][v] = (k >= 2) ? hi[v] : lo[v];
            }
            float3 facing(0.0f);
            facing[axis] = (side ? 1.0f : -1.0f) * s;
            addQuad(pos, idx, corner[0], corner[1], corner[2], corner[3], facing);
        }
    }
}

// The scene that the bake tests share: geometry, lamps, buffers and the real bake kernel on one
// device. Tests hold it as const and vary the request that inputs() returns. The device's fault
// switches are shared state, though, so a test that arms one must reset it before the next
// request.
class RoomScene {
public:
    explicit RoomScene(bool withPanel = true) {
        device = gpu::Device::createSystemDefault();
        queue = device->makeCommandQueue();
        library = device->makeLibrary(GPUProgram::table(), {});
        pipeline = device->makeComputePipelineState(library->makeFunction("lightGridBake"));

        std::vector<packed_float3> pos;
        std::vector<std::uint32_t> idx;
        // The two shells have opposite facings, so all normals point out of the wall material into
        // the air. A point within a wall is then behind the surfaces around it, which is what
        // makes it not free.
        addBox(pos, idx, kInnerLo - kWall, kInnerHi + kWall, true);
        addBox(pos, idx, kInnerLo, kInnerHi, false);
        std::vector<GPUEmissiveTri> em;
        std::vector<float> cdf;
        if (withPanel) {
            // Read before the panel is added: two boxes of 12 triangles each make this 24, and the
            // panel's triangles are 24 and 25.
            const std::uint32_t firstTri = std::uint32_t(idx.size() / 3);
            addQuad(pos, idx, {1.5f, 2.9f, 1.5f}, {2.5f, 2.9f, 1.5f}, {2.5f, 2.9f, 2.5f}, {1.5f, 2.9f, 2.5f},
                    float3(0.0f, -1.0f, 0.0f));
            em = {{firstTri, 0u, 0.5f, 0.5f}, {firstTri + 1, 0u, 0.5f, 0.5f}};
            // The running sum of two equal shares, as the panel's two triangles have the same
            // area. It has to end at 1.
            cdf = {0.5f, 1.0f};
        }
        coreMin = kInnerLo - kWall;
        coreMax = kInnerHi + kWall;

        LightBuild lamps;
        lamps.addSphere(std::nullopt, kLampInside, 0.05f, 800.0f, float3(1.0f));
        lamps.addSphere(std::nullopt, kLampOutside, 0.05f, 800.0f, float3(1.0f));
        lamps.buildTree();
        // The lamps are looked up by position after the tree is built, so the tests do not depend
        // on the order in which the build leaves them.
        for (std::size_t i = 0; i < lamps.lights.size(); ++i) {
            if (float3(lamps.lights[i].posType) == kLampInside) inside = std::uint32_t(i);
            if (float3(lamps.lights[i].posType) == kLampOutside) outside = std::uint32_t(i);
        }

        r.opPos = device->makeBuffer(pos.data(), pos.size() * sizeof(packed_float3));
        r.opIdx = device->makeBuffer(idx.data(), idx.size() * 4);
        r.opAS = structure(r.opPos, r.opIdx, idx.size() / 3);
        // One tiny triangle 10,000 m below the room. It gives the auxiliary structure something to
        // hold while staying far out of the way of the rays between the room's cells and its
        // lamps.
        const std::vector<packed_float3> aux = {{0, -10000, 0}, {0.001f, -10000, 0}, {0, -10000, 0.001f}};
        const std::vector<std::uint32_t> auxIdx = {0, 1, 2};
        const std::vector<uint2> auxInfo = {uint2(2, 0)};
        r.auxPos = device->makeBuffer(aux.data(), aux.size() * sizeof(packed_float3));
        r.auxIdx = device->makeBuffer(auxIdx.data(), 12);
        r.auxInfo = device->makeBuffer(auxInfo.data(), 8);
        r.auxAS = structure(r.auxPos, r.auxIdx, 1);
        r.glassAS = r.auxAS;
        r.lightBuf = device->makeBuffer(lamps.lights.data(), lamps.lights.size() * sizeof(GPULight));
        r.nodeBuf = device->makeBuffer(lamps.nodes.data(), lamps.nodes.size() * sizeof(GPULightNode));
        // Without a panel a 16-byte buffer stands in, so the bindings still have a buffer while
        // emissiveCount stays 0 and tells that nothing is in it.
        r.emTriBuf = em.empty() ? device->makeBuffer(16) : device->makeBuffer(em.data(), em.size() * 16);
        r.emCdfBuf = cdf.empty() ? device->makeBuffer(16) : device->makeBuffer(cdf.data(), cdf.size() * 4);
        lightCount = std::int64_t(lamps.lights.size());
        emissiveCount = std::int64_t(em.size());
    }

    // A request as the renderer makes it, with the given queues for a background bake.
    LightGridInputs inputs(fixtures::LogRecorder& log, MainThreadQueue* mainQueue = nullptr,
                           BackgroundQueue* background = nullptr) const {
        LightGridInputs in;
        in.device = device;
        in.queue = queue;
        in.pipeline = pipeline;
        // The closure captures its own copy of the resources, so a background bake can call it
        // later without reaching back into this object. No grid is passed, since it is the grid
        // that is being made.
        in.sceneBindings = [resources = r] { return SceneBindings::make(resources, nullptr, {}); };
        in.lightBuf = r.lightBuf;
        in.emTriBuf = r.emTriBuf;
        in.opPos = r.opPos;
        in.opIdx = r.opIdx;
        in.lightCount = lightCount;
        in.emissiveCount = emissiveCount;
        in.coreBoundsMin = coreMin;
        in.coreBoundsMax = coreMax;
        // Sixteen points per cell keep the bakes short; the log line checked below repeats this
        // number.
        in.lightGridRays = 16;
        in.log = log.function();
        in.mainQueue = mainQueue;
        in.backgroundQueue = background;
        return in;
    }

    std::shared_ptr<gpu::Device> device;
    std::shared_ptr<gpu::CommandQueue> queue;
    std::shared_ptr<gpu::Library> library;
    std::shared_ptr<gpu::ComputePipelineState> pipeline;
    SceneResources r;
    std::int64_t lightCount = 0, emissiveCount = 0;
    float3 coreMin{0.0f}, coreMax{0.0f};
    // With two lamps the valid indices are 0 and 1, so a lamp that was not found keeps 99 and
    // fails the comparisons instead of passing as lamp 0.
    std::uint32_t inside = 99, outside = 99;

private:
    static std::shared_ptr<gpu::AccelerationStructure> structure(const std::shared_ptr<gpu::Buffer>& pos,
                                                                 const std::shared_ptr<gpu::Buffer>& idx,
                                                                 std::size_t triangles) {
        auto as = gpu::AccelerationStructure::make();
        gpu::PrimitiveAccelerationStructureDescriptor d;
        d.geometry.vertexBuffer = pos;
        d.geometry.indexBuffer = idx;
        d.geometry.triangleCount = triangles;
        as->build(d);
        return as;
    }
};

// The installed arrays, copied out.
struct GridContents {
    std::vector<uint4> ranges;
    std::vector<std::uint32_t> entries;
};

// Copies both arrays to plain vectors so that grids can be compared. The lengths of the buffers
// are checked against the counts before the data is read.
GridContents contents(const LightGrid& g) {
    GridContents c;
    const std::size_t cells = g.lightGrid.dims.w;
    EXPECT_GE(g.cellRangeBuf->length(), cells * 16);
    const uint4* ranges = g.cellRangeBuf->contentsAs<const uint4>();
    c.ranges.assign(ranges, ranges + cells);
    // The number of entries is derived from the ranges: the furthest end, first + count, over all
    // cells. Cells without a list contribute 0 and do no harm.
    std::size_t n = 0;
    for (const uint4& r : c.ranges) n = std::max<std::size_t>(n, r.x + r.y);
    EXPECT_GE(g.cellEntryBuf->length(), n * 4);
    const std::uint32_t* entries = g.cellEntryBuf->contentsAs<const std::uint32_t>();
    c.entries.assign(entries, entries + n);
    return c;
}

// The cells whose whole box lies inside [lo, hi].
std::vector<std::uint32_t> cellsWithin(const GPULightGridParams& g, float3 lo, float3 hi) {
    // Collects linear cell indices with x running fastest, then y, then z, the same order in which
    // the ranges are stored.
    std::vector<std::uint32_t> out;
    const float h = g.origin.w;
    for (std::uint32_t k = 0; k < g.dims.z; ++k)
        for (std::uint32_t j = 0; j < g.dims.y; ++j)
            for (std::uint32_t i = 0; i < g.dims.x; ++i) {
                // Cells that straddle a bound are left out. With the origin at y = -0.1, the
                // lowest layer spans -0.1 to 0.15 and crosses the floor, so a query from y = 0
                // starts with the layer at 0.15.
                const float3 a = float3(g.origin) + h * float3(float(i), float(j), float(k));
                const float3 b = a + h;
                if (glm::all(glm::greaterThanEqual(a, lo)) && glm::all(glm::lessThanEqual(b, hi)))
                    out.push_back(i + g.dims.x * (j + g.dims.y * k));
            }
    return out;
}

std::size_t linesStartingWith(const fixtures::LogRecorder& log, const std::string& prefix) {
    std::size_t n = 0;
    // Searching backwards from position 0 can match only at the start of the line, so the
    // comparison adds 1 exactly for lines with the prefix.
    for (const auto& l : log.lines) n += l.rfind(prefix, 0) == 0;
    return n;
}

// Checks the bake by region: inside the cavity, within the walls, and beside the lamp outside. The
// expected answers come from the geometry alone, so they hold whichever points the kernel picks in
// a cell.
TEST(LightGridBake, ClosedRoomListsOnlyTheLampsEachCellCanSee) {
    const RoomScene room;
    fixtures::LogRecorder log;
    auto grid = LightGrid::make();
    grid->buildLightGrid(room.inputs(log));

    const GPULightGridParams& g = grid->lightGrid;
    ASSERT_EQ(g.mode.z, 1u);
    // The panel sets this corner: its edge at 1.5 less the 2 m margin is -0.5 in x and z, where
    // the lamps alone would give 0. The fourth component is the cell size.
    EXPECT_EQ(g.origin, float4(-0.5f, -0.1f, -0.5f, 0.25f));
    EXPECT_EQ(g.dims.w, g.dims.x * g.dims.y * g.dims.z);
    EXPECT_GT(grid->lightGridSeconds, 0.0);
    ASSERT_EQ(log.lines.size(), 1u);
    const std::string expectedHead = "light grid: " + std::to_string(g.dims.x) + " x " +
                                     std::to_string(g.dims.y) + " x " + std::to_string(g.dims.z) +
                                     " cells of 0.25 m, 16 points each, ";
    EXPECT_EQ(log.lines[0].rfind(expectedHead, 0), 0u) << log.lines[0];
    // No cell may list both lamps, because the wall separates every cell that sees one from the
    // other.
    EXPECT_NE(log.lines[0].find("(max 1 of 2)"), std::string::npos) << log.lines[0];
    EXPECT_EQ(log.lines[0].find("background"), std::string::npos);

    const GridContents c = contents(*grid);
    // Inside the cavity, below the panel: only the lamp inside, seen from every free point, and the panel.
    const auto insideCells = cellsWithin(g, kInnerLo, float3(4.0f, 2.85f, 4.0f));
    // Guards the loop below, which would pass without checking anything if the region were empty.
    ASSERT_GT(insideCells.size(), 100u);
    for (std::uint32_t ci : insideCells) {
        const uint4 r = c.ranges[ci];
        ASSERT_EQ(r.w, 0u) << "cell " << ci;
        // An assertion that stops the test, because the entry at r.x is this cell's own only if
        // the list is not empty.
        ASSERT_EQ(r.y, 1u) << "cell " << ci;
        EXPECT_EQ(c.entries[r.x] & 0xFFFFu, room.inside);
        // Every free point sees the lamp, but for points inside its own sphere next to it.
        const float3 centre =
            float3(g.origin) + g.origin.w * (float3(float(ci % g.dims.x), float((ci / g.dims.x) % g.dims.y),
                                                    float(ci / (g.dims.x * g.dims.y))) +
                                             0.5f);
        // A cell's corner is at most 0.217 m from its centre (0.25 x 0.866), so beyond 0.5 m every
        // point of the cell is at least 0.28 m from the lamp's position.
        if (glm::length(centre - kLampInside) > 0.5f) {
            EXPECT_EQ(c.entries[r.x] >> 16, 255u) << "cell " << ci;
        }
        EXPECT_EQ(c.entries[r.x] >> 24, 0u);
        EXPECT_GT(r.z, 0u) << "the panel is seen from inside";
    }
    // Inside the walls: no free point, so the tree serves there.
    for (const auto& [lo, hi] : {std::pair{float3(4.0f, 0.0f, 0.0f), float3(4.5f, 3.0f, 4.0f)},
                                 std::pair{float3(-0.5f, 0.0f, 0.0f), float3(0.0f, 3.0f, 4.0f)}}) {
        // The walls are 0.5 m thick and the grid lines fall on their faces, so two layers of 0.25
        // m cells lie wholly within each.
        const auto wallCells = cellsWithin(g, lo, hi);
        ASSERT_FALSE(wallCells.empty());
        for (std::uint32_t ci : wallCells)
            EXPECT_EQ(c.ranges[ci], uint4(0, 0, 0, CELL_UNKNOWN)) << "cell " << ci;
    }
    // Outside, beside the lamp behind the wall: never the lamp inside, never the panel.
    const auto outsideCells = cellsWithin(g, float3(4.5f, 0.0f, 0.0f), float3(5.25f, 3.0f, 4.0f));
    // The region ends at x = 5.25 because the grid does: the core's 4.5 plus the 0.75 m by which
    // it is widened.
    ASSERT_FALSE(outsideCells.empty());
    std::size_t seesOutside = 0;
    for (std::uint32_t ci : outsideCells) {
        const uint4 r = c.ranges[ci];
        ASSERT_EQ(r.w, 0u);
        EXPECT_EQ(r.z, 0u);
        for (std::uint32_t k = 0; k < r.y; ++k) EXPECT_EQ(c.entries[r.x + k] & 0xFFFFu, room.outside);
        seesOutside += r.y;
    }
    // Since the log gave a maximum of one lamp per cell, a sum equal to the number of cells means
    // that each of them lists the outside lamp.
    EXPECT_EQ(seesOutside, outsideCells.size()) << "nothing stands between these cells and their lamp";
}

// Runs the shader's lamp choice on the host with the baked buffers, to show that the bake writes
// the layout that the choice reads.
TEST(LightGridBake, TheInstalledGridServesTheLampChoice) {
    const RoomScene room;
    fixtures::LogRecorder log;
    auto grid = LightGrid::make();
    grid->buildLightGrid(room.inputs(log));
    ASSERT_EQ(grid->lightGrid.mode.z, 1u);

    LightChoiceTuning tuning;
    tuning.lightGridEps = 0.0f; // the list alone
    // A copy, because the room is const and its resources carry no grid.
    SceneResources r = room.r;
    r.cellRangeBuf = grid->cellRangeBuf;
    r.cellEntryBuf = grid->cellEntryBuf;
    const auto bindings = SceneBindings::make(r, &grid->lightGrid, tuning);
    ASSERT_TRUE(bindings);
    // Filled by hand with pointers into the same buffers, in place of what a kernel would receive.
    // The buffers must outlive S, which owns nothing.
    SceneData S;
    S.grid = bindings->grid;
    S.cellRange = grid->cellRangeBuf->contentsAs<const uint4>();
    S.cellEntry = grid->cellEntryBuf->contentsAs<const std::uint32_t>();
    S.lights = room.r.lightBuf->contentsAs<const Light>();
    S.nodes = room.r.nodeBuf->contentsAs<const LightNode>();

    // On the floor inside, the lamp behind the wall is never chosen.
    const float3 floorPoint(1.0f, 0.0f, 3.0f), up(0.0f, 1.0f, 0.0f);
    const int cell = lightCellOf(S, floorPoint, up);
    ASSERT_GE(cell, 0);
    // A fixed seed keeps the 64 draws the same on each run.
    std::uint32_t seed = 7;
    for (int i = 0; i < 64; ++i) {
        float q = 0.0f;
        EXPECT_EQ(chooseLight(S, floorPoint, up, cell, seed, q), int(room.inside));
        // The cell lists one lamp, so picking it is certain and its probability is exactly 1.
        EXPECT_EQ(q, 1.0f);
    }
    // The probability function has to agree with the sampling: a lamp that is never drawn must
    // report 0, or an estimator that weighs the two against each other would lose energy.
    EXPECT_EQ(lightChoicePmf(S, int(room.outside), floorPoint, up, cell), 0.0f);
    // Inside the wall the tree serves.
    EXPECT_EQ(lightCellAt(S, float3(4.3f, 1.0f, 2.0f)), -1);
}

// Follows the handover step by step: the request only schedules, the worker bakes, and the main
// thread installs. Checking between the steps shows that a reader on the main thread never meets a
// half-installed grid.
TEST(LightGridBake, BackgroundBakeAgreesWithTheSynchronousOne) {
    const RoomScene room;
    fixtures::LogRecorder syncLog, asyncLog;
    auto sync = LightGrid::make();
    sync->buildLightGrid(room.inputs(syncLog));

    MainThreadQueue mainQueue;
    BackgroundQueue background;
    auto async = LightGrid::make();
    LightGridInputs in = room.inputs(asyncLog, &mainQueue, &background);
    in.asyncLightGrid = true;
    async->buildLightGrid(in);
    EXPECT_EQ(async->lightGrid.mode.z, 0u) << "scheduled, not installed";
    EXPECT_TRUE(async->bakeQueue);
    EXPECT_EQ(async->bakeQueue->priority(), gpu::QueuePriority::background);
    background.waitUntilIdle();
    EXPECT_EQ(async->lightGrid.mode.z, 0u) << "installed only on the main thread";
    mainQueue.runPending();

    ASSERT_EQ(async->lightGrid.mode.z, 1u);
    // The parameters must match bit for bit, as both bakes start from the same request and differ
    // only in where they run.
    EXPECT_EQ(std::memcmp(&async->lightGrid, &sync->lightGrid, sizeof(GPULightGridParams)), 0);
    const GridContents a = contents(*async), s = contents(*sync);
    EXPECT_EQ(a.ranges, s.ranges);
    EXPECT_EQ(a.entries, s.entries);
    // The time runs from the request, so it includes the wait before the background bake begins.
    EXPECT_GE(async->lightGridSeconds, LightGridLimits::backgroundDelay);
    ASSERT_EQ(asyncLog.lines.size(), 1u);
    const std::string suffix = " (in the background)";
    ASSERT_GT(asyncLog.lines[0].size(), suffix.size());
    EXPECT_EQ(asyncLog.lines[0].substr(asyncLog.lines[0].size() - suffix.size()), suffix);
}

TEST(LightGridBake, OnlyTheNewestRequestIsInstalledAndLogged) {
    const RoomScene room;
    MainThreadQueue mainQueue;
    BackgroundQueue background;
    // Two background requests, then a background request overtaken by a synchronous one.
    for (const bool secondInBackground : {true, false}) {
        SCOPED_TRACE(secondInBackground ? "two in the background" : "a synchronous one after");
        fixtures::LogRecorder first, second;
        auto grid = LightGrid::make();
        LightGridInputs a = room.inputs(first, &mainQueue, &background);
        a.asyncLightGrid = true;
        // The first request asks for 0.5 m cells and the second keeps the default of 0.25 m, so
        // the cell size of the installed grid tells which request won.
        a.lightGridCell = 0.5f;
        grid->buildLightGrid(a);
        LightGridInputs b = room.inputs(second, &mainQueue, &background);
        b.asyncLightGrid = secondInBackground;
        grid->buildLightGrid(b);
        // The worker is drained before the main queue, so that anything the overtaken bake posts
        // would be run and noticed.
        background.waitUntilIdle();
        mainQueue.runPending();

        // The token goes up by one with every request, synchronous or not. A bake that finds a
        // newer token than its own has been overtaken.
        EXPECT_EQ(grid->lightGridToken.load(), 2);
        EXPECT_TRUE(first.lines.empty());
        ASSERT_EQ(linesStartingWith(second, "light grid: "), 1u);
        EXPECT_EQ(second.lines.size(), 1u);
        EXPECT_EQ(grid->lightGrid.mode.z, 1u);
        EXPECT_EQ(grid->lightGrid.origin.w, 0.25f) << "the second request's cells";
    }
}

TEST(LightGridBake, ARendererFreedBeforeTheBakeEndsItQuietly) {
    const RoomScene room;
    MainThreadQueue mainQueue;
    BackgroundQueue background;
    fixtures::LogRecorder log;
    std::weak_ptr<LightGrid> weak;
    {
        // The inner scope drops the only strong reference right after scheduling, while the room
        // and both queues live on.
        auto grid = LightGrid::make();
        weak = grid;
        LightGridInputs in = room.inputs(log, &mainQueue, &background);
        in.asyncLightGrid = true;
        grid->buildLightGrid(in);
    }
    // Checked before the worker is drained: a task that owned the grid would keep it alive until
    // it had run.
    EXPECT_TRUE(weak.expired()) << "the scheduled bake holds the grid only weakly";
    background.waitUntilIdle();
    mainQueue.runPending();
    EXPECT_TRUE(log.lines.empty());
    EXPECT_EQ(mainQueue.pendingCount(), 0u);
}

// ---------------------------------------------------------------------------------------------------------
// Failures
// ---------------------------------------------------------------------------------------------------------

void failingBake(const gpu::ArgumentTable&, const gpu::ThreadPosition&) {
    // The text of this exception must reach the caller as the tail of the bake's error message.
    throw std::runtime_error("injected fault");
}

// Returns the message of the error thrown by the request, or an empty string if it returned
// normally, which matches none of the expected messages. Other exception types pass through and
// fail the test.
std::string requestError(LightGrid& grid, const LightGridInputs& in) {
    try {
        grid.buildLightGrid(in);
    } catch (const RendererError& e) {
        EXPECT_EQ(e.kind(), RendererError::Kind::buildFailed);
        return e.what();
    }
    return "";
}

TEST(LightGridBake, BakeErrorsThrowOrWarnAndTheGridStaysOff) {
    const RoomScene room;
    gpu::ProgramTable faulty;
    // Registered under the name of the real kernel, so only the pipeline differs from a normal
    // request.
    faulty.addKernel<&failingBake>("lightGridBake");
    const auto faultyLibrary = room.device->makeLibrary(faulty, {});
    const auto faultyPipeline =
        room.device->makeComputePipelineState(faultyLibrary->makeFunction("lightGridBake"));

    struct Case {
        const char* name;
        bool kernelFault;
        const char* message;
    };
    for (const Case& c : {Case{"the kernel fails", true, "light grid bake failed: injected fault"},
                          Case{"no command buffer", false, "could not encode the light grid bake"}}) {
        SCOPED_TRACE(c.name);
        // Synchronous: the request throws, nothing is logged.
        {
            fixtures::LogRecorder log;
            auto grid = LightGrid::make();
            LightGridInputs in = room.inputs(log);
            if (c.kernelFault) in.pipeline = faultyPipeline;
            // Armed only in the case that needs it. The switch sits on the device shared by the
            // whole test, hence the reset after the request.
            room.device->faults().failCommandBuffer = !c.kernelFault;
            EXPECT_EQ(requestError(*grid, in), c.message);
            room.device->faults().reset();
            EXPECT_EQ(grid->lightGrid.mode.z, 0u);
            EXPECT_TRUE(log.lines.empty());
        }
        // Background: the request returns, the bake's failure becomes one warning on the main thread.
        {
            MainThreadQueue mainQueue;
            BackgroundQueue background;
            fixtures::LogRecorder log;
            auto grid = LightGrid::make();
            LightGridInputs in = room.inputs(log, &mainQueue, &background);
            in.asyncLightGrid = true;
            if (c.kernelFault) in.pipeline = faultyPipeline;
            grid->buildLightGrid(in); // the bake queue exists before the fault is armed
            room.device->faults().failCommandBuffer = !c.kernelFault;
            // The fault has to stay armed until the worker is done, because the bake asks for its
            // command buffer there and not in the request.
            background.waitUntilIdle();
            room.device->faults().reset();
            EXPECT_TRUE(log.lines.empty()) << "warned on the main thread only";
            mainQueue.runPending();
            // The same message as in the synchronous case, wrapped in a warning that also says
            // what is used instead. Comparing the whole list shows that it is logged once.
            EXPECT_EQ(log.lines, (std::vector<std::string>{"warning: " + std::string(c.message) +
                                                           "; next-event estimation uses the light tree"}));
            EXPECT_EQ(grid->lightGrid.mode.z, 0u);
            EXPECT_EQ(grid->lightGridSeconds, 0.0);
        }
    }
}

// Errors that occur while the request is still being prepared reach the caller directly, even in
// background mode, instead of turning into a later warning.
TEST(LightGridBake, FailuresBeforeSchedulingThrowInBothModes) {
    const RoomScene room;
    for (const bool background : {false, true}) {
        SCOPED_TRACE(background ? "background" : "synchronous");
        MainThreadQueue mainQueue;
        BackgroundQueue queue;
        fixtures::LogRecorder log;
        auto grid = LightGrid::make();
        LightGridInputs in = room.inputs(log, &mainQueue, &queue);
        in.asyncLightGrid = background;
        // Creates the bake queue up front, so that the allocation fault armed below meets the
        // grid's own buffers.
        grid->bakeQueueOn(*room.device);

        LightGridInputs noScene = in;
        // An empty optional stands for a scene that cannot be bound; the request reports it as an
        // encoding failure.
        noScene.sceneBindings = [] { return std::optional<SceneBindings>(); };
        EXPECT_EQ(requestError(*grid, noScene), "could not encode the light grid bake");

        room.device->faults().failAllAllocations = true;
        EXPECT_EQ(requestError(*grid, in), "could not allocate the light grid");
        room.device->faults().reset();

        // Drained even though both requests threw, to show that neither left a task behind that
        // would log or install something.
        queue.waitUntilIdle();
        mainQueue.runPending();
        EXPECT_TRUE(log.lines.empty());
        EXPECT_EQ(grid->lightGrid.mode.z, 0u);
    }
}

TEST(LightGridBake, GatesLeaveTheTreeInChargeWithoutAWord) {
    const RoomScene room;
    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas in the table capture nothing.
        void (*change)(LightGridInputs&);
    };
    // Not a number is listed apart from zero and negative sizes because it fails every comparison:
    // a check written as cell <= 0 would let it through.
    const Case cases[] = {
        {"tree mode", [](LightGridInputs& in) { in.neeMode = NEEMode::tree; }},
        {"resampled tree mode", [](LightGridInputs& in) { in.neeMode = NEEMode::risTree; }},
        {"no rays", [](LightGridInputs& in) { in.lightGridRays = 0; }},
        {"zero cells", [](LightGridInputs& in) { in.lightGridCell = 0.0f; }},
        {"negative cells", [](LightGridInputs& in) { in.lightGridCell = -1.0f; }},
        {"cells not a number", [](LightGridInputs& in) { in.lightGridCell = std::nanf(""); }},
        {"nothing lit",
         [](LightGridInputs& in) {
             in.lightCount = 0;
             in.emissiveCount = 0;
         }},
        {"a core far from the lamps",
         [](LightGridInputs& in) {
             // The widened core starts at 99.25, far beyond the box around the lamps, so the clip
             // leaves no box.
             in.coreBoundsMin = float3(100.0f);
             in.coreBoundsMax = float3(110.0f);
         }},
    };
    auto grid = LightGrid::make();
    fixtures::LogRecorder installed;
    // A grid is installed first, so that the checks in the loop see it being switched off. Without
    // it, mode.z would be 0 from the start.
    grid->buildLightGrid(room.inputs(installed));
    ASSERT_EQ(grid->lightGrid.mode.z, 1u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::LogRecorder log;
        LightGridInputs in = room.inputs(log);
        c.change(in);
        const std::int64_t before = grid->lightGridToken.load();
        grid->buildLightGrid(in);
        // A request that bakes nothing still takes a new token, which makes any background bake
        // still under way outdated.
        EXPECT_EQ(grid->lightGridToken.load(), before + 1);
        EXPECT_EQ(grid->lightGrid.mode.z, 0u) << "the request turned the earlier grid off";
        EXPECT_EQ(grid->lightGridSeconds, 0.0);
        EXPECT_TRUE(log.lines.empty());
    }
    // Lamp and emissive records alone suffice: the panel without lamps, the lamps without the panel.
    const RoomScene dark(false);
    fixtures::LogRecorder log;
    LightGridInputs lampsOnly = dark.inputs(log);
    grid->buildLightGrid(lampsOnly);
    EXPECT_EQ(grid->lightGrid.mode.z, 1u);
    LightGridInputs panelOnly = room.inputs(log);
    // Only the count is cleared. The lamp buffer keeps its two records, and with no lamps the
    // emissive slot is the only one left to test.
    panelOnly.lightCount = 0;
    grid->buildLightGrid(panelOnly);
    EXPECT_EQ(grid->lightGrid.mode.z, 1u);
    EXPECT_EQ(linesStartingWith(log, "light grid: "), 2u);
}

TEST(LightGridBake, MoreLampsThanACellEntryAddressesRefuseTheGrid) {
    const RoomScene room;
    fixtures::LogRecorder log;
    auto grid = LightGrid::make();
    LightGridInputs in = room.inputs(log);
    // One lamp more than 16 bits can number: index 65536 would spill into the visibility byte of
    // an entry.
    std::vector<GPULight> lamps(LightGridLimits::maxLamps + 1);
    for (GPULight& L : lamps) L.posType = float4(kLampInside, 1.0f);
    in.lightBuf = room.device->makeBuffer(lamps.data(), lamps.size() * sizeof(GPULight));
    in.lightCount = std::int64_t(lamps.size());
    grid->buildLightGrid(in);
    EXPECT_EQ(grid->lightGrid.mode.z, 0u);
    EXPECT_EQ(grid->lightGrid.dims.w, 0u);
    // So many lamps would also exceed the budget of visibility tests, so this message shows that
    // the lamp count is checked first.
    EXPECT_EQ(log.lines,
              (std::vector<std::string>{"warning: light grid skipped: 65537 lights are more than the "
                                        "65536 a cell list can address; next-event estimation uses "
                                        "the light tree"}));
    // The last addressable lamp index fits the entry's 16 bits.
    EXPECT_EQ((LightGridLimits::maxLamps - 1) & 0xFFFFu, LightGridLimits::maxLamps - 1);
}

// Thousands of lamps would make a bake of days (every point tests every lamp): such a grid is refused before
// any work, and a later request of a normal size bakes as usual.
TEST(LightGridBake, ABakeOverItsBudgetOfVisibilityTestsIsRefused) {
    const RoomScene room;
    fixtures::LogRecorder log;
    auto grid = LightGrid::make();
    LightGridInputs in = room.inputs(log);
    // The grid around this lamp position and the panel has some 5,600 cells. With 16 points and
    // 20,001 slots that makes about 1.8e9 tests, over the limit of 1e9, while the lamp count
    // itself is well within 65,536.
    std::vector<GPULight> lamps(20000);
    for (GPULight& L : lamps) L.posType = float4(kLampInside, 1.0f);
    SceneResources many = room.r;
    many.lightBuf = room.device->makeBuffer(lamps.data(), lamps.size() * sizeof(GPULight));
    in.lightBuf = many.lightBuf;
    in.lightCount = std::int64_t(lamps.size());
    // The bindings have to use the same large buffer as the request, so that lightCount never
    // exceeds what a kernel could read.
    in.sceneBindings = [many] { return SceneBindings::make(many, nullptr, {}); };
    grid->buildLightGrid(in);
    EXPECT_EQ(grid->lightGrid.mode.z, 0u);
    EXPECT_EQ(grid->lightGrid.dims.w, 0u);
    ASSERT_EQ(log.lines.size(), 1u);
    // Only the start and the end are compared, which leaves the number of cells in between free to
    // change with the sizing.
    EXPECT_TRUE(log.lines[0].starts_with("warning: light grid skipped: 20000 lights in ")) << log.lines[0];
    EXPECT_TRUE(log.lines[0].ends_with(" visibility tests, more than the 1e+09 a bake may take; next-event "
                                       "estimation uses the light tree"))
        << log.lines[0];

    // The same grid object takes the next request, so a refusal must leave nothing behind that
    // blocks it. The room's own two lamps need only about 300,000 tests.
    grid->buildLightGrid(room.inputs(log));
    EXPECT_EQ(grid->lightGrid.mode.z, 1u);
}

} // namespace
