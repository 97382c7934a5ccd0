// Screen and window capture on a private Xvfb, through the X11 backend, with X clients that
// paint known patterns.
#include "Velmora/capture/ScreenCapture.h"

#include "Velmora/capture/ScreenHDR.h"
#include "Velmora/platform/x11/X11ScreenCaptureBackend.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/FakeScreenCapture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/TestPattern.h"
#include "tests/support/XvfbServer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <csignal>
#include <condition_variable>
#include <thread>
#include <filesystem>
#include <mutex>
#include <set>
#include <unistd.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::ChildProcess;
using test::FakeScreenContentSharingPicker;
using test::XvfbServer;

const std::string kPatternClient = std::string(VELMORA_BINARY_DIR) + "/tests/support/x11/velmora-test-pattern-window";

using test::bt709;
using test::YCbCr;

YCbCr pixelAt(const PixelBuffer& b, int x, int y)
{
    const std::uint8_t* c = b.plane(1).data + std::size_t(y / 2) * b.plane(1).stride + (x / 2) * 2;
    return {b.plane(0).data[std::size_t(y) * b.plane(0).stride + x], c[0], c[1]};
}

void expectPixel(const PixelBuffer& b, int x, int y, int r, int g, int bl)
{
    const auto got = pixelAt(b, x, y);
    const auto want = bt709(r, g, bl);
    EXPECT_NEAR(got.y, want.y, 3) << "at " << x << "," << y;
    EXPECT_NEAR(got.cb, want.cb, 3) << "at " << x << "," << y;
    EXPECT_NEAR(got.cr, want.cr, 3) << "at " << x << "," << y;
}

class ScreenCaptureOnXvfb : public ::testing::Test {
protected:
    static constexpr int kWidth = 1280, kHeight = 720;

    void SetUp() override
    {
        if (!XvfbServer::available()) GTEST_SKIP() << "Xvfb is not installed (package xvfb)";
        xvfb_ = std::make_unique<XvfbServer>(kWidth, kHeight);
        ASSERT_TRUE(xvfb_->ok()) << xvfb_->failure();
        defaults_ = std::make_unique<UserDefaults>(dir_ / "defaults.json");
        ScreenHDR::save(ScreenHDR::off, *defaults_);
        backend_ = std::make_unique<X11ScreenCaptureBackend>(xvfb_->display());
        capture_ = ScreenCapture::create(*backend_, picker_, Clock::system(), *defaults_);
        capture_->setOnVideo([this](const SampleBufferRef& s) {
            std::lock_guard lock(mutex_);
            if (!accepting_) ++afterStop_;
            if (s->imageBuffer()->width() != expectedWidth_) ++wrongSize_;
            video_.push_back(s);
            if (video_.size() > 400) video_.erase(video_.begin()); // bounded
        });
        capture_->onPreview = [this](const SampleBufferRef& s) {
            std::lock_guard lock(mutex_);
            if (!accepting_) ++afterStop_;
            previews_.push_back(s);
        };
    }
    void TearDown() override
    {
        capture_.reset();
        MainQueue::drain();
        clients_.clear();
        backend_.reset();
        xvfb_.reset();
    }

    // Starts a pattern client and returns its window id ("0x..." parsed), 0 on failure.
    unsigned long startClient(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{kPatternClient};
        argv.insert(argv.end(), args.begin(), args.end());
        ChildProcess::Options options;
        options.stdoutPipe = true;
        options.stdinPipe = true;
        options.environment = {"DISPLAY=" + xvfb_->display()};
        clients_.push_back(std::make_unique<ChildProcess>(argv, options));
        const std::string line = clients_.back()->readLine(60s).value_or("");
        if (line.rfind("ready ", 0) != 0) return 0;
        return std::stoul(line.substr(6), nullptr, 16);
    }

