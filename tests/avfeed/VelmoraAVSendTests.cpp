#include "Velmora/avfeed/VelmoraAVSend.h"
#include "Velmora/avfeed/VelmoraOndraHeartbeatPublisher.h"
#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/avfeed/FakeCameraSink.h"
#include "tests/avfeed/FakeVirtualDevices.h"
#include "Velmora/media/mpegts/MPEGTSDemuxer.h"
#include "audio-helper/AudioRingWriter.h"
#include "bridge/opus_bridge.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMedia.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/platform/PictureFixtures.h"

#include <future>

#include <gtest/gtest.h>

#include <sys/wait.h>

namespace velmora {
namespace {

using test::FakeCameraSink;

PixelBufferRef picture(int width, int height, PixelFormat format = PixelFormat::bgra,
                       TransferFunction transfer = TransferFunction::bt709)
{
    auto buffer = PixelBuffer::create(width, height, format);
    buffer->colorTags = format == PixelFormat::bgra
                            ? ColorTags{ColorPrimaries::bt709, transfer, YCbCrMatrix::bt709}
                            : ColorTags{ColorPrimaries::bt2020, transfer, YCbCrMatrix::bt2020};
    return buffer;
}

SampleBufferRef sampleAt(PixelBufferRef image, std::optional<double> seconds)
{
    SampleTiming timing;
    if (seconds) timing.presentationTimeStamp = MediaTime(std::int64_t(*seconds * 90000), 90000);
    return SampleBuffer::makeImage(std::move(image), timing);
}

class VelmoraAVSendTest : public ::testing::Test {
protected:
    VelmoraAVSendTest()
    {
        devices.publishCompatibilityDevices();
        MainQueue::drain();
    }
    ~VelmoraAVSendTest() override
    {
        if (send) {
            send->stop();
            send->waitForQueue();
        }
        MainQueue::drain();
    }

    void makeSend(bool microphoneWorks = true)
    {
        VelmoraAVSend::Environment environment;
        environment.clock = &clock;
        environment.settings = &settings;
        environment.blackFrameWait = Clock::Duration::zero();
        environment.makeCameraOutput = [this] {
            VelmoraCameraOutput::Environment camera;
            camera.clock = &clock;
            camera.connector = FakeCameraSink::connector(sink);
            const auto noRing = folder / "no-ring";
            camera.ringPath = [noRing] { return std::optional(noRing); };
            camera.heartbeat = heartbeat.get();
            auto output = VelmoraCameraOutput::make(VelmoraCameraDestination::compatibility, camera);
            cameras.push_back(output);
            return output;
        };
        environment.makeAudioOutput = [this, microphoneWorks] {
            if (holdSendQueue) holdSendQueue();
            VelmoraAudioOutput::Environment audio;
            audio.clock = &clock;
            audio.connector = []() -> Result<std::unique_ptr<AudioHelperTransport>> {
                return Error{"VelmoraAudioHelper", 111, "unreachable"};
            };
            const auto ring = microphoneWorks ? folder / "ring.bin" : folder / "missing" / "ring.bin";
            audio.ringPath = [ring] { return std::optional(ring); };
            audio.isDeviceRunning = [] { return false; };
            auto output = VelmoraAudioOutput::make(VelmoraCameraDestination::compatibility, audio);
            microphones.push_back(output);
            return output;
        };
        send = VelmoraAVSend::make(environment);
    }

    // Waits for the send queue, then for the camera outputs' queues, then runs the main queue.
    void settle()
    {
        send->waitForQueue();
        for (auto& camera : cameras) camera->delayedFrameCount();
        MainQueue::drain();
    }

    // A new sender, started, and the microphone ring it writes.
    Result<AudioRingMapping> startWithRing()
    {
        microphones.clear();
        makeSend();
        send->start();
        settle();
        if (microphones.size() != 1) return Error{"test", 1, "no microphone output"};
        return AudioRingMapping::open(folder / "ring.bin");
    }

    std::vector<SampleBufferRef> enqueued()
    {
        std::lock_guard lock(sink->mutex);
        return sink->enqueued;
    }

