// The contribution end to end: synthetic pictures and a tone go through the real encoders,
// the muxer and the sender into the relay stand-in; our receiver and demuxer read the stream
// back, and ffprobe checks what was received. Also: a relay that restarts mid-stream, and the
// bitrate loop against a real bottleneck on a private loopback.
#include "Velmora/media/SRTContribution.h"
#include "Velmora/media/codec/VideoEncoder.h"

#include "Velmora/media/mpegts/MPEGTSDemuxer.h"
#include "Velmora/media/srt/SRTReceiver.h"
#include "Velmora/media/srt/SRTSender.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "tests/media/SyntheticSource.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ContributionConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestMedia.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/srt/SRTRelay.h"
#include "tests/support/srt/SRTRelayProcess.h"
#include "tests/support/srt/SendingTap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <numbers>
#include <optional>
#include <sstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora {
namespace {

using test::LogCapture;
using test::waitUntil;

using test::SyntheticSource;

// Our own reader: the receiver keeps every byte it was sent and the demuxer notes PTS.
class StreamReader {
public:
    StreamReader(std::uint16_t port, const std::string& path)
        : receiver_(SRTReceiver::create("127.0.0.1", port, {"read:" + path}, 120000))
    {
        demuxer_.onVideoFrame = [this](std::span<const std::uint8_t>, std::int64_t pts) { videoPTS_.push_back(pts); };
        demuxer_.onAudioPacket = [this](std::span<const std::uint8_t>, std::int64_t pts) { audioPTS_.push_back(pts); };
        receiver_->onConnectedChange = [this](bool connected) {
            std::lock_guard lock(mutex_);
            ++(connected ? connections_ : disconnections_);
        };
        receiver_->onData = [this](std::vector<std::uint8_t> data) {
            std::lock_guard lock(mutex_);
            bytes_.insert(bytes_.end(), data.begin(), data.end());
            demuxer_.feed(data);
        };
        receiver_->start();
    }
    ~StreamReader() { receiver_->stop(); }

    void stop() { receiver_->stop(); }
    int connections()
    {
        std::lock_guard lock(mutex_);
        return connections_;
    }
    /// How often the relay closed the connection (the publisher left).
    int disconnections()
    {
        std::lock_guard lock(mutex_);
        return disconnections_;
    }
    std::size_t byteCount()
    {
        std::lock_guard lock(mutex_);
        return bytes_.size();
    }
    std::vector<std::int64_t> videoPTS()
    {
        std::lock_guard lock(mutex_);
        return videoPTS_;
    }
    std::vector<std::int64_t> audioPTS()
    {
        std::lock_guard lock(mutex_);
        return audioPTS_;
    }
    void save(const std::string& file)
    {
        std::lock_guard lock(mutex_);
        std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes_.data()),
                                                    static_cast<std::streamsize>(bytes_.size()));
    }

private:
    std::shared_ptr<SRTReceiver> receiver_;
    std::mutex mutex_; // guards everything below
    MPEGTSDemuxer demuxer_;
    std::vector<std::uint8_t> bytes_;
    std::vector<std::int64_t> videoPTS_;
    std::vector<std::int64_t> audioPTS_;
    int connections_ = 0;
    int disconnections_ = 0;
};

struct ProbedPacket {
    int stream = 0;
    double pts = 0;
    bool key = false;
};

struct Probe {
    std::vector<std::string> codecs; // per stream: codec_type:codec_name
    std::vector<ProbedPacket> packets;
};

Probe ffprobe(const std::string& file)
{
    Probe probe;
    // Streams are listed under their program and again on their own: keep one line per index.
    const auto streams = test::runCommand(
        "ffprobe -v error -show_entries stream=index,codec_type,codec_name -of csv=p=0 " + test::shellQuote(file));
    std::istringstream s(streams.output);
    std::map<int, std::string> byIndex;
    for (std::string line; std::getline(s, line);) {
        int index = -1;
        char name[32] = {}, type[32] = {};
        if (std::sscanf(line.c_str(), "%d,%31[^,],%31s", &index, name, type) == 3)
            byIndex[index] = std::string(type) + "," + name;
    }
    for (const auto& [index, codec] : byIndex) probe.codecs.push_back(codec);
    const auto packets = test::runCommand(
        "ffprobe -v error -show_entries packet=stream_index,pts_time,flags -of csv=p=0 " + test::shellQuote(file));
    std::istringstream p(packets.output);
    for (std::string line; std::getline(p, line);) {
        ProbedPacket packet;
        char flags[8] = {};
        if (std::sscanf(line.c_str(), "%d,%lf,%7s", &packet.stream, &packet.pts, flags) >= 2) {
            packet.key = flags[0] == 'K';
            probe.packets.push_back(packet);
        }
    }
    return probe;
}