    ScreenContent findContent(ScreenContent::Kind kind, const std::string& title = {})
    {
        auto list = backend_->shareableContent();
        EXPECT_TRUE(list.ok());
        for (const auto& c : *list) {
            if (c.kind == kind && (title.empty() || c.title == title)) return c;
        }
        ADD_FAILURE() << "no such content: " << title;
        return {};
    }

    void startCapture(const ScreenContent& content, StreamingQualityPreset quality)
    {
        {
            std::lock_guard lock(mutex_);
            video_.clear();
            previews_.clear();
            expectedWidth_ = velmora::width(quality);
            accepting_ = true;
        }
        capture_->presentPicker(quality);
        picker_.choose(content);
        MainQueue::drain();
        ASSERT_TRUE(capture_->hasStream()) << capture_->error().value_or("");
    }

    void stopCapture()
    {
        capture_->stop();
        std::lock_guard lock(mutex_);
        accepting_ = false;
    }

    bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s)
    {
        return MainQueue::runUntil(done, bound);
    }
    std::size_t videoCount()
    {
        std::lock_guard lock(mutex_);
        return video_.size();
    }
    SampleBufferRef lastVideo()
    {
        std::lock_guard lock(mutex_);
        return video_.empty() ? nullptr : video_.back();
    }

    std::unique_ptr<XvfbServer> xvfb_;
    test::TemporaryDirectory dir_;
    std::unique_ptr<UserDefaults> defaults_;
    std::unique_ptr<X11ScreenCaptureBackend> backend_;
    FakeScreenContentSharingPicker picker_;
    std::shared_ptr<ScreenCapture> capture_;
    std::vector<std::unique_ptr<ChildProcess>> clients_;

    std::mutex mutex_; // guards the members below
    std::vector<SampleBufferRef> video_;
    std::vector<SampleBufferRef> previews_;
    bool accepting_ = true;
    int afterStop_ = 0;
    int wrongSize_ = 0;
    int expectedWidth_ = 0;
};

// The timestamps of a run of frames rise strictly, on the 1/60 s grid, each frame lasting
// 1/60 s. A tick the scheduler delays past its slot skips that slot (the capture logs it)
// rather than bunching frames: how often that happens depends on the machine's load, so it is
// reported, not asserted.
void expectSteadySixty(const std::vector<SampleBufferRef>& frames)
{
    ASSERT_GE(frames.size(), 2u);
    std::size_t exact = 0;
    for (std::size_t i = 1; i < frames.size(); ++i) {
        const MediaTime step = frames[i]->presentationTimeStamp() - frames[i - 1]->presentationTimeStamp();
        const MediaTime inSixtieths = step.convertScale(60);
        ASSERT_GT(step, MediaTime::zero()) << i;
        ASSERT_EQ(inSixtieths.convertScale(step.timescale), step) << "off the 1/60 s grid at " << i;
        if (step == MediaTime(1, 60)) ++exact;
        EXPECT_EQ(frames[i]->duration(), MediaTime(1, 60));
    }
    ::testing::Test::RecordProperty("exactSteps", int(exact));
    ::testing::Test::RecordProperty("steps", int(frames.size() - 1));
}

