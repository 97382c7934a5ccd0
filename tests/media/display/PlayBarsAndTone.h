// The viewing end of the bars-and-tone tests: an SRTPlayer finds a stream in the relay through
// its read candidates, the player view shows the colour bars and the Opus decoder's observer
// hears the tone.
#pragma once

#include "Velmora/media/SRTPlayer.h"
#include "Velmora/media/display/TransportPlayerView.h"

#include "base/MainQueue.h"
#include "tests/media/PatternPublisher.h"
#include "tests/media/display/OffscreenApplication.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string_view>
#include <vector>

namespace velmora::test {

/// Plays stream `path` from the relay on `port` into a 320x180 player view until a second of
/// pictures and of sound have arrived, then expects the bars (across the picture's top two
/// thirds) in the view and the tone in the decoded sound. Call ensureApplication() first.
inline void playBarsAndTone(std::uint16_t port, std::string_view path)
{
    auto player = SRTPlayer::create("127.0.0.1", port, SRTPlayer::readStreamIDs(path), 200000,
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
        player->onCompressedVideo = ([&](const SampleBufferRef&) { MainQueue::post([&] { ++shown; }); });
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

} // namespace velmora::test
