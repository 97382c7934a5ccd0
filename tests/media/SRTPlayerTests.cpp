#include "Velmora/media/SRTPlayer.h"

#include "Velmora/media/mpegts/MPEGTSMuxer.h"
#include "Velmora/media/srt/SRTCallerBridge.h"

#include "base/DispatchQueue.h"
#include "bridge/opus_bridge.h"
#include "tests/support/EncodedPattern.h"
#include "tests/support/FakeAudioPlaybackEngine.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMedia.h"
#include "tests/support/TestPattern.h"
#include "tests/support/ThreadStarts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>

namespace velmora {
namespace {

TEST(SRTPlayerReadStreamIDs, CandidatesInOrder)
{
    using List = std::vector<std::string>;
    struct Case {
        const char* path;
        List expected;
    } cases[] = {
        {"room1", {"read:room1", "read:room1/live", "read:kivo-camera/room1", "read:kivo-camera/room1/live"}},
        {"/kivo-camera/room1/live/", {"read:kivo-camera/room1/live"}},
        {"room1/live", {"read:room1/live", "read:kivo-camera/room1/live"}},
        {"kivo-camera/room1", {"read:kivo-camera/room1", "read:kivo-camera/room1/live"}},
        {"\t room1\n", {"read:room1", "read:room1/live", "read:kivo-camera/room1", "read:kivo-camera/room1/live"}},
        {"\n/a/b/\t", {"read:a/b", "read:a/b/live", "read:kivo-camera/a/b", "read:kivo-camera/a/b/live"}},
        // Only the outer blanks go; inner ones are part of the path.
        {" a b ", {"read:a b", "read:a b/live", "read:kivo-camera/a b", "read:kivo-camera/a b/live"}},
        // "kivo-camera" alone is not under the prefix (no slash after it).
        {"kivo-camera", {"read:kivo-camera", "read:kivo-camera/live", "read:kivo-camera/kivo-camera",
                         "read:kivo-camera/kivo-camera/live"}},
        {"live", {"read:live", "read:live/live", "read:kivo-camera/live", "read:kivo-camera/live/live"}},
        {"", {}},
        {" / \t\n//", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(SRTPlayer::readStreamIDs(c.path), c.expected) << '"' << c.path << '"';
}

// A player whose server is a port nobody listens on: it never connects, which is all
// these cases need.
std::shared_ptr<SRTPlayer> unconnectedPlayer()
{
    return SRTPlayer::create("127.0.0.1", test::freeUDPPort(), SRTPlayer::readStreamIDs("room1"), 120000,
                             [](const std::vector<std::int16_t>&, int) {});
}

// 10 ms of a 1 kHz stereo tone as one Opus packet.
std::vector<std::uint8_t> opusPacket()
{
    std::int32_t error = 0;
    void* encoder = opus_bridge_encoder_create(48000, 2, 64000, 480, &error);
    std::vector<std::int16_t> pcm(480 * 2);
    for (int i = 0; i < 480; ++i)
        pcm[2 * i] = pcm[2 * i + 1] = std::int16_t(8000 * std::sin(2 * M_PI * 1000 * i / 48000.0));
    std::vector<std::uint8_t> packet(1500);
    const auto size = opus_bridge_encode(encoder, pcm.data(), 480, packet.data(), std::int32_t(packet.size()));
    opus_bridge_encoder_destroy(encoder);
    packet.resize(size > 0 ? std::size_t(size) : 0);
    return packet;
}

TEST(SRTPlayer, StopReportsTheLossOncePerStart)
{
    auto player = unconnectedPlayer();
    std::vector<bool> changes;
    player->setOnConnectedChange([&](bool c) { changes.push_back(c); });
    player->stop(); // never started: nothing to report
    EXPECT_TRUE(changes.empty());
    for (int round = 1; round <= 2; ++round) {
        player->start();
        player->start(); // no effect while started
        EXPECT_TRUE(player->started());
        player->stop();
        player->stop();
        EXPECT_FALSE(player->started());
        EXPECT_EQ(changes, std::vector<bool>(round, false));
    }
}

// The owner's thread (the GUI thread, in the turn that opens a watch) starts none of the
// player's threads: the receiver's queues, its reading thread and the audio decoder's queue
// are started elsewhere, also for the fresh receiver of a restart.
TEST(SRTPlayer, TheOwnersThreadStartsNoThread)
{
    // What the app has made at its start: the clock's timer thread, libsrt's collector and
    // the queues' starter.
    (void)Clock::system();
    (void)SRTCallerBridge::libsrt();
    { DispatchQueue first("io.velmora.test.first"); }
    const int before = test::threadsStartedHere();
    auto player = SRTPlayer::create("127.0.0.1", test::freeUDPPort(), SRTPlayer::readStreamIDs("room1"), 120000, {},
                                    std::make_unique<test::FakeAudioPlaybackEngine>());
    for (int round = 0; round < 2; ++round) {
        player->start();
        player->stop();
    }
    player.reset();
    EXPECT_EQ(test::threadsStartedHere(), before);
}

// The audio tap is what the two PCM observers are when refreshAudioTap() runs: the first
// observer, then the second, with the same samples; none once both are cleared.
TEST(SRTPlayer, AudioTapCombinesBothObservers)
{
    const auto packet = opusPacket();
    ASSERT_FALSE(packet.empty());
    auto player = unconnectedPlayer();
    std::mutex mutex; // guards calls
    std::vector<std::string> calls;
    auto record = [&](const char* who) {
        return [&, who](const std::vector<std::int16_t>& samples, int channels) {
            std::lock_guard lock(mutex);
            calls.push_back(std::string(who) + " " + std::to_string(samples.size()) + "x" + std::to_string(channels));
        };
    };
    auto decodeOne = [&] {
        player->audioDecoder().start();
        player->audioDecoder().decode(packet);
        player->audioDecoder().isStarted(); // waits for the decode on the decoder's queue
        player->audioDecoder().stop();
        std::lock_guard lock(mutex);
        return std::exchange(calls, {});
    };

    player->onDecodedPCM = record("second");
    player->refreshAudioTap();
    EXPECT_EQ(decodeOne(), (std::vector<std::string>{"second 960x2"}));

    player->audioObserver = record("first");
    player->refreshAudioTap();
    EXPECT_EQ(decodeOne(), (std::vector<std::string>{"first 960x2", "second 960x2"}));

    player->audioObserver = nullptr;
    player->onDecodedPCM = nullptr;
    player->refreshAudioTap();
    EXPECT_TRUE(decodeOne().empty());
}

// The speakers and the virtual microphone's feed take the sound from the player's one decoder:
// every block the stream decodes to reaches both, sample for sample (the speakers get silence
// while muted, the feed the sound all the same), the feed with its packet's stream time. A
// decoder of the test's own, fed the same packets, says what the blocks must hold.
TEST(SRTPlayer, TheSpeakersAndTheDeviceFeedGetTheSameSoundFromOneDecoder)
{
    constexpr int packets = 12;
    constexpr int frames = 480;         // 10 ms packets, as the encoder makes them
    constexpr std::int64_t ticks = 900;
    std::vector<std::vector<std::uint8_t>> opus;
    {
        std::int32_t error = 0;
        void* encoder = opus_bridge_encoder_create(48000, 2, 64000, frames, &error);
        ASSERT_NE(encoder, nullptr);
        std::vector<std::int16_t> pcm(frames * 2);
        for (int p = 0; p < packets + 1; ++p) {
            for (int i = 0; i < frames; ++i) {
                const double t = (p * frames + i) / 48000.0;
                pcm[2 * i] = std::int16_t(9000 * std::sin(2 * M_PI * (300 + 40 * p) * t));
                pcm[2 * i + 1] = std::int16_t(6000 * std::sin(2 * M_PI * (500 + 25 * p) * t));
            }
            std::vector<std::uint8_t> packet(1500);
            const auto size =
                opus_bridge_encode(encoder, pcm.data(), frames, packet.data(), std::int32_t(packet.size()));
            ASSERT_GT(size, 0);
            packet.resize(std::size_t(size));
            opus.push_back(std::move(packet));
        }
        opus_bridge_encoder_destroy(encoder);
    }
    std::vector<std::vector<std::int16_t>> expected;
    {
        std::int32_t error = 0;
        void* decoder = opus_bridge_decoder_create(48000, 2, &error);
        ASSERT_NE(decoder, nullptr);
        std::vector<std::int16_t> pcm(5760 * 2);
        for (int p = 0; p < packets; ++p) {
            const auto n = opus_bridge_decode(decoder, opus[p].data(), std::int32_t(opus[p].size()), pcm.data(), 5760);
            ASSERT_EQ(n, frames);
            expected.emplace_back(pcm.begin(), pcm.begin() + frames * 2);
        }
        opus_bridge_decoder_destroy(decoder);
    }
    // The stream as the camera sends it; the demuxer holds each stream's last unit back until
    // the next one starts, so one more packet than checked goes in.
    TransportProfile profile;
    profile.audio.codec = TransportProfile::AudioCodec::opus;
    auto muxer = MPEGTSMuxer::make(profile);
    std::vector<std::uint8_t> stream;
    muxer->setPacketHandler(
        [&](const MPEGTSMuxer::Packet& p) { stream.insert(stream.end(), p.data.begin(), p.data.end()); });
    for (int p = 0; p < packets + 1; ++p) muxer->appendAudio({opus[p], 50'000 + p * ticks});
    muxer->stop();

    for (const bool muted : {false, true}) {
        std::mutex mutex; // guards the two lists
        std::vector<std::vector<std::int16_t>> speaker;
        std::vector<std::pair<std::vector<std::int16_t>, std::int64_t>> feed;
        int decoded = 0;
        auto player = SRTPlayer::create("127.0.0.1", test::freeUDPPort(), SRTPlayer::readStreamIDs("room1"), 120000,
                                        [&](const std::vector<std::int16_t>& samples, int channels) {
                                            EXPECT_EQ(channels, 2);
                                            std::lock_guard lock(mutex);
                                            speaker.push_back(samples);
                                        });
        player->onTimedPCM = [&](const std::vector<std::int16_t>& samples, int channels,
                                 const AudioDecoderOpus::PacketTiming& timing) {
            EXPECT_EQ(channels, 2);
            std::lock_guard lock(mutex);
            feed.emplace_back(samples, timing.pts);
        };
        player->onDecodedAudio = [&] { ++decoded; }; // on the decoder's queue, read after its stop
        player->audioDecoder().start();
        player->audioDecoder().setMuted(muted);
        player->demuxer().feed(stream);
        player->audioDecoder().isStarted(); // waits for the decodes on the decoder's queue
        player->audioDecoder().stop();

        std::lock_guard lock(mutex);
        EXPECT_EQ(decoded, packets) << "muted " << muted << ": each packet is decoded once";
        ASSERT_EQ(feed.size(), std::size_t(packets)) << "muted " << muted;
        ASSERT_EQ(speaker.size(), std::size_t(packets)) << "muted " << muted;
        for (int p = 0; p < packets; ++p) {
            EXPECT_EQ(feed[p].first, expected[p]) << "muted " << muted << ", packet " << p;
            EXPECT_EQ(feed[p].second, p * ticks) << "muted " << muted << ", packet " << p << ": its stream time";
            EXPECT_EQ(speaker[p], muted ? std::vector<std::int16_t>(expected[p].size(), 0) : expected[p])
                << "muted " << muted << ", packet " << p;
        }
    }
}

// Two players reading the same kind of stream log the same texts: each line ends with the
// stream the player was made for, so the two can be told apart (and a search for the text
// alone still finds both).
TEST(SRTPlayer, LogLinesNameTheStreamOfTheirPlayer)
{
    const auto pattern = test::encodePattern(320, 180, 1, 20);
    test::LogCapture logs;
    for (const char* path : {"room1", "room2"}) {
        auto player = SRTPlayer::create("127.0.0.1", test::freeUDPPort(), SRTPlayer::readStreamIDs(path), 120000,
                                        [](const std::vector<std::int16_t>&, int) {});
        player->demuxer().feed(pattern.tables());
    }
    std::vector<std::string> demuxLines;
    for (const auto& line : logs.lines())
        if (line.starts_with("[Demux] ")) demuxLines.push_back(line);
    EXPECT_EQ(demuxLines, (std::vector<std::string>{"[Demux] PMT PID = 0x1000 (read:room1)",
                                                    "[Demux] video codec = h264 (read:room1)",
                                                    "[Demux] PMT PID = 0x1000 (read:room2)",
                                                    "[Demux] video codec = h264 (read:room2)"}));
    EXPECT_EQ(logs.count("[Demux] PMT PID = 0x1000"), 2);
}

// What the video stage of a player hands on, by frame index (pts / 3000). The stream, a
// moving pattern with a key frame every 20 frames, is fed to the player's demuxer on the
// test's thread, standing in for the receiver thread (the player never connects).
class SRTPlayerVideo : public ::testing::Test {
protected:
    // Encodes `frames` frames and hands the player the program tables.
    void openStream(int frames)
    {
        pattern = test::encodePattern(320, 180, frames, 20);
        ASSERT_EQ(pattern.frames.size(), std::size_t(frames));
        watch(true);
        player->demuxer().feed(pattern.tables());
    }

    // Follows the player's video callbacks; `display`: with a display (onSampleBuffer) or not.
    void watch(bool display)
    {
        player->onDecodedFrame = [this] { calls.push_back("frame"); };
        player->onCompressedVideo = [this](const SampleBufferRef& sample) {
            EXPECT_EQ(sample->kind(), SampleBuffer::Kind::compressedVideo);
            calls.push_back("video");
            frames.push_back(frameIndex(sample));
        };
        if (!display) return player->setOnSampleBuffer(nullptr);
        player->setOnSampleBuffer([this](const SampleBufferRef& picture) {
            ASSERT_EQ(picture->kind(), SampleBuffer::Kind::image);
            calls.push_back("picture");
            const int i = frameIndex(picture);
            pictures.push_back(i);
            worstPsnr = std::min(worstPsnr, test::lumaPsnr(*pattern.pictures.at(i), *picture->imageBuffer()));
        });
    }

    // Frames `first` up to `last` (exclusive; by default to the end).
    void feed(int first, int last = INT_MAX)
    {
        const auto end = last == INT_MAX ? SIZE_MAX : std::size_t(last);
        player->demuxer().feed(pattern.transportStreamOf(std::size_t(first), end));
    }

    static int frameIndex(const SampleBufferRef& sample)
    {
        return int(sample->presentationTimeStamp().convertScale(90000).value / 3000);
    }

    static std::vector<int> range(int first, int last)
    {
        std::vector<int> r;
        for (int i = first; i < last; ++i) r.push_back(i);
        return r;
    }

    std::shared_ptr<SRTPlayer> player = unconnectedPlayer();
    test::EncodedPattern pattern;
    std::vector<int> frames;   // compressed samples (onCompressedVideo)
    std::vector<int> pictures; // pictures (onSampleBuffer)
    std::vector<std::string> calls;
    double worstPsnr = 100;    // of the pictures against their sources
};

// Joined in the middle of a group of pictures, the player starts at the next key frame. For
// every access unit after it: onDecodedFrame, the decoded picture on onSampleBuffer, then the
// compressed sample on onCompressedVideo. Pictures are decoded only while a display listens, and
// when one comes back they resume at the next key frame, clean.
TEST_F(SRTPlayerVideo, DecodesPicturesForTheDisplayFromAKeyFrameOn)
{
    openStream(70);
    feed(5, 30);
    // Each unit comes out with its last packet: frame 29 does not wait for frame 30.
    EXPECT_EQ(frames, range(20, 30));
    EXPECT_EQ(pictures, range(20, 30));
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6),
              (std::vector<std::string>{"frame", "picture", "video", "frame", "picture", "video"}));

    watch(false);
    feed(30, 45);
    watch(true);
    feed(45);
    EXPECT_EQ(frames, range(20, 70)) << "every access unit is handed on";
    auto shown = range(20, 30);
    for (int i : range(60, 70)) shown.push_back(i);
    EXPECT_EQ(pictures, shown);
    EXPECT_GT(worstPsnr, 35.0);
}

// A consumer of the pictures (the virtual devices) gets, for every compressed sample, the very
// picture the display got, so the stream is decoded once; while no display listens the samples
// come undecoded (the consumer decodes them itself), and when one listens again the player's
// pictures resume at the next key frame, with no failure reported for the samples passed over.
TEST_F(SRTPlayerVideo, HandsTheDisplaysPictureToASecondConsumer)
{
    openStream(70);
    std::map<int, const SampleBuffer*> shown; // frame -> the display's picture
    player->setOnSampleBuffer([&](const SampleBufferRef& picture) { shown[frameIndex(picture)] = picture.get(); });
    struct Handed {
        int frame;
        bool decoded;
        const SampleBuffer* picture;
        bool failure;
        bool operator==(const Handed&) const = default;
    };
    std::vector<Handed> handed;
    player->onDecodedVideo = [&](const SampleBufferRef& sample, const SRTPlayer::DecodedVideo& outcome) {
        EXPECT_EQ(sample->kind(), SampleBuffer::Kind::compressedVideo);
        handed.push_back({frameIndex(sample), outcome.decoded, outcome.picture.get(), outcome.failure.has_value()});
        if (outcome.picture) {
            EXPECT_EQ(frameIndex(outcome.picture), frameIndex(sample));
        }
    };
    feed(0, 25);
    auto display = player->onSampleBuffer();
    player->setOnSampleBuffer(nullptr);
    feed(25, 45);
    player->setOnSampleBuffer(display);
    feed(45);

    std::vector<Handed> expected;
    for (int i : range(0, 25)) expected.push_back({i, true, shown.at(i), false});
    for (int i : range(25, 45)) expected.push_back({i, false, nullptr, false});
    for (int i : range(45, 60)) expected.push_back({i, true, nullptr, false});
    for (int i : range(60, 70)) expected.push_back({i, true, shown.at(i), false});
    ASSERT_EQ(handed.size(), expected.size());
    for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(handed[k], expected[k]) << "frame " << expected[k].frame;
    EXPECT_EQ(shown.size(), 35u) << "one decode: the display's pictures are the consumer's";
}

// When the demuxer reports a lost video unit, nothing of the stream goes on until the next key
// frame: the inter frames in between would be predicted from the lost one. Here frame 15 is
// cut out of the stream and the loss reported, as the demuxer does on a continuity gap; every
// picture shown afterwards matches its source.
TEST_F(SRTPlayerVideo, ALostVideoUnitWaitsForTheNextKeyFrame)
{
    openStream(50);
    feed(0, 15);
    EXPECT_EQ(frames, range(0, 15));
    ASSERT_TRUE(player->demuxer().onVideoUnitLost) << "the player listens for lost units";
    player->demuxer().onVideoUnitLost();
    feed(16);

    auto expected = range(0, 15);
    for (int i : range(20, 50)) expected.push_back(i);
    EXPECT_EQ(frames, expected);
    EXPECT_EQ(pictures, expected);
    EXPECT_GT(worstPsnr, 35.0);
}

// A stream that ends with its connection (the sender stopped) shows its last picture. HEVC
// decoded behind its stream (its samples stamped a tick apart, faster than any decoder) turns
// to frame threads, which hold each picture back until the next sample; at the end no next
// sample comes, so the player takes the held picture out when the connection goes, before it
// reports the loss. A stream that keeps its connection keeps its picture in flight.
TEST_F(SRTPlayerVideo, ShowsTheLastPictureWhenTheConnectionEnds)
{
    pattern = test::encodePattern(320, 180, 24, 8, TransportProfile::VideoCodec::hevc);
    ASSERT_EQ(pattern.frames.size(), 24u);
    int threads = 0;
    player->decodePicture = [&threads](VideoSampleDecoder& decoder, const SampleBuffer& sample) {
        const auto frame = sample.presentationTimeStamp().convertScale(90000).value / 3000;
        const auto fast = SampleBuffer::makeCompressed(
            std::vector<std::uint8_t>(sample.data().begin(), sample.data().end()), sample.formatDescription(),
            {MediaTime::invalid(), MediaTime(frame, 90000), MediaTime::invalid()}, sample.attachments());
        auto picture = decoder.decode(*fast);
        threads = decoder.hevcThreads();
        return picture;
    };
    std::vector<std::string> events;
    player->setOnSampleBuffer([&](const SampleBufferRef& picture) {
        const int i = int(picture->presentationTimeStamp().convertScale(90000).value); // a tick a frame
        events.push_back(std::to_string(i));
        worstPsnr = std::min(worstPsnr, test::lumaPsnr(*pattern.pictures.at(i), *picture->imageBuffer()));
    });
    player->setOnConnectedChange([&](bool connected) { events.push_back(connected ? "up" : "down"); });

    player->connectedAsReceiver(true);
    player->feedAsReceiver(pattern.tables());
    player->feedAsReceiver(pattern.transportStreamOf(0));
    ASSERT_EQ(threads, 2) << "the decoder never fell behind: nothing would be held back";
    std::vector<std::string> expected{"up"};
    for (int i : range(0, 23)) expected.push_back(std::to_string(i));
    ASSERT_EQ(events, expected) << "the last picture is in flight while the stream goes on";

    player->connectedAsReceiver(false);
    expected.push_back("23");
    expected.push_back("down");
    EXPECT_EQ(events, expected);
    EXPECT_GT(worstPsnr, 35.0);
}

} // namespace
} // namespace velmora
