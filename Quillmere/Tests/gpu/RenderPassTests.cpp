// Render passes: the rasterization rules (fill rule, clipping, perspective, multisampling, depth, discard,
// blending, two targets, derivatives, primitive ids), the failures a pass reports, and that images do not
// depend on the number of threads.
#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "gpu/Atomics.hpp"
#include "gpu/Buffer.hpp"
#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/Library.hpp"
#include "gpu/RenderEncoder.hpp"
#include "gpu/Texture.hpp"

using namespace qm;
using namespace qm::gpu;

namespace {

// ---- the test program -------------------------------------------------------------------------------------

// Clip positions at vertex buffer 0, colours at 1; every call counts itself at buffer 2 when bound.
struct VOut {
    float4 position;
    float4 color;
};

VOut colorVS(const ArgumentTable& a, std::uint32_t vid) {
    if (a.length(2) >= 4) atomicAdd(a.buffer<std::uint32_t>(2), 1u);
    return {a.element<const float4>(0, vid), a.element<const float4>(1, vid)};
}

// Counts its calls at fragment buffer 0 when bound.
float4 colorFS(const FragmentInput<VOut>& f, const ArgumentTable& a) {
    if (a.length(0) >= 4) atomicAdd(a.buffer<std::uint32_t>(0), 1u);
    return f.in.color;
}

// Discards where the colour's alpha is below one half.
float4 discardFS(const FragmentInput<VOut>& f, const ArgumentTable&) {
    if (f.in.color.w < 0.5f) f.discardFragment();
    return f.in.color;
}

float4 primitiveIdFS(const FragmentInput<VOut>& f, const ArgumentTable&) {
    return float4(float(f.primitiveId), 0.0f, 0.0f, 1.0f);
}

float4 derivativeFS(const FragmentInput<VOut>& f, const ArgumentTable&) {
    const float4 gx = f.dfdx(f.in.color), gy = f.dfdy(f.in.color);
    return float4(gx.x, gy.x, gx.y, gy.y);
}

// Window position: x, y, depth, 1/w.
float4 positionFS(const FragmentInput<VOut>& f, const ArgumentTable&) {
    return f.position();
}

TwoColorOutput twoTargetsFS(const FragmentInput<VOut>& f, const ArgumentTable&) {
    return {f.in.color, float4(f.in.color.y, f.in.color.x, 1.0f, 0.5f)};
}

// Source 0 is the colour, source 1 the destination's factor from fragment bytes 0.
DualSourceOutput dualSourceFS(const FragmentInput<VOut>& f, const ArgumentTable& a) {
    return {f.in.color, a.requireConstant<float4>(0)};
}

float4 readsTextureFS(const FragmentInput<VOut>&, const ArgumentTable& a) {
    return a.requireTexture(3).read(uint2(0, 0));
}

ProgramTable makeProgram() {
    ProgramTable p;
    p.addVertexFunction<&colorVS>("colorVS");
    p.addFragmentFunction<&colorFS>("colorFS");
    // The same function, declared as possibly discarding: every fragment that passes is shaded, in order.
    p.addFragmentFunction<&colorFS>("colorDiscardableFS", {.discards = true});
    p.addFragmentFunction<&discardFS>("discardFS", {.discards = true});
    p.addFragmentFunction<&discardFS>("discardUndeclaredFS");
    p.addFragmentFunction<&primitiveIdFS>("primitiveIdFS");
    p.addFragmentFunction<&derivativeFS>("derivativeFS");
    p.addFragmentFunction<&positionFS>("positionFS");
    p.addFragmentFunction<&twoTargetsFS>("twoTargetsFS");
    p.addFragmentFunction<&dualSourceFS>("dualSourceFS");
    p.addFragmentFunction<&readsTextureFS>("readsTextureFS");
    p.addKernel("notAVertexFunction", nullptr);
    return p;
}

// ---- fixture ----------------------------------------------------------------------------------------------

struct Mesh {
    std::vector<float4> positions;
    std::vector<float4> colors;
    std::vector<std::uint32_t> indices;

    void add(float4 p, float4 c) {
        positions.push_back(p);
        colors.push_back(c);
    }
};

struct RenderPassTests : ::testing::Test {
    std::shared_ptr<Device> device = Device::createSystemDefault();
    std::shared_ptr<CommandQueue> queue = device->makeCommandQueue();
    std::shared_ptr<Library> library = device->makeLibrary(makeProgram(), {});

    RenderPipelineDescriptor pipelineDescriptor(const std::string& fs,
                                                PixelFormat color = PixelFormat::rgba32Float,
                                                std::uint32_t samples = 1, bool depth = true) {
        RenderPipelineDescriptor d;
        d.label = fs;
        d.vertexFunction = library->makeFunction("colorVS");
        d.fragmentFunction = library->makeFunction(fs);
        d.colorAttachments[0].pixelFormat = color;
        d.depthAttachmentPixelFormat = depth ? PixelFormat::depth32Float : PixelFormat::invalid;
        d.rasterSampleCount = samples;
        return d;
    }
    std::shared_ptr<RenderPipelineState> pipeline(const std::string& fs, std::uint32_t samples = 1) {
        return device->makeRenderPipelineState(pipelineDescriptor(fs, PixelFormat::rgba32Float, samples));
    }
    std::shared_ptr<DepthStencilState> depthState(CompareFunction f, bool write) {
        DepthStencilDescriptor d;
        d.depthCompareFunction = f;
        d.depthWriteEnabled = write;
        return device->makeDepthStencilState(d);
    }
    std::shared_ptr<Texture> target(std::uint32_t w, std::uint32_t h, std::uint32_t samples = 1,
                                    PixelFormat f = PixelFormat::rgba32Float) {
        TextureDescriptor d = TextureDescriptor::texture2D(f, w, h, false);
        if (samples > 1) {
            d.textureType = TextureType::type2DMultisample;
            d.sampleCount = samples;
        }
        d.usage = textureUsageRenderTarget | textureUsageShaderRead;
        return device->makeTexture(d);
    }
    // A colour pass (cleared to `clear`) with a depth target cleared to 0 and stored.
    RenderPassDescriptor pass(const std::shared_ptr<Texture>& color, const std::shared_ptr<Texture>& depth,
                              ClearColor clear = {0, 0, 0, 0}) {
        RenderPassDescriptor p;
        p.colorAttachments[0] = {color, LoadAction::clear, StoreAction::store, clear};
        if (depth) p.depthAttachment = {depth, LoadAction::clear, StoreAction::store, 0.0};
        return p;
    }

