#include "Velmora/capture/ScreenCapture.h"

#include "Velmora/capture/ScreenHDR.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/FakeScreenCapture.h"
#include "tests/support/HeldGate.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ThreadsAtExit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <unistd.h>

namespace velmora {
namespace {

using test::FakeScreenCaptureBackend;
using test::FakeScreenContentSharingPicker;
using test::FakeScreenStream;

SampleBufferRef screenSample(ScreenFrameStatus status, std::uint8_t grey = 200, int w = 64, int h = 36,
                             PixelFormat format = PixelFormat::bgra)
{
    auto picture = PixelBuffer::create(w, h, format);
    for (int y = 0; y < h; ++y)
        std::memset(picture->plane(0).data + std::size_t(y) * picture->plane(0).stride, grey,
                    picture->plane(0).stride);
    return SampleBuffer::makeImage(picture, {MediaTime(1, 60), MediaTime(7, 60), MediaTime::invalid()},
                                   {{screenFrameStatusKey, std::int64_t(status)}});
}

SampleBufferRef audioSample() { return SampleBuffer::makeAudio(PCMBuffer::make({}, 480), {MediaTime(480, 48000), MediaTime(1, 1), {}}); }

const ScreenContent kDisplay{ScreenContent::Kind::display, 0, "Screen 1", 0, 0, 1920, 1080, 0};

// A capture over fakes, a test clock and a private settings file; records every callback.
class ScreenCaptureFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        defaults_ = std::make_unique<UserDefaults>(dir_ / "defaults.json");
        ScreenHDR::save(ScreenHDR::off, *defaults_);
        threadsBeforeCapture_ = test::otherThreads();
        capture_ = ScreenCapture::create(backend_, picker_, clock_, *defaults_);
        capture_->setOnVideo([this](const SampleBufferRef& s) {
            std::lock_guard lock(mutex_);
            video_.push_back(s);
        });
        capture_->setOnAudio([this](const SampleBufferRef& s) {
            std::lock_guard lock(mutex_);
            audio_.push_back(s);
        });
        capture_->onPreview = [this](const SampleBufferRef& s) { preview_.push_back(s); };
        capture_->onReady = [this](bool ready, bool hdr) { readyCalls_.push_back({ready, hdr}); };
    }
    void TearDown() override
    {
        capture_.reset();
        MainQueue::drain();
    }

    // Lets the frames queue finish what is posted, then runs the main-thread work it posted.
    void settle()
    {
        for (int i = 0; i < 2; ++i) {
            for (auto& s : backend_.streams) s->syncQueue();
            MainQueue::drain();
        }
    }

    std::shared_ptr<FakeScreenStream> currentFake() { return backend_.streams.empty() ? nullptr : backend_.streams.back(); }

    // Presents the picker, chooses the display and lets the start complete.
    std::shared_ptr<FakeScreenStream> startStream(StreamingQualityPreset quality = StreamingQualityPreset::wifi)
    {
        capture_->presentPicker(quality);
        picker_.choose(kDisplay);
        MainQueue::drain();
        return currentFake();
    }
    void advanceFrames(int n)
    {
        for (int i = 0; i < n; ++i) {
            clock_.advance(ScreenCapture::frameInterval);
            settle();
        }
    }
    std::size_t videoCount()
    {
        std::lock_guard lock(mutex_);
        return video_.size();
    }

    test::TemporaryDirectory dir_;
    std::unique_ptr<UserDefaults> defaults_;
    TestClock clock_;
    FakeScreenCaptureBackend backend_;
    FakeScreenContentSharingPicker picker_;
    std::shared_ptr<ScreenCapture> capture_;
    std::vector<std::string> threadsBeforeCapture_; // before the capture was made
    std::mutex mutex_; // guards video_ and audio_
    std::vector<SampleBufferRef> video_, audio_;
    std::vector<SampleBufferRef> preview_;
    std::vector<std::pair<bool, bool>> readyCalls_;
};

