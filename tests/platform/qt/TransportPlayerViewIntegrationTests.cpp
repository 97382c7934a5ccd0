// End to end: ffmpeg publishes colour bars with an Opus tone into the relay stand-in, an
// SRTPlayer finds the stream through its read candidates, and the player view shows the bars.
#include "Velmora/media/SRTPlayer.h"
#include "Velmora/platform/qt/TransportPlayerView.h"

#include "base/MainQueue.h"
#include "tests/media/PatternPublisher.h"
#include "tests/platform/qt/OffscreenApplication.h"

#include <gtest/gtest.h>

#include <mutex>

namespace velmora {
namespace {

using namespace test;

TEST(TransportPlayerViewIntegration, ShowsTheBarsAndHearsTheTone)
{
    if (!ChildProcess::available("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps)";
    ensureApplication();
    auto started = SRTRelay::start({});
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto relay = std::move(started.value());
    auto publisher = publishPattern(*relay, "kivo-camera/studio-7/live");
    ASSERT_TRUE(publisher) << "ffmpeg did not publish into the relay";

    auto player = SRTPlayer::create("127.0.0.1", relay->srtPort(), SRTPlayer::readStreamIDs("/studio-7/"), 200000,
                                    [](const std::vector<std::int16_t>&, int) {});
    std::mutex mutex; // guards pcm
    std::vector<std::int16_t> pcm;
    player->audioObserver = ([&](const std::vector<std::int16_t>& samples, int) {
        std::lock_guard lock(mutex);
        pcm.insert(pcm.end(), samples.begin(), samples.end());
    });
    player->refreshAudioTap();

    int firstFrames = 0;
    int shown = 0; // pictures handed to the main thread; outlives the posts that count them
    {
        TransportPlayerView view(player, VideoGravity::resizeAspect, [&] { ++firstFrames; });
        view.resize(320, 180);
        EXPECT_TRUE(player->started()) << "the view starts the player";
        // Frames arrive on the receiver thread and are drawn from the main queue; wait for a
        // second of pictures so that a whole key-frame interval has been shown.
        player->onDecodedVideo = ([&](const SampleBufferRef&) { MainQueue::post([&] { ++shown; }); });
        ASSERT_TRUE(MainQueue::runUntil(
            [&] {
                std::lock_guard lock(mutex);
                return shown >= 30 && pcm.size() >= 2 * 48000;
            },
            std::chrono::seconds(30)))
            << shown << " frames shown";
        EXPECT_EQ(firstFrames, 1);

        const QImage image = render(view);
        for (int i = 0; i < 7; ++i)
            expectPixel(image, int((i + 0.5) * 320 / 7), 54,
                        QColor(colourBars[i][0], colourBars[i][1], colourBars[i][2]), "bar " + std::to_string(i), 16);

        // The player is stopped by its owner, before or after the view goes.
        player->stop();
    }
    MainQueue::drain();
    EXPECT_FALSE(player->onSampleBuffer()) << "the view detached itself";

    std::lock_guard lock(mutex);
    const std::vector<std::int16_t> steady(pcm.begin() + 2 * 4800, pcm.end());
    EXPECT_NEAR(toneFrequency(steady), toneHertz, 10);
}

} // namespace
} // namespace velmora
