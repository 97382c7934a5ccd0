// The camera recorder: a real HEVC + AAC movie read back by ffprobe/ffmpeg, the orientation
// rules, the life cycle and its one report per recording.
#include "Velmora/recording/LocalVideoRecorder.h"

#include "Velmora/platform/ffmpeg/LibavCompressionSession.h"
#include "base/MainQueue.h"
#include "tests/recording/RecorderFixtures.h"
#include "tests/support/FakeCompressionSession.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MovieFiles.h"
#include "tests/support/Processes.h"
#include "tests/support/ThreadsAtExit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <regex>
#include <utility>

#include <sys/stat.h>

namespace velmora {
namespace {

using State = LocalVideoRecorder::RecorderState;

CaptureRecorder::Configuration configuration(const std::filesystem::path& folder)
{
    CaptureRecorder::Configuration c;
    c.videoBitrate = 2000000;
    c.frameRate = 30;
    c.sampleRate = 48000;
    c.channels = 2;
    c.audioBitrate = 192000;
    c.fileType = "mp4";
    c.outputDirectory = folder;
    c.filenamePrefix = "kivo-camera";
    return c;
}

struct Harness {
    test::TemporaryDirectory dir;
    std::shared_ptr<test::WriterLog> writerLog = std::make_shared<test::WriterLog>();
    std::shared_ptr<LocalVideoRecorder> recorder;
    int starts = 0;
    std::vector<Result<std::filesystem::path>> finishes;

    explicit Harness(bool realWriter, CaptureRecorder::Configuration c = {})
    {
        MainQueue::drain(); // this thread is the main thread
        if (c.outputDirectory.empty()) c = configuration(dir / "tmp");
        recorder = LocalVideoRecorder::create(
            c, {LibavCompressionSession::factory(""),
                realWriter ? MovieWriter::libavFactory() : test::FakeMovieWriter::factory(writerLog)});
        recorder->setOnStart([this] { ++starts; });
        recorder->setOnFinish([this](Result<std::filesystem::path> r) { finishes.push_back(std::move(r)); });
    }
    void settle()
    {
        recorder->drain();
        MainQueue::drain();
    }
    void frame(int width, int height, MediaTime t, std::uint8_t luma = 16, MediaTime duration = MediaTime(1, 30))
    {
        recorder->appendVideo(SampleBuffer::makeImage(test::flatPicture(width, height, luma), {duration, t, MediaTime::invalid()}));
    }
    void sound(const std::vector<std::int16_t>& pcm, std::int64_t first, std::int64_t frames, MediaTime t, bool muted = false)
    {
        auto buffer = PCMBuffer::make(AudioFormat{}, frames);
        std::memcpy(buffer.data.data(), pcm.data() + first * 2, std::size_t(frames) * 4);
        recorder->appendAudio(SampleBuffer::makeAudio(std::move(buffer), {MediaTime(frames, 48000), t, MediaTime::invalid()}),
                              muted);
    }
};

// A camera recording is an ordinary MP4 of HEVC and AAC named after the prefix and a UUID,
// whose tracks last what was recorded, starts on a key frame, decodes whole, and keeps a
// flash and a beep of the same instant together within a frame.
TEST(LocalVideoRecorder, RecordsAnOrdinaryMovieInStep)
{
    if (!test::haveProgram("ffprobe") || !test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffprobe/ffmpeg missing";
    Harness h(true);
    ASSERT_TRUE(h.recorder->prepare(CaptureVideoOrientation::landscapeLeft).ok());
    EXPECT_EQ(h.recorder->state(), State::preparing);
    const MediaTime base(5000, 1); // the capture clock's own zero lies far back
    const auto pcm = test::beepTrack(96000, 48000);
    std::int64_t audio = 0;
    for (int i = 0; i < 60; ++i) {
        const MediaTime t = base + MediaTime(i, 30);
        while (audio < 96000 && MediaTime(audio, 48000) < MediaTime(i + 1, 30)) {
            h.sound(pcm, audio, 480, base + MediaTime(audio, 48000));
            audio += 480;
        }
        h.frame(320, 240, t, i >= 30 && i < 33 ? 235 : 16);
    }
    h.settle();
    EXPECT_EQ(h.starts, 1);
    EXPECT_EQ(h.recorder->state(), State::recording);
    h.recorder->stop();
    h.settle();
    EXPECT_EQ(h.recorder->state(), State::idle);
    ASSERT_EQ(h.finishes.size(), 1u);
    ASSERT_TRUE(h.finishes[0].ok()) << h.finishes[0].error().message;
    const auto path = h.finishes[0].value();
    EXPECT_EQ(path.parent_path(), h.dir / "tmp");
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex("kivo-camera-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.mp4")))
        << path.filename();