// A still screen: one captured frame, then nothing but idle frames. The feed repeats the
// same picture at exactly 1/60 s steps with rising times; every fourth goes to the preview;
// readiness comes once, with the first preview frame.
TEST_F(ScreenCaptureFixture, StillScreenIsRepeatedAtSixtyFramesWithPreviewAtFifteen)
{
    auto stream = startStream();
    ASSERT_TRUE(stream);
    EXPECT_TRUE(stream->started);
    stream->deliver(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::complete));
    settle();
    ASSERT_EQ(videoCount(), 1u); // the first tick comes at once
    for (int i = 0; i < 11; ++i) {
        stream->deliver(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::idle));
        advanceFrames(1);
    }
    ASSERT_EQ(videoCount(), 12u);
    for (std::size_t i = 0; i < video_.size(); ++i) {
        const auto& s = *video_[i];
        EXPECT_EQ(s.duration(), MediaTime(1, 60));
        EXPECT_FALSE(s.timing().decodeTimeStamp.isValid());
        EXPECT_EQ(s.imageBuffer(), video_[0]->imageBuffer()); // the same picture, no copy
        EXPECT_EQ(s.imageBuffer()->width(), 1920);
        EXPECT_EQ(s.imageBuffer()->format(), PixelFormat::nv12VideoRange);
        if (i > 0) {
            EXPECT_EQ(s.presentationTimeStamp() - video_[i - 1]->presentationTimeStamp(), MediaTime(1, 60));
        }
    }
    // The feed runs on the host clock.
    EXPECT_NEAR(video_[0]->presentationTimeStamp().seconds(),
                std::chrono::duration<double>(clock_.now().time_since_epoch()).count() - 11.0 / 60, 1.0 / 60);
    ASSERT_EQ(preview_.size(), 3u);
    EXPECT_EQ(preview_[0], video_[3]);
    EXPECT_EQ(preview_[2], video_[11]);
    EXPECT_TRUE(capture_->ready());
    EXPECT_FALSE(capture_->hdr());
    EXPECT_EQ(readyCalls_, (std::vector<std::pair<bool, bool>>{{true, false}}));
}

// A frames queue that falls behind skips the missed slots instead of queueing ticks: the
// next frame carries the time of its own slot.
TEST_F(ScreenCaptureFixture, LateTicksSkipSlotsInsteadOfQueueing)
{
    auto stream = startStream();
    stream->deliver(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::complete));
    settle();
    // Three ticks fall due while the frames queue is busy; they run late, all at once.
    stream->whileQueueHeld([&] { clock_.advance(ScreenCapture::frameInterval * 3); });
    settle();
    ASSERT_EQ(videoCount(), 2u);
    EXPECT_EQ(video_[1]->presentationTimeStamp() - video_[0]->presentationTimeStamp(), MediaTime(3, 60));
    advanceFrames(1);
    ASSERT_EQ(videoCount(), 3u);
    EXPECT_EQ(video_[2]->presentationTimeStamp() - video_[1]->presentationTimeStamp(), MediaTime(1, 60));
}

// A changed screen replaces the repeated picture from the next tick on.
TEST_F(ScreenCaptureFixture, NewFramesReplaceTheRepeatedPicture)
{
    auto stream = startStream();
    stream->deliver(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::complete, 10));
    settle();
    stream->deliver(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::started, 240));
    advanceFrames(1);
    ASSERT_EQ(videoCount(), 2u);
    EXPECT_NE(video_[0]->imageBuffer(), video_[1]->imageBuffer());
    EXPECT_LT(video_[0]->imageBuffer()->plane(0).data[0], 40);
    EXPECT_GT(video_[1]->imageBuffer()->plane(0).data[0], 200);
}