    struct Bound {
        std::shared_ptr<Buffer> positions, colors, indices;
    };
    Bound bind(RenderEncoder& enc, const Mesh& m) {
        Bound b;
        b.positions = device->makeBuffer(m.positions.data(), m.positions.size() * sizeof(float4));
        b.colors = device->makeBuffer(m.colors.data(), m.colors.size() * sizeof(float4));
        enc.setVertexBuffer(b.positions, 0, 0);
        enc.setVertexBuffer(b.colors, 0, 1);
        if (!m.indices.empty())
            b.indices = device->makeBuffer(m.indices.data(), m.indices.size() * sizeof(std::uint32_t));
        return b;
    }
    static void draw(RenderEncoder& enc, const Mesh& m, const Bound& b) {
        if (m.indices.empty())
            enc.drawPrimitives(PrimitiveType::triangle, 0, std::uint32_t(m.positions.size()));
        else
            enc.drawIndexedPrimitives(PrimitiveType::triangle, std::uint32_t(m.indices.size()),
                                      IndexType::uint32, b.indices, 0);
    }

    // Encodes one pass with `encode`, runs it, and returns the command buffer's error text (empty on
    // success).
    std::string run(const RenderPassDescriptor& p, const std::function<void(RenderEncoder&)>& encode) {
        auto cb = queue->makeCommandBuffer();
        auto enc = cb->makeRenderCommandEncoder(p);
        EXPECT_TRUE(enc);
        encode(*enc);
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        return cb->error() ? cb->error()->description : std::string();
    }
    // One mesh with one pipeline and depth state.
    std::string runMesh(const RenderPassDescriptor& p, const std::shared_ptr<RenderPipelineState>& pso,
                        const std::shared_ptr<DepthStencilState>& ds, const Mesh& m) {
        return run(p, [&](RenderEncoder& enc) {
            enc.setRenderPipelineState(pso);
            if (ds) enc.setDepthStencilState(ds);
            const Bound b = bind(enc, m);
            draw(enc, m, b);
        });
    }

    // Every sample of a texture as floats (4 per texel, or 1 for depth).
    static std::vector<float> read(const Texture& t) {
        const std::size_t channels = t.pixelFormat() == PixelFormat::depth32Float ? 1 : 4;
        std::vector<float> out(std::size_t(t.width()) * t.height() * t.sampleCount() * channels);
        for (std::uint32_t y = 0; y < t.height(); ++y)
            for (std::uint32_t x = 0; x < t.width(); ++x)
                for (std::uint32_t s = 0; s < t.sampleCount(); ++s) {
                    const float4 v = t.readSample(uint2(x, y), s);
                    const std::size_t i = ((std::size_t(y) * t.width() + x) * t.sampleCount() + s) * channels;
                    for (std::size_t c = 0; c < channels; ++c) out[i + c] = v[int(c)];
                }
        return out;
    }
};

// Clip position of a window position in pixels (y down) on a w x h target, at depth z.
float4 at(float px, float py, std::uint32_t w, std::uint32_t h, float z = 0.5f) {
    return float4(px / float(w) * 2.0f - 1.0f, 1.0f - py / float(h) * 2.0f, z, 1.0f);
}

// A triangle covering the whole target at depth z.
void addFullScreen(Mesh& m, float z, float4 color) {
    m.add(float4(-1, -1, z, 1), color);
    m.add(float4(3, -1, z, 1), color);
    m.add(float4(-1, 3, z, 1), color);
}

RenderPipelineDescriptor additive(RenderPipelineDescriptor d) {
    auto& a = d.colorAttachments[0];
    a.blendingEnabled = true;
    a.sourceRGBBlendFactor = a.destinationRGBBlendFactor = BlendFactor::one;
    a.sourceAlphaBlendFactor = a.destinationAlphaBlendFactor = BlendFactor::one;
    return d;
}

// ---- rasterization rules ----------------------------------------------------------------------------------

// Fans of triangles tiling the target with shared edges through pixel centres, sample positions and
// arbitrary points: with additive blending every sample must be counted exactly once.
TEST_F(RenderPassTests, SharedEdgesCoverEverySampleExactlyOnce) {
    struct Case {
        const char* name;
        float cx, cy; // the fan's centre in pixels
        int ring;     // corners on the border
        std::uint32_t samples;
    };
    const Case cases[] = {
        {"centre on a pixel centre", 8.5f, 8.5f, 16, 1},
        {"centre on a pixel corner", 8.0f, 8.0f, 12, 4},
        {"centre on a sample position", 8.375f, 8.125f, 20, 4},
        {"irregular centre", 5.3173f, 9.81f, 28, 4},
        {"irregular centre, 1 sample", 5.3173f, 9.81f, 28, 1},
    };
    const std::uint32_t W = 17, H = 15;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Border points walk the target's edge; fan triangles join consecutive ones to the centre.
        std::vector<float2> border;
        for (int i = 0; i < c.ring; ++i) {
            const float t = float(i) / float(c.ring) * 4.0f;
            const int side = int(t);
            const float f = t - float(side);
            const float x = side == 0 ? f * W : side == 1 ? float(W) : side == 2 ? (1 - f) * W : 0.0f;
            const float y = side == 0 ? 0.0f : side == 1 ? f * H : side == 2 ? float(H) : (1 - f) * H;
            border.push_back(float2(x, y));
        }
        Mesh m;
        for (int i = 0; i < c.ring; ++i) {
            const float2 a = border[i], b = border[(i + 1) % c.ring];
            m.add(at(c.cx, c.cy, W, H), float4(1));
            m.add(at(a.x, a.y, W, H), float4(1));
            m.add(at(b.x, b.y, W, H), float4(1));
        }
        auto color = target(W, H, c.samples);
        auto pso = device->makeRenderPipelineState(
            additive(pipelineDescriptor("colorFS", PixelFormat::rgba32Float, c.samples, false)));
        ASSERT_EQ(runMesh(pass(color, nullptr), pso, nullptr, m), "");
        const auto v = read(*color);
        int wrong = 0;
        for (std::size_t i = 0; i < v.size(); i += 4) wrong += v[i] != 1.0f;
        EXPECT_EQ(wrong, 0);
    }
}