SRTConfig configFor(StreamingQualityPreset preset, std::uint16_t port, const std::string& path, SRTAudioCodec audio)
{
    return test::presetConfig(preset, "127.0.0.1", port, path, audio);
}

// Starts `contribution` with `preset`'s settings, publishing `path` at `port` on loopback (a
// landscape back camera): whether it started.
bool startPublishing(SRTContribution& contribution, StreamingQualityPreset preset, std::uint16_t port,
                     const std::string& path, SRTAudioCodec audio)
{
    return contribution
        .start(configFor(preset, port, path, audio), CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::back)
        .ok();
}

// A contribution whose every picture is encoded (the feeds run faster than real time and every
// picture is checked: the late rule, which keeps a live source's delay bounded on a busy
// machine, is off), with `tap` keeping a copy of what its sender puts on the wire.
std::shared_ptr<SRTContribution> tappedContribution(const std::shared_ptr<test::SendingTap>& tap)
{
    SRTContribution::Environment environment;
    environment.dropsLatePictures = false;
    environment.senderBridge = tap;
    return SRTContribution::make(environment);
}

// Waits until the video encoder has put out every picture of `seconds` fed at 30 fps (a feed
// faster than real time, with the late rule off; the first pictures of a session are dropped):
// stopping then leaves the stop only the stream's last units to send, not a burst of queued
// pictures that a live link with a short latency may drop on a busy machine.
bool awaitEveryPictureEncoded(SRTContribution& contribution, double seconds)
{
    const auto encoder = contribution.videoEncoder();
    const auto pictures = static_cast<std::int64_t>(std::lround(seconds * 30)) - VideoEncoder::startupFramesToDrop;
    return encoder && waitUntil([&] { return encoder->encodedCount() >= pictures; }, std::chrono::seconds(120));
}

class SRTContributionIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::haveProgram("ffprobe")) GTEST_SKIP() << "ffprobe is not installed (scripts/install-deps)";
    }
    void TearDown() override { MainQueue::drain(); }
    test::TemporaryDirectory folder;
};