    const auto boxes = test::topLevelBoxes(path);
    EXPECT_EQ(std::count(boxes.begin(), boxes.end(), "moof"), 0);
    const auto probe = test::probeMovie(path);
    const auto video = test::streamsOf(probe, "video");
    const auto sound = test::streamsOf(probe, "audio");
    ASSERT_EQ(video.size(), 1u);
    ASSERT_EQ(sound.size(), 1u);
    EXPECT_EQ(video[0].value("codec_name", ""), "hevc");
    EXPECT_EQ(sound[0].value("codec_name", ""), "aac");
    EXPECT_NEAR(std::atof(video[0].value("duration", "0").c_str()), 2.0, 1.0 / 30);
    EXPECT_NEAR(std::atof(sound[0].value("duration", "0").c_str()), 2.0, 1.0 / 30);
    const auto frames = test::packetsOf(probe, video[0].value("index", 0));
    ASSERT_EQ(frames.size(), 60u);
    EXPECT_EQ(frames.front().value("flags", "").substr(0, 1), "K");
    EXPECT_TRUE(test::decodesWhole(path));
    const auto onsets = test::measureOnsets(path);
    ASSERT_TRUE(onsets.video && onsets.audio);
    EXPECT_NEAR(*onsets.video, 1.0, 1e-3);
    EXPECT_NEAR(*onsets.audio, *onsets.video, 1.0 / 30);
}

// The clip is the user's pictures: the finished file is 0600 under the usual umask, which
// would give others read access.
TEST(LocalVideoRecorder, TheClipIsItsOwnersAlone)
{
    struct UmaskScope {
        mode_t old = ::umask(022);
        ~UmaskScope() { ::umask(old); }
    } scope;
    Harness h(true);
    ASSERT_TRUE(h.recorder->prepare(CaptureVideoOrientation::landscapeLeft).ok());
    for (int i = 0; i < 10; ++i) h.frame(320, 240, MediaTime(i, 30));
    h.recorder->stop();
    h.settle();
    ASSERT_EQ(h.finishes.size(), 1u);
    ASSERT_TRUE(h.finishes[0].ok()) << h.finishes[0].error().message;
    const auto status = std::filesystem::symlink_status(h.finishes[0].value());
    EXPECT_TRUE(std::filesystem::is_regular_file(status));
    EXPECT_EQ(mode_t(status.permissions()), mode_t(0600));
}

// The picture's turn follows the orientation asked for and the first frame's shape; the
// install line says whether it turned. The movie is written in fragments every 2 s.
TEST(LocalVideoRecorder, OrientationAndFragments)
{
    struct Case {
        CaptureVideoOrientation orientation;
        int width, height;
        int degrees;
        const char* transform;
    };
    using O = CaptureVideoOrientation;
    const std::vector<Case> cases = {
        {O::portrait, 320, 176, 90, "rotated"},      {O::portrait, 176, 320, 0, "identity"},
        {O::portraitUpsideDown, 320, 176, 270, "rotated"}, {O::portraitUpsideDown, 176, 320, 0, "identity"},
        {O::landscapeRight, 176, 320, 180, "rotated"}, {O::landscapeRight, 320, 176, 0, "identity"},
        {O::landscapeLeft, 176, 320, 0, "identity"}, {O::landscapeLeft, 320, 176, 0, "identity"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.orientation)) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
        test::LogCapture logs;
        Harness h(false);
        ASSERT_TRUE(h.recorder->prepare(c.orientation).ok());
        h.frame(c.width, c.height, MediaTime(0, 30));
        h.frame(c.width, c.height, MediaTime(1, 30));
        h.recorder->stop();
        h.settle();
        ASSERT_EQ(h.writerLog->settings.size(), 1u);
        EXPECT_EQ(h.writerLog->settings[0].rotationDegrees, c.degrees);
        EXPECT_EQ(h.writerLog->settings[0].fragmentInterval, MediaTime(2, 1));
        const std::string expected = "[LocalVideoRecorder] writer installed source=" + std::to_string(c.width) + "x" +
                                     std::to_string(c.height) + " requestedOrientation=" +
                                     std::to_string(int(c.orientation)) + " transform=" + c.transform;
        const auto lines = logs.lines();
        EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), 1);
    }
}