// A mesh of triangles smaller than a pixel (a grid of cells 0.2 to 0.9 pixels wide with jittered corners,
// some exactly on sample positions): most cover no sample, and still every sample is counted exactly once.
TEST_F(RenderPassTests, SubPixelTrianglesCoverEverySampleExactlyOnce) {
    const std::uint32_t W = 13, H = 11;
    for (const float cell : {0.2f, 0.45f, 0.9f})
        for (const std::uint32_t samples : {1u, 4u}) {
            SCOPED_TRACE(testing::Message() << "cell " << cell << ", " << samples << " samples");
            std::mt19937 rng(7);
            std::uniform_real_distribution<float> jitter(-0.3f * cell, 0.3f * cell);
            const int nx = int(std::ceil(float(W) / cell)), ny = int(std::ceil(float(H) / cell));
            std::vector<float2> grid;
            for (int j = 0; j <= ny; ++j)
                for (int i = 0; i <= nx; ++i) {
                    float2 p(float(i) * cell, float(j) * cell);
                    // Inner corners move; every third sits on the nearest 1/8-pixel point (sample positions).
                    if (i > 0 && j > 0 && i < nx && j < ny) {
                        p += float2(jitter(rng), jitter(rng));
                        if ((i + j) % 3 == 0) p = glm::round(p * 8.0f) / 8.0f;
                    }
                    grid.push_back(p);
                }
            Mesh m;
            const auto corner = [&](int i, int j) { return grid[std::size_t(j) * (nx + 1) + i]; };
            for (int j = 0; j < ny; ++j)
                for (int i = 0; i < nx; ++i) {
                    const float2 a = corner(i, j), b = corner(i + 1, j), c = corner(i + 1, j + 1),
                                 d = corner(i, j + 1);
                    for (float2 p : {a, b, c, a, c, d}) m.add(at(p.x, p.y, W, H), float4(1));
                }
            auto color = target(W, H, samples);
            auto pso = device->makeRenderPipelineState(
                additive(pipelineDescriptor("colorFS", PixelFormat::rgba32Float, samples, false)));
            ASSERT_EQ(runMesh(pass(color, nullptr), pso, nullptr, m), "");
            const auto v = read(*color);
            int wrong = 0;
            for (std::size_t i = 0; i < v.size(); i += 4) wrong += v[i] != 1.0f;
            EXPECT_EQ(wrong, 0);
        }
}

// Single triangles whose edges pass exactly through pixel centres: the top-left rule decides.
TEST_F(RenderPassTests, TopLeftRuleOnSingleTriangles) {
    struct Case {
        const char* name;
        float2 a, b, c;
        std::vector<int2> covered;
    };
    const Case cases[] = {
        // Centre (0.5, 0.5) is the corner where the top and left edges meet: covered; the other corners lie
        // on the right edge.
        {"top-left corner owns its centre", {0.5f, 0.5f}, {1.5f, 0.5f}, {0.5f, 1.5f}, {{0, 0}}},
        {"same, wound the other way", {0.5f, 0.5f}, {0.5f, 1.5f}, {1.5f, 0.5f}, {{0, 0}}},
        // The other half of the square: its corners lie on its right and bottom edges, so it owns none.
        {"bottom-right corner owns nothing", {1.5f, 0.5f}, {1.5f, 1.5f}, {0.5f, 1.5f}, {}},
        // A one-pixel triangle around one centre.
        {"one-pixel triangle", {2.2f, 2.1f}, {2.9f, 2.3f}, {2.4f, 2.9f}, {{2, 2}}},
        // Thin sliver between centres.
        {"sliver between centres", {0.6f, 0.0f}, {0.9f, 0.0f}, {0.6f, 4.0f}, {}},
        {"zero area", {0.5f, 0.5f}, {2.5f, 2.5f}, {3.5f, 3.5f}, {}},
    };
    const std::uint32_t W = 6, H = 6;
    auto pso =
        device->makeRenderPipelineState(pipelineDescriptor("colorFS", PixelFormat::rgba32Float, 1, false));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mesh m;
        for (float2 p : {c.a, c.b, c.c}) m.add(at(p.x, p.y, W, H), float4(1));
        auto color = target(W, H);
        ASSERT_EQ(runMesh(pass(color, nullptr), pso, nullptr, m), "");
        const auto v = read(*color);
        for (std::uint32_t y = 0; y < H; ++y)
            for (std::uint32_t x = 0; x < W; ++x) {
                const bool want =
                    std::find(c.covered.begin(), c.covered.end(), int2(x, y)) != c.covered.end();
                EXPECT_EQ(v[(y * W + x) * 4] == 1.0f, want) << "pixel " << x << ", " << y;
            }
    }
}

// A floor quad from behind the eye to 10 m in front, in the raster camera's projection (clip z = 0.03,
// w = distance): clipped at the near plane with no gap and no wrap-around, the distance interpolated
// perspective-correctly, and the window depth 0.03 / distance.
TEST_F(RenderPassTests, NearPlaneClippingAndPerspectiveInterpolation) {
    const std::uint32_t W = 64, H = 48;
    const float aspect = float(W) / float(H);
    const auto clip = [&](float x, float y, float d) { return float4(x / aspect, y, 0.03f, d); };
    Mesh m; // the varying colour carries (distance, x, 0, 1)
    const float xs[2] = {-4.0f, 4.0f}, ds[2] = {-1.0f, 10.0f};
    for (int i : {0, 1, 2, 1, 3, 2}) {
        const float x = xs[i & 1], d = ds[i >> 1];
        m.add(clip(x, -1.0f, d), float4(d, x, 0, 1));
    }
    auto color = target(W, H);
    auto depth = target(W, H, 1, PixelFormat::depth32Float);
    auto pso = pipeline("colorFS");
    ASSERT_EQ(runMesh(pass(color, depth), pso, depthState(CompareFunction::greater, true), m), "");
    const auto v = read(*color);
    const auto z = read(*depth);
    int checked = 0;
    for (std::uint32_t y = 0; y < H; ++y)
        for (std::uint32_t x = 0; x < W; ++x) {
            const float xn = (float(x) + 0.5f) / W * 2 - 1, yn = 1 - (float(y) + 0.5f) / H * 2;
            const float* c = &v[(y * W + x) * 4];
            // On the floor y = -1 at distance d: yn = -1 / d, x_ndc = x / (aspect d).
            const float d = -1.0f / yn;
            const bool inside = yn < 0 && d < 10.0f && std::fabs(xn * aspect * d) < 4.0f;
            const bool nearEdge = yn > -0.2f || std::fabs(std::fabs(xn * aspect * d) - 4.0f) < 0.5f;
            if (nearEdge) continue;
            ++checked;
            ASSERT_EQ(c[3] == 1.0f, inside) << x << ", " << y;
            if (!inside) continue;
            // Snapping the corners moves the image by up to 1/512 pixel; the distance changes by
            // d^2 (2 / H) per pixel of height.
            const float tolerance = 1e-4f * d + d * d * 2.0f / float(H) / 256.0f;
            EXPECT_NEAR(c[0], d, tolerance) << x << ", " << y;
            EXPECT_NEAR(c[1], xn * aspect * d, tolerance) << x << ", " << y;
            // Within what snapping the corners to 1/256 pixel moves the depth plane.
            EXPECT_NEAR(z[y * W + x], 0.03f / d, 1e-5f) << x << ", " << y;
        }
    EXPECT_GT(checked, int(W * H / 3));
}

