// Compute dispatch: thread positions on ragged grids, bindings, group kernels, atomics, and the program
// registry with its variants.
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "gpu/Atomics.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/ComputeEncoder.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "gpu/Sampler.hpp"
#include "gpu/Texture.hpp"

using namespace qm;
using namespace qm::gpu;

namespace {

// Bound as inline bytes at slot 2 by the tests that use stamp. It carries the grid the test
// expects, so the kernel can judge its positions against that and not against what the dispatcher
// reports.
struct GridInfo {
    uint4 grid; // x, y, z, unused
};

// Each thread stamps its linear grid index + 1 and counts itself; positions are checked against the grid.
void stamp(const ArgumentTable& a, const ThreadPosition& t) {
    const auto& info = *a.constant<GridInfo>(2);
    const uint3 p = t.threadPositionInGrid;
    auto* out = a.buffer<std::uint32_t>(0);
    // The early return also keeps the write to out in bounds. Rounding a 13 x 7 grid up to whole 8
    // x 8 groups would give 128 positions for 91 cells, and each of the 37 extra threads would add
    // 1000000 to the counter.
    if (p.x >= info.grid.x || p.y >= info.grid.y || p.z >= info.grid.z) {
        atomicAdd(a.buffer<std::uint32_t>(1), 1000000u); // a thread outside the grid ran
        return;
    }
    // Row-major with x fastest, then y, then z. In a 100 x 3 x 5 grid, position (4, 2, 1) gives (1
    // * 3 + 2) * 100 + 4 = 504 and is stamped 505.
    const std::uint32_t i = (p.z * info.grid.y + p.y) * info.grid.x + p.x;
    // Adding, where a store would do for a single run, exposes duplicates: a position that ran
    // twice holds 2 * (i + 1). This relies on the buffer starting at zero.
    atomicAdd(&out[i], i + 1);
    atomicAdd(a.buffer<std::uint32_t>(1), 1u);
}

// Sum of a 2D image per threadgroup of 8 x 8 through a tree reduction in barrier-separated phases.
void reduceSum(const ArgumentTable& a, const ThreadgroupContext& g) {
    const auto* in = a.buffer<const std::uint32_t>(0);
    // The row pitch is the dispatched grid width, so the image must be tightly packed and the
    // dispatch must cover its full width.
    const std::uint32_t width = g.threadsPerGrid.x;
    auto* partial = a.buffer<std::uint32_t>(1);
    // One slot per thread, so a group may have at most 64 threads. The array starts uninitialised;
    // the first phase fills the slots of the threads that exist, and later phases must not read
    // beyond those.
    std::uint32_t shared[64];
    g.forEachThread([&](const ThreadPosition& t) {
        const uint3 p = t.threadPositionInGrid;
        shared[t.threadIndexInThreadgroup] = in[p.y * width + p.x];
    });
    // Each forEachThread call finishes for the whole group before the next begins, which acts as
    // the barrier. Within a phase, writes go to slots below stride and reads come from slots at or
    // above it, so thread order does not matter.
    for (std::uint32_t stride = 32; stride > 0; stride /= 2) {
        g.forEachThread([&](const ThreadPosition& t) {
            const std::uint32_t k = t.threadIndexInThreadgroup;
            // The second condition skips partners missing from a ragged group. With 25 threads,
            // stride 32 adds nothing, stride 16 folds slots 16 to 24 into 0 to 8, and strides 8,
            // 4, 2 and 1 bring the whole sum into slot 0.
            if (k < stride && k + stride < g.threadCount()) shared[k] += shared[k + stride];
        });
    }
    // Groups are numbered row by row, so partial needs one element for every threadgroup,
    // including the ragged ones at the right and bottom edges.
    partial[g.threadgroupPositionInGrid.y * g.threadgroupsPerGrid.x + g.threadgroupPositionInGrid.x] =
        shared[0];
}

// Every thread hits the same few counters.
void contend(const ArgumentTable& a, const ThreadPosition& t) {
    auto* counters = a.buffer<std::uint32_t>(0);
    // Counters 0 to 3 share the threads out by x modulo 4, counter 4 keeps the largest x, and
    // counter 5 collects one bit per residue modulo 32. A lost update in the additions leaves a
    // total short.
    atomicAdd(&counters[t.threadPositionInGrid.x % 4], 1u);
    atomicMax(&counters[4], t.threadPositionInGrid.x);
    atomicOr(&counters[5], 1u << (t.threadPositionInGrid.x % 32));
}

// Copies the inline value at 1 into out[dispatch], where dispatch comes from inline bytes at 2.
void recordBytes(const ArgumentTable& a, const ThreadPosition&) {
    a.buffer<std::uint32_t>(0)[*a.constant<std::uint32_t>(2)] = *a.constant<std::uint32_t>(1);
}

// Reports which slots are bound: null slots are legal and read as null with length 0.
void probeSlots(const ArgumentTable& a, const ThreadPosition&) {
    auto* out = a.buffer<std::uint32_t>(0);
    // Starts at 1 because slot 0 is the output buffer itself. Bit 0 reports a buffer and bit 1 an
    // acceleration structure; out[0] is left for the length of slot 3. The output needs
    // kBufferSlots elements.
    for (std::uint32_t i = 1; i < ArgumentTable::kBufferSlots; ++i)
        out[i] = (a.buffer<void>(i) ? 1u : 0u) | (a.accelerationStructure(i) ? 2u : 0u);
    out[0] = std::uint32_t(a.length(3));
}

// Resamples texture 0 into texture 1 (half the size) through sampler 0.
void downsample(const ArgumentTable& a, const ThreadPosition& t) {
    const Texture& src = *a.texture(0);
    Texture& dst = *a.texture(1);
    const uint2 p(t.threadPositionInGrid.x, t.threadPositionInGrid.y);
    // The half-texel offset addresses the centre of the output texel. For x = 0 and width 4, u is
    // 0.125, which is 1.0 in an 8 texel source: the border between texels 0 and 1, where linear
    // filtering weighs both equally.
    const float2 uv((float(p.x) + 0.5f) / float(dst.width()), (float(p.y) + 0.5f) / float(dst.height()));
    dst.write(a.sampler(0)->sample(src, uv), p);
}

// The two axes land in separate decimal digits, guides in the ones and mode in the tens, so one
// number identifies the variant that ran: guides with mode 1 writes 11.
template <bool kGuides, int kMode>
void variantTag(const ArgumentTable& a, const ThreadPosition&) {
    a.buffer<std::uint32_t>(0)[0] = (kGuides ? 1u : 0u) + 10u * kMode;
}

ProgramTable makeProgram() {
    ProgramTable p;
    p.addKernel<&stamp>("stamp");
    // reduceSum takes a whole threadgroup, because its phases share local storage, so it is
    // wrapped with groupKernel instead of being registered as a per-thread function.
    p.addKernel("reduceSum", groupKernel<&reduceSum>());
    p.addKernel<&contend>("contend");
    p.addKernel<&recordBytes>("recordBytes");
    p.addKernel<&probeSlots>("probeSlots");
    p.addKernel<&downsample>("downsample");
    // The guides constant picks the template; the library's macros pick a second axis.
    p.addFunction("variantTag", [](const VariantRequest& r) -> std::optional<ProgramFunction> {
        // An unset constant is treated as false, so asking for the function without constants
        // still gives a usable variant.
        const bool guides = r.boolConstant(0).value_or(false);
        // The macro's value counts, not merely its presence: a library compiled with it set to "0"
        // gets mode 0, just like one that does not define it.
        const int mode = r.macroTrue("QM_NEE_RIS") ? 1 : 0;
        // Template arguments must be known at compile time, so all four variants are instantiated
        // here and the request's runtime values only index the table.
        KernelGroupFunction table[2][2] = {
            {perThreadKernel<&variantTag<false, 0>>(), perThreadKernel<&variantTag<false, 1>>()},
            {perThreadKernel<&variantTag<true, 0>>(), perThreadKernel<&variantTag<true, 1>>()}};
        return ProgramFunction{FunctionType::kernel, table[guides][mode]};
    });
    p.addFunction("notSpecialisable", [](const VariantRequest& r) -> std::optional<ProgramFunction> {
        // Comparing the optional with true matches only a constant that is set and true. An unset
        // constant falls through to a valid kernel, so the same name succeeds unspecialised and
        // fails when specialised.
        if (r.boolConstant(0) == true) return std::nullopt;
        return ProgramFunction{FunctionType::kernel, perThreadKernel<&variantTag<false, 0>>()};
    });
    p.addFunction("aVertexFunction", [](const VariantRequest&) -> std::optional<ProgramFunction> {
        // The null entry is never meant to run; the function exists so that pipeline creation can
        // be shown to reject a non-kernel type.
        return ProgramFunction{FunctionType::vertex, nullptr};
    });
    return p;
}

// Members initialise in declaration order, and both the queue and the library are made from the
// device, so device must stay first. GoogleTest builds a new fixture for each test.
struct ComputeDispatchTests : ::testing::Test {
    std::shared_ptr<Device> device = Device::createSystemDefault();
    std::shared_ptr<CommandQueue> queue = device->makeCommandQueue();
    std::shared_ptr<Library> library = device->makeLibrary(makeProgram(), {});