// Both presets through the relay: both tracks arrive, PTS rise, key frames come at the
// preset's one-second interval, and sound and picture end within a frame of each other.
TEST_F(SRTContributionIntegrationTest, PresetsReachAReaderThroughTheRelayWithBothTracksInStep)
{
    struct Case {
        StreamingQualityPreset preset;
        SRTAudioCodec audio;
        const char* audioName;
    };
    const Case cases[] = {
        {StreamingQualityPreset::wifi, SRTAudioCodec::aac, "audio,aac"},
        {StreamingQualityPreset::mobile, SRTAudioCodec::opus, "audio,opus"},
    };
    auto relay = test::SRTRelay::start({});
    ASSERT_TRUE(relay.ok()) << relay.error().message;
    for (const Case& c : cases) {
        SCOPED_TRACE(rawValue(c.preset));
        const std::string path = "live/" + rawValue(c.preset);
        LogCapture logs;
        const auto tap = std::make_shared<test::SendingTap>();
        auto contribution = tappedContribution(tap);
        int gaveUp = 0;
        contribution->setOnStopped([&] { ++gaveUp; });
        ASSERT_TRUE(startPublishing(*contribution, c.preset, (*relay)->srtPort(), path, c.audio));
        StreamReader reader((*relay)->srtPort(), path);
        ASSERT_TRUE(waitUntil([&] { return reader.connections() == 1; }));

        const SyntheticSource source(width(c.preset), height(c.preset), 30);
        source.feed(*contribution, 3.0);
        ASSERT_TRUE(awaitEveryPictureEncoded(*contribution, 3.0));
        contribution->stop();
        // The stop encodes and sends what the encoders still held; the relay closes the reader
        // once the reader has everything the publisher sent.
        ASSERT_TRUE(waitUntil([&] { return reader.disconnections() > 0; }, std::chrono::seconds(60)));
        reader.stop();
        const std::string file = (folder / (path.substr(5) + ".ts")).string();
        reader.save(file);
        const std::string sentFile = (folder / (path.substr(5) + "-sent.ts")).string();
        tap->save(sentFile);

        // Our demuxer: rising video PTS; Opus packets for the Opus stream.
        const auto video = reader.videoPTS();
        EXPECT_TRUE(std::is_sorted(video.begin(), video.end()));
        EXPECT_TRUE(std::adjacent_find(video.begin(), video.end()) == video.end()) << "strictly rising";
        if (c.audio == SRTAudioCodec::opus) {
            const auto audio = reader.audioPTS();
            EXPECT_GT(audio.size(), 100u);
            EXPECT_TRUE(std::is_sorted(audio.begin(), audio.end()));
        }

        // ffprobe: both tracks, rising PTS, key frames one second apart, tracks within a frame.
        const Probe probe = ffprobe(file);
        ASSERT_EQ(probe.codecs.size(), 2u);
        EXPECT_EQ(probe.codecs[0], "video,h264");
        EXPECT_EQ(probe.codecs[1], c.audioName);
        std::vector<double> keys;
        double lastVideo = -1, lastAudio = -1;
        int videoPackets = 0, audioPackets = 0;
        for (const auto& p : probe.packets) {
            double& last = p.stream == 0 ? lastVideo : lastAudio;
            EXPECT_GT(p.pts, last) << "stream " << p.stream;
            last = p.pts;
            (p.stream == 0 ? videoPackets : audioPackets)++;
            if (p.stream == 0 && p.key) keys.push_back(p.pts);
        }
        EXPECT_GT(videoPackets, 60);
        EXPECT_GT(audioPackets, 60);
        ASSERT_GE(keys.size(), 2u);
        // A libx264 slower than real time (a busy machine) opens a faster preset's encoder at once,
        // whose first picture is a key frame: each such step may shorten the interval before it
        // and the one after it. No interval is ever longer than a second.
        const int stepsAtOnce = logs.count("from the next picture");
        int shortIntervals = 0;
        for (std::size_t i = 1; i < keys.size(); ++i) {
            const double interval = keys[i] - keys[i - 1];
            EXPECT_LE(interval, 1.001);
            if (interval < 0.999) ++shortIntervals;
        }
        EXPECT_LE(shortIntervals, 2 * stepsAtOnce) << "key frames one second apart, but for a preset step";
        // Each track ends at the last unit the sender put on the wire: nothing was lost on the
        // way, so the ends below are what was encoded.
        const Probe sent = ffprobe(sentFile);
        ASSERT_EQ(sent.codecs.size(), 2u);
        const auto lastOf = [](const Probe& p, int stream) {
            double last = -1;
            for (const auto& packet : p.packets)
                if (packet.stream == stream) last = packet.pts;
            return last;
        };
        EXPECT_EQ(lastVideo, lastOf(sent, 0)) << "the video track's end was lost on the way";
        EXPECT_EQ(lastAudio, lastOf(sent, 1)) << "the sound track's end was lost on the way";
        // Picture and sound of one capture instant carry one time: every picture fed is
        // encoded, so both streams end at the end of the feed, within one video frame (plus
        // the audio codec's own frame).
        const double audioFrame = c.audio == SRTAudioCodec::aac ? 1024 / 48000.0 : 0.01;
        EXPECT_NEAR(lastVideo, lastAudio, 1 / 30.0 + audioFrame) << "first video " << [&] {
            for (const auto& p : probe.packets) if (p.stream == 0) return p.pts;
            return -1.0;
        }() << " first audio " << [&] {
            for (const auto& p : probe.packets) if (p.stream == 1) return p.pts;
            return -1.0;
        }();
        MainQueue::drain();
        EXPECT_EQ(gaveUp, 0);
    }
}

