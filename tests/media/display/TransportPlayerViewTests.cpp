#include "Velmora/media/display/TransportPlayerView.h"

#include "Velmora/media/GuardedCallback.h"
#include "Velmora/media/SRTPlayer.h"

#include "base/MainQueue.h"
#include "tests/media/display/OffscreenApplication.h"
#include "tests/platform/PictureFixtures.h"
#include "tests/support/EncodedPattern.h"
#include "tests/support/TestMedia.h"
#include "tests/support/TestPattern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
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

class PlayerView : public ::testing::Test {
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

// A main thread that stalls while frames arrive. The hand-off to the main thread used to carry
// compressed frames and drop the oldest when full, so a stall lost inter frames and every
// picture up to the next key frame came out damaged (here the stream has no key frame after
// the first). The player now decodes every frame in order on its own thread and the hand-off
// drops pictures only, counted: after the stall the view shows the newest picture, and every
// picture after it matches its source.
TEST_F(PlayerView, AStalledMainThreadDropsPicturesNeverFrames)
{
    const auto pattern = test::encodePattern(320, 180, 100, 300);
    ASSERT_EQ(pattern.frames.size(), 100u);
    // Nobody listens on the port: the receiver never delivers, and the test's thread delivers
    // the stream in its place.
    auto srt = SRTPlayer::create("127.0.0.1", test::freeUDPPort(), SRTPlayer::readStreamIDs("room1"), 120000,
                                 [](const std::vector<std::int16_t>&, int) {});
    std::vector<int> decoded; // the frame index of each access unit the player decoded
    srt->onCompressedVideo = [&](const SampleBufferRef& sample) {
        decoded.push_back(int(sample->presentationTimeStamp().convertScale(90000).value / 3000));
    };
    TransportPlayerView view(srt, VideoGravity::resizeAspect, {});
    view.resize(320, 180);
    auto feed = [&](int first, int last) { srt->feedAsReceiver(pattern.transportStreamOf(first, last)); };
    auto expectNewestShown = [&](const std::string& when) {
        ASSERT_FALSE(decoded.empty());
        const auto& image = view.displayView()->displayLayer().image();
        ASSERT_NE(image, nullptr) << when;
        const int newest = decoded.back();
        EXPECT_GT(test::lumaPsnr(*pattern.pictures[newest], *image), 35.0) << when << ": frame " << newest;
    };

    // Playing along: each picture is shown before the next frame arrives.
    srt->feedAsReceiver(pattern.tables());
    for (int i = 0; i < 10; ++i) {
        feed(i, i + 1);
        MainQueue::drain();
        if (!decoded.empty()) expectNewestShown("before the stall");
    }
    EXPECT_EQ(view.droppedPictures(), 0u);

    // Two seconds without the main thread.
    const auto decodedBefore = decoded.size();
    feed(10, 70);
    const auto decodedInStall = decoded.size() - decodedBefore;
    ASSERT_GT(decodedInStall, TransportPlayerView::handoffCapacity);
    MainQueue::drain();
    expectNewestShown("after the stall");
    EXPECT_EQ(view.droppedPictures(), decodedInStall - TransportPlayerView::handoffCapacity);
    const auto screenshots = std::filesystem::path(VELMORA_BINARY_DIR) / "screenshots";
    std::filesystem::create_directories(screenshots);
    const auto screenshot = screenshots / "TransportPlayerView-after-stall.png";
    EXPECT_TRUE(test::render(view).save(QString::fromStdString(screenshot.string())));

    // Playing along again: the frames after the stall decode whole.
    for (int i = 70; i < 100; ++i) {
        feed(i, i + 1);
        MainQueue::drain();
        expectNewestShown("after the stall, frame " + std::to_string(i));
    }
    EXPECT_EQ(view.droppedPictures(), decodedInStall - TransportPlayerView::handoffCapacity);
    EXPECT_EQ(decoded.size(), 100u) << "every frame was decoded, the last one too (it comes out with its last packet)";
    srt->stop();
}

} // namespace
} // namespace velmora
