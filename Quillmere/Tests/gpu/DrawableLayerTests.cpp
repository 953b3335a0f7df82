// The presentation pool: fronts change in commit order on success only, and nothing on screen or held by a
// painter is handed out again.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include "gpu/CommandBuffer.hpp"
#include "gpu/CommandQueue.hpp"
#include "gpu/Device.hpp"
#include "gpu/DrawableLayer.hpp"
#include "gpu/Texture.hpp"

using namespace qm;
using namespace qm::gpu;

namespace {

// The device has to be declared first, since the queue and layer initialisers use it.
struct DrawableLayerTests : ::testing::Test {
    std::shared_ptr<Device> device = Device::createSystemDefault();
    std::shared_ptr<CommandQueue> queue = device->makeCommandQueue();
    std::shared_ptr<DrawableLayer> layer = DrawableLayer::make(device);

    // Writes `value` into every texel of the drawable's texture and presents it.
    std::shared_ptr<CommandBuffer> paint(std::shared_ptr<Drawable> drawable, float value, bool fail = false) {
        auto cb = queue->makeCommandBuffer();
        // Taken before the drawable is moved into present. The closure copies this shared pointer,
        // so the texels can be written without keeping the drawable itself.
        auto texture = drawable->texture();
        cb->encodeWork([texture, value, fail] {
            // Throwing inside encoded work makes the command buffer fail, and the present queued
            // on it must then not take effect.
            if (fail) throw std::runtime_error("kernel fault");
            for (uint y = 0; y < texture->height(); ++y)
                for (uint x = 0; x < texture->width(); ++x) texture->write(float4(value), uint2(x, y));
        });
        cb->present(std::move(drawable));
        cb->commit();
        return cb;
    }
};

TEST_F(DrawableLayerTests, PoolOfThreeNeverBlocksAndSizeZeroHandsNothingOut) {
    EXPECT_EQ(layer->nextDrawable(), nullptr) << "no size yet";
    layer->setDrawableSize(uint2(8, 4));
    auto a = layer->nextDrawable(), b = layer->nextDrawable(), c = layer->nextDrawable();
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->texture()->pixelFormat(), PixelFormat::bgra8Unorm);
    EXPECT_EQ(a->texture()->width(), 8u);
    // An exhausted pool answers with null at once rather than waiting, so callers have to handle
    // an empty result.
    EXPECT_EQ(layer->nextDrawable(), nullptr) << "all three handed out";
    b.reset(); // a skipped frame gives its drawable back
    EXPECT_NE(layer->nextDrawable(), nullptr);
}

TEST_F(DrawableLayerTests, SucceededBuffersPresentInCommitOrderAndFailedOnesNot) {
    layer->setDrawableSize(uint2(4, 4));
    // Atomic because the handler may be called from a thread other than the test's.
    std::atomic<int> presents{0};
    layer->setPresentedHandler([&] { presents++; });
    auto first = paint(layer->nextDrawable(), 0.25f);
    auto failed = paint(layer->nextDrawable(), 0.75f, /*fail=*/true);
    failed->waitUntilCompleted();
    first->waitUntilCompleted();
    EXPECT_EQ(presents.load(), 1);
    EXPECT_EQ(layer->presentCount(), 1u);
    auto front = layer->front();
    ASSERT_TRUE(front);
    // The layer's textures hold 8 bits per channel, so 0.25 is stored as a nearby multiple of
    // 1/255, hence the tolerance.
    EXPECT_NEAR(front->read(uint2(3, 3)).x, 0.25f, 1.0f / 255) << "the failed frame never showed";
    // A held front keeps its texture out of the pool, which would leave the loop below fewer to
    // rotate through.
    front.reset();
    // Many frames in flight: the last committed is the front.
    std::vector<std::shared_ptr<CommandBuffer>> buffers;
    // Thirty frames go through three textures, so the loop retries whenever none is free. The last
    // one is painted with 30 / 30 = 1.0, and with the earlier success the handler has run 31
    // times.
    for (int i = 1; i <= 30; ++i) {
        std::shared_ptr<Drawable> d;
        while (!(d = layer->nextDrawable())) std::this_thread::yield();
        buffers.push_back(paint(std::move(d), float(i) / 30.0f));
    }
    for (auto& cb : buffers) cb->waitUntilCompleted();
    EXPECT_NEAR(layer->front()->read(uint2(0, 0)).x, 1.0f, 1.0f / 255);
    EXPECT_EQ(presents.load(), 31);
}

