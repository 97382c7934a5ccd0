// Screen sharing through the desktop's real portal (xdg-desktop-portal) on a private session
// bus and a private PipeWire: the chooser is a stand-in that publishes a real PipeWire video
// node with a known picture and answers with it.
#include "Velmora/platform/portal/screencast/PortalScreenCaptureBackend.h"
#include "Velmora/platform/portal/screencast/PortalScreenContentSharingPicker.h"

#include "Velmora/platform/pipewire/PipeWireMonitorAudioSource.h"
#include "Velmora/platform/pipewire/PipeWireOwner.h"
#include "base/DispatchQueue.h"
#include "base/MainQueue.h"
#include "tests/support/HeldGate.h"
#include "tests/support/Processes.h"
#include "tests/support/TestMedia.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/portal/PrivateDesktopPortal.h"

#include <gtest/gtest.h>
#include <pipewire/pipewire.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::PrivateDesktopPortal;
using test::PrivatePipeWire;

/// What the picker told its observer (main thread).
struct PickerEvents final : ScreenContentSharingPickerObserver {
    std::vector<ScreenContentFilter> chosen;
    int cancelled = 0;
    std::vector<Error> failed;

    void contentSharingPickerDidUpdate(const ScreenContentFilter& filter) override { chosen.push_back(filter); }
    void contentSharingPickerDidCancel() override { ++cancelled; }
    void contentSharingPickerStartDidFail(const Error& error) override { failed.push_back(error); }
    int answers() const { return int(chosen.size()) + cancelled + int(failed.size()); }
};

/// What a stream handed over; samples are counted by the frames queue, stops by the portal's thread.
struct StreamRecord {
    std::mutex mutex; // guards everything below
    std::vector<SampleBufferRef> frames;
    int samplesAfterStop = 0;
    bool stopped = false;
    std::vector<std::string> didStop;

    std::size_t frameCount()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    std::size_t stopCount()
    {
        std::lock_guard lock(mutex);
        return didStop.size();
    }
};

class PortalScreenCapture : public ::testing::Test {
protected:
    void SetUp() override
    {
        pipewire_ = std::make_unique<PrivatePipeWire>();
        if (pipewire_->missingPrograms()) GTEST_SKIP() << pipewire_->failure();
        ASSERT_EQ(pipewire_->failure(), "");
        portal_ = std::make_unique<PrivateDesktopPortal>(*pipewire_, "none", true);
        if (portal_->missingPrograms()) GTEST_SKIP() << portal_->failure();
        ASSERT_EQ(portal_->failure(), "");
        backend_ = std::make_unique<PortalScreenCaptureBackend>();
        picker_ = std::make_unique<PortalScreenContentSharingPicker>(*backend_);
        picker_->addObserver(events_);
        picker_->setActive(true);
    }
    void TearDown() override
    {
        picker_.reset();
        backend_.reset();
        MainQueue::drain();
        portal_.reset();
        pipewire_.reset();
    }

    /// Presents the picker with the chooser told `answer`; waits for the picker's answer.
    bool pick(const std::string& answer)
    {
        const int before = events_->answers();
        if (!portal_->screenCastCommand("answer " + answer)) return false;
        picker_->present();
        return MainQueue::runUntil([&] { return events_->answers() > before; }, 20s);
    }

    /// How a start completed (its completion runs on another thread).
    struct Started {
        std::mutex mutex; // guards the two below
        bool done = false;
        std::optional<Error> result;
        bool finished()
        {
            std::lock_guard lock(mutex);
            return done;
        }
    };