// A vertical and a horizontal edge at fractions of a pixel: the covered samples are exactly those at the
// standard positions (0.375, 0.125), (0.875, 0.375), (0.125, 0.625), (0.625, 0.875) on the inside, and the
// fragment runs once per pixel.
TEST_F(RenderPassTests, MultisampleCoverageAtTheStandardPositions) {
    struct Case {
        float edge;       // fraction of pixel 2 where the edge lies
        bool vertical;    // inside is x < 2 + edge, else y < 2 + edge
        unsigned samples; // covered samples of pixel (2, 2)
    };
    const Case cases[] = {{0.2f, true, 0b0100},  {0.4f, true, 0b0101},  {0.7f, true, 0b1101},
                          {0.9f, true, 0b1111},  {0.2f, false, 0b0001}, {0.4f, false, 0b0011},
                          {0.7f, false, 0b0111}, {0.05f, false, 0}};
    const std::uint32_t W = 5, H = 5;
    auto pso = pipeline("colorFS", 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.edge << (c.vertical ? " vertical" : " horizontal"));
        const float e = 2.0f + c.edge;
        Mesh m;
        if (c.vertical) {
            for (float2 p : {float2(-10, -10), float2(e, -10), float2(e, 20)})
                m.add(at(p.x, p.y, W, H), float4(1));
            for (float2 p : {float2(-10, -10), float2(e, 20), float2(-10, 20)})
                m.add(at(p.x, p.y, W, H), float4(1));
        } else {
            for (float2 p : {float2(-10, -10), float2(20, -10), float2(20, e)})
                m.add(at(p.x, p.y, W, H), float4(1));
            for (float2 p : {float2(-10, -10), float2(20, e), float2(-10, e)})
                m.add(at(p.x, p.y, W, H), float4(1));
        }
        auto color = target(W, H, 4);
        auto depth = target(W, H, 4, PixelFormat::depth32Float);
        auto counter = device->makeBuffer(4);
        ASSERT_EQ(run(pass(color, depth),
                      [&](RenderEncoder& enc) {
                          enc.setRenderPipelineState(pso);
                          enc.setFragmentBuffer(counter, 0, 0);
                          const Bound b = bind(enc, m);
                          draw(enc, m, b);
                      }),
                  "");
        const auto v = read(*color);
        unsigned got = 0;
        for (unsigned s = 0; s < 4; ++s)
            if (v[((2 * W + 2) * 4 + s) * 4] == 1.0f) got |= 1u << s;
        EXPECT_EQ(got, c.samples);
        // Pixels with any covered sample, each shaded once (the shared diagonal's pixels once per triangle).
        const std::uint32_t calls = *counter->contentsAs<std::uint32_t>();
        std::uint32_t pixels = 0;
        for (std::uint32_t p = 0; p < W * H; ++p) {
            bool any = false;
            for (unsigned s = 0; s < 4; ++s) any = any || v[(p * 4 + s) * 4] == 1.0f;
            pixels += any;
        }
        EXPECT_GE(calls, pixels);
        EXPECT_LE(calls, pixels + 8);
    }
}

// A first full-screen triangle at depth 0.5 (written), then a second at depth zB with the state under test.
TEST_F(RenderPassTests, DepthCompareAndWrite) {
    struct Case {
        CompareFunction compare;
        bool write;
        float zB;
        bool secondWins;
        float depthAfter;
    };
    const Case cases[] = {
        {CompareFunction::greater, true, 0.7f, true, 0.7f},
        {CompareFunction::greater, true, 0.3f, false, 0.5f},
        {CompareFunction::greater, true, 0.5f, false, 0.5f},
        {CompareFunction::greater, false, 0.7f, true, 0.5f},
        {CompareFunction::always, true, 0.3f, true, 0.3f},
        {CompareFunction::always, false, 0.3f, true, 0.5f},
    };
    const std::uint32_t W = 8, H = 8;
    auto pso = pipeline("colorFS");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.compare) << " write " << c.write << " z " << c.zB);
        Mesh a, b;
        addFullScreen(a, 0.5f, float4(1, 0, 0, 1));
        addFullScreen(b, c.zB, float4(0, 1, 0, 1));
        auto color = target(W, H);
        auto depth = target(W, H, 1, PixelFormat::depth32Float);
        ASSERT_EQ(run(pass(color, depth),
                      [&](RenderEncoder& enc) {
                          enc.setRenderPipelineState(pso);
                          enc.setDepthStencilState(depthState(CompareFunction::always, true));
                          const Bound ba = bind(enc, a);
                          draw(enc, a, ba);
                          enc.setDepthStencilState(depthState(c.compare, c.write));
                          const Bound bb = bind(enc, b);
                          draw(enc, b, bb);
                      }),
                  "");
        const auto v = read(*color);
        const auto z = read(*depth);
        EXPECT_EQ(v[1] == 1.0f, c.secondWins);
        EXPECT_EQ(z[0], c.depthAfter);
        EXPECT_EQ(z[W * H - 1], c.depthAfter);
    }
}

// A discarded nearer fragment leaves colour and depth as they were, so a farther one still passes after it.
TEST_F(RenderPassTests, DiscardWritesNeitherColourNorDepth) {
    const std::uint32_t W = 8, H = 8;
    Mesh a, b, c;
    addFullScreen(a, 0.5f, float4(1, 0, 0, 1));
    addFullScreen(b, 0.9f, float4(0, 1, 0, 0)); // alpha 0: discarded
    addFullScreen(c, 0.6f, float4(0, 0, 1, 1));
    auto color = target(W, H);
    auto depth = target(W, H, 4 / 4, PixelFormat::depth32Float);
    auto pso = pipeline("discardFS");
    auto ds = depthState(CompareFunction::greater, true);
    const auto encodeTwo = [&](const Mesh& second) {
        return [&](RenderEncoder& enc) {
            enc.setRenderPipelineState(pso);
            enc.setDepthStencilState(ds);
            const Bound b1 = bind(enc, a);
            draw(enc, a, b1);
            const Bound b2 = bind(enc, b);
            draw(enc, b, b2);
            const Bound b3 = bind(enc, second);
            draw(enc, second, b3);
        };
    };
    ASSERT_EQ(run(pass(color, depth), encodeTwo(c)), "");
    const auto v = read(*color);
    const auto z = read(*depth);
    EXPECT_EQ(v[2], 1.0f); // the third triangle passed against 0.5, not 0.9
    EXPECT_EQ(z[0], 0.6f);

    // Discarding from a function registered as never discarding fails the command buffer by name.
    const std::string error = runMesh(pass(color, depth), pipeline("discardUndeclaredFS"), ds, b);
    EXPECT_NE(error.find("discardUndeclaredFS"), std::string::npos) << error;
}