TEST_F(DrawableLayerTests, ShownAndHeldFrontsAreNeverHandedOut) {
    layer->setDrawableSize(uint2(2, 2));
    paint(layer->nextDrawable(), 0.5f)->waitUntilCompleted();
    auto held = layer->front();
    // Used only to compare identity; held is what keeps the texture alive.
    const Texture* shown = held.get();
    // A painter holds the front while two more frames present over it.
    std::set<const Texture*> handedOut;
    // In the second round one texture is held and another is the front, so the pool has exactly
    // one left to give.
    for (int i = 0; i < 2; ++i) {
        auto d = layer->nextDrawable();
        ASSERT_TRUE(d);
        handedOut.insert(d->texture().get());
        paint(std::move(d), 0.1f * float(i))->waitUntilCompleted();
    }
    EXPECT_EQ(handedOut.count(shown), 0u);
    // The first texture is held and the last painted is the front: one is left, and once it is out too
    // the pool has nothing free.
    auto d = layer->nextDrawable();
    ASSERT_TRUE(d);
    EXPECT_NE(d->texture().get(), shown);
    EXPECT_EQ(layer->nextDrawable(), nullptr);
    EXPECT_NEAR(held->read(uint2(1, 1)).x, 0.5f, 1.0f / 255) << "held bytes unchanged";
    // d is still out and the last painted texture is still the front, so the one just released is
    // the only candidate for the next call.
    held.reset();
    auto e = layer->nextDrawable();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->texture().get(), shown);
}

TEST_F(DrawableLayerTests, ResizeRemakesTexturesWhenTheyAreFree) {
    layer->setDrawableSize(uint2(4, 4));
    paint(layer->nextDrawable(), 0.5f)->waitUntilCompleted();
    layer->setDrawableSize(uint2(6, 3));
    auto d = layer->nextDrawable();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->texture()->width(), 6u);
    EXPECT_EQ(d->texture()->height(), 3u);
    EXPECT_EQ(layer->front()->width(), 4u) << "the front keeps its size until replaced";
    paint(std::move(d), 0.2f)->waitUntilCompleted();
    EXPECT_EQ(layer->front()->width(), 6u);
}

TEST_F(DrawableLayerTests, PaintersAndFramesOnOtherThreadsDoNotRace) {
    layer->setDrawableSize(uint2(16, 16));
    std::atomic<bool> stop{false};
    std::thread painter([&] {
        // Accumulating the reads gives them a visible result; the painted values are never
        // negative, so the final check holds however many rows were read.
        float sum = 0;
        while (!stop.load()) {
            // The front is null until something has been presented. Holding f across the row keeps
            // that texture from being handed out for painting mid-read.
            if (auto f = layer->front())
                for (uint x = 0; x < 16; ++x) sum += f->read(uint2(x, 7)).x;
        }
        EXPECT_GE(sum, 0.0f);
    });
    std::vector<std::shared_ptr<CommandBuffer>> buffers;
    for (int i = 0; i < 200; ++i) {
        // When the pool is empty the frame is skipped, so the number painted varies from run to
        // run and only a non-zero present count can be checked.
        if (auto d = layer->nextDrawable()) buffers.push_back(paint(std::move(d), float(i % 7) / 7.0f));
        // Dropping the oldest handle does not wait for it, so painting continues while at most
        // four buffers are tracked.
        if (buffers.size() > 4) buffers.erase(buffers.begin());
    }
    for (auto& cb : buffers) cb->waitUntilCompleted();
    // Set after the waits, so the painter keeps reading until the remaining frames finish. The
    // join is required, because destroying a joinable std::thread terminates the program.
    stop = true;
    painter.join();
    EXPECT_GT(layer->presentCount(), 0u);
}

} // namespace