    /// A started stream on the last pick, recording into `record`; with `waitForStart` false,
    /// returned as soon as startCapture() returns.
    std::shared_ptr<ScreenStream> startStream(StreamRecord& record, bool waitForStart = true,
                                              std::shared_ptr<Started>* startedOut = nullptr)
    {
        if (events_->chosen.empty()) return nullptr;
        auto made = backend_->makeStream(events_->chosen.back(), ScreenStreamConfiguration{},
                                         [&record](ScreenStream&, const Error& error) {
                                             std::lock_guard lock(record.mutex);
                                             record.didStop.push_back(error.localizedDescription());
                                         });
        EXPECT_TRUE(made.ok()) << (made.ok() ? "" : made.error().message);
        if (!made.ok()) return nullptr;
        auto stream = *made;
        auto added = stream->addStreamOutput(
            ScreenStreamOutputType::screen,
            [&record](ScreenStream&, const SampleBufferRef& sample, ScreenStreamOutputType) {
                std::lock_guard lock(record.mutex);
                if (record.stopped) ++record.samplesAfterStop;
                if (record.frames.size() < 30) record.frames.push_back(sample);
            },
            queue_);
        EXPECT_TRUE(added.ok());
        // The completion runs on PipeWire's loop thread once the stream is linked.
        auto started = std::make_shared<Started>();
        stream->startCapture([started](std::optional<Error> error) {
            std::lock_guard lock(started->mutex);
            started->result = std::move(error);
            started->done = true;
        });
        if (startedOut) *startedOut = started;
        if (!waitForStart) return stream;
        if (!MainQueue::runUntil([&] { return started->finished(); }, 30s)) {
            ADD_FAILURE() << "the start never completed";
            return nullptr;
        }
        std::lock_guard lock(started->mutex);
        EXPECT_FALSE(started->result.has_value()) << started->result->message;
        return started->result ? nullptr : stream;
    }

    /// Picks with `answer` and starts a stream on the pick; null unless frames flow.
    std::shared_ptr<ScreenStream> pickAndStream(const std::string& answer, StreamRecord& record)
    {
        if (!pick(answer) || events_->chosen.empty()) return nullptr;
        auto stream = startStream(record);
        if (!stream || !MainQueue::runUntil([&] { return record.frameCount() >= 2; }, 30s)) return nullptr;
        return stream;
    }

    /// Stops `stream`; any sample the handler sees after this is one too many.
    void stop(ScreenStream& stream, StreamRecord& record)
    {
        stream.stopCapture([](std::optional<Error>) {});
        queue_.sync([] {}); // what was posted before the stop has been handled
        std::lock_guard lock(record.mutex);
        record.stopped = true;
    }

    std::unique_ptr<PrivatePipeWire> pipewire_;
    std::unique_ptr<PrivateDesktopPortal> portal_;
    std::unique_ptr<PortalScreenCaptureBackend> backend_;
    std::unique_ptr<PortalScreenContentSharingPicker> picker_;
    std::shared_ptr<PickerEvents> events_ = std::make_shared<PickerEvents>();
    DispatchQueue queue_{"velmora.test.portal-screen"};
};

struct Pixel {
    int b, g, r, a;
};

