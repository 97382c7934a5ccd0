// The app's screen source over a screen capture with a fake backend and the real capture
// fan-out with a fake contribution: once routed, the picked screen's pictures and sound
// reach the contribution, the sound muted exactly when the microphone would be; readiness
// reaches the controller's callback; stop and the context's end leave the capture idle and
// unhooked.
#include "Velmora/control/ScreenCaptureSourceContext.h"

#include "Velmora/capture/CameraCaptureCoordinator.h"
#include "Velmora/capture/ScreenCapture.h"
#include "Velmora/capture/ScreenHDR.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/FakeScreenCapture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/capture/FakeCaptureNeighbours.h"

#include <gtest/gtest.h>

#include <cstring>

namespace velmora {
namespace {

using Ready = std::pair<bool, bool>; // (ready, hdr)

const ScreenContent display{ScreenContent::Kind::display, 0, "Screen 1", 0, 0, 1920, 1080, 0};

SampleBufferRef screenFrame()
{
    auto picture = PixelBuffer::create(64, 36, PixelFormat::bgra);
    // Rows are filled across the whole stride, which may be wider than the 64 * 4 = 256 bytes of
    // pixels.
    for (int y = 0; y < 36; ++y)
        std::memset(picture->plane(0).data + std::size_t(y) * picture->plane(0).stride, 200, picture->plane(0).stride);
    return SampleBuffer::makeImage(picture, {MediaTime(1, 60), MediaTime(7, 60), MediaTime::invalid()},
                                   {{screenFrameStatusKey, std::int64_t(ScreenFrameStatus::complete)}});
}

// The timing gives 480 / 48000 of a second, which is 10 ms of sound.
SampleBufferRef sound() { return SampleBuffer::makeAudio(PCMBuffer::make({}, 480), {MediaTime(480, 48000), MediaTime(1, 1), {}}); }

// Joins a real capture and coordinator to fakes at both ends. Work posted to the main queue runs
// when a test drains it, and time moves when a test advances the clock, so each step can be
// checked at a known point.
class ScreenCaptureSourceContextTest : public ::testing::Test {
protected:
    ScreenCaptureSourceContextTest()
    {
        // HDR is turned off in the temporary folder's defaults, which fits the false hdr half of
        // the readiness pairs the tests expect.
        ScreenHDR::save(ScreenHDR::off, defaults);
        CameraCaptureCoordinator::Dependencies d;
        d.contribution = contribution;
        coordinator = CameraCaptureCoordinator::make(d);
        capture = ScreenCapture::create(backend, picker, clock, defaults);
        context = std::make_unique<ScreenCaptureSourceContext>(capture, coordinator);
    }
    ~ScreenCaptureSourceContextTest() override
    {
        // The context goes first, while the capture it is hooked to still exists. The last drain
        // runs what the teardown posted to the main queue before the fixture's members are
        // destroyed.
        context.reset();
        capture.reset();
        MainQueue::drain();
    }

    // The user picks the display; its start completes.
    std::shared_ptr<test::FakeScreenStream> pick()
    {
        // Gives null when the choice started no stream, so callers assert on the result before
        // they deliver frames to it.
        capture->presentPicker(StreamingQualityPreset::wifi);
        picker.choose(display);
        MainQueue::drain();
        return backend.streams.empty() ? nullptr : backend.streams.back();
    }
    void settle()
    {
        // A second round finishes work that the main queue handed back to a stream's queue during
        // the first.
        for (int i = 0; i < 2; ++i) {
            for (auto& s : backend.streams) s->syncQueue();
            MainQueue::drain();
        }
    }
    // A picture, then the frame slots up to the first preview frame, which makes it ready.
    void show(test::FakeScreenStream& stream)
    {
        stream.deliver(ScreenStreamOutputType::screen, screenFrame());
        settle();
        // The clock moves one interval at a time and settles in between, so the work of one slot
        // is done before the next falls due.
        for (int i = 0; i < 4; ++i) {
            clock.advance(ScreenCapture::frameInterval);
            settle();
        }
    }
    std::vector<bool> audioMutes()
    {
        // The list is read under the contribution's own lock and copied out, so the caller
        // compares it without holding the lock.
        std::lock_guard lock(contribution->mutex);
        std::vector<bool> mutes;
        for (const auto& seen : contribution->audio) mutes.push_back(seen.muted);
        return mutes;
    }
    std::size_t videoCount()
    {
        std::lock_guard lock(contribution->mutex);
        return contribution->video.size();
    }