TEST_F(ScreenCaptureOnXvfb, DisplayCaptureIsSteadyWithPreviewAndTheExpectedPixels)
{
    ASSERT_NE(startClient({"--root"}), 0u);
    const ScreenContent display = findContent(ScreenContent::Kind::display);
    EXPECT_EQ(display.width, kWidth);
    EXPECT_EQ(display.height, kHeight);
    startCapture(display, StreamingQualityPreset::mobile); // 1280 x 720: no scaling
    ASSERT_TRUE(waitFor([&] { return videoCount() >= 120 && capture_->ready(); }));
    stopCapture();
    std::vector<SampleBufferRef> frames, previews;
    {
        std::lock_guard lock(mutex_);
        frames = video_;
        previews = previews_;
    }
    expectSteadySixty(frames);
    // Every fourth frame is a preview frame, the very same sample.
    ASSERT_GE(previews.size(), 20u);
    for (std::size_t k = 0; k < previews.size() && 4 * k + 3 < frames.size(); ++k) EXPECT_EQ(previews[k], frames[4 * k + 3]);
    EXPECT_FALSE(capture_->hdr());
    // The screen did not change: the same converted picture is handed out again and again.
    std::set<const PixelBuffer*> pictures;
    for (const auto& f : frames) pictures.insert(f->imageBuffer().get());
    EXPECT_LE(pictures.size(), 3u);

    const auto& picture = *frames.back()->imageBuffer();
    EXPECT_EQ(picture.format(), PixelFormat::nv12VideoRange);
    EXPECT_EQ(picture.width(), 1280);
    EXPECT_EQ(picture.height(), 720);
    expectPixel(picture, 320, 180, 255, 0, 0);
    expectPixel(picture, 960, 180, 0, 255, 0);
    expectPixel(picture, 320, 540, 0, 0, 255);
    expectPixel(picture, 960, 540, 255, 255, 255);
}

// One window, partly covered by another: XComposite reads the window's own storage, so the
// capture shows its whole pattern, scaled to the output size, and a change on it shows up.
TEST_F(ScreenCaptureOnXvfb, WindowCaptureShowsTheWholeWindowAndItsChanges)
{
    ASSERT_NE(startClient({"--root"}), 0u);
    ASSERT_NE(startClient({"--window", "Velmora pattern", "100", "100", "320", "180"}), 0u);
    ASSERT_NE(startClient({"--window", "Cover", "260", "150", "300", "200", "808080", "808080", "808080", "808080"}), 0u);
    const ScreenContent window = findContent(ScreenContent::Kind::window, "Velmora pattern");
    EXPECT_EQ(window.width, 320);
    EXPECT_EQ(window.height, 180);
    EXPECT_GT(window.processID, 0);
    startCapture(window, StreamingQualityPreset::mobile); // 320 x 180 scaled by 4
    ASSERT_TRUE(waitFor([&] { return videoCount() >= 30 && capture_->ready(); }));
    auto frame = lastVideo();
    const auto& picture = *frame->imageBuffer();
    ASSERT_EQ(picture.width(), 1280);
    expectPixel(picture, 320, 180, 255, 0, 0);
    expectPixel(picture, 960, 180, 0, 255, 0);
    expectPixel(picture, 320, 540, 0, 0, 255);
    expectPixel(picture, 960, 540, 255, 255, 255); // under the covering window on screen

    // A still window keeps the feed going; a change reaches it.
    clients_[1]->writeLine("fill 00ffff");
    ASSERT_EQ(clients_[1]->readLine(60s), std::optional<std::string>("filled"));
    ASSERT_TRUE(waitFor([&] {
        auto last = lastVideo();
        return last && std::abs(pixelAt(*last->imageBuffer(), 320, 180).y - bt709(0, 255, 255).y) <= 3;
    }));
    stopCapture();
    std::vector<SampleBufferRef> frames;
    {
        std::lock_guard lock(mutex_);
        frames = video_;
    }
    expectSteadySixty(frames);
}

// Closing the shared window ends the capture with the interrupted message.
TEST_F(ScreenCaptureOnXvfb, ClosingTheWindowInterruptsTheCapture)
{
    ASSERT_NE(startClient({"--window", "Short-lived", "0", "0", "200", "100"}), 0u);
    startCapture(findContent(ScreenContent::Kind::window, "Short-lived"), StreamingQualityPreset::mobile);
    ASSERT_TRUE(waitFor([&] { return capture_->ready(); }));
    clients_[0]->stop(SIGTERM);
    ASSERT_TRUE(waitFor([&] { return !capture_->hasStream(); }));
    EXPECT_EQ(capture_->error(), "Screen capture was interrupted. Choose a screen again to resume.");
    EXPECT_FALSE(capture_->ready());
}