// What the stream was given before its stop reaches a reader, up to its last unit, through the
// relay and straight into a real peer (srt-live-transmit listening, writing what it receives):
// the stop comes as soon as the last picture is encoded, so the stream's last units leave
// within the latency before the stop. The receiving end of an SRT connection holds each message
// for its latency before handing it on, and forgets what it holds when the caller closes.
TEST_F(SRTContributionIntegrationTest, AReaderGetsEverythingSentUpToTheStop)
{
    enum class Peer { relay, srtLiveTransmit };
    struct Case {
        StreamingQualityPreset preset;
        SRTAudioCodec audio;
        Peer peer;
        const char* name;
    };
    const Case cases[] = {
        {StreamingQualityPreset::wifi, SRTAudioCodec::aac, Peer::relay, "wifi"},
        {StreamingQualityPreset::mobile, SRTAudioCodec::opus, Peer::relay, "mobile"},
        {StreamingQualityPreset::mobile, SRTAudioCodec::opus, Peer::srtLiveTransmit, "mobile-transmit"},
    };
    if (!test::haveProgram("srt-live-transmit")) GTEST_SKIP() << "srt-live-transmit is not installed (scripts/install-deps)";
    auto relay = test::SRTRelay::start({});
    ASSERT_TRUE(relay.ok()) << relay.error().message;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("tail/") + c.name;
        const std::string file = (folder / (std::string(c.name) + ".ts")).string();
        const std::string sentFile = (folder / (std::string(c.name) + "-sent.ts")).string();
        const auto tap = std::make_shared<test::SendingTap>();
        auto contribution = tappedContribution(tap);
        const SyntheticSource source(width(c.preset), height(c.preset), 30);

        if (c.peer == Peer::relay) {
            ASSERT_TRUE(startPublishing(*contribution, c.preset, (*relay)->srtPort(), path, c.audio));
            StreamReader reader((*relay)->srtPort(), path);
            ASSERT_TRUE(waitUntil([&] { return reader.connections() == 1; }));
            EXPECT_FALSE(contribution->hasSentFirstPacket()) << "nothing handed in, nothing sent";
            source.feed(*contribution, 1.0);
            ASSERT_TRUE(awaitEveryPictureEncoded(*contribution, 1.0));
            // What the camera's watchdog reads: the library took a message of this stream.
            EXPECT_TRUE(waitUntil([&] { return contribution->hasSentFirstPacket(); }));
            contribution->stop();
            EXPECT_FALSE(contribution->hasSentFirstPacket());
            ASSERT_TRUE(waitUntil([&] { return reader.disconnections() > 0; }, std::chrono::seconds(60)))
                << "the relay kept the reader";
            reader.stop();
            reader.save(file);
        } else {
            // Without reconnecting, srt-live-transmit ends when its caller leaves.
            const std::uint16_t port = test::freeUDPPort();
            test::ChildProcess::Options toFile;
            toFile.stdoutPath = file;
            test::ChildProcess transmit(
                {"srt-live-transmit", "-a:no", "srt://:" + std::to_string(port) + "?mode=listener", "file://con"},
                toFile);
            ASSERT_TRUE(waitUntil([&] { return startPublishing(*contribution, c.preset, port, path, c.audio); },
                                  std::chrono::seconds(60)))
                << "srt-live-transmit did not answer";
            source.feed(*contribution, 1.0);
            ASSERT_TRUE(awaitEveryPictureEncoded(*contribution, 1.0));
            contribution->stop();
            ASSERT_TRUE(transmit.wait(std::chrono::seconds(60)).has_value()) << "srt-live-transmit did not end";
        }
        tap->save(sentFile);

        const Probe received = ffprobe(file);
        const Probe sent = ffprobe(sentFile);
        ASSERT_EQ(sent.codecs.size(), 2u);
        for (int stream : {0, 1}) {
            SCOPED_TRACE(stream == 0 ? "video" : "sound");
            std::vector<double> sentPTS, receivedPTS;
            for (const auto& p : sent.packets)
                if (p.stream == stream) sentPTS.push_back(p.pts);
            for (const auto& p : received.packets)
                if (p.stream == stream) receivedPTS.push_back(p.pts);
            ASSERT_FALSE(sentPTS.empty());
            ASSERT_FALSE(receivedPTS.empty());
            EXPECT_EQ(receivedPTS.back(), sentPTS.back())
                << "units sent " << sentPTS.size() << ", received " << receivedPTS.size();
        }
    }
}