// rgb = src0 + dst x src1, alpha = dst, over a known destination; and plain additive blending saturating at
// the largest half on a half-float target.
TEST_F(RenderPassTests, DualSourceBlendAndHalfFloatSaturation) {
    const std::uint32_t W = 4, H = 4;
    RenderPipelineDescriptor d = pipelineDescriptor("dualSourceFS", PixelFormat::rgba32Float, 1, false);
    auto& att = d.colorAttachments[0];
    att.blendingEnabled = true;
    att.sourceRGBBlendFactor = BlendFactor::one;
    att.destinationRGBBlendFactor = BlendFactor::source1Color;
    att.sourceAlphaBlendFactor = BlendFactor::zero;
    att.destinationAlphaBlendFactor = BlendFactor::one;
    auto pso = device->makeRenderPipelineState(d);
    const float4 src0(0.1f, 0.2f, 0.3f, 0.9f), src1(0.5f, 2.0f, 0.25f, 7.0f), dst(0.5f, 0.25f, 2.0f, 0.75f);
    Mesh m;
    addFullScreen(m, 0.5f, src0);
    auto color = target(W, H);
    ASSERT_EQ(run(pass(color, nullptr, {dst.x, dst.y, dst.z, dst.w}),
                  [&](RenderEncoder& enc) {
                      enc.setRenderPipelineState(pso);
                      enc.setFragmentBytes(&src1, sizeof src1, 0);
                      const Bound b = bind(enc, m);
                      draw(enc, m, b);
                  }),
              "");
    const auto v = read(*color);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(v[c], src0[c] + dst[c] * src1[c]) << c;
    EXPECT_EQ(v[3], dst.w);

    // Sums past the largest half (and past the largest float) saturate at 65504, never infinity; NaN stays.
    Mesh big;
    addFullScreen(big, 0.5f, float4(60000.0f, 1e30f, 3e38f, NAN));
    addFullScreen(big, 0.5f, float4(60000.0f, 1.0f, 3e38f, 1.0f));
    auto half = target(W, H, 1, PixelFormat::rgba16Float);
    auto add = device->makeRenderPipelineState(
        additive(pipelineDescriptor("colorFS", PixelFormat::rgba16Float, 1, false)));
    ASSERT_EQ(runMesh(pass(half, nullptr), add, nullptr, big), "");
    const float4 h = half->read(uint2(1, 1));
    EXPECT_EQ(h.x, 65504.0f);
    EXPECT_EQ(h.y, 65504.0f);
    EXPECT_EQ(h.z, 65504.0f);
    EXPECT_TRUE(std::isnan(h.w));
}

TEST_F(RenderPassTests, TwoRenderTargets) {
    const std::uint32_t W = 4, H = 4;
    RenderPipelineDescriptor d = pipelineDescriptor("twoTargetsFS", PixelFormat::rgba32Float, 1, false);
    d.colorAttachments[1].pixelFormat = PixelFormat::rgba8Unorm;
    auto pso = device->makeRenderPipelineState(d);
    auto c0 = target(W, H), c1 = target(W, H, 1, PixelFormat::rgba8Unorm);
    RenderPassDescriptor p = pass(c0, nullptr);
    p.colorAttachments[1] = {c1, LoadAction::clear, StoreAction::store, {}};
    Mesh m;
    addFullScreen(m, 0.5f, float4(0.25f, 0.75f, 0.0f, 1.0f));
    ASSERT_EQ(runMesh(p, pso, nullptr, m), "");
    EXPECT_EQ(c0->read(uint2(3, 3)), float4(0.25f, 0.75f, 0.0f, 1.0f));
    const float4 b = c1->read(uint2(3, 3));
    EXPECT_NEAR(b.x, 0.75f, 1.0f / 255);
    EXPECT_NEAR(b.y, 0.25f, 1.0f / 255);
    EXPECT_EQ(b.z, 1.0f);
    EXPECT_NEAR(b.w, 0.5f, 1.0f / 255);
}

// Derivatives of a varying linear in the window (w = 1): constant, exactly the slopes; window position and
// primitive ids counted from 0 in each draw.
TEST_F(RenderPassTests, DerivativesPositionAndPrimitiveIds) {
    const std::uint32_t W = 8, H = 6;
    Mesh m;
    for (float2 p : {float2(0, 0), float2(2 * W, 0), float2(0, 2 * H)})
        m.add(at(p.x, p.y, W, H, 0.25f), float4(3 * p.x + 2 * p.y, -p.x + 0.5f * p.y, 0, 1));
    auto color = target(W, H);
    auto depth = target(W, H, 1, PixelFormat::depth32Float);
    ASSERT_EQ(runMesh(pass(color, depth), pipeline("derivativeFS"), nullptr, m), "");
    auto v = read(*color);
    for (std::uint32_t p : {0u, 13u, W * H - 1}) {
        EXPECT_NEAR(v[p * 4 + 0], 3.0f, 1e-4f);
        EXPECT_NEAR(v[p * 4 + 1], 2.0f, 1e-4f);
        EXPECT_NEAR(v[p * 4 + 2], -1.0f, 1e-4f);
        EXPECT_NEAR(v[p * 4 + 3], 0.5f, 1e-4f);
    }
    ASSERT_EQ(runMesh(pass(color, depth), pipeline("positionFS"), nullptr, m), "");
    v = read(*color);
    EXPECT_EQ(
        float4(v[(2 * W + 5) * 4], v[(2 * W + 5) * 4 + 1], v[(2 * W + 5) * 4 + 2], v[(2 * W + 5) * 4 + 3]),
        float4(5.5f, 2.5f, 0.25f, 1.0f));

    // Two draws of four side-by-side triangles each, indexed: ids 0..3 in both.
    Mesh strip;
    for (int i = 0; i < 4; ++i) {
        const float x0 = float(i) * 2, x1 = x0 + 2;
        for (float2 p : {float2(x0, 0), float2(x1, 0), float2(x1, float(H)), float2(x0, float(H))})
            strip.add(at(p.x, p.y, W, H), float4(1));
        for (std::uint32_t k : {0u, 1u, 2u}) strip.indices.push_back(std::uint32_t(i) * 4 + k);
    }
    Mesh second = strip;
    for (auto& p : second.positions) p.y -= 1.0f; // the same, lower half
    auto ids = device->makeRenderPipelineState(
        pipelineDescriptor("primitiveIdFS", PixelFormat::rgba32Float, 1, false));
    ASSERT_EQ(run(pass(color, nullptr),
                  [&](RenderEncoder& enc) {
                      enc.setRenderPipelineState(ids);
                      const Bound b1 = bind(enc, strip);
                      draw(enc, strip, b1);
                      const Bound b2 = bind(enc, second);
                      draw(enc, second, b2);
                  }),
              "");
    v = read(*color);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(v[(0 * W + 2 * i + 1) * 4], float(i)) << "first draw, triangle " << i;
        EXPECT_EQ(v[((H - 1) * W + 2 * i + 1) * 4], float(i)) << "second draw, triangle " << i;
    }
}