Pixel pixelAt(const PixelBuffer& picture, int x, int y)
{
    const std::uint8_t* p = picture.plane(0).data + picture.plane(0).stride * y + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

TEST_F(PortalScreenCapture, ThePickedNodeStreamsItsPictureAsOpaqueBGRA)
{
    struct Case {
        const char* answer;
        ScreenContent::Kind kind;
    };
    const Case cases[] = {
        {"monitor BGRx", ScreenContent::Kind::display},
        {"window RGBx", ScreenContent::Kind::window},
        {"monitor BGRA", ScreenContent::Kind::display},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        ASSERT_TRUE(pick(c.answer));
        ASSERT_EQ(events_->chosen.size(), std::size_t(&c - cases + 1)) << (events_->failed.empty() ? "" : events_->failed.back().message);
        // The portal passed on what we asked for: displays and windows, the cursor drawn in.
        EXPECT_EQ(portal_->screenCastReport("selected"), "selected types=3 cursor=2");
        const auto started = portal_->screenCastReport("started");
        ASSERT_TRUE(started);
        const ScreenContent content = events_->chosen.back().content;
        EXPECT_EQ(std::to_string(content.id), started->substr(8));
        EXPECT_EQ(content.kind, c.kind);
        EXPECT_EQ(content.width, 320);
        EXPECT_EQ(content.height, 240);
        const auto shareable = backend_->shareableContent();
        ASSERT_TRUE(shareable.ok());
        EXPECT_EQ(*shareable, std::vector<ScreenContent>{content});

        StreamRecord record;
        auto stream = startStream(record);
        ASSERT_TRUE(stream);
        ASSERT_TRUE(MainQueue::runUntil([&] { return record.frameCount() >= 3; }, 30s)) << "no frames came";
        stop(*stream, record);
        // Stopping ends the portal session too: the desktop hears of it.
        EXPECT_TRUE(portal_->screenCastReport("app-closed"));
        EXPECT_TRUE(backend_->shareableContent()->empty());

        std::lock_guard lock(record.mutex);
        const auto& sample = *record.frames.back();
        const auto status = sample.attachments().find(screenFrameStatusKey);
        ASSERT_NE(status, sample.attachments().end());
        EXPECT_EQ(std::get<std::int64_t>(status->second), std::int64_t(ScreenFrameStatus::complete));
        const auto& picture = *sample.imageBuffer();
        EXPECT_EQ(picture.format(), PixelFormat::bgra);
        ASSERT_EQ(picture.width(), 320);
        ASSERT_EQ(picture.height(), 240);
        const Pixel red = pixelAt(picture, 40, 120), blue = pixelAt(picture, 280, 200);
        EXPECT_EQ(red.r, 200);
        EXPECT_EQ(red.g, 40);
        EXPECT_EQ(red.b, 10);
        EXPECT_EQ(red.a, 255);
        EXPECT_EQ(blue.r, 10);
        EXPECT_EQ(blue.b, 200);
        EXPECT_EQ(blue.a, 255);
        EXPECT_EQ(record.samplesAfterStop, 0);
        EXPECT_TRUE(record.didStop.empty());
    }
}

TEST_F(PortalScreenCapture, ACancelledOrFailedChooserIsReportedAndLeavesNothingToShare)
{
    ASSERT_TRUE(pick("cancel"));
    EXPECT_EQ(events_->cancelled, 1);
    EXPECT_TRUE(events_->chosen.empty());
    EXPECT_TRUE(backend_->shareableContent()->empty());

    ASSERT_TRUE(pick("fail"));
    ASSERT_EQ(events_->failed.size(), 1u);
    EXPECT_EQ(events_->failed[0].domain, "PortalScreenCast");
    EXPECT_EQ(events_->cancelled, 1);

    // The capture stops while the chooser is up: the choice is neither reported nor kept open.
    ASSERT_TRUE(portal_->screenCastCommand("answer monitor"));
    picker_->present();
    picker_->setActive(false);
    ASSERT_TRUE(MainQueue::runUntil([&] { return portal_->screenCastReport("app-closed", 0ms).has_value(); }, 30s));
    EXPECT_EQ(events_->answers(), 2);
    EXPECT_TRUE(backend_->shareableContent()->empty());
}

TEST_F(PortalScreenCapture, TheDesktopEndingTheSessionStopsTheStreamOnceWithAReason)
{
    StreamRecord record;
    auto stream = pickAndStream("monitor", record);
    ASSERT_TRUE(stream);

    ASSERT_TRUE(portal_->screenCastCommand("close"));
    ASSERT_TRUE(portal_->screenCastReport("closed"));
    ASSERT_TRUE(MainQueue::runUntil([&] { return record.stopCount() >= 1; }, 30s)) << "the stream did not stop";
    stop(*stream, record);
    // Time passes with a full round through the portal: nothing more comes.
    ASSERT_TRUE(pick("cancel"));
    std::lock_guard lock(record.mutex);
    ASSERT_EQ(record.didStop.size(), 1u);
    EXPECT_EQ(record.didStop[0], "The session was closed by the desktop.");
    EXPECT_EQ(record.samplesAfterStop, 0);
    // What the desktop ended cannot be streamed again.
    EXPECT_FALSE(backend_->makeStream(events_->chosen.back(), {}, {}).ok());
}

TEST_F(PortalScreenCapture, ThePortalGoingAwayStopsTheStreamOnce)
{
    StreamRecord record;
    auto stream = pickAndStream("monitor", record);
    ASSERT_TRUE(stream);
    portal_->killPortal();
    ASSERT_TRUE(MainQueue::runUntil([&] { return record.stopCount() >= 1; }, 30s)) << "the stream did not stop";
    stop(*stream, record);
    std::lock_guard lock(record.mutex);
    ASSERT_EQ(record.didStop.size(), 1u);
    EXPECT_EQ(record.didStop[0], "The desktop portal went away.");
    EXPECT_EQ(record.samplesAfterStop, 0);
}

TEST_F(PortalScreenCapture, ContentThatGoesAwaySaysSoInOneStoppedFrame)
{
    StreamRecord record;
    auto stream = pickAndStream("window", record);
    ASSERT_TRUE(stream);

    ASSERT_TRUE(portal_->screenCastCommand("vanish"));
    const auto lastStatus = [&] {
        std::lock_guard lock(record.mutex);
        const auto& attachments = record.frames.back()->attachments();
        return std::get<std::int64_t>(attachments.at(screenFrameStatusKey));
    };
    ASSERT_TRUE(MainQueue::runUntil([&] { return lastStatus() == std::int64_t(ScreenFrameStatus::stopped); }, 30s));
    stop(*stream, record);
    std::lock_guard lock(record.mutex);
    const auto stoppedFrames = std::count_if(record.frames.begin(), record.frames.end(), [](const SampleBufferRef& s) {
        return std::get<std::int64_t>(s->attachments().at(screenFrameStatusKey)) == std::int64_t(ScreenFrameStatus::stopped);
    });
    EXPECT_EQ(stoppedFrames, 1);
    EXPECT_TRUE(record.didStop.empty()); // the session itself was still open
}

// The content's sound is what the default sink plays, as on X11: a tone played there reaches
// the stream's audio output, and nothing does after the stop.
TEST_F(PortalScreenCapture, TheStreamCarriesTheSoundOfTheDefaultSink)
{
    for (const char* tool : {"pw-play", "ffmpeg"})
        if (!test::haveProgram(tool)) GTEST_SKIP() << tool << " is not installed";
    test::TemporaryDirectory dir;
    picker_.reset();
    backend_ = std::make_unique<PortalScreenCaptureBackend>(std::make_shared<DesktopPortalConnection>(),
                                                            PipeWireMonitorAudioSource::factory());
    picker_ = std::make_unique<PortalScreenContentSharingPicker>(*backend_);
    picker_->addObserver(events_);
    picker_->setActive(true);
    ASSERT_TRUE(pick("monitor"));
    ASSERT_EQ(events_->chosen.size(), 1u);

    std::mutex mutex; // guards the three below
    std::int64_t frames = 0;
    bool stopped = false;
    int afterStop = 0;
    auto made = backend_->makeStream(events_->chosen.back(), {}, {});
    ASSERT_TRUE(made.ok());
    auto stream = *made;
    ASSERT_TRUE(stream
                    ->addStreamOutput(
                        ScreenStreamOutputType::audio,
                        [&](ScreenStream&, const SampleBufferRef& sample, ScreenStreamOutputType) {
                            const PCMBuffer* pcm = sample->pcm();
                            const auto* values = reinterpret_cast<const float*>(pcm->data.data());
                            std::lock_guard lock(mutex);
                            if (stopped) ++afterStop;
                            for (std::int64_t i = 0; i < pcm->frameCount; ++i) frames += std::fabs(values[2 * i]) > 0.05f;
                        },
                        queue_)
                    .ok());
    stream->startCapture([](std::optional<Error> error) { ASSERT_FALSE(error) << error->message; });
    const int player = pipewire_->playToneIntoSink(dir.path());
    ASSERT_GT(player, 0);
    const bool heard = MainQueue::runUntil(
        [&] {
            std::lock_guard lock(mutex);
            return frames > 4800;
        },
        15s);
    stream->stopCapture([](std::optional<Error>) {});
    queue_.sync([] {});
    {
        std::lock_guard lock(mutex);
        stopped = true;
    }
    EXPECT_TRUE(heard) << "loud frames: " << frames;
    // A full round through the portal later, with the tone still playing: nothing more came.
    ASSERT_TRUE(pick("cancel"));
    test::stopProcess(player);
    std::lock_guard lock(mutex);
    EXPECT_EQ(afterStop, 0);
}

/// Holds PipeWire's loop lock on a thread of its own, as the loop does while it copies a large
/// picture, until released or 20 s have passed.
class LoopLockHolder {
public:
    explicit LoopLockHolder(pw_thread_loop* loop)
        : thread_([this, loop] {
              pw_thread_loop_lock(loop);
              std::unique_lock lock(mutex_);
              held_ = true;
              changed_.notify_all();
              changed_.wait_for(lock, 20s, [&] { return release_; });
              held_ = false;
              lock.unlock();
              pw_thread_loop_unlock(loop);
          })
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    ~LoopLockHolder()
    {
        {
            std::lock_guard lock(mutex_);
            release_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    bool held()
    {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    std::mutex mutex_; // guards the two below
    std::condition_variable changed_;
    bool held_ = false, release_ = false;
    std::thread thread_;
};

// The GUI thread starts and stops a stream: neither waits for PipeWire's loop, which may be
// busy for a while (a 4K picture copied under its lock); the work waits there instead.
TEST_F(PortalScreenCapture, StartAndStopNeverWaitForPipeWiresLoop)
{
    ASSERT_TRUE(pick("monitor"));
    // The owner the stream will post to: the process's, connected to this test's daemon (an
    // earlier test's daemon is gone; the owner reconnects in the background).
    std::shared_ptr<PipeWireOwner> owner;
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
            owner = PipeWireOwner::installed();
            return owner && owner->connected() && owner->ready();
        },
        30s))
        << "no PipeWire owner connected to the test's daemon";
    StreamRecord record;
    std::shared_ptr<ScreenStream> stream;
    {
        LoopLockHolder busy(owner->loop());
        stream = startStream(record, false);
        ASSERT_TRUE(stream);
        EXPECT_TRUE(busy.held()) << "the start waited for PipeWire's loop";
    }
    ASSERT_TRUE(MainQueue::runUntil([&] { return record.frameCount() >= 2; }, 30s)) << "no frames came";
    {
        LoopLockHolder busy(owner->loop());
        stop(*stream, record);
        stream.reset(); // the last reference: the stream goes too
        EXPECT_TRUE(busy.held()) << "the stop waited for PipeWire's loop";
    }
    EXPECT_TRUE(portal_->screenCastReport("app-closed"));
    // Once the loop has run the stream's end, nothing more is delivered.
    ASSERT_TRUE(owner->settle(10s));
    queue_.sync([] {});
    std::lock_guard lock(record.mutex);
    EXPECT_EQ(record.samplesAfterStop, 0);
    EXPECT_TRUE(record.didStop.empty());
}

// startCapture() made the portal's OpenPipeWireRemote call on the caller's thread (the GUI's):
// a portal slow to answer held the GUI that long. The start (and a stop) now return while the
// portal's thread is busy; the stream is made once the answer comes, unless a stop came first,
// which wins: the start completes as stopped, and nothing is made or delivered.
TEST_F(PortalScreenCapture, StartAndStopNeverWaitForThePortal)
{
    for (const bool stopFirst : {false, true}) {
        SCOPED_TRACE(stopFirst ? "stopped before the portal answered" : "started");
        ASSERT_TRUE(pick("monitor"));
        StreamRecord record;
        std::shared_ptr<Started> started;
        std::shared_ptr<ScreenStream> stream;
        {
            test::HeldGate busy; // the portal's thread, as a portal slow to answer keeps it
            backend_->portal()->runOnConnection(busy.task());
            busy.waitUntilHeld();
            stream = startStream(record, false, &started);
            ASSERT_TRUE(stream);
            // (A start that waited would have given up on the portal by now, and said so.)
            EXPECT_TRUE(busy.held() && !started->finished()) << "the start waited for the portal";
            if (stopFirst) {
                stop(*stream, record);
                EXPECT_TRUE(busy.held()) << "the stop waited for the portal";
            }
        }
        ASSERT_TRUE(MainQueue::runUntil([&] { return started->finished(); }, 30s)) << "the start never completed";
        {
            std::lock_guard lock(started->mutex);
            if (stopFirst) {
                ASSERT_TRUE(started->result.has_value()) << "a start overtaken by its stop reported success";
                EXPECT_EQ(started->result->message, "The screen capture was stopped.");
            } else {
                EXPECT_FALSE(started->result.has_value()) << started->result->message;
            }
        }
        if (!stopFirst) {
            ASSERT_TRUE(MainQueue::runUntil([&] { return record.frameCount() >= 2; }, 30s)) << "no frames came";
            stop(*stream, record);
        }
        EXPECT_TRUE(portal_->screenCastReport("app-closed"));
        stream.reset();
        auto owner = PipeWireOwner::installed();
        ASSERT_TRUE(owner && owner->settle(10s));
        queue_.sync([] {});
        std::lock_guard lock(record.mutex);
        EXPECT_EQ(record.samplesAfterStop, 0);
        EXPECT_TRUE(record.didStop.empty());
        if (stopFirst) {
            EXPECT_TRUE(record.frames.empty());
        }
    }
}

TEST_F(PortalScreenCapture, StartStopLoopsLeaveNoSampleAndNoSessionBehind)
{
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(pick("monitor"));
        ASSERT_EQ(events_->chosen.size(), std::size_t(round + 1));
        StreamRecord record;
        auto stream = startStream(record);
        ASSERT_TRUE(stream);
        // Odd rounds stop at once, even ones once frames flow.
        if (round % 2 == 0) {
            ASSERT_TRUE(MainQueue::runUntil([&] { return record.frameCount() >= 1; }, 30s));
        }
        stop(*stream, record);
        stream->stopCapture([](std::optional<Error>) {}); // a second stop is harmless
        EXPECT_TRUE(portal_->screenCastReport("app-closed"));
        stream.reset();
        queue_.sync([] {});
        std::lock_guard lock(record.mutex);
        EXPECT_EQ(record.samplesAfterStop, 0);
        EXPECT_TRUE(record.didStop.empty());
    }
}