    test::TemporaryDirectory folder;
    TestClock clock;
    UserDefaults settings{folder / "defaults.json"};
    test::InstalledFakeDevices devices;
    std::shared_ptr<FakeCameraSink::Shared> sink = std::make_shared<FakeCameraSink::Shared>();
    std::shared_ptr<VelmoraOndraHeartbeatPublisher> heartbeat = VelmoraOndraHeartbeatPublisher::make(folder.path(), clock);
    std::vector<std::shared_ptr<VelmoraCameraOutput>> cameras;
    std::vector<std::shared_ptr<VelmoraAudioOutput>> microphones;
    std::shared_ptr<VelmoraAVSend> send;
    // Runs on the send queue as sending begins: a test holds the queue there.
    std::function<void()> holdSendQueue;
};

// x264's bars as the player hands them over: 30 frames a second, a key frame every 30, and
// "NotSync" on the others.
std::vector<SampleBufferRef> playerSamples(int frames)
{
    std::vector<SampleBufferRef> samples;
    for (const auto& coded : test::codedBars("320x240", frames, "libx264")) {
        const auto& data = coded->data();
        const bool idr = data.size() > 4 && (data[4] & 0x1f) == 5;
        Attachments attachments;
        if (!idr) attachments["NotSync"] = true;
        samples.push_back(SampleBuffer::makeCompressed(data, coded->formatDescription(), coded->timing(), attachments));
    }
    return samples;
}

TEST_F(VelmoraAVSendTest, StartNeedsBothDevices)
{
    struct Case {
        bool camera;
        bool microphone;
        bool starts;
    };
    const Case cases[] = {{true, false, false}, {false, true, false}, {false, false, false}, {true, true, true}};
    for (const auto& c : cases) {
        devices.publishCompatibilityDevices();
        if (!c.camera) devices.directory->cameras.clear();
        if (!c.microphone) devices.directory->microphones.clear();
        makeSend();
        send->start();
        EXPECT_EQ(send->active(), c.starts);
        EXPECT_EQ(send->problem(), c.starts ? std::nullopt : std::optional<std::string>(VelmoraAVSend::missingDevicesText));
        send->stop();
        send->waitForQueue();
    }
}

TEST_F(VelmoraAVSendTest, NothingIsSentWhileOff)
{
    makeSend();
    send->sendVideo(sampleAt(picture(1920, 1080), 0.0));
    send->sendAudio({1, 2, 3, 4}, 2);
    send->sendDecodedAudio({1, 2, 3, 4}, 2, MediaTime(90000, 90000), clock.now());
    settle();
    EXPECT_TRUE(cameras.empty());
    EXPECT_TRUE(microphones.empty());
    send->stop(); // while off: nothing
    send->start();
    send->start(); // already on: nothing more
    send->sendAudio({}, 2);
    send->sendDecodedAudio({}, 2, MediaTime(90000, 90000), clock.now());
    send->sendDecodedAudio({1, 2}, 0, MediaTime(90000, 90000), clock.now()); // no channels
    settle();
    EXPECT_TRUE(send->active());
    EXPECT_TRUE(cameras.empty());
    ASSERT_EQ(microphones.size(), 1u);
    auto ring = AudioRingMapping::open(folder / "ring.bin");
    ASSERT_TRUE(ring.ok());
    EXPECT_EQ(ring->header().writeIndex, 0u) << "an empty block or one without channels reached the ring";
}

TEST_F(VelmoraAVSendTest, FramesArePacedByTheirTimestamps)
{
    makeSend();
    send->start();
    struct Frame {
        std::optional<double> pts;
        bool passes;
    };
    const Frame frames[] = {
        {10.0, true},
        {10.010, false},  // 10 ms after the last: dropped
        {10.040, true},
        {9.5, false},     // up to a second older than the last: dropped
        {8.0, true},      // more than a second before: a new timeline
        {8.033, true},
        {std::nullopt, true}, // no timestamp: the host clock paces it
        {std::nullopt, false},
    };
    std::size_t expected = 0;
    int n = 0;
    for (const auto& f : frames) {
        send->sendVideo(sampleAt(picture(1280, 720), f.pts));
        settle();
        if (f.passes) ++expected;
        EXPECT_EQ(enqueued().size(), expected) << "frame " << n;
        ++n;
    }
    EXPECT_EQ(cameras.size(), 1u) << "one camera output while size and range stay";
}

TEST_F(VelmoraAVSendTest, HDRPassesThroughOnlyWhereTheCameraHasThatHDRFormat)
{
    struct Case {
        int width, height;
        bool hdrSwitch;
        bool passthrough;
        int cameraWidth, cameraHeight;
    };
    const Case cases[] = {
        {1920, 1080, true, true, 1920, 1080},
        {3840, 2160, true, true, 3840, 2160},
        {1280, 720, true, false, 1280, 720},  // no HDR format of that size: tone-mapped, not failed
        {1080, 1920, true, false, 1080, 1920}, // portrait: never passed through
        {1920, 1080, false, false, 1920, 1080},
    };
    test::LogCapture log;
    for (const auto& c : cases) {
        sink->enqueued.clear();
        cameras.clear();
        makeSend();
        send->setHDR(c.hdrSwitch);
        send->start();
        double pts = 1.0;
        for (int i = 0; i < 3; ++i, pts += 1.0 / 30) {
            send->sendVideo(sampleAt(picture(c.width, c.height, PixelFormat::p010VideoRange, TransferFunction::hlg), pts));
        }
        settle();
        auto frames = enqueued();
        ASSERT_EQ(frames.size(), 3u) << c.width << "x" << c.height;
        const auto& image = *frames.back()->imageBuffer();
        EXPECT_EQ(image.format(), c.passthrough ? PixelFormat::p010VideoRange : PixelFormat::bgra) << c.width << "x" << c.height;
        EXPECT_EQ(image.width(), c.cameraWidth);
        EXPECT_EQ(image.height(), c.cameraHeight);
        EXPECT_EQ(send->problem(), std::nullopt);
        EXPECT_EQ(cameras.size(), 1u) << "no new camera output per frame";
        send->stop();
        send->waitForQueue();
    }
}

TEST_F(VelmoraAVSendTest, SwitchingHDROffRebuildsTheCameraAsSDR)
{
    makeSend();
    send->setHDR(true);
    send->start();
    send->sendVideo(sampleAt(picture(1920, 1080, PixelFormat::p010VideoRange, TransferFunction::pq), 1.0));
    settle();
    send->setHDR(false);
    send->sendVideo(sampleAt(picture(1920, 1080, PixelFormat::p010VideoRange, TransferFunction::pq), 1.1));
    settle();
    ASSERT_EQ(cameras.size(), 2u);
    auto frames = enqueued();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0]->imageBuffer()->format(), PixelFormat::p010VideoRange);
    EXPECT_EQ(frames[1]->imageBuffer()->format(), PixelFormat::bgra);
    EXPECT_FALSE(settings.boolForKey("avHDR"));
}

