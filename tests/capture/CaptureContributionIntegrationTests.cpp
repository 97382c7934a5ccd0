// The whole sending road: the synthetic camera and microphone on a private PipeWire, the
// camera manager's session, the capture fan-out and the real SRT contribution publishing to
// the relay stand-in; our receiver reads the path back and ffprobe checks what arrived.
#include "Velmora/capture/CameraCaptureCoordinator.h"
#include "Velmora/capture/CameraManager.h"
#include "Velmora/capture/SRTCaptureContribution.h"
#include "Velmora/media/mpegts/MPEGTSMuxer.h"
#include "Velmora/platform/pipewire/PipeWireCaptureProvider.h"
#include "base/MainQueue.h"
#include "tests/support/ContributionConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"
#include "tests/support/capture/FakeCaptureNeighbours.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/pipewire/PrivatePipeWire.h"
#include "tests/support/pipewire/SyntheticDevices.h"
#include "tests/support/srt/RelayPathReader.h"
#include "tests/support/srt/SRTRelay.h"
#include "tests/support/srt/SendingTap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using velmora::test::waitUntil;

// The real contribution, noting the time of every buffer the fan-out hands it, and the ends
// of the two tracks it was sending; its sender keeps a copy of what it sent.
class NotingContribution final : public CaptureContribution {
public:
    explicit NotingContribution(std::shared_ptr<test::SendingTap> tap) : real(tapped(std::move(tap))) {}
    Result<void> start(const SRTConfig& config, CaptureVideoOrientation orientation,
                       CaptureDevicePosition position) override
    {
        return real.start(config, orientation, position);
    }
    Result<void> reconfigure(const SRTConfig& config, std::function<Result<void>()> captureChange) override
    {
        return real.reconfigure(config, std::move(captureChange));
    }
    void stop() override { real.stop(); }
    void updateVideoState(CaptureVideoOrientation orientation, CaptureDevicePosition position,
                          std::optional<std::string> cameraID) override
    {
        real.updateVideoState(orientation, position, std::move(cameraID));
    }
    void setOnStopped(std::function<void()> onStopped) override { real.setOnStopped(std::move(onStopped)); }
    void appendVideo(const SampleBufferRef& buffer) override
    {
        {
            std::lock_guard lock(mutex);
            videoPTS.push_back(buffer->presentationTimeStamp());
            if (real.contribution().isRunning()) sentVideoEnd = buffer->presentationTimeStamp();
        }
        real.appendVideo(buffer);
    }
    void appendAudio(const SampleBufferRef& buffer, bool muted) override
    {
        {
            std::lock_guard lock(mutex);
            audioPTS.push_back(buffer->presentationTimeStamp());
            if (real.contribution().isRunning()) {
                sentAudioEnd = buffer->presentationTimeStamp() + buffer->duration();
                sentAudioBuffer = buffer->duration();
            }
        }
        real.appendAudio(buffer, muted);
    }

    static std::shared_ptr<SRTContribution> tapped(std::shared_ptr<test::SendingTap> tap)
    {
        SRTContribution::Environment environment;
        environment.senderBridge = std::move(tap);
        return SRTContribution::make(std::move(environment));
    }

    SRTCaptureContribution real;
    std::mutex mutex;
    std::vector<MediaTime> videoPTS;
    std::vector<MediaTime> audioPTS;
    MediaTime sentVideoEnd = MediaTime::invalid();
    MediaTime sentAudioEnd = MediaTime::invalid();
    // The length of the last sound buffer handed over while the stream ran: sound handed over
    // after the stop (a buffer already on its way when the session stopped) never reached the wire.
    MediaTime sentAudioBuffer = MediaTime::invalid();
};

struct Probe {
    std::map<int, std::string> codecs; // index: "type,name"
    std::map<int, std::vector<double>> pts;
};

Probe ffprobe(const std::filesystem::path& file)
{
    Probe probe;
    const auto streams = test::runCommand("ffprobe -v error -show_entries stream=index,codec_type,codec_name -of csv=p=0 " +
                                          test::shellQuote(file.string()));
    std::istringstream s(streams.output);
    for (std::string line; std::getline(s, line);) {
        int index = -1;
        char name[32] = {}, type[32] = {};
        if (std::sscanf(line.c_str(), "%d,%31[^,],%31s", &index, name, type) == 3)
            probe.codecs[index] = std::string(type) + "," + name;
    }
    const auto packets = test::runCommand("ffprobe -v error -show_entries packet=stream_index,pts_time -of csv=p=0 " +
                                          test::shellQuote(file.string()));
    std::istringstream p(packets.output);
    for (std::string line; std::getline(p, line);) {
        int stream = -1;
        double pts = 0;
        if (std::sscanf(line.c_str(), "%d,%lf", &stream, &pts) == 2) probe.pts[stream].push_back(pts);
    }
    return probe;
}

class CaptureContributionIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed (scripts/install-deps)";
        daemon_ = std::make_unique<test::PrivatePipeWire>();
        if (!daemon_->failure().empty()) GTEST_SKIP() << "private PipeWire could not start: " << daemon_->failure();
        publisher_ = test::publishSyntheticDevices(
            {"--camera", "velmora-cam-back:Velmora Back Camera:back", "--microphone", "velmora-mic-desk:Velmora Desk Microphone"});
        if (!publisher_) GTEST_SKIP() << "the synthetic devices could not be published on the private PipeWire";
        auto connected = PipeWireCaptureProvider::connect();
        ASSERT_TRUE(connected) << "cannot connect to the private PipeWire";
        provider_ = *connected;
        ASSERT_TRUE(waitUntil(
            [&] {
                return provider_->allDevices(CaptureMediaType::video).size() == 1 &&
                       provider_->allDevices(CaptureMediaType::audio).size() == 1 &&
                       provider_->defaultAudioDeviceID().has_value();
            },
            30s));
        defaults_ = std::make_unique<UserDefaults>(folder_ / "defaults.json");
    }
    void TearDown() override
    {
        MainQueue::drain();
        provider_.reset();
        if (publisher_) publisher_->stop(SIGTERM);
        publisher_.reset();
        daemon_.reset();
    }

    std::unique_ptr<test::PrivatePipeWire> daemon_;
    std::unique_ptr<test::ChildProcess> publisher_;
    std::shared_ptr<PipeWireCaptureProvider> provider_;
    test::TemporaryDirectory folder_;
    std::unique_ptr<UserDefaults> defaults_;
};