// The streams' portal calls ran on a static queue whose thread lived until the statics went,
// after exit began, still holding what its last tasks released. The backend owns the queue
// now: its end (the app's) runs what is queued and joins the thread. A stream kept past that
// starts nothing: its start reports the capture stopped.
TEST_F(PortalScreenCapture, TheBackendsEndJoinsItsPortalCalls)
{
    constexpr const char* thread = "rtal.screencast"; // "io.velmora.portal.screencast", as the kernel keeps it
    ASSERT_TRUE(pick("monitor"));
    auto late = backend_->makeStream(events_->chosen.back(), ScreenStreamConfiguration{}, {});
    StreamRecord record;
    auto stream = startStream(record);
    ASSERT_TRUE(stream);
    EXPECT_EQ(test::threadsNamed(thread), 1);
    stop(*stream, record);
    picker_.reset();
    backend_.reset();
    EXPECT_TRUE(test::waitUntil([&] { return test::threadsNamed(thread) == 0; })) << "the portal calls' thread runs on";
    ASSERT_TRUE(late.ok()) << late.error().message;
    std::optional<std::optional<Error>> outcome;
    (*late)->startCapture([&](std::optional<Error> error) { outcome = std::move(error); });
    ASSERT_TRUE(outcome.has_value()) << "the start reported nothing";
    EXPECT_TRUE(outcome->has_value()) << "a start after the backend's end reported success";
    stream.reset();
}

} // namespace
} // namespace velmora