// Blank, suspended and stopped frames end the capture with the interrupted message; idle
// does not; frames without a usable status are dropped.
TEST_F(ScreenCaptureFixture, FrameStatusTable)
{
    const struct {
        std::optional<std::int64_t> status;
        bool interrupts;
    } rows[] = {{1, false}, {2, true}, {3, true}, {5, true}, {6, false}, {-1, false}, {std::nullopt, false}};
    for (const auto& row : rows) {
        readyCalls_.clear();
        auto stream = startStream();
        ASSERT_TRUE(capture_->hasStream());
        Attachments attachments;
        if (row.status) attachments[screenFrameStatusKey] = *row.status;
        stream->deliver(ScreenStreamOutputType::screen,
                        SampleBuffer::makeImage(PixelBuffer::create(64, 36, PixelFormat::bgra),
                                                {MediaTime(1, 60), MediaTime(1, 1), {}}, attachments));
        settle();
        const std::string label = row.status ? std::to_string(*row.status) : "none";
        EXPECT_EQ(capture_->hasStream(), !row.interrupts) << label;
        if (row.interrupts) {
            EXPECT_EQ(capture_->error(), "Screen capture was interrupted. Choose a screen again to resume.") << label;
            EXPECT_EQ(stream->stopCalls, 1) << label;
            EXPECT_EQ(readyCalls_.back(), std::make_pair(false, false));
        } else {
            EXPECT_FALSE(capture_->error()) << label;
            capture_->stop();
        }
        EXPECT_EQ(videoCount(), 0u) << label; // no status, idle first: nothing converted yet
    }
    // A status read as text, not an integer, is dropped too.
    auto stream = startStream();
    stream->deliver(ScreenStreamOutputType::screen,
                    SampleBuffer::makeImage(PixelBuffer::create(64, 36, PixelFormat::bgra), {},
                                            {{screenFrameStatusKey, std::string("0")}}));
    settle();
    EXPECT_EQ(videoCount(), 0u);
    EXPECT_TRUE(capture_->hasStream());
}

TEST_F(ScreenCaptureFixture, AudioPassesFromTheStartUntilStop)
{
    auto stream = startStream();
    auto a = audioSample();
    stream->deliver(ScreenStreamOutputType::audio, a);
    settle();
    EXPECT_FALSE(capture_->ready());
    ASSERT_EQ(audio_.size(), 1u);
    EXPECT_EQ(audio_[0], a); // untouched
    capture_->stop();
    stream->deliverLate(ScreenStreamOutputType::audio, a);
    stream->syncQueue();
    EXPECT_EQ(audio_.size(), 1u);
}

// After stop() nothing of the old stream comes out: not its queued samples, not the timer,
// not a preview posted just before the stop.
TEST_F(ScreenCaptureFixture, NoCallbackAfterStop)
{
    auto stream = startStream();
    stream->deliver(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::complete));
    advanceFrames(3);
    stream->syncQueue(); // the fourth tick has posted its preview; the main queue has not run it
    clock_.advance(ScreenCapture::frameInterval);
    stream->syncQueue();
    const auto videoBefore = videoCount();
    capture_->stop();
    EXPECT_EQ(readyCalls_, (std::vector<std::pair<bool, bool>>{{false, false}}));
    stream->deliverLate(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::complete));
    stream->deliverLate(ScreenStreamOutputType::audio, audioSample());
    advanceFrames(8);
    EXPECT_EQ(videoCount(), videoBefore);
    EXPECT_TRUE(preview_.empty());
    EXPECT_TRUE(audio_.empty());
    EXPECT_FALSE(capture_->ready());
    EXPECT_EQ(clock_.pendingCount(), 0u);
    EXPECT_EQ(stream->stopCalls, 1);
    EXPECT_FALSE(picker_.active);
    EXPECT_TRUE(picker_.observers.empty());
}

// stop() and start() waited on the frames queue, which may be busy converting a large frame:
// the GUI thread waited that long. Both now return while the queue is held; what the old
// stream had queued before the stop never comes out, and the next stream's frames do.
TEST_F(ScreenCaptureFixture, StopAndStartDoNotWaitForTheFramesQueue)
{
    auto first = startStream();
    first->deliver(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::complete, 200));
    settle();
    ASSERT_EQ(videoCount(), 1u);
    test::HeldGate gate;
    first->outputQueue()->async(gate.task());
    gate.waitUntilHeld();
    first->deliver(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::complete, 200));
    first->deliver(ScreenStreamOutputType::audio, audioSample());
    capture_->stop();
    EXPECT_TRUE(gate.held()) << "stop() waited for the frames queue";
    auto second = startStream();
    EXPECT_TRUE(gate.held()) << "the start waited for the frames queue";
    ASSERT_TRUE(second && second != first);
    second->deliver(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::complete, 40));
    gate.release();
    settle();
    advanceFrames(3);
    std::lock_guard lock(mutex_);
    EXPECT_TRUE(audio_.empty()) << "the old stream's queued sound came out after the stop";
    ASSERT_EQ(video_.size(), 5u) << "the old stream's frame, then the new stream's first tick and three more";
    for (std::size_t i = 1; i < video_.size(); ++i) {
        const auto& luma = video_[i]->imageBuffer()->plane(0);
        EXPECT_LT(luma.data[0], 100) << "frame " << i << " is the old stream's bright picture";
    }
}

