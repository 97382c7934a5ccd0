#include "camera-extension/service/CameraBufferPool.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <vector>

namespace velmora {
namespace {

// Records what the producer is told: lends with whether the memfd came along, withdrawals.
struct RecordingProducer final : CameraBufferPool::Producer {
    struct Lend {
        std::uint32_t id;
        bool withFd;
    };
    std::vector<Lend> lends;
    std::vector<std::uint32_t> withdrawals;
    void lend(std::uint32_t id, const CameraBufferPool::Layout&, int fd) override
    {
        if (fd >= 0) {
            EXPECT_GT(::fcntl(fd, F_GET_SEALS) & F_SEAL_SHRINK, 0) << "a lent buffer could shrink";
        }
        lends.push_back({id, fd >= 0});
    }
    void withdraw(std::uint32_t id) override { withdrawals.push_back(id); }
    bool lent(std::uint32_t id) const
    {
        for (const auto& l : lends) {
            if (l.id == id) return true;
        }
        return false;
    }
};

class CameraBufferPoolTest : public ::testing::Test {
protected:
    std::shared_ptr<CameraBufferPool> pool = CameraBufferPool::make();
    std::shared_ptr<RecordingProducer> producer = std::make_shared<RecordingProducer>();
    CameraBufferPool::Layout layout = CameraBufferPool::packedLayout(PixelFormat::p010VideoRange, 64, 32);
    std::vector<std::uint32_t> ids;