// Overlapping transparent quads in one draw blend in primitive order in every tile, whatever the threads:
// the result equals the sequential blend and is bit-identical with one thread.
TEST_F(RenderPassTests, PrimitiveOrderAndThreadCountIndependence) {
    const std::uint32_t W = 150, H = 90; // several tiles, ragged edges
    RenderPipelineDescriptor d = pipelineDescriptor("colorFS", PixelFormat::rgba32Float, 4, true);
    auto& att = d.colorAttachments[0];
    att.blendingEnabled = true;
    att.sourceRGBBlendFactor = att.sourceAlphaBlendFactor = BlendFactor::sourceAlpha;
    att.destinationRGBBlendFactor = att.destinationAlphaBlendFactor = BlendFactor::oneMinusSourceAlpha;
    auto blended = device->makeRenderPipelineState(d);
    auto opaque = pipeline("colorFS", 4);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Mesh stack, soup;
    std::vector<float4> layers;
    for (int i = 0; i < 40; ++i) {
        const float4 c(u(rng), u(rng), u(rng), 0.2f + 0.6f * u(rng));
        layers.push_back(c);
        for (float2 p : {float2(-1, -1), float2(W + 1, -1), float2(W + 1, H + 1), float2(-1, -1),
                         float2(W + 1, H + 1), float2(-1, H + 1)})
            stack.add(at(p.x, p.y, W, H, 0.5f), c);
    }
    for (int i = 0; i < 300; ++i) {
        const float4 c(u(rng), u(rng), u(rng), 1.0f);
        const float2 centre(u(rng) * 2.4f - 1.2f, u(rng) * 2.4f - 1.2f);
        for (int k = 0; k < 3; ++k)
            soup.add(float4(centre.x + u(rng) * 0.3f - 0.15f, centre.y + u(rng) * 0.3f - 0.15f, u(rng), 1.0f),
                     c);
    }
    const auto render = [&] {
        auto color = target(W, H, 4);
        auto depth = target(W, H, 4, PixelFormat::depth32Float);
        EXPECT_EQ(run(pass(color, depth),
                      [&](RenderEncoder& enc) {
                          enc.setRenderPipelineState(blended);
                          const Bound b1 = bind(enc, stack);
                          draw(enc, stack, b1);
                          enc.setRenderPipelineState(opaque);
                          enc.setDepthStencilState(depthState(CompareFunction::greater, true));
                          const Bound b2 = bind(enc, soup);
                          draw(enc, soup, b2);
                      }),
                  "");
        return std::make_pair(read(*color), read(*depth));
    };
    const auto all = render();
    std::pair<std::vector<float>, std::vector<float>> one;
    {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        one = render();
    }
    EXPECT_TRUE(all.first == one.first);
    EXPECT_TRUE(all.second == one.second);

    // Where no soup triangle lies, the stack's sequential blend over the clear colour.
    float4 want(0.0f);
    for (const float4& c : layers)
        for (int k = 0; k < 4; ++k) want[k] = c[k] * c.w + want[k] * (1.0f - c.w);
    int matched = 0;
    for (std::size_t s = 0; s < all.second.size(); ++s) {
        if (all.second[s] != 0.0f) continue;
        ++matched;
        for (int k = 0; k < 4; ++k) ASSERT_EQ(all.first[s * 4 + k], want[k]) << s;
    }
    EXPECT_GT(matched, 100);
}

// Overlapping opaque quads under a depth test: the hidden-surface pass calls the fragment function once per
// pixel and visible triangle (the visible samples' pixels), and the image equals the one of shading every
// fragment in order (the same function registered as possibly discarding, which turns the pass off).
TEST_F(RenderPassTests, HiddenSurfaceRemovalShadesOnlyVisibleFragments) {
    const std::uint32_t W = 70, H = 40;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    Mesh quads;
    addFullScreen(quads, 0.01f, float4(0.5f, 0.5f, 0.5f, 1.0f));
    for (int i = 0; i < 60; ++i) {
        const float x0 = u(rng) * W, y0 = u(rng) * H, x1 = x0 + 5 + u(rng) * 30, y1 = y0 + 5 + u(rng) * 20;
        const float z = 0.05f + 0.9f * u(rng);
        const float g = u(rng), b = u(rng);
        // Each triangle a colour of its own.
        for (float2 p : {float2(x0, y0), float2(x1, y0), float2(x1, y1)})
            quads.add(at(p.x, p.y, W, H, z), float4(float(2 * i + 1), g, b, 1.0f));
        for (float2 p : {float2(x0, y0), float2(x1, y1), float2(x0, y1)})
            quads.add(at(p.x, p.y, W, H, z), float4(float(2 * i + 2), g, b, 1.0f));
    }
    const auto render = [&](const char* fs, std::uint32_t& calls) {
        auto color = target(W, H, 4);
        auto depth = target(W, H, 4, PixelFormat::depth32Float);
        auto counter = device->makeBuffer(4);
        auto pso = pipeline(fs, 4);
        EXPECT_EQ(run(pass(color, depth),
                      [&](RenderEncoder& enc) {
                          enc.setRenderPipelineState(pso);
                          enc.setDepthStencilState(depthState(CompareFunction::greater, true));
                          enc.setFragmentBuffer(counter, 0, 0);
                          const Bound b = bind(enc, quads);
                          draw(enc, quads, b);
                      }),
                  "");
        calls = *counter->contentsAs<std::uint32_t>();
        return read(*color);
    };
    std::uint32_t hiddenCalls = 0, orderedCalls = 0;
    const auto hidden = render("colorFS", hiddenCalls);
    const auto ordered = render("colorDiscardableFS", orderedCalls);
    EXPECT_TRUE(hidden == ordered);
    std::uint32_t visible = 0; // per pixel, the distinct triangles among its samples' survivors
    for (std::uint32_t p = 0; p < W * H; ++p) {
        std::vector<float> seen;
        for (int s = 0; s < 4; ++s) {
            const float id = hidden[(p * 4 + s) * 4];
            if (std::find(seen.begin(), seen.end(), id) == seen.end()) seen.push_back(id);
        }
        visible += std::uint32_t(seen.size());
    }
    EXPECT_EQ(hiddenCalls, visible);
    EXPECT_GT(orderedCalls, hiddenCalls + W * H);
}