// A relay that goes away and comes back on the same port: the contribution reconnects and
// goes on without giving up; only an outage longer than the reconnect timeout gives up, once.
TEST_F(SRTContributionIntegrationTest, ARelayRestartIsRiddenOutAndOnlyTheReconnectTimeoutGivesUp)
{
    auto relay = test::SRTRelayProcess::launch();
    if (!relay) GTEST_SKIP() << "the velmora-srt-relay program did not start";
    const std::uint16_t port = relay->srtPort();
    LogCapture logs;
    auto contribution = SRTContribution::make();
    int gaveUp = 0;
    contribution->setOnStopped([&] { ++gaveUp; });
    ASSERT_TRUE(contribution
                    ->start(configFor(StreamingQualityPreset::mobile, port, "live/restart", SRTAudioCodec::opus),
                            CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::back)
                    .ok());
    const SyntheticSource source(1280, 720, 30);
    source.feedLive(*contribution, 1.0);

    relay->kill();
    source.feedLive(*contribution, 1.0, 30);
    relay = test::SRTRelayProcess::launch(port);
    ASSERT_TRUE(relay) << "relay back on port " << port;
    // The sender reconnects by itself; a reader then gets the stream's new packets.
    int frame = 60;
    std::unique_ptr<StreamReader> reader;
    ASSERT_TRUE(waitUntil(
        [&] {
            source.feedLive(*contribution, 0.1, frame);
            frame += 3;
            if (!reader) reader = std::make_unique<StreamReader>(port, "live/restart");
            return reader->videoPTS().size() >= 10;
        },
        std::chrono::seconds(15)))
        << "the stream came back through the new relay";
    MainQueue::drain();
    EXPECT_EQ(gaveUp, 0) << "a restart within the reconnect timeout is ridden out";
    reader.reset();

    // Now the relay stays away: after the reconnect timeout the contribution gives up, once.
    relay->kill();
    // The source keeps producing meanwhile, as a camera does. The loss is noticed after the
    // peer's idle timeout, and the timeout is checked between reconnect attempts whose pause
    // doubles: allow for both beyond the 15 s.
    bool gaveUpInTime = false;
    for (double t = 0; t < SRTContribution::reconnectTimeoutSeconds + 30 && !gaveUpInTime; t += 0.5) {
        source.feedLive(*contribution, 0.5, frame);
        frame += 15;
        MainQueue::drain();
        gaveUpInTime = gaveUp > 0;
    }
    EXPECT_TRUE(gaveUpInTime);
    EXPECT_EQ(logs.count("[SRTContribution] reconnect timeout"), 1);
    EXPECT_TRUE(contribution->isRunning()) << "giving up only tells the owner; the owner stops";
    contribution->stop();
    MainQueue::drain();
    EXPECT_EQ(gaveUp, 1);
}