// The life cycle: one report per recording; prepare and stop change nothing outside their
// states; a stop before any frame says so; a frame without a duration lasts one frame.
TEST(LocalVideoRecorder, LifeCycleReportsOncePerRecording)
{
    {
        SCOPED_TRACE("stop before the first frame");
        Harness h(false);
        ASSERT_TRUE(h.recorder->prepare(CaptureVideoOrientation::portrait).ok());
        h.recorder->stop();
        h.recorder->stop(); // idle by then: nothing
        h.settle();
        ASSERT_EQ(h.finishes.size(), 1u);
        ASSERT_FALSE(h.finishes[0].ok());
        EXPECT_EQ(h.finishes[0].error().message, "Recording stopped before the first video frame arrived.");
        EXPECT_EQ(h.starts, 0);
        EXPECT_EQ(h.recorder->state(), State::idle);
    }
    {
        SCOPED_TRACE("frames while idle are ignored; prepare while recording changes nothing");
        Harness h(false);
        h.frame(320, 176, MediaTime(0, 30));
        h.settle();
        EXPECT_TRUE(h.writerLog->settings.empty());
        ASSERT_TRUE(h.recorder->prepare(CaptureVideoOrientation::portrait).ok());
        h.frame(320, 176, MediaTime(10, 30), 16, MediaTime::invalid());
        h.frame(320, 176, MediaTime(11, 30), 16, MediaTime::invalid());
        h.settle();
        test::LogCapture logs;
        ASSERT_TRUE(h.recorder->prepare(CaptureVideoOrientation::landscapeLeft).ok());
        EXPECT_TRUE(logs.lines().empty());
        EXPECT_EQ(h.recorder->state(), State::recording);
        h.recorder->stop();
        h.recorder->stop();
        h.settle();
        ASSERT_EQ(h.finishes.size(), 1u);
        EXPECT_TRUE(h.finishes[0].ok());
        EXPECT_EQ(h.starts, 1);
        ASSERT_EQ(h.writerLog->finishedAt.size(), 1u);
        EXPECT_EQ(h.writerLog->finishedAt[0], MediaTime(12, 30)) << "the last frame lasts 1/frameRate";
        EXPECT_EQ(h.writerLog->settings.at(0).rotationDegrees, 90) << "the orientation of the first prepare";
    }
    {
        SCOPED_TRACE("the movie cannot be made");
        Harness h(false);
        h.writerLog->failOpenAt = 1;
        ASSERT_TRUE(h.recorder->prepare(CaptureVideoOrientation::portrait).ok());
        for (int i = 0; i < 3; ++i) h.frame(320, 176, MediaTime(i, 30));
        h.recorder->stop();
        h.settle();
        ASSERT_EQ(h.finishes.size(), 1u);
        ASSERT_FALSE(h.finishes[0].ok());
        EXPECT_EQ(h.finishes[0].error().message, "AVAssetWriter failed to start: cannot open: No space left on device");
        EXPECT_EQ(h.recorder->state(), State::idle);
    }
    {
        SCOPED_TRACE("the movie cannot be finished");
        Harness h(false);
        h.writerLog->failFinishAt = 1;
        ASSERT_TRUE(h.recorder->prepare(CaptureVideoOrientation::portrait).ok());
        h.frame(320, 176, MediaTime(0, 30));
        h.recorder->stop();
        h.settle();
        ASSERT_EQ(h.finishes.size(), 1u);
        ASSERT_FALSE(h.finishes[0].ok());
        EXPECT_EQ(h.finishes[0].error().message, "AVAssetWriter failed to finish: The disk was removed");
    }
}