// Indexed draws call the vertex function once per distinct index value: ids used densely, with unused ids
// between them, and spread too far apart for a table over their range.
TEST_F(RenderPassTests, VerticesShadedOncePerDistinctIndex) {
    const std::uint32_t W = 16, H = 16;
    for (const std::uint32_t spacing : {1u, 3u, 2000u}) {
        SCOPED_TRACE(testing::Message() << "vertex ids " << spacing << " apart");
        const std::uint32_t first = 5; // the lowest id used
        Mesh grid;
        const int n = 5;
        for (std::uint32_t k = 0; k < first + std::uint32_t((n + 1) * (n + 1) - 1) * spacing + 1; ++k)
            grid.add(float4(NAN), float4(0)); // never shaded: no index names them
        for (int y = 0; y <= n; ++y)
            for (int x = 0; x <= n; ++x)
                grid.positions[first + std::uint32_t(y * (n + 1) + x) * spacing] =
                    at(float(x) * W / n, float(y) * H / n, W, H);
        for (float4& c : grid.colors) c = float4(1);
        for (int y = 0; y < n; ++y)
            for (int x = 0; x < n; ++x) {
                const std::uint32_t i = std::uint32_t(y * (n + 1) + x);
                for (std::uint32_t k : {i, i + 1, i + n + 2, i, i + n + 2, i + n + 1})
                    grid.indices.push_back(first + k * spacing);
            }
        auto color = target(W, H);
        auto calls = device->makeBuffer(4);
        auto pso = device->makeRenderPipelineState(
            pipelineDescriptor("colorFS", PixelFormat::rgba32Float, 1, false));
        ASSERT_EQ(run(pass(color, nullptr),
                      [&](RenderEncoder& enc) {
                          enc.setRenderPipelineState(pso);
                          const Bound b = bind(enc, grid);
                          enc.setVertexBuffer(calls, 0, 2);
                          draw(enc, grid, b);
                      }),
                  "");
        EXPECT_EQ(*calls->contentsAs<std::uint32_t>(), std::uint32_t((n + 1) * (n + 1)));
        const auto v = read(*color);
        for (std::size_t i = 0; i < v.size(); i += 4) ASSERT_EQ(v[i], 1.0f);
    }
}

// A draw of several ranges of one index buffer: a triangle's primitive id is its place in the buffer (not in
// the draw), left-out triangles draw nothing, and a vertex shared by ranges is shaded once; with dense and
// with scattered vertex ids. Ranges that do not start a triangle or run past the buffer fail the pass.
TEST_F(RenderPassTests, RangedDrawKeepsBufferPrimitiveIds) {
    const std::uint32_t W = 16, H = 4, quads = 8;
    auto ids = device->makeRenderPipelineState(
        pipelineDescriptor("primitiveIdFS", PixelFormat::rgba32Float, 1, false));
    // Quads 1, 3 and 7 whole, and the first triangle of quad 4 (triangles 2, 3, 6, 7, 8, 14, 15).
    const std::vector<IndexRange> ranges = {{6, 6}, {18, 9}, {42, 6}};
    for (const std::uint32_t spacing : {1u, 2000u}) {
        SCOPED_TRACE(testing::Message() << "vertex ids " << spacing << " apart");
        Mesh row; // quad q covers pixels [2q, 2q + 2) x [0, H): triangles 2q and 2q + 1
        for (std::uint32_t k = 0; k < (2 * (quads + 1) - 1) * spacing + 1; ++k)
            row.add(float4(NAN), float4(1));
        for (std::uint32_t y = 0; y < 2; ++y)
            for (std::uint32_t x = 0; x <= quads; ++x)
                row.positions[(y * (quads + 1) + x) * spacing] = at(float(2 * x), float(y * H), W, H);
        for (std::uint32_t q = 0; q < quads; ++q)
            for (std::uint32_t k : {q, q + 1, q + quads + 2, q, q + quads + 2, q + quads + 1})
                row.indices.push_back(k * spacing);
        auto color = target(W, H);
        auto calls = device->makeBuffer(4);
        ASSERT_EQ(run(pass(color, nullptr, {-1, -1, -1, -1}),
                      [&](RenderEncoder& enc) {
                          enc.setRenderPipelineState(ids);
                          const Bound b = bind(enc, row);
                          enc.setVertexBuffer(calls, 0, 2);
                          enc.drawIndexedPrimitiveRanges(PrimitiveType::triangle, ranges, IndexType::uint32,
                                                         b.indices, 0);
                      }),
                  "");
        // Corners of quads 1, 3, 4 and 7: 4 + 4 + 2 (shared with quad 3) + 4.
        EXPECT_EQ(*calls->contentsAs<std::uint32_t>(), 14u);
        const auto v = read(*color);
        std::vector<int> seen(2 * quads, 0);
        for (std::uint32_t y = 0; y < H; ++y)
            for (std::uint32_t x = 0; x < W; ++x) {
                const float id = v[(y * W + x) * 4];
                if (id < 0.0f) continue;
                ASSERT_EQ(std::uint32_t(id) / 2, x / 2) << "pixel " << x << ", " << y;
                ++seen[std::size_t(id)];
            }
        for (std::uint32_t t = 0; t < 2 * quads; ++t) {
            const bool drawn = t == 2 || t == 3 || t == 6 || t == 7 || t == 8 || t == 14 || t == 15;
            EXPECT_EQ(seen[t] > 0, drawn) << "triangle " << t;
        }
    }

    Mesh one;
    addFullScreen(one, 0.5f, float4(1));
    one.indices = {0, 1, 2, 0, 1, 2};
    const auto failure = [&](std::vector<IndexRange> r) {
        return run(pass(target(8, 8), nullptr), [&](RenderEncoder& enc) {
            enc.setRenderPipelineState(ids);
            const Bound b = bind(enc, one);
            enc.drawIndexedPrimitiveRanges(PrimitiveType::triangle, r, IndexType::uint32, b.indices, 0);
        });
    };
    EXPECT_NE(failure({{0, 3}, {2, 3}}).find("does not start a triangle"), std::string::npos);
    EXPECT_NE(failure({{3, 6}}).find("run past the index buffer"), std::string::npos);
    EXPECT_EQ(failure({{3, 3}, {0, 2}}), "");
}