    // Members are destroyed in reverse order, so the folder, defaults, clock, backend and picker
    // outlive the capture built on them.
    test::TemporaryDirectory folder;
    UserDefaults defaults{folder / "defaults.json"};
    TestClock clock;
    test::FakeScreenCaptureBackend backend;
    test::FakeScreenContentSharingPicker picker;
    std::shared_ptr<testing::FakeContribution> contribution = std::make_shared<testing::FakeContribution>();
    std::shared_ptr<CameraCaptureCoordinator> coordinator;
    std::shared_ptr<ScreenCapture> capture;
    std::unique_ptr<ScreenCaptureSourceContext> context;
    // Filled by the routed callback. The fixture's destructor resets the context in its body,
    // while this vector still exists.
    std::vector<Ready> readies;
};

TEST_F(ScreenCaptureSourceContextTest, ThePickedScreenFeedsTheContributionMutedLikeTheMicrophone)
{
    // Routed before the pick, so the callback is in place when the first readiness comes.
    context->route([this](bool ready, bool hdr) { readies.push_back({ready, hdr}); });
    auto stream = pick();
    ASSERT_TRUE(stream);
    show(*stream);
    // The whole vector is compared, so readiness must be reported exactly once over the four frame
    // slots that show runs.
    EXPECT_EQ(readies, std::vector<Ready>{Ready(true, false)}) << "readiness reaches the controller";
    EXPECT_GE(videoCount(), 1u) << "the screen's pictures reach the contribution";

    // The sound follows the user's mute and the talkback hold, each on its own.
    stream->deliver(ScreenStreamOutputType::audio, sound());
    settle();
    coordinator->setAudioMuted(true);
    stream->deliver(ScreenStreamOutputType::audio, sound());
    settle();
    // The user's mute is lifted before the talkback hold is set, so the third sound can be muted
    // by the hold alone. Lifting both lets the fourth through unmuted.
    coordinator->setAudioMuted(false);
    coordinator->setTalkbackMicrophoneHeld(true);
    stream->deliver(ScreenStreamOutputType::audio, sound());
    settle();
    coordinator->setTalkbackMicrophoneHeld(false);
    stream->deliver(ScreenStreamOutputType::audio, sound());
    settle();
    EXPECT_EQ(audioMutes(), (std::vector<bool>{false, true, true, false}));

    context->stop();
    settle();
    EXPECT_FALSE(capture->hasStream()) << "stop ends the capture; the user picks again";
    EXPECT_EQ(readies.back(), Ready(false, false));
}

TEST_F(ScreenCaptureSourceContextTest, ARouteReplacesTheEarlierCallbackAndTheEndUnhooksTheCapture)
{
    std::vector<Ready> earlier;
    context->route([&](bool ready, bool hdr) { earlier.push_back({ready, hdr}); });
    context->route([this](bool ready, bool hdr) { readies.push_back({ready, hdr}); });
    auto stream = pick();
    ASSERT_TRUE(stream);
    show(*stream);
    EXPECT_TRUE(earlier.empty());
    EXPECT_EQ(readies, std::vector<Ready>{Ready(true, false)});

    context.reset();
    settle();
    EXPECT_FALSE(capture->hasStream()) << "the screen is not captured for nobody";
    EXPECT_FALSE(capture->onReady) << "no callback into a controller that is gone";
    // Counted after the teardown has settled, so pictures still on their way are not taken for new
    // ones.
    const std::size_t before = videoCount();
    // The capture still works without the context: a new pick starts another stream. Frames must
    // really be delivered to it, or an unchanged count would prove nothing.
    capture->presentPicker(StreamingQualityPreset::wifi);
    picker.choose(display);
    MainQueue::drain();
    show(*backend.streams.back());
    EXPECT_EQ(videoCount(), before) << "a later capture feeds nothing";
}

} // namespace
} // namespace velmora
