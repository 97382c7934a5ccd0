#include "Velmora/platform/qt/TransportPlayerView.h"

#include "Velmora/media/GuardedCallback.h"

#include "base/MainQueue.h"
#include "tests/platform/PictureFixtures.h"
#include "tests/platform/qt/OffscreenApplication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace velmora {
namespace {

// A player whose "receiver thread" is the test: it counts starts and stops and hands out
// sample buffers through whatever the view installed.
class FakePlayer final : public TransportPlayer {
public:
    SampleBufferHandler onSampleBuffer() const override { return onSampleBuffer_.load(); }
    void setOnSampleBuffer(SampleBufferHandler h) override { onSampleBuffer_ = std::move(h); }
    ConnectedHandler onConnectedChange() const override { return onConnectedChange_.load(); }
    void setOnConnectedChange(ConnectedHandler h) override { onConnectedChange_ = std::move(h); }
    void start() override { ++starts; }
    void stop() override { ++stops; }

    void deliver(const SampleBufferRef& sample)
    {
        if (auto handler = onSampleBuffer_.load()) handler(sample);
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};

private:
    GuardedCallback<void(const SampleBufferRef&)> onSampleBuffer_;
    GuardedCallback<void(bool)> onConnectedChange_;
};

SampleBufferRef redPicture()
{
    return SampleBuffer::makeImage(
        test::solidPicture(320, 180, PixelFormat::nv12VideoRange, 63, 102, 240, {{}, {}, YCbCrMatrix::bt709}), {});
}

class PlayerView : public testing::Test {
protected:
    void SetUp() override { test::ensureApplication(); }
    std::shared_ptr<FakePlayer> player = std::make_shared<FakePlayer>();
};

// Making the view starts the player; buffers from the player's thread reach the picture
// only through the main queue.
TEST_F(PlayerView, StartsThePlayerAndShowsItsFramesOnTheMainThread)
{
    int firstFrames = 0;
    TransportPlayerView view(player, VideoGravity::resizeAspect, [&] { ++firstFrames; });
    view.resize(160, 120);
    EXPECT_EQ(player->starts, 1);
    ASSERT_TRUE(player->onSampleBuffer());

    std::thread receiver([&] {
        for (int i = 0; i < 3; ++i) player->deliver(redPicture());
    });
    receiver.join();
    EXPECT_EQ(view.displayView()->displayLayer().image(), nullptr) << "drawn before the main thread ran";
    MainQueue::drain();
    EXPECT_EQ(firstFrames, 1);
    const auto image = test::render(view);
    test::expectPixel(image, 80, 60, QColor(255, 0, 0), "picture");
    test::expectPixel(image, 80, 5, QColor(0, 0, 0), "bar");
}

// New settings apply on the next draw; the player is neither restarted nor the first-frame
// signal re-armed.
TEST_F(PlayerView, UpdateChangesGravityWithoutRestarting)
{
    int firstA = 0, firstB = 0;
    TransportPlayerView view(player, VideoGravity::resizeAspect, [&] { ++firstA; });
    view.resize(160, 120);
    player->deliver(redPicture());
    MainQueue::drain();

    view.update(VideoGravity::resizeAspectFill, [&] { ++firstB; });
    player->deliver(redPicture());
    MainQueue::drain();
    test::expectPixel(test::render(view), 80, 2, QColor(255, 0, 0), "filled");
    EXPECT_EQ(player->starts, 1);
    EXPECT_EQ(view.videoGravity(), VideoGravity::resizeAspectFill);
    EXPECT_EQ(firstA, 1);
    EXPECT_EQ(firstB, 0);
}

// A view that goes while buffers are on their way: the posted work finds nothing to do, the
// player keeps running without a sample-buffer callback, and its later frames go nowhere.
TEST_F(PlayerView, GoingAwayDetachesButDoesNotStopThePlayer)
{
    int firstFrames = 0;
    auto view = std::make_unique<TransportPlayerView>(player, VideoGravity::resizeAspect, [&] { ++firstFrames; });
    std::thread receiver([&] {
        for (int i = 0; i < 5; ++i) player->deliver(redPicture());
    });
    receiver.join();
    view.reset();
    MainQueue::drain();
    EXPECT_EQ(firstFrames, 0);
    EXPECT_FALSE(player->onSampleBuffer());
    EXPECT_EQ(player->stops, 0);
    player->deliver(redPicture());
    EXPECT_EQ(MainQueue::drain(), 0u);
}

} // namespace
} // namespace velmora