    // Falls back to the fixture's own library when lib is null. An unknown name makes makeFunction
    // return null, which makeComputePipelineState turns into a LibraryError.
    std::shared_ptr<ComputePipelineState> pipeline(const std::string& name, const Library* lib = nullptr) {
        return device->makeComputePipelineState((lib ? lib : library.get())->makeFunction(name));
    }

    template <class Encode>
    void run(Encode&& encode) {
        // Encoding must end before the commit, and the wait lets callers read buffer contents as
        // soon as run returns. The encoder reference is valid only inside the callback. A failed
        // ASSERT here leaves run but not the calling test.
        auto cb = queue->makeCommandBuffer();
        auto enc = cb->makeComputeCommandEncoder();
        encode(*enc);
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        ASSERT_EQ(cb->status(), CommandBufferStatus::completed)
            << (cb->error() ? cb->error()->description : "");
    }
};

struct RaggedCase {
    Size grid, group;
};

TEST_F(ComputeDispatchTests, EveryThreadOfARaggedGridRunsExactlyOnce) {
    // The cases cover a group larger than the grid, an exact fit, raggedness in all three axes,
    // and groups of a single thread. In the 1921 case thirty groups of 64 leave exactly one thread
    // for the last group.
    const RaggedCase cases[] = {
        {{1, 1, 1}, {8, 8, 1}},    {{13, 7, 1}, {8, 8, 1}},    {{64, 64, 1}, {8, 8, 1}},
        {{100, 3, 5}, {16, 2, 2}}, {{1921, 1, 1}, {64, 1, 1}}, {{5, 9, 3}, {1, 1, 1}},
    };
    auto stampPipeline = pipeline("stamp");
    for (const auto& c : cases) {
        const std::uint32_t n = c.grid.width * c.grid.height * c.grid.depth;
        // stamp accumulates, so each case needs fresh buffers; reusing them would carry counts
        // over from the previous grid.
        auto out = device->makeBuffer(n * 4), count = device->makeBuffer(4);
        const GridInfo info{uint4(c.grid.width, c.grid.height, c.grid.depth, 0)};
        run([&](ComputeEncoder& e) {
            e.setComputePipelineState(stampPipeline);
            e.setBuffer(out, 0, 0);
            e.setBuffer(count, 0, 1);
            e.setBytes(&info, sizeof info, 2);
            e.dispatchThreads(c.grid, c.group);
        });
        // The largest grid here has 4096 cells, so a single stray thread's 1000000 cannot be
        // mistaken for ordinary counts. The loop below then tells a skipped position from a
        // repeated one.
        EXPECT_EQ(count->contentsAs<std::uint32_t>()[0], n) << c.grid.width << "x" << c.grid.height;
        for (std::uint32_t i = 0; i < n; ++i) ASSERT_EQ(out->contentsAs<std::uint32_t>()[i], i + 1) << i;
    }
}

TEST_F(ComputeDispatchTests, WholeThreadgroupsAndEmptyGrids) {
    auto out = device->makeBuffer(24 * 4), count = device->makeBuffer(4);
    const GridInfo info{uint4(6, 4, 1, 0)};
    run([&](ComputeEncoder& e) {
        e.setComputePipelineState(pipeline("stamp"));
        e.setBuffer(out, 0, 0);
        e.setBuffer(count, 0, 1);
        e.setBytes(&info, sizeof info, 2);
        // Sizes here are in groups, not threads: 3 x 2 groups of 2 x 2 cover 6 x 4 = 24 positions,
        // matching info.
        e.dispatchThreadgroups({3, 2, 1}, {2, 2, 1});
        e.dispatchThreads({0, 4, 1}, {8, 8, 1}); // nothing runs
    });
    EXPECT_EQ(count->contentsAs<std::uint32_t>()[0], 24u);
}

TEST_F(ComputeDispatchTests, GroupKernelReducesAcrossPhases) {
    const std::uint32_t w = 37, h = 29; // ragged in both axes
    std::vector<std::uint32_t> values(w * h);
    std::iota(values.begin(), values.end(), 1u);
    auto in = device->makeBuffer(values.data(), values.size() * 4);
    // Rounds up so partial groups get a slot: 37 wide gives 5 columns and 29 high gives 4 rows.
    // The corner group holds only 5 x 5 threads.
    const std::uint32_t gw = (w + 7) / 8, gh = (h + 7) / 8;
    auto partial = device->makeBuffer(gw * gh * 4);
    run([&](ComputeEncoder& e) {
        e.setComputePipelineState(pipeline("reduceSum"));
        e.setBuffer(in, 0, 0);
        e.setBuffer(partial, 0, 1);
        e.dispatchThreads({w, h, 1}, {8, 8, 1});
    });
    std::uint64_t total = 0;
    for (std::uint32_t gy = 0; gy < gh; ++gy)
        for (std::uint32_t gx = 0; gx < gw; ++gx) {
            std::uint32_t expected = 0;
            // Clipping to the image edge gives the expected sum of a ragged group without going
            // through the kernel's reduction.
            for (std::uint32_t y = gy * 8; y < std::min(h, gy * 8 + 8); ++y)
                for (std::uint32_t x = gx * 8; x < std::min(w, gx * 8 + 8); ++x)
                    expected += values[y * w + x];
            EXPECT_EQ(partial->contentsAs<std::uint32_t>()[gy * gw + gx], expected) << gx << "," << gy;
            total += partial->contentsAs<std::uint32_t>()[gy * gw + gx];
        }
    // The values run from 1 to 1073, so the closed form gives 1073 * 1074 / 2 = 576201. It checks
    // that the groups together cover the image once, independently of the loops above.
    EXPECT_EQ(total, std::uint64_t(w * h) * (w * h + 1) / 2);
}

TEST_F(ComputeDispatchTests, AtomicsUnderContention) {
    // 262144 is a multiple of both 4 and 32, so the four counters come out equal at 65536 and
    // every bit of the mask gets set.
    const std::uint32_t n = 1 << 18;
    auto counters = device->makeBuffer(8 * 4);
    run([&](ComputeEncoder& e) {
        e.setComputePipelineState(pipeline("contend"));
        e.setBuffer(counters, 0, 0);
        e.dispatchThreads({n, 1, 1}, {256, 1, 1});
    });
    const auto* c = counters->contentsAs<std::uint32_t>();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(c[i], n / 4);
    EXPECT_EQ(c[4], n - 1);
    EXPECT_EQ(c[5], 0xFFFFFFFFu);
}

TEST_F(ComputeDispatchTests, InlineBytesAreCopiedAtEncodeTime) {
    auto out = device->makeBuffer(3 * 4);
    run([&](ComputeEncoder& e) {
        e.setComputePipelineState(pipeline("recordBytes"));
        e.setBuffer(out, 0, 0);
        std::uint32_t value = 0, slot = 0;
        // All three dispatches reuse the same two variables, which are out of scope by the time
        // run commits. Distinct results in the three slots therefore require each setBytes call to
        // have taken its own copy.
        for (std::uint32_t d = 0; d < 3; ++d) {
            value = 100 + d;
            slot = d;
            e.setBytes(&value, 4, 1);
            e.setBytes(&slot, 4, 2);
            e.dispatchThreads({1, 1, 1}, {1, 1, 1});
        }
        value = 999; // changed after encoding: not seen
    });
    const auto* v = out->contentsAs<std::uint32_t>();
    EXPECT_EQ(v[0], 100u);
    EXPECT_EQ(v[1], 101u);
    EXPECT_EQ(v[2], 102u);
}

TEST_F(ComputeDispatchTests, SlotsOffsetsAndNullBindings) {
    auto out = device->makeBuffer(ArgumentTable::kBufferSlots * 4);
    auto data = device->makeBuffer(256);
    run([&](ComputeEncoder& e) {
        e.setComputePipelineState(pipeline("probeSlots"));
        e.setBuffer(out, 0, 0);
        // The length is counted from the offset: 256 - 64 = 192 bytes, which the kernel reports in
        // out[0].
        e.setBuffer(data, 64, 3);
        e.setBuffer(data, 0, 30);
        e.setBuffer(data, 0, 5);
        e.setBuffer(nullptr, 0, 5);              // cleared again
        e.setAccelerationStructure(nullptr, 22); // a null structure is legal
        e.dispatchThreads({1, 1, 1}, {1, 1, 1});
    });
    const auto* v = out->contentsAs<std::uint32_t>();
    EXPECT_EQ(v[0], 192u); // length past the offset
    EXPECT_EQ(v[3], 1u);
    EXPECT_EQ(v[30], 1u);
    EXPECT_EQ(v[5], 0u);
    EXPECT_EQ(v[22], 0u);

    // This second command buffer is never committed; it exists to show that bad arguments are
    // rejected during encoding. The calls depend on order, since the missing-pipeline check must
    // come before a pipeline is set.
    auto cb = queue->makeCommandBuffer();
    auto e = cb->makeComputeCommandEncoder();
    EXPECT_THROW(e->setBuffer(data, 0, 31), std::out_of_range);
    EXPECT_THROW(e->setBuffer(data, 257, 0), std::out_of_range);
    // An offset equal to the buffer's size is accepted and leaves nothing to read, while one byte
    // more throws.
    EXPECT_NO_THROW(e->setBuffer(data, 256, 0));
    EXPECT_THROW(e->setSamplerState(nullptr, 16), std::out_of_range);
    EXPECT_THROW(e->dispatchThreads({1, 1, 1}, {1, 1, 1}), std::logic_error); // no pipeline
    e->setComputePipelineState(pipeline("probeSlots"));
    EXPECT_THROW(e->dispatchThreads({1, 1, 1}, {0, 1, 1}), std::logic_error);
    EXPECT_THROW(e->dispatchThreads({1, 1, 1}, {64, 32, 1}), std::logic_error); // 2048 threads
    e->endEncoding();
    // The pipeline is set and the sizes are valid by now, so the ended encoder is what makes this
    // throw.
    EXPECT_THROW(e->dispatchThreads({1, 1, 1}, {1, 1, 1}), std::logic_error);
}

TEST_F(ComputeDispatchTests, KernelsSampleAndWriteBoundTextures) {
    std::weak_ptr<Texture> watchSource;
    auto dst = device->makeTexture(TextureDescriptor::texture2D(PixelFormat::rgba16Float, 4, 2, false));
    run([&](ComputeEncoder& e) {
        // The source is local to the callback, so its last reference in the test goes away before
        // run commits. The kernel can still sample it only if encoding took a reference.
        auto src = device->makeTexture(TextureDescriptor::texture2D(PixelFormat::rgba32Float, 8, 4, false));
        for (std::uint32_t y = 0; y < 4; ++y)
            for (std::uint32_t x = 0; x < 8; ++x) src->write(float4(float(x), float(y), 0, 1), uint2(x, y));
        SamplerDescriptor sd;
        sd.minFilter = sd.magFilter = SamplerMinMagFilter::linear;
        e.setComputePipelineState(pipeline("downsample"));
        e.setTexture(src, 0);
        e.setTexture(dst, 1);
        e.setSamplerState(device->makeSamplerState(sd), 0);
        e.dispatchThreads({4, 2, 1}, {8, 8, 1});
        watchSource = src; // the command buffer keeps it alive from here
    });
    // run has dropped its encoder and command buffer by now, so an expired pointer shows that
    // nothing else kept the texture after completion.
    EXPECT_TRUE(watchSource.expired());
    // Each output texel is the mean of a 2 x 2 block: texel centres x = 2i + 0.5, y = 2j + 0.5.
    for (std::uint32_t j = 0; j < 2; ++j)
        for (std::uint32_t i = 0; i < 4; ++i) {
            // The source stores its own coordinates as colour, so for i = 3 the block covers x = 6
            // and 7 and the mean is 6.5.
            const float4 v = dst->read(uint2(i, j));
            EXPECT_FLOAT_EQ(v.x, 2.0f * float(i) + 0.5f);
            EXPECT_FLOAT_EQ(v.y, 2.0f * float(j) + 0.5f);
        }
}

TEST_F(ComputeDispatchTests, LibraryVariantsFromConstantsAndMacros) {
    CompileOptions ris;
    ris.preprocessorMacros["QM_NEE_RIS"] = "1";
    auto risLibrary = device->makeLibrary(makeProgram(), ris);
    CompileOptions off;
    off.preprocessorMacros["QM_NEE_RIS"] = "0";
    auto offLibrary = device->makeLibrary(makeProgram(), off);

    struct Case {
        const Library* lib;
        // Empty means the lookup passes no constants at all, which is a different makeFunction
        // overload from passing false, though both must select the same variant.
        std::optional<bool> guides;
        std::uint32_t expected;
    };
    const Case cases[] = {{library.get(), std::nullopt, 0}, {library.get(), false, 0},
                          {library.get(), true, 1},         {risLibrary.get(), std::nullopt, 10},
                          {risLibrary.get(), true, 11},     {offLibrary.get(), true, 1}};
    auto out = device->makeBuffer(4);
    for (const auto& c : cases) {
        std::shared_ptr<Function> f;
        if (c.guides) {
            FunctionConstantValues values;
            values.setConstantValue(*c.guides, 0);
            f = c.lib->makeFunction("variantTag", values);
        } else {
            f = c.lib->makeFunction("variantTag");
        }
        ASSERT_TRUE(f);
        EXPECT_EQ(f->name(), "variantTag");
        auto p = device->makeComputePipelineState(f);
        run([&](ComputeEncoder& e) {
            e.setComputePipelineState(p);
            e.setBuffer(out, 0, 0);
            e.dispatchThreads({1, 1, 1}, {1, 1, 1});
        });
        EXPECT_EQ(out->contentsAs<std::uint32_t>()[0], c.expected);
    }
}

TEST_F(ComputeDispatchTests, MissingAndUnusableFunctionsFail) {
    EXPECT_EQ(library->makeFunction("pathTrace"), nullptr);
    FunctionConstantValues guides;
    guides.setConstantValue(true, 0);
    // The error is caught by hand because the message must also name the missing function. Without
    // constants the same lookup just returns null.
    try {
        library->makeFunction("pathTrace", guides);
        FAIL() << "expected an error";
    } catch (const LibraryError& e) {
        EXPECT_NE(std::string(e.what()).find("pathTrace"), std::string::npos);
    }
    EXPECT_THROW(library->makeFunction("notSpecialisable", guides), LibraryError);
    EXPECT_TRUE(library->makeFunction("notSpecialisable"));
    auto vertex = library->makeFunction("aVertexFunction");
    ASSERT_TRUE(vertex);
    EXPECT_EQ(vertex->functionType(), FunctionType::vertex);
    EXPECT_THROW(device->makeComputePipelineState(vertex), LibraryError);
    EXPECT_THROW(device->makeComputePipelineState(nullptr), LibraryError);
    const auto names = library->functionNames();
    EXPECT_NE(std::find(names.begin(), names.end(), "reduceSum"), names.end());
}

} // namespace