// A content audio source that plays 10 ms blocks from its own thread until stopped.
class ToneSource : public ScreenAudioSource {
public:
    explicit ToneSource(std::atomic<int>& running) : running_(running) {}
    ~ToneSource() override { stop(); }
    Result<void> start(int sampleRate, int channels, Handler handler) override
    {
        ++running_;
        thread_ = std::thread([this, sampleRate, channels, handler = std::move(handler)] {
            std::unique_lock lock(mutex_);
            while (!stopping_) {
                handler(SampleBuffer::makeAudio(
                    PCMBuffer::make({SampleFormat::f32, true, channels, double(sampleRate)}, sampleRate / 100),
                    {MediaTime(sampleRate / 100, sampleRate), MediaTime(1, 1), {}}));
                wake_.wait_for(lock, 10ms, [&] { return stopping_; }); // the pace of real audio
            }
        });
        return {};
    }
    void stop() override
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
            --running_;
        }
    }

private:
    std::atomic<int>& running_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

// The stream carries the content's audio: it reaches onAudio from the start, also before
// readiness, and stops with the stream.
TEST_F(ScreenCaptureOnXvfb, ContentAudioFlowsWithTheStreamAndStopsWithIt)
{
    std::atomic<int> running{0};
    X11ScreenCaptureBackend backend(xvfb_->display(), [&] { return std::make_unique<ToneSource>(running); });
    auto capture = ScreenCapture::create(backend, picker_, Clock::system(), *defaults_);
    std::atomic<int> blocks{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> late{0};
    capture->setOnAudio([&](const SampleBufferRef& s) {
        if (stopped) ++late;
        if (s->pcm() && s->pcm()->format.sampleRate == 48000 && s->pcm()->format.channels == 2) ++blocks;
    });
    capture->presentPicker(StreamingQualityPreset::mobile);
    picker_.choose(findContent(ScreenContent::Kind::display));
    MainQueue::drain();
    ASSERT_TRUE(waitFor([&] { return blocks >= 10; }));
    EXPECT_EQ(running, 1);
    capture->stop();
    stopped = true;
    EXPECT_EQ(running, 0);
    MainQueue::drain();
    EXPECT_EQ(late, 0);
}

int openFileCount()
{
    int n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Start and stop many times, alternating display and window and two output sizes: nothing
// of a stopped stream reaches a callback, and no connection or descriptor is left behind.
TEST_F(ScreenCaptureOnXvfb, StartStopLoopLeavesNothingBehind)
{
    ASSERT_NE(startClient({"--root"}), 0u);
    ASSERT_NE(startClient({"--window", "Looped", "50", "50", "400", "300"}), 0u);
    const ScreenContent display = findContent(ScreenContent::Kind::display);
    const ScreenContent window = findContent(ScreenContent::Kind::window, "Looped");
    const int filesBefore = openFileCount();
    for (int round = 0; round < 20; ++round) {
        const auto quality = round % 2 ? StreamingQualityPreset::wifi : StreamingQualityPreset::mobile;
        startCapture(round % 3 ? display : window, quality);
        if (round % 4 == 0) {
            stopCapture(); // at once, before any frame
            continue;
        }
        ASSERT_TRUE(waitFor([&] { return videoCount() >= 4; })) << round;
        stopCapture();
    }
    // Time for anything still in flight to (wrongly) arrive: one more capture's worth of frames.
    startCapture(display, StreamingQualityPreset::mobile);
    ASSERT_TRUE(waitFor([&] { return videoCount() >= 30; }));
    stopCapture();
    MainQueue::drain();
    std::lock_guard lock(mutex_);
    EXPECT_EQ(afterStop_, 0);
    EXPECT_EQ(wrongSize_, 0);
    video_.clear();
    previews_.clear();
    EXPECT_EQ(openFileCount(), filesBefore);
}

} // namespace
} // namespace velmora
