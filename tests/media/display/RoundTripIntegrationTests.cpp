// Our own sending road end to end: an SRTContribution fed with painted colour bars and a
// 1 kHz tone publishes into the relay stand-in, an SRTPlayer finds the stream through its read
// candidates, the player view shows the bars and the Opus decoder's observer hears the tone.
#include "Velmora/media/SRTContribution.h"

#include "tests/media/PatternPublisher.h"
#include "tests/media/SyntheticSource.h"
#include "tests/media/display/OffscreenApplication.h"
#include "tests/media/display/PlayBarsAndTone.h"
#include "tests/support/ContributionConfig.h"
#include "tests/support/TestPattern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace velmora {
namespace {

using namespace test;

// The colour bars as full-height columns, in NV12 at BT.709 video range (what the encoder
// tags its stream with).
PixelBufferRef paintBars(int width, int height)
{
    auto image = PixelBuffer::create(width, height, PixelFormat::nv12VideoRange);
    const auto& y = image->plane(0);
    const auto& uv = image->plane(1);
    for (int bar = 0; bar < 7; ++bar) {
        const YCbCr colour = bt709(colourBars[bar][0], colourBars[bar][1], colourBars[bar][2]);
        // Even edges, so no chroma sample straddles two bars.
        const int left = (bar * width / 7) & ~1, right = ((bar + 1) * width / 7) & ~1;
        for (int row = 0; row < y.height; ++row)
            std::memset(y.data + row * y.stride + left, colour.y, static_cast<std::size_t>(right - left));
        for (int row = 0; row < uv.height; ++row)
            for (int x = left; x < right; x += 2) {
                uv.data[row * uv.stride + x] = static_cast<std::uint8_t>(colour.cb);
                uv.data[row * uv.stride + x + 1] = static_cast<std::uint8_t>(colour.cr);
            }
    }
    return image;
}

// Feeds the contribution live from a thread of its own until stopped (at most a minute of
// media), then stops the contribution.
class LiveFeed {
public:
    LiveFeed(std::shared_ptr<SRTContribution> contribution, const SyntheticSource& source)
        : contribution_(std::move(contribution)), thread_([this, &source] {
              for (int frame = 0; feeding_ && frame < 30 * 60; frame += 3) source.feedLive(*contribution_, 0.1, frame);
          })
    {
    }
    ~LiveFeed() { stop(); }
    void stop()
    {
        feeding_ = false;
        if (thread_.joinable()) thread_.join();
        contribution_->stop();
    }

private:
    std::shared_ptr<SRTContribution> contribution_;
    std::atomic<bool> feeding_{true};
    std::thread thread_;
};

TEST(RoundTripIntegration, OurContributionIsSeenAndHeardThroughTheRelay)
{
    ensureApplication();
    auto started = SRTRelay::start({});
    ASSERT_TRUE(started.ok()) << started.error().message;
    auto relay = std::move(started.value());

    const std::string path = "kivo-camera/studio-9/live";
    const auto preset = StreamingQualityPreset::mobile;
    auto contribution = SRTContribution::make();
    ASSERT_TRUE(contribution
                    ->start(presetConfig(preset, "127.0.0.1", relay->srtPort(), path, SRTAudioCodec::opus),
                            CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::back)
                    .ok());
    const PixelBufferRef bars = paintBars(width(preset), height(preset));
    const SyntheticSource source(width(preset), height(preset), 30, [&](int) { return bars; }, toneHertz);
    LiveFeed feed(contribution, source);
    ASSERT_TRUE(waitUntil([&] { return relay->pathsList().find(path) != std::string::npos; }, std::chrono::seconds(20)))
        << "the contribution did not publish into the relay";

    playBarsAndTone(relay->srtPort(), "/studio-9/");
    feed.stop();
}

} // namespace
} // namespace velmora