    // `count` buffers the node negotiated and handed back at once, as PipeWire does.
    void addBuffers(int count)
    {
        for (int i = 0; i < count; ++i) {
            auto memory = CameraBufferPool::allocate(layout.size);
            ASSERT_TRUE(memory);
            ids.push_back(pool->add(std::move(memory), layout));
        }
        for (auto id : ids) pool->returnedByNode(id);
    }
    // The one buffer lent most recently.
    std::uint32_t lastLent() const { return producer->lends.back().id; }
};

TEST_F(CameraBufferPoolTest, PackedLayoutPutsTheChromaPlaneRightAfterTheLumaRows)
{
    EXPECT_EQ(layout.planes, 2);
    EXPECT_EQ(layout.stride[0], 128u);
    EXPECT_EQ(layout.offset[1], 128u * 32);
    EXPECT_EQ(layout.stride[1], 128u);
    EXPECT_EQ(layout.size, 128u * 32 + 128u * 16);
}

TEST_F(CameraBufferPoolTest, BuffersBeyondTheReserveAreLentEachMemfdSentOnce)
{
    addBuffers(6);
    pool->attachProducer(producer);
    ASSERT_EQ(producer->lends.size(), 6u - CameraBufferPool::reserve);
    for (const auto& lend : producer->lends) EXPECT_TRUE(lend.withFd);
    EXPECT_EQ(pool->counts().spare, CameraBufferPool::reserve);

    // A frame dropped before the node took it: lent again, this time without its descriptor.
    const auto id = lastLent();
    auto wrapped = pool->wrapFrame(id, layout);
    ASSERT_TRUE(std::holds_alternative<PixelBufferRef>(wrapped));
    producer->lends.clear();
    wrapped = PixelBufferRef{};
    ASSERT_EQ(producer->lends.size(), 1u);
    EXPECT_EQ(producer->lends[0].id, id);
    EXPECT_FALSE(producer->lends[0].withFd);

    // A new producer hears of every buffer afresh, descriptors included.
    pool->detachProducer();
    auto next = std::make_shared<RecordingProducer>();
    pool->attachProducer(next);
    ASSERT_EQ(next->lends.size(), 6u - CameraBufferPool::reserve);
    for (const auto& lend : next->lends) EXPECT_TRUE(lend.withFd);
}

TEST_F(CameraBufferPoolTest, AFrameTheNodeTookIsLentAgainOnlyWhenTheNodeGivesItBack)
{
    addBuffers(4);
    pool->attachProducer(producer);
    const auto id = lastLent();
    auto wrapped = pool->wrapFrame(id, layout);
    auto image = std::get<PixelBufferRef>(wrapped);
    auto memory = pool->memory(id);
    EXPECT_EQ(image->plane(0).data, memory->base);
    EXPECT_EQ(image->plane(1).data, memory->base + layout.offset[1]);

    EXPECT_EQ(pool->takeFrameForNode(*image), id);
    producer->lends.clear();
    image.reset();
    wrapped = PixelBufferRef{};
    EXPECT_TRUE(producer->lends.empty()) << "lent while the node's clients may still read it";
    // The node's buffer is not the producer's to send either.
    auto refused = pool->wrapFrame(id, layout);
    ASSERT_TRUE(std::holds_alternative<CameraBufferPool::WrapFailure>(refused));
    EXPECT_FALSE(std::get<CameraBufferPool::WrapFailure>(refused).stillLent);

    pool->returnedByNode(id);
    ASSERT_EQ(producer->lends.size(), 1u);
    EXPECT_EQ(producer->lends[0].id, id);
}

TEST_F(CameraBufferPoolTest, AStalePicturesReleaseDoesNotLendABufferHoldingANewerFrame)
{
    addBuffers(3);
    pool->attachProducer(producer);
    const auto id = lastLent();
    auto first = std::get<PixelBufferRef>(pool->wrapFrame(id, layout));
    ASSERT_EQ(pool->takeFrameForNode(*first), id);
    pool->returnedByNode(id); // the clients read it; someone still holds the old picture
    auto second = std::get<PixelBufferRef>(pool->wrapFrame(id, layout));
    producer->lends.clear();
    first.reset();
    EXPECT_TRUE(producer->lends.empty()) << "the newer frame's buffer was lent while in flight";
    EXPECT_EQ(pool->takeFrameForNode(*second), id);
}

TEST_F(CameraBufferPoolTest, OnlyAFrameInItsOwnBufferGoesToTheNodeAsItIs)
{
    addBuffers(4);
    pool->attachProducer(producer);
    // A picture elsewhere, and one of the pool's geometry but in other memory.
    auto elsewhere = PixelBuffer::create(64, 32, PixelFormat::p010VideoRange);
    EXPECT_FALSE(pool->takeFrameForNode(*elsewhere));
    // Planes where the pool does not have them are refused, the buffer stays lent.
    auto shifted = layout;
    shifted.offset[1] += 128;
    auto refused = pool->wrapFrame(lastLent(), shifted);
    ASSERT_TRUE(std::holds_alternative<CameraBufferPool::WrapFailure>(refused));
    EXPECT_TRUE(std::get<CameraBufferPool::WrapFailure>(refused).stillLent);
    EXPECT_TRUE(std::holds_alternative<CameraBufferPool::WrapFailure>(pool->wrapFrame(12345, layout)));

    // Frames drawn elsewhere are copied into the reserve, one buffer each, none of them lent.
    std::vector<std::uint32_t> spares;
    while (auto spare = pool->takeSpareForNode(layout.format)) spares.push_back(*spare);
    EXPECT_EQ(int(spares.size()), CameraBufferPool::reserve);
    for (auto spare : spares) EXPECT_FALSE(producer->lent(spare));
}

// The node's NV12 buffers (its clients read NV12) go only to a producer that said it draws
// NV12; for any other they all stay with the node, which converts the producer's BGRA into them.
TEST_F(CameraBufferPoolTest, NV12BuffersAreLentOnlyToAProducerThatDrawsNV12)
{
    layout = CameraBufferPool::packedLayout(PixelFormat::nv12VideoRange, 64, 32);
    pool->attachProducer(producer);
    addBuffers(6);
    EXPECT_TRUE(producer->lends.empty());
    EXPECT_EQ(pool->counts().spare, 6);
    EXPECT_FALSE(pool->takeSpareForNode(PixelFormat::bgra)); // no BGRA buffer to convert into

    pool->producerDraws(PixelFormat::nv12VideoRange);
    EXPECT_EQ(producer->lends.size(), 6u - CameraBufferPool::reserve);

    // A new producer has said nothing yet: nothing is lent to it.
    pool->detachProducer();
    auto next = std::make_shared<RecordingProducer>();
    pool->attachProducer(next);
    EXPECT_TRUE(next->lends.empty());
    EXPECT_EQ(pool->counts().spare, 6);
}

// Frames drawn outside the pool (copied or converted by the node) go out in the spares in turn,
// the one returned longest ago first: the buffer the node just gave back may still be held by a
// reader, and writing it again at once left readers with every other frame.
TEST_F(CameraBufferPoolTest, SparesAreTakenInTurnTheOneReturnedLongestAgoFirst)
{
    addBuffers(2); // both stay with the node as its reserve (nothing beyond it to lend)
    std::vector<std::uint32_t> taken;
    for (int frame = 0; frame < 4; ++frame) {
        const auto id = pool->takeSpareForNode(layout.format);
        ASSERT_TRUE(id);
        taken.push_back(*id);
        pool->returnedByNode(*id); // back at the end of the cycle that sent it
    }
    EXPECT_NE(taken[0], taken[1]);
    EXPECT_EQ(taken[0], taken[2]);
    EXPECT_EQ(taken[1], taken[3]);
}

TEST_F(CameraBufferPoolTest, ARemovedBufferIsWithdrawnAndItsFrameStaysReadable)
{
    addBuffers(3);
    pool->attachProducer(producer);
    const auto id = lastLent();
    auto image = std::get<PixelBufferRef>(pool->wrapFrame(id, layout));
    image->plane(0).data[0] = 0x5A;
    pool->remove(id);
    ASSERT_EQ(producer->withdrawals, std::vector<std::uint32_t>{id});
    EXPECT_EQ(image->plane(0).data[0], 0x5A); // still mapped while the frame is in flight
    producer->lends.clear();
    image.reset();
    EXPECT_TRUE(producer->lends.empty());
    EXPECT_FALSE(pool->memory(id));
    // A buffer the producer never heard of goes without a word.
    const auto quiet = pool->add(CameraBufferPool::allocate(layout.size), layout);
    pool->remove(quiet);
    EXPECT_EQ(producer->withdrawals.size(), 1u);
}

} // namespace
} // namespace velmora