// Draws under one reuse key in later passes (of other sizes) use the first draw's shaded vertices when the
// vertex function, bindings and ranges are the same, and give the image of shading them anew; other inline
// bytes, other ranges or no key shade again.
TEST_F(RenderPassTests, SharedVertexShadingAcrossPasses) {
    Mesh grid; // a fan of triangles over the target, some corners outside it
    const int n = 6;
    for (int y = 0; y <= n; ++y)
        for (int x = 0; x <= n; ++x)
            grid.add(float4(-1.3f + 2.6f * float(x) / n, -1.2f + 2.4f * float(y) / n, 0.5f, 1.0f),
                     float4(float(x) / n, float(y) / n, 1.0f, 1.0f));
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            const std::uint32_t i = std::uint32_t(y * (n + 1) + x);
            for (std::uint32_t k : {i, i + 1, i + n + 2, i, i + n + 2, i + n + 1}) grid.indices.push_back(k);
        }
    const std::uint32_t vertices = (n + 1) * (n + 1);
    auto pso =
        device->makeRenderPipelineState(pipelineDescriptor("colorFS", PixelFormat::rgba32Float, 1, false));
    auto calls = device->makeBuffer(4);
    auto positions = device->makeBuffer(grid.positions.data(), grid.positions.size() * sizeof(float4));
    auto colors = device->makeBuffer(grid.colors.data(), grid.colors.size() * sizeof(float4));
    auto indices = device->makeBuffer(grid.indices.data(), grid.indices.size() * sizeof(std::uint32_t));
    const auto render = [&](std::uint32_t w, std::uint32_t h, std::uint64_t key, float constant,
                            std::vector<IndexRange> ranges) {
        auto color = target(w, h);
        EXPECT_EQ(run(pass(color, nullptr),
                      [&](RenderEncoder& enc) {
                          enc.setRenderPipelineState(pso);
                          enc.setVertexBuffer(positions, 0, 0);
                          enc.setVertexBuffer(colors, 0, 1);
                          enc.setVertexBuffer(calls, 0, 2);
                          const float4 bytes(constant);
                          enc.setVertexBytes(&bytes, sizeof bytes, 3);
                          enc.setVertexReuseKey(key);
                          enc.drawIndexedPrimitiveRanges(PrimitiveType::triangle, ranges, IndexType::uint32,
                                                         indices, 0);
                      }),
                  "");
        return read(*color);
    };
    const std::vector<IndexRange> all = {{0, std::uint32_t(grid.indices.size())}};
    const auto shadedCalls = [&] { return *calls->contentsAs<std::uint32_t>(); };
    const std::uint64_t key = 0x5eed;
    render(16, 16, key, 1.0f, all);
    ASSERT_EQ(shadedCalls(), vertices);
    const auto reused = render(40, 24, key, 1.0f, all);
    EXPECT_EQ(shadedCalls(), vertices) << "the second pass reuses the shaded vertices";
    EXPECT_EQ(reused, render(40, 24, 0, 1.0f, all)) << "the same image as shading anew";
    EXPECT_EQ(shadedCalls(), 2 * vertices);
    render(40, 24, key, 2.0f, all);
    EXPECT_EQ(shadedCalls(), 3 * vertices) << "other inline bytes";
    render(40, 24, key, 2.0f, {{0, 18}});
    EXPECT_EQ(shadedCalls(), 3 * vertices + 8) << "other ranges (the corners of three quads)";
}

// ---- failures ---------------------------------------------------------------------------------------------

TEST_F(RenderPassTests, PipelinesThatCannotBeMade) {
    const auto fails = [&](RenderPipelineDescriptor d, const char* why) {
        try {
            device->makeRenderPipelineState(d);
            ADD_FAILURE() << "made: " << why;
        } catch (const LibraryError& e) {
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
    };
    RenderPipelineDescriptor d = pipelineDescriptor("colorFS");
    d.vertexFunction = library->makeFunction("missingVS"); // null: the library has no such function
    fails(d, "no vertex function");
    d = pipelineDescriptor("colorFS");
    d.vertexFunction = library->makeFunction("notAVertexFunction");
    fails(d, "is not a vertex function");
    d = pipelineDescriptor("colorFS");
    d.fragmentFunction = library->makeFunction("colorVS");
    fails(d, "is not a fragment function");
    d = pipelineDescriptor("colorFS");
    d.rasterSampleCount = 2;
    fails(d, "sample count 2");
    d = pipelineDescriptor("colorFS");
    d.colorAttachments[1].pixelFormat = PixelFormat::rgba8Unorm;
    fails(d, "writes 1 colours for 2");
    d = pipelineDescriptor("dualSourceFS");
    d.colorAttachments[0].blendingEnabled = true;
    d.colorAttachments[0].destinationRGBBlendFactor = BlendFactor::source1Color;
    d.colorAttachments[1].pixelFormat = PixelFormat::rgba8Unorm;
    fails(d, "exactly one colour attachment");
    d = pipelineDescriptor("colorFS");
    d.colorAttachments[0].pixelFormat = PixelFormat::depth32Float;
    fails(d, "cannot be rendered to");
}

TEST_F(RenderPassTests, PassFailuresBecomeTheCommandBuffersError) {
    Mesh m;
    addFullScreen(m, 0.5f, float4(1));
    auto pso = pipeline("colorFS");
    // Attachments of different sizes.
    {
        auto cb = queue->makeCommandBuffer();
        auto enc =
            cb->makeRenderCommandEncoder(pass(target(8, 8), target(8, 9, 1, PixelFormat::depth32Float)));
        ASSERT_TRUE(enc->error());
        EXPECT_NE(enc->error()->find("8 x 9"), std::string::npos) << *enc->error();
        enc->endEncoding();
        cb->commit();
        cb->waitUntilCompleted();
        ASSERT_EQ(cb->status(), CommandBufferStatus::error);
        EXPECT_EQ(cb->error()->description, *enc->error());
    }
    // A pipeline whose formats or sample count do not match the pass; the pass draws nothing.
    auto color = target(8, 8);
    std::string error = runMesh(pass(color, nullptr), pso, nullptr, m);
    EXPECT_NE(error.find("depth attachment"), std::string::npos) << error;
    EXPECT_EQ(color->read(uint2(0, 0)), float4(0.0f));
    error =
        runMesh(pass(target(8, 8, 1, PixelFormat::rgba16Float), target(8, 8, 1, PixelFormat::depth32Float)),
                pso, nullptr, m);
    EXPECT_NE(error.find("colour attachment 0"), std::string::npos) << error;
    error = runMesh(pass(target(8, 8, 4), target(8, 8, 4, PixelFormat::depth32Float)), pso, nullptr, m);
    EXPECT_NE(error.find("samples"), std::string::npos) << error;

    // An index past the end of the vertex buffers, and an index range past the index buffer.
    Mesh indexed = m;
    indexed.indices = {0, 1, 7};
    error = runMesh(pass(target(8, 8), target(8, 8, 1, PixelFormat::depth32Float)), pso, nullptr, indexed);
    EXPECT_NE(error.find("vertex function colorVS: element 7 of buffer slot 0 is past its end"),
              std::string::npos)
        << error;
    error = run(pass(target(8, 8), target(8, 8, 1, PixelFormat::depth32Float)), [&](RenderEncoder& enc) {
        enc.setRenderPipelineState(pso);
        const Bound b = bind(enc, indexed);
        enc.drawIndexedPrimitives(PrimitiveType::triangle, 3, IndexType::uint32, b.indices, 4);
    });
    EXPECT_NE(error.find("run past the index buffer"), std::string::npos) << error;

    // A fragment function reading an empty texture slot.
    error = runMesh(pass(target(8, 8), target(8, 8, 1, PixelFormat::depth32Float)),
                    pipeline("readsTextureFS"), nullptr, m);
    EXPECT_NE(error.find("fragment function readsTextureFS: texture slot 3 is empty"), std::string::npos)
        << error;

    // The fault seam.
    device->faults().failRenderEncoder = true;
    EXPECT_EQ(queue->makeCommandBuffer()->makeRenderCommandEncoder(pass(target(8, 8), nullptr)), nullptr);
}

} // namespace