// A UDP port on loopback that takes whatever is sent to it and never answers.
class SilentPeer {
public:
    SilentPeer() : fd_(socket(AF_INET, SOCK_DGRAM, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port_ = ntohs(address.sin_port);
    }
    ~SilentPeer()
    {
        if (fd_ >= 0) close(fd_);
    }
    SilentPeer(const SilentPeer&) = delete;
    SilentPeer& operator=(const SilentPeer&) = delete;

    std::uint16_t port() const { return port_; }
    /// Whether a datagram (the caller's handshake) arrived within `deadline`.
    bool received(std::chrono::milliseconds deadline)
    {
        pollfd p{fd_, POLLIN, 0};
        return poll(&p, 1, static_cast<int>(deadline.count())) > 0;
    }

private:
    int fd_;
    std::uint16_t port_ = 0;
};

// The fault: start() held the pipeline lock through the sender's first connect, so every
// picture handed in meanwhile waited for it. Against a server address that does not answer,
// the real library keeps the connect going until its timeout; pictures and sound handed in
// after the first handshake went out return before that connect has failed, and start then
// fails with the contribution idle.
TEST_F(SRTContributionIntegrationTest, AppendsDuringAnUnansweredFirstConnectReturnBeforeItFails)
{
    SilentPeer peer;
    ASSERT_NE(peer.port(), 0);
    LogCapture logs;
    auto contribution = SRTContribution::make();
    std::optional<Result<void>> started; // read after join
    std::thread starter([&] {
        started.emplace(contribution->start(
            configFor(StreamingQualityPreset::mobile, peer.port(), "live/silent", SRTAudioCodec::opus),
            CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::back));
    });
    const bool handshakeSent = peer.received(std::chrono::seconds(10));
    if (handshakeSent) {
        const SyntheticSource source(1280, 720, 30);
        source.feed(*contribution, 0.2);
        EXPECT_EQ(logs.count("[SRTSender] connection FAILED"), 0) << "the appends waited for the connect";
    }
    starter.join();
    ASSERT_TRUE(handshakeSent) << "no handshake reached the silent peer";
    ASSERT_TRUE(started.has_value());
    EXPECT_FALSE(started->ok());
    EXPECT_EQ(logs.count("[SRTSender] connection FAILED"), 1);
    EXPECT_FALSE(contribution->isRunning());
    EXPECT_EQ(logs.count("[SRTContribution] first video sample"), 0);
}

// A run through a real bottleneck: the process moves into a network namespace of its own,
// whose loopback is limited with tc to half of what the sender was seen to send unshaped (so
// the stream meets congestion however fast this machine encodes); the bitrate steps down
// from wherever the loop stands while the limit holds and comes back when it lifts.
TEST_F(SRTContributionIntegrationTest, BitrateStepsDownUnderABottleneckAndRecoversWhenItLifts)
{
    if (unshare(CLONE_NEWNET) != 0)
        GTEST_SKIP() << "cannot make a network namespace here (unshare: " << std::strerror(errno)
                     << "); the bottleneck run needs CAP_SYS_ADMIN";
    if (test::runCommand("ip link set lo up", 10).exitCode != 0) GTEST_SKIP() << "cannot bring up the namespace's loopback";

    auto relay = test::SRTRelay::start({});
    ASSERT_TRUE(relay.ok()) << relay.error().message;
    LogCapture logs;
    auto contribution = SRTContribution::make();
    // Mobile preset: the loop runs between 500 kbit/s and 3 Mbit/s, starting at 1 Mbit/s.
    ASSERT_TRUE(contribution
                    ->start(configFor(StreamingQualityPreset::mobile, (*relay)->srtPort(), "live/narrow",
                                      SRTAudioCodec::opus),
                            CaptureVideoOrientation::landscapeRight, CaptureDevicePosition::back)
                    .ok());
    const SyntheticSource source(1280, 720, 30);
    int frame = 0;
    auto feedUntil = [&](const std::function<bool()>& done, double limitSeconds) {
        for (double t = 0; t < limitSeconds; t += 0.5) {
            source.feedLive(*contribution, 0.5, frame);
            frame += 15;
            if (done()) return true;
        }
        return done();
    };
    const auto sender = contribution->sender();
    ASSERT_TRUE(sender);
    // What the sender carries unshaped: a busy machine's encoder drops late pictures and
    // offers far less than the rate it is given, so a fixed limit may never be met. The
    // limit is set from what was actually sent, so the stream offers about twice what the
    // bottleneck carries.
    ASSERT_TRUE(feedUntil([&] { return sender->stats(SRTSender::StatsReader::diagnostics).has_value(); }, 30))
        << "the sender never connected";
    const auto window = std::chrono::steady_clock::now();
    feedUntil([] { return false; }, 3);
    const auto unshaped = sender->stats(SRTSender::StatsReader::diagnostics);
    ASSERT_TRUE(unshaped) << "the sender lost its connection before the bottleneck";
    const double windowSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - window).count();
    const auto sentBitsPerSecond = std::int64_t(double(unshaped->bytesSent) * 8 / windowSeconds);
    ASSERT_GT(sentBitsPerSecond, 0) << "nothing was sent in the unshaped window";
    const std::string limit = std::to_string(std::max<std::int64_t>(sentBitsPerSecond / 2000, 1)) + "kbit";
    // netem limits the rate and adds loss; kernels without it still have tbf for the rate.
    std::string shaping = "netem rate " + limit + " loss 2% delay 5ms";
    if (test::runCommand("tc qdisc add dev lo root " + shaping, 10).exitCode != 0) {
        shaping = "tbf rate " + limit + " burst 16kbit latency 100ms";
        if (test::runCommand("tc qdisc add dev lo root " + shaping, 10).exitCode != 0)
            GTEST_SKIP() << "tc can neither add netem nor tbf to the namespace's loopback";
        std::printf("[bottleneck] this kernel has no netem: limiting the rate with tbf, without loss\n");
    }
    RecordProperty("shaping", shaping);
    std::printf("[bottleneck] %lld bit/s sent unshaped; shaping: %s\n", static_cast<long long>(sentBitsPerSecond),
                shaping.c_str());
    // The loop answers the congestion the sender meets, and the sender may take a moment to
    // meet it (its buffer fills first). So each step down's margin counts the stream fed from
    // the first half second in which the sender met the bottleneck (read beside the loop's own
    // reader: a backlog, packets dropped as too late, or retransmissions), and the steps are
    // judged from the rate the loop held when shaping began, whatever it was.
    std::ostringstream met; // what the sender met each half second, for a failure's message
    auto feedCongestedUntil = [&](const std::function<bool()>& done, double limitSeconds) {
        met.str("");
        double congestedSeconds = 0;
        for (double t = 0; t < 60 && congestedSeconds < limitSeconds; t += 0.5) {
            source.feedLive(*contribution, 0.5, frame);
            frame += 15;
            if (done()) return true;
            const auto stats = sender->stats(SRTSender::StatsReader::diagnostics);
            if (stats) {
                met << " [" << stats->bytesSent / 1000 << " kB, " << stats->retransmissions << "/" << stats->packetsSent
                    << " retransmitted, " << stats->dropped << " dropped, " << stats->bufferedMilliseconds << " ms]";
            }
            const bool congested = !stats || stats->bufferedMilliseconds > 200 || stats->dropped > 0 ||
                                   stats->retransmissions * 100 > stats->packetsSent * 3;
            if (congestedSeconds > 0 || congested) congestedSeconds += 0.5;
        }
        return done();
    };
    // The rates the loop gave the encoder, in order, starting with the preset's 1 Mbit/s.
    auto rates = [&] {
        std::vector<std::int64_t> held{1'000'000};
        for (const auto& line : logs.lines()) {
            const auto at = line.find("[Auto] video=");
            if (at != std::string::npos) held.push_back(std::stoll(line.substr(at + 13)));
        }
        return held;
    };
    auto ratesText = [&] {
        std::string text;
        for (auto rate : rates()) text += " " + std::to_string(rate);
        return text;
    };
    // The first step down once shaped: 30 % off the rate held.
    const std::size_t shapedFrom = rates().size() - 1; // the rate held when shaping began
    std::optional<std::pair<std::int64_t, std::int64_t>> firstDown;
    auto steppedDown = [&] {
        const auto held = rates();
        for (std::size_t i = shapedFrom + 1; i < held.size() && !firstDown; ++i)
            if (held[i] < held[i - 1]) firstDown = std::make_pair(held[i - 1], held[i]);
        return firstDown.has_value();
    };
    ASSERT_TRUE(feedCongestedUntil(steppedDown, 8))
        << "the first step down comes within the first congested ticks; rates:" << ratesText()
        << "; each half second's stream:" << met.str();
    EXPECT_EQ(firstDown->second, std::int64_t(double(firstDown->first) * 0.7)) << "rates:" << ratesText();
    // Down to the floor, one step every second congested tick.
    int stepsLeft = 0;
    for (auto rate = firstDown->second; rate > 500'000; rate = std::max<std::int64_t>(std::int64_t(double(rate) * 0.7), 500'000))
        ++stepsLeft;
    EXPECT_TRUE(feedCongestedUntil([&] { return rates().back() == 500'000; }, 4 + 2 * stepsLeft))
        << "down to the floor; rates:" << ratesText() << "; each half second's stream:" << met.str();
    EXPECT_TRUE(waitUntil([&] { return logs.count("[VideoEncoder] updated bitrate to 500kbps") >= 1; }))
        << "the encoder was given the new bitrate";

    ASSERT_EQ(test::runCommand("tc qdisc del dev lo root", 10).exitCode, 0);
    // Clean ticks from here: the first rise at the sixth, then every second one.
    EXPECT_TRUE(feedUntil([&] { return logs.count("[Auto] video=625000 ") == 1; }, 12)) << "recovery begins";
    EXPECT_TRUE(feedUntil([&] { return logs.count("[Auto] video=781250 ") == 1; }, 6)) << "and goes on";
    contribution->stop();
}

} // namespace
} // namespace velmora