// Readiness comes once per stream; stop always reports (false, false), also when idle; the
// preview count runs on across streams.
TEST_F(ScreenCaptureFixture, ReadinessPerStreamAndStopAlwaysReports)
{
    capture_->stop();
    EXPECT_EQ(readyCalls_, (std::vector<std::pair<bool, bool>>{{false, false}}));
    for (int round = 0; round < 3; ++round) {
        readyCalls_.clear();
        preview_.clear();
        auto stream = startStream();
        stream->deliver(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::complete));
        settle();
        advanceFrames(round == 0 ? 7 : 5);
        EXPECT_TRUE(capture_->ready());
        EXPECT_EQ(std::count(readyCalls_.begin(), readyCalls_.end(), std::make_pair(true, false)), 1);
        capture_->stop();
        EXPECT_EQ(readyCalls_.back(), std::make_pair(false, false));
        EXPECT_FALSE(capture_->ready());
    }
}

TEST_F(ScreenCaptureFixture, PickerRulesAndSizeFromThePreset)
{
    int changes = 0;
    capture_->addObserver([&] { ++changes; });
    capture_->presentPicker(StreamingQualityPreset::mobile);
    EXPECT_EQ(picker_.presentCount, 1);
    EXPECT_TRUE(picker_.active);
    EXPECT_EQ(picker_.observers.size(), 1u);
    EXPECT_EQ(picker_.configuration.excludedProcessIDs, std::vector<pid_t>{::getpid()});
    EXPECT_TRUE(picker_.configuration.allowsSingleDisplay && picker_.configuration.allowsSingleWindow);
    EXPECT_FALSE(picker_.configuration.allowsChangingSelectedContent);
    // Presenting again registers the observer once.
    capture_->presentPicker(StreamingQualityPreset::mobile);
    EXPECT_EQ(picker_.observers.size(), 1u);

    // Cancel: no stream; a later choice from the still active picker is ignored.
    picker_.cancel();
    MainQueue::drain();
    EXPECT_FALSE(capture_->awaitingSelection());
    picker_.choose(kDisplay);
    MainQueue::drain();
    EXPECT_TRUE(backend_.streams.empty());
    EXPECT_FALSE(capture_->error());

    // A choice starts a stream at the size fixed when the picker was presented.
    capture_->presentPicker(StreamingQualityPreset::studio);
    picker_.choose(kDisplay);
    MainQueue::drain();
    ASSERT_EQ(backend_.streams.size(), 1u);
    auto stream = backend_.streams[0];
    EXPECT_EQ(stream->configuration.width, 3840);
    EXPECT_EQ(stream->configuration.height, 2160);
    EXPECT_EQ(stream->configuration.minimumFrameInterval, MediaTime(1, 60));
    EXPECT_EQ(stream->configuration.queueDepth, 3);
    EXPECT_TRUE(stream->configuration.capturesAudio && stream->configuration.showsCursor);
    EXPECT_EQ(stream->configuration.sampleRate, 48000);
    EXPECT_EQ(stream->configuration.channelCount, 2);
    EXPECT_EQ(stream->filter.content, kDisplay);

    // While a stream exists: no new picker, no new size, a second choice is ignored.
    capture_->presentPicker(StreamingQualityPreset::wifi);
    EXPECT_EQ(picker_.presentCount, 3);
    EXPECT_EQ(capture_->width(), 3840);
    picker_.choose(kDisplay);
    MainQueue::drain();
    EXPECT_EQ(backend_.streams.size(), 1u);

    // A picker failure sets its text; presenting again clears it.
    capture_->stop();
    capture_->presentPicker(StreamingQualityPreset::wifi);
    const int before = changes;
    picker_.fail({"Picker", 3, "No screens to share."});
    MainQueue::drain();
    EXPECT_EQ(capture_->error(), "No screens to share.");
    EXPECT_GT(changes, before);
    capture_->presentPicker(StreamingQualityPreset::wifi);
    EXPECT_FALSE(capture_->error());
}