// The orderings of starts (prepare) and stops that matter, each checked against what the
// writer really did (movies opened, pictures written, movies finished) and the reports: every
// recording the writer opened is finished, each recording reports its end once and in order,
// nothing is written after the last stop, and the recorder ends idle; once it is gone, no
// thread it started (its queues, its encoder's) runs on.
TEST(LocalVideoRecorder, OrderingsOfStartsAndStops)
{
    enum class Step { prepare, stop, frame, settle };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<bool> finishes; // each report's outcome, in order
        int movies;                 // movies the writer opened (and finished)
        bool holdFinish = false;    // the writer's finishes wait until the first settle
    };
    using enum Step;
    const Case cases[] = {
        {"stop before the queued start runs", {prepare, stop, frame, settle}, {false}, 0},
        {"stop during the start", {prepare, frame, stop, frame, settle}, {true}, 1},
        {"start after stop", {prepare, frame, stop, settle, prepare, frame, stop, settle}, {true, true}, 2},
        {"two starts", {prepare, prepare, frame, frame, stop, settle}, {true}, 1},
        // The first recording's end is reported after the newer prepare, which came while it
        // was finishing: like a prepare while recording, that one does nothing (the fan-out
        // asks for an idle recorder first), and the stop after it finds nothing to end. The
        // first end is held until the settle, so that it is late on a machine of any speed.
        {"a late report after a newer request", {prepare, frame, stop, prepare, frame, stop, settle}, {true}, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto threadsBefore = test::otherThreads();
        std::optional<Harness> harness(std::in_place, false);
        Harness& h = *harness;
        std::promise<void> finishHeld;
        if (c.holdFinish) h.writerLog->finishHeld = finishHeld.get_future().share();
        bool held = c.holdFinish;
        const auto release = [&] {
            if (std::exchange(held, false)) finishHeld.set_value();
        };
        int frames = 0;
        for (const Step step : c.steps) {
            switch (step) {
            case prepare: EXPECT_TRUE(h.recorder->prepare(CaptureVideoOrientation::portrait).ok()); break;
            case stop: h.recorder->stop(); break;
            case frame: h.frame(320, 176, MediaTime(frames++, 30)); break;
            case settle:
                release();
                h.settle();
                break;
            }
        }
        release();
        h.settle();
        h.frame(320, 176, MediaTime(frames++, 30)); // after the last stop: goes nowhere
        h.settle();
        std::vector<bool> finishes;
        for (const auto& f : h.finishes) finishes.push_back(f.ok());
        EXPECT_EQ(finishes, c.finishes);
        EXPECT_EQ(h.starts, c.movies);
        EXPECT_EQ(h.recorder->state(), State::idle);
        {
            std::lock_guard lock(h.writerLog->mutex);
            EXPECT_EQ(int(h.writerLog->opened.size()), c.movies);
            EXPECT_EQ(int(h.writerLog->finishedAt.size()), c.movies) << "a movie was left open";
            if (!h.writerLog->videoTimes.empty()) {
                EXPECT_LT(h.writerLog->videoTimes.back(), MediaTime(frames - 1, 30)) << "a picture written after the stop";
            }
        }
        harness.reset();
        EXPECT_EQ(test::threadsLeftSince(threadsBefore), std::vector<std::string>{}) << "threads the recorder left running";
    }
}

// Muted sound is written as silence with the captured timing; sound before the first
// picture is left out.
TEST(LocalVideoRecorder, MutedSoundIsSilenceInPlace)
{
    Harness h(false);
    const auto pcm = test::beepTrack(4800, 0);
    ASSERT_TRUE(h.recorder->prepare(CaptureVideoOrientation::landscapeLeft).ok());
    h.sound(pcm, 0, 480, MediaTime(0, 1)); // before the session
    h.frame(320, 176, MediaTime(1, 100));
    h.sound(pcm, 0, 480, MediaTime(2, 100), false);
    h.sound(pcm, 480, 480, MediaTime(3, 100), true);
    h.frame(320, 176, MediaTime(4, 100));
    h.recorder->stop();
    h.settle();
    ASSERT_EQ(h.writerLog->audioTimes.size(), 2u);
    EXPECT_EQ(h.writerLog->audioTimes[0], MediaTime(2, 100));
    EXPECT_EQ(h.writerLog->audioTimes[1], MediaTime(3, 100));
    EXPECT_GT(h.writerLog->audioPeaks[0], 20000);
    EXPECT_EQ(h.writerLog->audioPeaks[1], 0);
    EXPECT_EQ(h.writerLog->audioFrames[1], 480);
}