TEST_F(CaptureContributionIntegrationTest, StreamFromTheSyntheticDevicesReachesTheRelayWithBothTracks)
{
    auto relay = test::SRTRelay::start({});
    ASSERT_TRUE(relay.ok()) << relay.error().message;

    CameraManager manager(provider_, *defaults_);
    std::optional<Result<void>> started;
    manager.ensureSessionRunning(std::nullopt, std::nullopt, [&](Result<void> r) { started = r; });
    ASSERT_TRUE(MainQueue::runUntil([&] { return started.has_value(); }, 30s)) << "the session did not start";
    ASSERT_TRUE(*started) << started->error().message;

    const auto tap = std::make_shared<test::SendingTap>();
    auto contribution = std::make_shared<NotingContribution>(tap);
    CameraCaptureCoordinator::Dependencies d;
    d.contribution = contribution;
    auto coordinator = CameraCaptureCoordinator::make(d);
    coordinator->attach(manager.captureSession(), manager.currentPosition(), manager.currentCameraID());
    ASSERT_TRUE(MainQueue::runUntil([&] { return coordinator->currentState().isCaptureReady; }, 30s));

    const std::string path = "live/camera";
    auto streaming = coordinator->startStream(
        test::presetConfig(StreamingQualityPreset::mobile, "127.0.0.1", (*relay)->srtPort(), path, SRTAudioCodec::opus));
    ASSERT_TRUE(streaming) << streaming.error().message;
    EXPECT_TRUE(coordinator->currentState().isStreaming);
    test::RelayPathReader reader((*relay)->srtPort(), path);
    const std::size_t before = [&] {
        std::lock_guard lock(contribution->mutex);
        return contribution->videoPTS.size();
    }();

    // Three seconds of the camera's own time through the whole road, and enough pictures
    // delivered to the reader for the checks below (a busy encoder lets late pictures go);
    // the main queue runs meanwhile, so a contribution that gave up would have ended the
    // stream by now. Counted where they arrive: the relay drops what a reader joining late
    // missed, so what the encoder made is not what the recording holds.
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
            std::lock_guard lock(contribution->mutex);
            return contribution->videoPTS.size() >= before + 90 &&
                   reader.unitCount(MPEGTSMuxer::videoPID) >= 70 && contribution->audioPTS.size() > 1 &&
                   (contribution->audioPTS.back() - contribution->audioPTS.front()).seconds() >= 3.0;
        },
        120s))
        << "the camera's pictures did not flow: " << reader.unitCount(MPEGTSMuxer::videoPID)
        << " pictures reached the reader";
    EXPECT_TRUE(coordinator->currentState().isStreaming) << "the contribution gave up";
    // The capture ends first (a detach would stop the stream at once): the session stops and
    // the fan-out hands over what it still had; then the stream stops, and its stop encodes
    // what a busy machine left queued and sends it. The relay closes the reader once the
    // reader has what the publisher sent before it left.
    const auto session = manager.captureSession();
    manager.stopSession();
    ASSERT_TRUE(MainQueue::runUntil([&] { return !session->isRunning(); }, 30s)) << "the capture did not end";
    coordinator->captureQueue().sync([] {});
    // Every picture that reached the reader while the stream ran is in the recording.
    const std::size_t picturesDelivered = reader.unitCount(MPEGTSMuxer::videoPID);
    coordinator->stopStream();
    ASSERT_TRUE(waitUntil([&] { return reader.disconnections() > 0; }, 60s)) << "the relay kept the reader";
    reader.stop();
    coordinator->attach(nullptr, CaptureDevicePosition::unspecified, std::nullopt);
    const auto file = folder_ / "camera.ts";
    reader.save(file);
    const auto sentFile = folder_ / "sent.ts";
    tap->save(sentFile);
    MainQueue::drain();

    // The fan-out passed the camera's timing on: rising times on the camera's 30 fps grid.
    {
        std::lock_guard lock(contribution->mutex);
        for (std::size_t i = 1; i < contribution->videoPTS.size(); ++i) {
            ASSERT_GT(contribution->videoPTS[i], contribution->videoPTS[i - 1]) << "pictures out of order at " << i;
            const double frames = (contribution->videoPTS[i] - contribution->videoPTS[i - 1]).seconds() * 30.0;
            EXPECT_NEAR(frames, std::round(frames), 0.001) << "picture step at " << i;
        }
        for (std::size_t i = 1; i < contribution->audioPTS.size(); ++i)
            ASSERT_GT(contribution->audioPTS[i], contribution->audioPTS[i - 1]) << "sound out of order at " << i;
    }

    // ffprobe: an H.264 track and an Opus track, each with rising PTS, the video on the 30 fps
    // grid of the camera.
    const Probe probe = ffprobe(file);
    ASSERT_EQ(probe.codecs.size(), 2u) << "streams in " << file;
    std::optional<int> video, audio;
    for (const auto& [index, codec] : probe.codecs) {
        if (codec == "video,h264") video = index;
        if (codec == "audio,opus") audio = index;
    }
    ASSERT_TRUE(video && audio) << probe.codecs.begin()->second << " / " << probe.codecs.rbegin()->second;
    const auto& v = probe.pts.at(*video);
    const auto& a = probe.pts.at(*audio);
    EXPECT_GE(v.size(), picturesDelivered) << "pictures that reached the reader are missing from the recording";
    EXPECT_GE(v.size(), 70u);
    EXPECT_GT(a.size(), 100u);
    // Pictures captured before the stream's first unit (the microphone's sound may reach the
    // muxer first) are stamped at the stream's start, 0, so the grid is measured from the
    // first picture after that clamped head. A busy encoder lets late pictures go: steps of
    // several frames, still on the grid.
    std::size_t head = 0;
    while (head + 1 < v.size() && v[head + 1] <= v.front()) ++head;
    EXPECT_LT(head, 10u) << "pictures stamped at the start";
    ASSERT_LT(head + 1, v.size()) << "no picture after the stream's start";
    for (std::size_t i = head + 2; i < v.size(); ++i) {
        ASSERT_GT(v[i], v[i - 1]) << "video PTS at " << i;
        const double frames = (v[i] - v[head + 1]) * 30.0;
        EXPECT_NEAR(frames, std::round(frames), 0.01) << "video PTS at " << i << " off the grid";
    }
    for (std::size_t i = 1; i < a.size(); ++i) ASSERT_GT(a[i], a[i - 1]) << "audio PTS at " << i;
    // Nothing the sender sent is missing from the end of the recording: each track ends at the
    // last unit the sender put on the wire.
    const Probe sent = ffprobe(sentFile);
    ASSERT_TRUE(sent.pts.count(*video) && sent.pts.count(*audio));
    EXPECT_EQ(v.back(), sent.pts.at(*video).back()) << "the video track's end was lost on the way";
    EXPECT_EQ(a.back(), sent.pts.at(*audio).back()) << "the sound track's end was lost on the way";
    // Picture and sound of one capture instant carry one time. The capture ended before the
    // stream, and a late picture only ever gives way to a newer one, so the last picture handed
    // over is the video track's last. Sound later than it waits for a picture that never comes.
    // So the sound track ends where the last sound handed over ends or, when that came after
    // the last picture, at that picture, past it by at most the part of a sound buffer that
    // reaches beyond it; and at the stop the encoder pads its last, unfilled Opus frame (10 ms)
    // with silence and adds one silent frame that carries the tail out of its lookahead, so the
    // track may run up to two frames past that, never short of it. The video track's end is its
    // last picture's time, the sound track's the end of its last frame.
    constexpr double opusFrame = 0.01;
    constexpr double tick = 1 / 90000.0;
    double sentGap, soundBuffer;
    {
        std::lock_guard lock(contribution->mutex);
        sentGap = (contribution->sentVideoEnd - contribution->sentAudioEnd).seconds();
        soundBuffer = contribution->sentAudioBuffer.seconds();
    }
    const double expected = std::max(sentGap, 0.0);
    const double gap = v.back() - (a.back() + opusFrame);
    const auto ends = [&] {
        return ::testing::Message() << "video " << v.front() << ".." << v.back() << ", audio " << a.front() << ".."
                                  << a.back() << "; handed over: last picture - end of sound " << sentGap
                                  << " s, last sound buffer " << soundBuffer << " s";
    };
    EXPECT_LE(gap, expected + tick) << ends();
    EXPECT_GE(gap, expected - 2 * opusFrame - (sentGap < 0 ? soundBuffer : 0.0) - tick) << ends();
}