// Every way a start can fail, with a current token: stop and the start message; the last
// row is the stream ending by itself.
TEST_F(ScreenCaptureFixture, StartFailuresAndStreamErrors)
{
    const Error cause{"X11", 2, "Window is gone"};
    const struct {
        const char* name;
        std::function<void()> arrange;
    } rows[] = {
        {"makeStream", [&] { backend_.failMakeStream = cause; }},
        {"addStreamOutput", [&] { backend_.prepare = [&](FakeScreenStream& s) { s.failAddOutput = cause; }; }},
        {"startCapture", [&] { backend_.prepare = [&](FakeScreenStream& s) { s.startError = cause; }; }},
    };
    for (const auto& row : rows) {
        backend_.failMakeStream.reset();
        backend_.prepare = nullptr;
        row.arrange();
        readyCalls_.clear();
        startStream();
        EXPECT_FALSE(capture_->hasStream()) << row.name;
        EXPECT_EQ(capture_->error(), "Screen capture couldn\u2019t start: Window is gone") << row.name;
        EXPECT_EQ(readyCalls_.back(), std::make_pair(false, false)) << row.name;
    }
    backend_.failMakeStream.reset();
    backend_.prepare = nullptr;
    auto stream = startStream();
    ASSERT_TRUE(capture_->hasStream());
    EXPECT_FALSE(capture_->error());
    stream->didStop(*stream, cause);
    MainQueue::drain();
    EXPECT_FALSE(capture_->hasStream());
    EXPECT_EQ(capture_->error(), "Screen sharing stopped: Window is gone");
    // The same report from an old stream changes nothing.
    auto next = startStream();
    stream->didStop(*stream, cause);
    MainQueue::drain();
    EXPECT_TRUE(capture_->hasStream());
    EXPECT_FALSE(capture_->error());
}

// stop() while the start is still under way: the fresh stream is stopped when its start
// completes, and neither a success nor a failure of that start sets a message.
TEST_F(ScreenCaptureFixture, StopWhileStartingStopsTheFreshStreamQuietly)
{
    for (bool failing : {false, true}) {
        backend_.prepare = [](FakeScreenStream& s) { s.completeAtOnce = false; };
        auto stream = startStream();
        ASSERT_TRUE(capture_->hasStream());
        capture_->stop();
        const int stopsAfterStop = stream->stopCalls;
        stream->complete(failing ? std::optional<Error>(Error{"X11", 1, "boom"}) : std::nullopt);
        MainQueue::drain();
        EXPECT_FALSE(capture_->error()) << failing;
        EXPECT_FALSE(capture_->hasStream());
        if (!failing) {
            EXPECT_EQ(stream->stopCalls, stopsAfterStop + 1);
        }
    }
}

// The orderings of starts and stops that matter, each checked against what really runs: which
// of the backend's streams were started and never stopped, the frames that still come out,
// and what the capture shows (a stream, readiness, an error). The last call decides: after a
// stop nothing runs and nothing comes out; after a start exactly its stream runs, whatever
// an earlier one reports late. Once the capture is gone, no thread it started runs on.
TEST_F(ScreenCaptureFixture, OrderingsOfStartsAndStops)
{
    enum class Step { present, choose, stop, completeFirst, completeSecond };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::optional<std::size_t> running; // the stream left running, by its index
    };
    using enum Step;
    const Case cases[] = {
        {"stop before the queued start runs", {present, stop, choose}, std::nullopt},
        {"stop during the start", {present, choose, stop, completeFirst}, std::nullopt},
        {"start after stop", {present, choose, completeFirst, stop, present, choose, completeSecond}, 1},
        {"two starts", {present, choose, present, choose, completeFirst}, 0},
        {"a late report after a newer request", {present, choose, stop, present, choose, completeFirst, completeSecond}, 1},
    };
    backend_.prepare = [](FakeScreenStream& stream) { stream.completeAtOnce = false; };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        capture_->stop();
        MainQueue::drain();
        backend_.streams.clear();
        const auto complete = [&](std::size_t index) {
            ASSERT_GT(backend_.streams.size(), index);
            backend_.streams[index]->complete();
        };
        for (const Step step : c.steps) {
            switch (step) {
            case present: capture_->presentPicker(StreamingQualityPreset::wifi); break;
            case choose: picker_.choose(kDisplay); break;
            case stop: capture_->stop(); break;
            case completeFirst: complete(0); break;
            case completeSecond: complete(1); break;
            }
            MainQueue::drain();
        }
        for (std::size_t i = 0; i < backend_.streams.size(); ++i) {
            const auto& stream = backend_.streams[i];
            const bool runs = stream->started && stream->stopCalls == 0;
            EXPECT_EQ(runs, c.running == i) << "stream " << i << (runs ? " runs" : " does not run");
        }
        EXPECT_EQ(capture_->hasStream(), c.running.has_value());
        EXPECT_FALSE(capture_->error());
        const std::size_t before = videoCount();
        for (const auto& stream : backend_.streams)
            stream->deliverLate(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::complete));
        settle();
        advanceFrames(5);
        EXPECT_EQ(videoCount() > before, c.running.has_value()) << "frames of a stopped stream came out";
        EXPECT_EQ(capture_->ready(), c.running.has_value());
    }
    capture_.reset();
    EXPECT_EQ(test::threadsLeftSince(threadsBeforeCapture_), std::vector<std::string>{}) << "threads the capture left running";
}