// An encoder that holds each picture until the test lets it go, saying when it holds one.
class HeldEncoder final : public VideoCompressionSession {
public:
    struct Gate {
        std::promise<void> holding;
        std::shared_future<void> released;
        std::atomic<bool> held{false}; // a picture was held (only the first is)
        std::atomic<bool> busy{false}; // the held picture is being encoded
    };
    HeldEncoder(std::unique_ptr<VideoCompressionSession> inner, std::shared_ptr<Gate> gate)
        : inner_(std::move(inner)), gate_(std::move(gate))
    {
    }
    int setProperty(Property key, const Value& value) override { return inner_->setProperty(key, value); }
    int prepareToEncodeFrames() override { return inner_->prepareToEncodeFrames(); }
    int encodeFrame(const PixelBufferRef& picture, MediaTime time, bool forceKeyFrame) override
    {
        if (!gate_->held.exchange(true)) {
            gate_->busy = true;
            gate_->holding.set_value();
            // Bounded, so a recorder that waits for this picture fails the test instead of hanging it.
            gate_->released.wait_for(std::chrono::seconds(30));
            gate_->busy = false;
        }
        return inner_->encodeFrame(picture, time, forceKeyFrame);
    }
    void completeFrames() override { inner_->completeFrames(); }
    void invalidate() override { inner_->invalidate(); }
    std::string encoderName() const override { return "held"; }

private:
    std::unique_ptr<VideoCompressionSession> inner_;
    std::shared_ptr<Gate> gate_;
};

// The capture queue hands over every picture and sound buffer and asks the state each time:
// none of that waits while the writer encodes a picture (a slow encoder on a busy machine),
// and the sound handed over meanwhile reaches the movie.
TEST(LocalVideoRecorder, CallersNeverWaitForAPictureBeingEncoded)
{
    MainQueue::drain();
    test::TemporaryDirectory dir;
    auto writerLog = std::make_shared<test::WriterLog>();
    auto script = std::make_shared<test::FakeCompressionSession::Script>();
    auto gate = std::make_shared<HeldEncoder::Gate>();
    std::promise<void> release;
    gate->released = release.get_future().share();
    const auto fake = test::FakeCompressionSession::factory(script);
    auto recorder = LocalVideoRecorder::create(
        configuration(dir / "tmp"),
        {[fake, gate](const VideoCompressionSession::Request& request, VideoCompressionSession::OutputHandler output)
             -> Result<std::unique_ptr<VideoCompressionSession>> {
             auto inner = fake(request, std::move(output));
             if (!inner) return inner.error();
             return std::unique_ptr<VideoCompressionSession>(new HeldEncoder(std::move(*inner), gate));
         },
         test::FakeMovieWriter::factory(writerLog)});
    ASSERT_TRUE(recorder->prepare(CaptureVideoOrientation::landscapeLeft).ok());
    const auto picture = [&](int n) {
        recorder->appendVideo(
            SampleBuffer::makeImage(test::flatPicture(320, 176, 16), {MediaTime(1, 30), MediaTime(n, 30), MediaTime::invalid()}));
    };
    picture(0);
    gate->holding.get_future().get(); // the first picture is being encoded

    // What the capture queue does for the next 20 ms of sound and the next picture.
    const State seen = recorder->state();
    for (int i = 0; i < 2; ++i)
        recorder->appendAudio(SampleBuffer::makeAudio(PCMBuffer::make(AudioFormat{}, 480),
                                                      {MediaTime(480, 48000), MediaTime(i * 480, 48000), MediaTime::invalid()}),
                              false);
    picture(1);
    EXPECT_TRUE(gate->busy.load()) << "a call waited for the picture being encoded";
    EXPECT_EQ(seen, State::recording);
    release.set_value();

    recorder->stop();
    recorder->drain();
    MainQueue::drain();
    std::lock_guard lock(writerLog->mutex);
    EXPECT_EQ(writerLog->videoTimes, (std::vector<MediaTime>{MediaTime(0, 30), MediaTime(1, 30)}));
    EXPECT_EQ(writerLog->audioTimes, (std::vector<MediaTime>{MediaTime(0, 48000), MediaTime(480, 48000)}));
}

} // namespace
} // namespace velmora