// A stream that connects but never gets a picture or a sound out (here: a camera and a
// microphone that deliver nothing) through the real contribution to the relay stand-in: once
// the first-packet deadline passes, the fan-out starts the contribution again (a second
// publish reaches the relay), and once it passes again the stream ends, the user is told,
// and the relay has no publisher left on the path.
TEST(CaptureFirstPacketWatch, AStreamWithNothingOnTheWireIsStartedOnceMoreThenEnded)
{
    auto relay = test::SRTRelay::start({});
    ASSERT_TRUE(relay.ok()) << relay.error().message;
    using F = testing::FakeCaptureDeviceProvider;
    auto provider = std::make_shared<F>();
    provider->discovered = {F::camera("cam", "Cam", CaptureDevicePosition::front, CaptureDeviceType::externalCamera),
                            F::microphone("mic", "Mic")};
    auto session = CaptureSession::make(provider);
    session->addInput(*CaptureDeviceInput::make(*provider, provider->discovered[0]));
    session->addInput(*CaptureDeviceInput::make(*provider, provider->discovered[1]));
    session->startRunning();

    test::LogCapture logs;
    TestClock clock; // the deadline's clock: moved by the test
    CameraCaptureCoordinator::Dependencies d;
    d.contribution = std::make_shared<SRTCaptureContribution>();
    d.lanOutput = std::make_shared<testing::FakeLANOutput>();
    d.clock = &clock;
    auto coordinator = CameraCaptureCoordinator::make(d);
    std::vector<std::string> notices;
    coordinator->onStreamNotice = [&](const std::string& text) { notices.push_back(text); };
    coordinator->attach(session, CaptureDevicePosition::front, "cam");
    ASSERT_TRUE(MainQueue::runUntil([&] { return coordinator->currentState().isCaptureReady; }, 30s));

    const std::string path = "watch/live";
    std::optional<Result<void>> started;
    coordinator->startStreamAsync(
        test::presetConfig(StreamingQualityPreset::mobile, "127.0.0.1", (*relay)->srtPort(), path, SRTAudioCodec::opus),
        [&](Result<void> r) { started = r; });
    ASSERT_TRUE(MainQueue::runUntil([&] { return started.has_value(); }, 60s));
    ASSERT_TRUE(*started) << started->error().message;
    const auto publishes = [&] { return logs.count("[SRTContribution] started video="); };
    EXPECT_EQ(publishes(), 1);
    EXPECT_FALSE(coordinator->srtContribution().hasSentFirstPacket());

    // The deadline is armed when a start reports, which comes after its publish: time moves
    // only once the watch waits on it, as a real clock moves on after the report.
    const auto watchArmed = [&] { return MainQueue::runUntil([&] { return clock.pendingCount() == 1; }, 60s); };
    ASSERT_TRUE(watchArmed()) << "the first start armed no deadline";
    clock.advance(CameraCaptureCoordinator::firstPacketDeadline);
    ASSERT_TRUE(MainQueue::runUntil([&] { return publishes() == 2; }, 60s)) << "the stream was not started again";
    EXPECT_TRUE(coordinator->currentState().isStreaming) << "the second start is still the user's stream";
    EXPECT_TRUE(notices.empty());

    ASSERT_TRUE(watchArmed()) << "the second start armed no deadline";
    clock.advance(CameraCaptureCoordinator::firstPacketDeadline);
    ASSERT_TRUE(MainQueue::runUntil([&] { return !notices.empty(); }, 30s)) << "the user was not told";
    EXPECT_EQ(notices, std::vector<std::string>{CameraCaptureCoordinator::streamNeverStartedNotice});
    EXPECT_FALSE(coordinator->currentState().isStreaming);
    EXPECT_TRUE(waitUntil([&] { return (*relay)->pathsList().find(path) == std::string::npos; }, 60s))
        << "the ended stream is still published";
    EXPECT_EQ(publishes(), 2);
    coordinator->attach(nullptr, CaptureDevicePosition::unspecified, std::nullopt);
    MainQueue::drain();
}

} // namespace
} // namespace velmora