TEST_F(VelmoraAVSendTest, AMicrophoneThatFailsLeavesThePictureGoing)
{
    makeSend(false);
    send->start();
    send->sendVideo(sampleAt(picture(1920, 1080), 1.0));
    settle();
    ASSERT_TRUE(send->problem());
    EXPECT_EQ(send->problem()->rfind("Velmora AV Audio: ", 0), 0u) << *send->problem();
    EXPECT_EQ(enqueued().size(), 1u);
    EXPECT_TRUE(send->active());
}

// Whichever way the sound comes (bare PCM, or the player's decoded blocks with their stream
// times), it reaches the ring as 48 kHz stereo floats, a mono block on both channels.
TEST_F(VelmoraAVSendTest, SoundReachesTheMicrophoneRing)
{
    using Send = std::function<void(VelmoraAVSend&, const std::vector<std::int16_t>&, int, double)>;
    struct Case {
        const char* name;
        Send send;
    };
    const Case cases[] = {
        {"bare PCM", [](VelmoraAVSend& to, const std::vector<std::int16_t>& pcm, int channels,
                        double) { to.sendAudio(pcm, channels); }},
        {"the player's decoded blocks",
         [this](VelmoraAVSend& to, const std::vector<std::int16_t>& pcm, int channels, double stream) {
             to.sendDecodedAudio(pcm, channels, MediaTime(std::int64_t(stream * 90000), 90000), clock.now());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        microphones.clear();
        makeSend();
        send->start();
        c.send(*send, {16384, -16384, 16384, -16384}, 2, 1.0);
        c.send(*send, {100}, 1, 1.0 + 2.0 / 48000);
        settle();
        ASSERT_EQ(microphones.size(), 1u);
        EXPECT_EQ(microphones[0]->transport(), VelmoraAudioOutput::Transport::directRing);
        auto ring = AudioRingMapping::open(folder / "ring.bin");
        ASSERT_TRUE(ring.ok());
        EXPECT_EQ(ring->header().writeIndex, 3u) << "two stereo frames at 48 kHz, then one mono frame";
        float lr[2];
        std::memcpy(lr, ring->slot(0), 8);
        EXPECT_FLOAT_EQ(lr[0], 16384 / 32767.f);
        EXPECT_FLOAT_EQ(lr[1], -16384 / 32767.f);
        std::memcpy(lr, ring->slot(2), 8);
        EXPECT_FLOAT_EQ(lr[0], 100 / 32767.f);
        EXPECT_FLOAT_EQ(lr[1], 100 / 32767.f);
        send->stop();
        send->waitForQueue();
        EXPECT_EQ(ring->header().writeIndex, 0u) << "stopping resets the ring";
    }
}

TEST_F(VelmoraAVSendTest, ACameraThatCannotConnectIsRetriedOncePerInterval)
{
    test::LogCapture log;
    sink->refuseConnect = Error{"io.velmora.camera-sink", 1, "Another app is feeding Velmora Camera."};
    makeSend();
    send->start();
    double pts = 1.0;
    for (int i = 0; i < 10; ++i, pts += 1.0 / 30) send->sendVideo(sampleAt(picture(1280, 720), pts));
    settle();
    EXPECT_EQ(cameras.size(), 1u) << "one attempt within the interval, not one per frame";
    EXPECT_EQ(send->problem(), "Another app is feeding Velmora Camera.");

    sink->refuseConnect.reset();
    clock.advance(std::chrono::seconds(1));
    send->sendVideo(sampleAt(picture(1280, 720), pts));
    settle();
    EXPECT_EQ(cameras.size(), 2u);
    EXPECT_EQ(enqueued().size(), 1u);
    EXPECT_EQ(send->problem(), std::nullopt) << "a connected camera clears the problem";
}

TEST_F(VelmoraAVSendTest, StoppingSendsSixBlackFramesThenStopsTheCamera)
{
    struct Case {
        PixelBufferRef source;
        bool hdr;
        PixelFormat blackFormat;
    };
    const Case cases[] = {
        {picture(1920, 1080), false, PixelFormat::bgra},
        {picture(1920, 1080, PixelFormat::p010VideoRange, TransferFunction::hlg), true, PixelFormat::p010VideoRange},
    };
    for (const auto& c : cases) {
        sink->enqueued.clear();
        sink->stops = 0;
        cameras.clear();
        makeSend();
        send->setHDR(c.hdr);
        send->start();
        send->sendVideo(sampleAt(c.source, 1.0));
        settle();
        ASSERT_EQ(enqueued().size(), 1u);
        // The sink takes the black frames as fast as they come.
        send->stop();
        send->waitForQueue();
        auto frames = enqueued();
        EXPECT_GE(sink->stops, 1);
        ASSERT_GE(frames.size(), 2u);
        for (std::size_t i = 1; i < frames.size(); ++i) {
            EXPECT_EQ(frames[i]->imageBuffer()->format(), c.blackFormat);
        }
    }
}

// ffmpeg puts five 20 ms Opus packets in each PES, and a player receives them together every
// 0.1 s and hands over their decoded blocks with the packets' stream times and arrival. With
// the reader a little behind (as a microphone's reader that takes a period at a time is), the
// ring's 0.15 s limit cut the last packet off every unit: a 20 ms hole ten times a second. A
// unit now goes in whole; when it comes too late it is left out whole.
TEST_F(VelmoraAVSendTest, TheDecodedBlocksOfOneStreamUnitGoIntoTheRingTogether)
{
    if (!test::ChildProcess::available("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
    const auto file = folder / "opus.ts";
    test::ChildProcess ffmpeg({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "sine=frequency=440:sample_rate=48000", "-t", "2", "-ac", "2", "-c:a", "libopus", "-b:a",
                               "96k", "-f", "mpegts", file.string()});
    const auto status = ffmpeg.wait(std::chrono::seconds(60));
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);

    // The packets as the demuxer delivers them (those of one PES in one go), decoded as the
    // player decodes them.
    struct Block {
        std::vector<std::int16_t> pcm;
        std::int64_t pts;
    };
    std::int32_t error = 0;
    const std::shared_ptr<void> decoder(opus_bridge_decoder_create(48000, 2, &error), opus_bridge_decoder_destroy);
    ASSERT_TRUE(decoder) << error;
    std::vector<std::vector<Block>> units(1);
    MPEGTSDemuxer demuxer;
    demuxer.onAudioPacket = [&](std::span<const std::uint8_t> packet, std::int64_t pts) {
        std::vector<std::int16_t> pcm(5760 * 2);
        const auto frames = opus_bridge_decode(decoder.get(), packet.data(), std::int32_t(packet.size()), pcm.data(), 5760);
        ASSERT_GT(frames, 0);
        pcm.resize(std::size_t(frames) * 2);
        units.back().push_back({std::move(pcm), pts});
    };
    for (const auto& tsPacket : test::readTransportPackets(file.string())) {
        demuxer.feed(tsPacket);
        if (!units.back().empty()) units.emplace_back();
    }
    units.pop_back();
    ASSERT_GE(units.size(), 10u);
    EXPECT_EQ(units[1].size(), 5u) << "ffmpeg's grouping of Opus packets";
    EXPECT_EQ(units[1][0].pcm.size(), 960u * 2) << "20 ms packets";

    constexpr std::uint64_t limit = AudioRingWriter::latencyLimitFrames;
    struct Case {
        std::uint64_t readerBehind; // frames in the ring when a unit arrives
        bool unitsGoIn;
    };
    const Case cases[] = {{3000, true}, {limit - 960, true}, {limit - 959, false}, {7000, false}};
    for (const auto& c : cases) {
        auto ring = startWithRing();
        ASSERT_TRUE(ring.ok());
        auto& header = ring->header();
        for (std::size_t u = 0; u < units.size(); ++u) {
            // The reader took what came before, bar `readerBehind` frames.
            header.readIndex = header.writeIndex;
            header.writeIndex += c.readerBehind;
            const auto before = header.writeIndex;
            clock.advance(std::chrono::milliseconds(100));
            for (const auto& block : units[u]) send->sendDecodedAudio(block.pcm, 2, MediaTime(block.pts, 90000), clock.now());
            send->waitForQueue();
            microphones[0]->transport();
            const std::uint64_t expected = c.unitsGoIn ? units[u].size() * 960 : 0;
            ASSERT_EQ(header.writeIndex - before, expected) << "unit " << u << ", reader behind " << c.readerBehind;
        }
        send->stop();
        send->waitForQueue();
    }
}

// What makes blocks one unit of the stream: their sound follows on without a gap and their
// packets arrived together. A block after a gap in the stream, or one that arrived a packet's
// time after the one before (a stream that sends each packet on its own), starts a unit of its
// own and is judged against the ring's limit alone; so is a block without a stream time.
TEST_F(VelmoraAVSendTest, BlocksAreOneUnitWhenTheirSoundFollowsOnAndTheyArriveTogether)
{
    constexpr std::int64_t packet = 1800; // 20 ms at 90 kHz: 960 frames
    struct Case {
        const char* name;
        std::int64_t gap;                       // stream time between one block's end and the next
        Clock::Duration apart;                  // between one block's arrival and the next
        bool timed;                             // the blocks carry stream times
        std::uint64_t frames;                   // of the five blocks' 4800 that go in
    };
    const Case cases[] = {
        {"one unit", 0, Clock::Duration::zero(), true, 4800},
        {"arrived within a quarter packet", 0, std::chrono::milliseconds(4), true, 4800},
        {"a gap of 2 ms in the stream", 180, Clock::Duration::zero(), true, 960},
        {"arrived a packet apart", 0, std::chrono::milliseconds(20), true, 960},
        {"no stream times", 0, Clock::Duration::zero(), false, 960},
    };
    const std::vector<std::int16_t> pcm(960 * 2, 1000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ring = startWithRing();
        ASSERT_TRUE(ring.ok());
        auto& header = ring->header();
        // One packet's room under the ring's limit: the first block goes in, and the others
        // only as part of its unit.
        header.writeIndex += AudioRingWriter::latencyLimitFrames - 960;
        const auto before = header.writeIndex;
        std::int64_t pts = 90000;
        Clock::TimePoint arrival = clock.now();
        for (int b = 0; b < 5; ++b, pts += packet + c.gap, arrival += c.apart) {
            send->sendDecodedAudio(pcm, 2, c.timed ? MediaTime(pts, 90000) : MediaTime::invalid(), arrival);
        }
        send->waitForQueue();
        microphones[0]->transport();
        EXPECT_EQ(header.writeIndex - before, c.frames);
        send->stop();
        send->waitForQueue();
    }
}

// A stream decoded slower than it arrives: the samples waiting for the send queue once grew
// without end (memory and latency). Past a second of stream time they are dropped, and
// decoding starts again at the next key frame.
TEST_F(VelmoraAVSendTest, DecodingBehindTheStreamDropsToTheNextKeyFrame)
{
    if (!test::haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto samples = playerSamples(150);
    ASSERT_EQ(samples.size(), 150u);
    struct Case {
        std::size_t whileHeld; // samples that arrive while the send queue is held
        std::int64_t dropped;
        std::size_t pictures;
    };
    const Case cases[] = {
        {20, 0, 150},   // within the bound: all decoded, late
        {45, 60, 90},   // over it at sample 31: 0..59 go, decoding resumes at the key frame 60
        {100, 120, 30}, // over it again after the key frame 60 was taken: resumes at 120
    };
    for (const auto& c : cases) {
        test::LogCapture log;
        sink->enqueued.clear();
        cameras.clear();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        holdSendQueue = [released] { released.wait(); };
        makeSend();
        send->start();
        for (std::size_t i = 0; i < c.whileHeld; ++i) send->sendVideo(samples[i]);
        release.set_value();
        settle();
        for (std::size_t i = c.whileHeld; i < samples.size(); ++i) {
            send->sendVideo(samples[i]);
            send->waitForQueue();
        }
        settle();
        EXPECT_EQ(send->droppedSamples(), c.dropped) << c.whileHeld << " held";
        EXPECT_EQ(enqueued().size(), c.pictures) << c.whileHeld << " held";
        EXPECT_EQ(log.count("decode error"), 0) << "every decode starts at a key frame";
        EXPECT_LE(log.count("decoding is behind the stream"), 1) << "drops are logged at most once a second";
        EXPECT_EQ(log.count("decoding is behind the stream") > 0, c.dropped > 0);
        send->stop();
        send->waitForQueue();
        holdSendQueue = nullptr;
    }
}

// A stream the decoder cannot take once left the problem empty while nothing reached the
// camera: the user saw a sending key and no picture.
TEST_F(VelmoraAVSendTest, AnUndecodableStreamShowsItsProblemUntilAPictureComes)
{
    if (!test::haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto samples = playerSamples(3);
    ASSERT_EQ(samples.size(), 3u);
    struct Case {
        int failing; // samples in a row the decoder refuses
        bool problem;
    };
    const Case cases[] = {{1, false}, {VelmoraAVSend::undecodableRun - 1, false}, {VelmoraAVSend::undecodableRun, true},
                          {3 * VelmoraAVSend::undecodableRun, true}};
    for (const auto& c : cases) {
        sink->enqueued.clear();
        cameras.clear();
        makeSend();
        send->start();
        for (int i = 0; i < c.failing; ++i) {
            // A NAL unit's length runs past the sample's end.
            const MediaTime pts(std::int64_t(i) * 3000, 90000);
            send->sendVideo(SampleBuffer::makeCompressed({0, 0, 0, 99, 0x65, 1, 2},
                                                         test::lengthPrefixed(samples[0]->formatDescription()),
                                                         {MediaTime::invalid(), pts, {}}));
        }
        settle();
        EXPECT_TRUE(send->active()) << "a problem never switches sending off";
        EXPECT_TRUE(enqueued().empty());
        if (c.problem) {
            ASSERT_TRUE(send->problem()) << c.failing;
            EXPECT_EQ(*send->problem(), VelmoraAVSend::decodeFailedText(-1094995529)) << "AVERROR_INVALIDDATA";
        } else {
            EXPECT_EQ(send->problem(), std::nullopt) << c.failing;
        }
        for (const auto& sample : samples) send->sendVideo(sample);
        settle();
        EXPECT_EQ(enqueued().size(), 3u);
        EXPECT_EQ(send->problem(), std::nullopt) << "pictures again end the problem";
        send->stop();
        send->waitForQueue();
    }
}

// While the stream is on screen the player hands over the pictures it decoded for it: they go
// to the camera as pictures decoded here would (paced by their stream times, a new camera at a
// new size) and no decoder is opened here, so the stream is decoded once.
TEST_F(VelmoraAVSendTest, ThePlayersPicturesReachTheCameraWithoutASecondDecode)
{
    makeSend();
    send->start();
    struct Step {
        int width, height;
        double pts;
        std::size_t frames;  // reached the camera so far
        std::size_t cameras; // camera outputs made so far
    };
    const Step steps[] = {
        {1280, 720, 10.0, 1, 1},
        {1280, 720, 10.010, 1, 1}, // 10 ms after the last: paced out
        {1280, 720, 10.040, 2, 1},
        {1920, 1080, 10.073, 3, 2}, // a new size: a new camera
        {1920, 1080, 10.106, 4, 2},
        {1280, 720, 10.140, 5, 3},
    };
    for (const auto& step : steps) {
        send->sendPicture(sampleAt(picture(step.width, step.height), step.pts));
        settle();
        ASSERT_EQ(enqueued().size(), step.frames) << step.pts;
        EXPECT_EQ(cameras.size(), step.cameras) << step.pts;
        const auto size = VelmoraPictureConverter::outputSize(step.width, step.height);
        EXPECT_EQ(enqueued().back()->imageBuffer()->width(), size.width) << step.pts;
        EXPECT_EQ(enqueued().back()->imageBuffer()->height(), size.height) << step.pts;
    }
    EXPECT_EQ(send->decodersOpened(), 0);
    EXPECT_EQ(send->droppedPictures(), 0);
    send->stop();
    send->sendPicture(sampleAt(picture(1280, 720), 10.2));
    settle();
    EXPECT_EQ(enqueued().size(), steps[std::size(steps) - 1].frames + 6) << "off: only the six black frames";
}

// An HDR picture that passes through to the camera (which may hold frames a while) goes as a
// copy: the player's picture returns to its decoder's small pool at once.
TEST_F(VelmoraAVSendTest, APassedThroughHDRPictureOfThePlayerIsCopied)
{
    makeSend();
    send->setHDR(true);
    send->start();
    auto hdr = picture(1920, 1080, PixelFormat::p010VideoRange, TransferFunction::pq);
    hdr->plane(0).data[0] = 0x12;
    send->sendPicture(sampleAt(hdr, 1.0));
    settle();
    ASSERT_EQ(enqueued().size(), 1u);
    const auto& sent = *enqueued().back()->imageBuffer();
    EXPECT_EQ(sent.format(), PixelFormat::p010VideoRange) << "passed through";
    EXPECT_NE(&sent, hdr.get());
    EXPECT_EQ(sent.plane(0).data[0], 0x12);
    EXPECT_EQ(sent.colorTags.transfer, TransferFunction::pq);
    EXPECT_EQ(hdr.use_count(), 1) << "the player's picture is held";
}

// Three upright stripes, red, white and black, in a 4:3 picture: in the 16:9 camera it has black
// bars left and right. `format` BGRA (tagged BT.709) or NV12 as a decoder gives it (untagged,
// so read as BT.601 at this size).
PixelBufferRef stripes(PixelFormat format)
{
    auto rgb = PixelBuffer::create(640, 480, PixelFormat::bgra);
    const std::uint32_t colours[] = {0xFFFF0000u, 0xFFFFFFFFu, 0xFF000000u}; // A R G B, little-endian BGRA
    for (int y = 0; y < 480; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(rgb->plane(0).data + std::size_t(y) * rgb->plane(0).stride);
        for (int x = 0; x < 640; ++x) row[x] = colours[std::min(2, x * 3 / 640)];
    }
    rgb->colorTags = ColorTags{ColorPrimaries::bt709, TransferFunction::bt709, YCbCrMatrix::bt709};
    if (format == PixelFormat::bgra) return rgb;
    auto yuv = PixelBuffer::create(640, 480, format);
    auto from = PixelBufferScaler::planes(*rgb);
    from.matrix = YCbCrMatrix::bt601;
    PixelBufferScaler scaler;
    EXPECT_TRUE(scaler.scale(from, *yuv));
    return yuv;
}

// While the camera's readers read NV12 (the sink lends NV12 buffers), the sender draws each SDR
// picture straight into such a buffer in BT.601 video range, bars and all, so the service
// converts nothing; it says so once per SDR camera. Otherwise, and with an older service that
// refuses the request, frames stay BGRA. The black frames of switching off follow the frames.
TEST_F(VelmoraAVSendTest, PicturesAreDrawnInTheNV12BuffersTheCameraLends)
{
    struct Case {
        const char* name;
        std::optional<PixelFormat> lent;
        bool refused;
        PixelFormat source;
        PixelFormat drawn;
    };
    const Case cases[] = {
        {"NV12 lent, BGRA picture", PixelFormat::nv12VideoRange, false, PixelFormat::bgra, PixelFormat::nv12VideoRange},
        {"NV12 lent, BT.601 picture", PixelFormat::nv12VideoRange, false, PixelFormat::nv12VideoRange,
         PixelFormat::nv12VideoRange},
        {"BGRA lent", PixelFormat::bgra, false, PixelFormat::nv12VideoRange, PixelFormat::bgra},
        {"older service", std::nullopt, true, PixelFormat::bgra, PixelFormat::bgra},
    };
    // Y, Cb, Cr of BT.601 video range (the camera's YUV, as webcams and their readers have it;
    // BT.709 would give red 63, 102, 240), and the bars' x in the 1280 x 720 frame (the 960 x 720
    // picture starts at x 160).
    struct Probe {
        int x;
        int y, cb, cr;
        std::uint8_t r, g, b;
    };
    const Probe probes[] = {
        {40, 16, 128, 128, 0, 0, 0},       // the left bar
        {320, 81, 90, 240, 255, 0, 0},     // red
        {640, 235, 128, 128, 255, 255, 255}, // white
        {960, 16, 128, 128, 0, 0, 0},      // black
        {1240, 16, 128, 128, 0, 0, 0},     // the right bar
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(sink->mutex);
            sink->enqueued.clear();
            sink->drawsRequests.clear();
            sink->lent = c.lent;
            sink->refuseDraws.reset();
            if (c.refused) sink->refuseDraws = Error{"VelmoraCameraSink", 1, "unop"};
        }
        cameras.clear();
        makeSend();
        send->start();
        // The first frame starts the camera; the request follows, and the next frames use it.
        for (int k = 0; k < 3; ++k) send->sendPicture(sampleAt(stripes(c.source), 1.0 + k / 30.0));
        settle();
        const auto frames = enqueued();
        ASSERT_EQ(frames.size(), 3u);
        {
            std::lock_guard lock(sink->mutex);
            EXPECT_EQ(sink->drawsRequests, std::vector<PixelFormat>{PixelFormat::nv12VideoRange});
        }
        const auto& frame = *frames.back()->imageBuffer();
        ASSERT_EQ(frame.format(), c.drawn);
        ASSERT_EQ(frame.width(), 1280);
        ASSERT_EQ(frame.height(), 720);
        // NV12 says the matrix it was drawn with; BGRA keeps the pictures' own BT.709.
        EXPECT_EQ(frame.colorTags.matrix, c.drawn == PixelFormat::nv12VideoRange ? YCbCrMatrix::bt601 : YCbCrMatrix::bt709);
        for (const auto& p : probes) {
            SCOPED_TRACE(p.x);
            if (c.drawn == PixelFormat::nv12VideoRange) {
                const std::uint8_t* chroma = frame.plane(1).data + std::size_t(180) * frame.plane(1).stride + std::size_t(p.x);
                EXPECT_NEAR(frame.plane(0).data[std::size_t(360) * frame.plane(0).stride + std::size_t(p.x)], p.y, 3);
                EXPECT_NEAR(chroma[0], p.cb, 3);
                EXPECT_NEAR(chroma[1], p.cr, 3);
            } else {
                const std::uint8_t* pixel = frame.plane(0).data + std::size_t(360) * frame.plane(0).stride + std::size_t(p.x) * 4;
                EXPECT_NEAR(pixel[2], p.r, 4);
                EXPECT_NEAR(pixel[1], p.g, 4);
                EXPECT_NEAR(pixel[0], p.b, 4);
            }
        }
        send->stop();
        send->waitForQueue();
        const auto all = enqueued();
        ASSERT_GT(all.size(), 3u) << "no black frames";
        const auto& black = *all.back()->imageBuffer();
        EXPECT_EQ(black.format(), c.drawn);
        EXPECT_EQ(black.plane(0).data[std::size_t(360) * black.plane(0).stride + 640 * (c.drawn == PixelFormat::bgra ? 4 : 1)],
                  c.drawn == PixelFormat::bgra ? 0 : 16);
        send.reset();
    }
}

// The player's thread hands pictures over and goes on: while the send queue is held, the
// queue keeps the newest few and lets the older ones go at once (back to the player's pool),
// and stopping while pictures wait sends none of them and lets all of them go.
TEST_F(VelmoraAVSendTest, HandedOverPicturesWaitInASmallQueueThatDropsTheOldest)
{
    struct Case {
        std::size_t handed;
        bool stopWhileHeld;
        std::size_t frames; // reached the camera
    };
    const std::size_t max = VelmoraAVSend::maxQueuedPictures;
    const Case cases[] = {{max, false, max}, {max + 7, false, max}, {max + 7, true, 0}};
    for (const auto& c : cases) {
        sink->enqueued.clear();
        cameras.clear();
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        holdSendQueue = [released] { released.wait(); };
        makeSend();
        send->start();
        std::vector<PixelBufferRef> pictures;
        for (std::size_t i = 0; i < c.handed; ++i) {
            pictures.push_back(picture(1280, 720));
            send->sendPicture(sampleAt(pictures.back(), 1.0 + double(i) / 30));
        }
        const std::size_t dropped = c.handed - max;
        EXPECT_EQ(send->droppedPictures(), std::int64_t(dropped)) << c.handed;
        for (std::size_t i = 0; i < c.handed; ++i) {
            // Only the queue holds the others.
            EXPECT_EQ(pictures[i].use_count() == 1, i < dropped) << "picture " << i << " of " << c.handed;
        }
        if (c.stopWhileHeld) send->stop();
        release.set_value();
        settle();
        EXPECT_EQ(enqueued().size(), c.frames) << c.handed;
        for (std::size_t i = 0; i < c.handed; ++i) EXPECT_EQ(pictures[i].use_count(), 1) << "picture " << i << " kept";
        send->stop();
        send->waitForQueue();
        holdSendQueue = nullptr;
    }
}

// The player's decoder failing on the stream counts as failing here: a run of failures shows
// the problem, and the next picture the player hands over clears it.
TEST_F(VelmoraAVSendTest, ThePlayersDecodeFailuresShowTheProblemUntilAPictureComes)
{
    constexpr int invalidData = -1094995529;
    struct Case {
        int failing;
        bool problem;
    };
    const Case cases[] = {{1, false}, {VelmoraAVSend::undecodableRun - 1, false}, {VelmoraAVSend::undecodableRun, true}};
    for (const auto& c : cases) {
        sink->enqueued.clear();
        cameras.clear();
        makeSend();
        send->start();
        for (int i = 0; i < c.failing; ++i) send->sendDecodeFailure(invalidData);
        settle();
        EXPECT_TRUE(send->active()) << "a problem never switches sending off";
        EXPECT_EQ(send->problem(), c.problem ? std::optional(VelmoraAVSend::decodeFailedText(invalidData)) : std::nullopt)
            << c.failing;
        send->sendPicture(sampleAt(picture(1280, 720), 1.0));
        settle();
        EXPECT_EQ(enqueued().size(), 1u);
        EXPECT_EQ(send->problem(), std::nullopt) << "a picture ends the problem";
        send->stop();
        send->waitForQueue();
    }
}

// Between decoding here and taking the player's pictures (the stream goes on and off the
// screen): with pictures coming, no decoder is kept here; when compressed samples come again,
// decoding here restarts at the next key frame, never from a picture it does not have.
TEST_F(VelmoraAVSendTest, DecodingHereResumesAtAKeyFrameWhenThePlayersPicturesStop)
{
    if (!test::haveFFmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    const auto samples = playerSamples(90); // key frames at 0, 30 and 60
    ASSERT_EQ(samples.size(), 90u);
    test::LogCapture log;
    makeSend();
    send->start();
    for (std::size_t i = 0; i < 10; ++i) {
        send->sendVideo(samples[i]);
        send->waitForQueue();
    }
    settle();
    EXPECT_EQ(enqueued().size(), 10u);
    EXPECT_EQ(send->decodersOpened(), 1);
    for (std::size_t i = 10; i < 40; ++i) {
        send->sendPicture(sampleAt(picture(320, 240), samples[i]->presentationTimeStamp().seconds()));
        settle();
    }
    EXPECT_EQ(enqueued().size(), 40u);
    EXPECT_EQ(send->decodersOpened(), 1) << "the player's pictures need no decoder here";
    for (std::size_t i = 40; i < 90; ++i) {
        send->sendVideo(samples[i]);
        send->waitForQueue();
    }
    settle();
    EXPECT_EQ(enqueued().size(), 70u) << "40..59 wait for the key frame 60";
    EXPECT_EQ(send->decodersOpened(), 2);
    EXPECT_EQ(log.count("decode error"), 0) << "every decode starts at a key frame";
    EXPECT_EQ(send->droppedSamples(), 0) << "waiting for the key frame is no drop";
}

} // namespace
} // namespace velmora