TEST_F(ScreenCaptureFixture, ConversionFailureStopsWithTheConverterText)
{
    auto stream = startStream();
    stream->deliver(ScreenStreamOutputType::screen,
                    screenSample(ScreenFrameStatus::complete, 0, 64, 36, PixelFormat::nv12VideoRange));
    settle();
    EXPECT_FALSE(capture_->hasStream());
    EXPECT_EQ(capture_->error(), "Screen format conversion failed: Could not produce a compatible screen frame.");
    EXPECT_EQ(videoCount(), 0u);
}

// The stored mode decides HDR where the backend supports it: HLG 10-bit frames and hdr set
// with readiness; off, or a backend without HDR, gives SDR.
TEST_F(ScreenCaptureFixture, HDRFollowsTheStoredModeAndTheBackend)
{
    const struct {
        ScreenHDR mode;
        bool supported;
        bool hdr;
    } rows[] = {{ScreenHDR::hlg, true, true}, {ScreenHDR::pq, true, true}, {ScreenHDR::off, true, false},
                {ScreenHDR::pq, false, false}};
    for (const auto& row : rows) {
        ScreenHDR::save(row.mode, *defaults_);
        backend_.hdrSupported = row.supported;
        readyCalls_.clear();
        auto stream = startStream();
        EXPECT_EQ(stream->configuration.hdr, row.hdr);
        stream->deliver(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::complete));
        settle();
        advanceFrames(4);
        ASSERT_TRUE(capture_->ready());
        EXPECT_EQ(capture_->hdr(), row.hdr);
        EXPECT_EQ(readyCalls_.at(0), std::make_pair(true, row.hdr));
        EXPECT_EQ(video_.back()->imageBuffer()->format(),
                  row.hdr ? PixelFormat::p010VideoRange : PixelFormat::nv12VideoRange);
        capture_->stop();
        EXPECT_FALSE(capture_->hdr());
    }
}

// Hosts may swap the video callback while frames flow.
TEST_F(ScreenCaptureFixture, VideoCallbackCanBeReplacedWhileRunning)
{
    auto stream = startStream();
    stream->deliver(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::complete));
    settle();
    std::atomic<int> second{0};
    capture_->setOnVideo([&](const SampleBufferRef&) { ++second; });
    advanceFrames(2);
    EXPECT_EQ(second, 2);
    EXPECT_EQ(videoCount(), 1u);
}

// The capture may be destroyed while a stream runs: the stream is stopped and the timer gone.
TEST_F(ScreenCaptureFixture, DestroyingTheCaptureStopsTheStream)
{
    auto stream = startStream();
    stream->deliver(ScreenStreamOutputType::screen, screenSample(ScreenFrameStatus::complete));
    settle();
    capture_.reset();
    EXPECT_EQ(stream->stopCalls, 1);
    clock_.advance(ScreenCapture::frameInterval * 4);
    MainQueue::drain();
    EXPECT_EQ(videoCount(), 1u);
    EXPECT_EQ(clock_.pendingCount(), 0u);
}
} // namespace
} // namespace velmora
