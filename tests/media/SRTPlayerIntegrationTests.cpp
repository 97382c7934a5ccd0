// The player reading ffmpeg's live test signal from the relay stand-in on loopback.
#include "Velmora/media/SRTPlayer.h"

#include "base/ThreadPriority.h"
#include "tests/media/PatternPublisher.h"
#include "tests/support/HeldGate.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMedia.h"
#include "tests/support/ThreadsAtExit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

namespace velmora {
namespace {

using namespace test;
using std::chrono::seconds;

class SRTPlayerIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!ChildProcess::available("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps)";
        auto started = SRTRelay::start({});
        ASSERT_TRUE(started.ok()) << started.error().message;
        relay_ = std::move(started.value());
        publisher_ = publishPattern(*relay_, "kivo-camera/room1/live");
        ASSERT_TRUE(publisher_) << "ffmpeg did not publish into the relay";
    }

    void TearDown() override
    {
        publisher_.reset();
        if (relay_) relay_->stop();
    }

    // A player of "room1" whose PCM goes nowhere (no sound device needed).
    std::shared_ptr<SRTPlayer> makePlayer()
    {
        return SRTPlayer::create("127.0.0.1", relay_->srtPort(), SRTPlayer::readStreamIDs("room1"), 120000,
                                 [](const std::vector<std::int16_t>&, int) {});
    }

    LogCapture logs_;
    std::unique_ptr<SRTRelay> relay_;
    std::unique_ptr<ChildProcess> publisher_;
};

// The path is published as kivo-camera/room1/live: the first three candidates are refused,
// the fourth plays, with pictures, Opus packets in time order and the tone in the PCM.
TEST_F(SRTPlayerIntegrationTest, PlaysThePathThroughItsCandidates)
{
    auto player = makePlayer();
    std::atomic<int> frames{0}, decodedAudio{0}, framesInTheForeground{0};
    std::mutex mutex; // guards the three below
    std::vector<bool> connected;
    std::vector<std::int64_t> audioTimes;
    std::vector<std::int16_t> pcm;
    player->onDecodedFrame = ([&] {
        ++frames;
        // Decoding is media work, which yields to the GUI thread.
        if (currentThreadPriority() != ThreadPriority::background) ++framesInTheForeground;
    });
    player->onDecodedAudio = ([&] { ++decodedAudio; });
    player->setOnConnectedChange([&](bool c) {
        std::lock_guard lock(mutex);
        connected.push_back(c);
    });
    player->onAudioPacket = ([&](std::span<const std::uint8_t>, std::int64_t pts) {
        std::lock_guard lock(mutex);
        audioTimes.push_back(pts);
    });
    player->audioObserver = ([&](const std::vector<std::int16_t>& samples, int channels) {
        EXPECT_EQ(channels, 2);
        std::lock_guard lock(mutex);
        pcm.insert(pcm.end(), samples.begin(), samples.end());
    });
    player->refreshAudioTap();
    player->start();

    ASSERT_TRUE(waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            return frames >= 30 && pcm.size() >= 2 * 48000;
        },
        seconds(30)))
        << frames << " frames, " << pcm.size() << " samples";
    player->stop();

    EXPECT_EQ(logs_.count("[SRTReceiver] rejected streamid="), 3);
    EXPECT_EQ(logs_.count("[SRTReceiver] connected via streamid=read:kivo-camera/room1/live"), 1);
    std::lock_guard lock(mutex);
    EXPECT_EQ(connected, (std::vector<bool>{true, false}));
    EXPECT_GT(decodedAudio, 0);
    EXPECT_EQ(framesInTheForeground, 0);
    ASSERT_GT(audioTimes.size(), 10u);
    EXPECT_TRUE(std::is_sorted(audioTimes.begin(), audioTimes.end()));
    // Leave the decoder's first 100 ms out: Opus starts from silence.
    const std::vector<std::int16_t> steady(pcm.begin() + 2 * 4800, pcm.end());
    EXPECT_NEAR(toneFrequency(steady), toneHertz, 10);
}

// Stopping while frames flow, again and again: every start plays through a fresh receiver
// and video decoder, every stop reports the loss once, and no callback of any kind runs
// after stop() has returned. Run it under the asan preset as well.
TEST_F(SRTPlayerIntegrationTest, StopWhileFramesFlowManyTimes)
{
    auto player = makePlayer();
    std::atomic<bool> stopped{true};
    std::atomic<int> lateCalls{0}, frames{0}, audio{0}, lostReports{0};
    auto call = [&] {
        if (stopped) ++lateCalls;
    };
    player->onDecodedFrame = ([&] {
        call();
        ++frames;
    });
    player->setOnSampleBuffer([&](const SampleBufferRef&) { call(); });
    player->onCompressedVideo = ([&](const SampleBufferRef&) { call(); });
    player->onDecodedAudio = ([&] {
        call();
        ++audio;
    });
    player->onAudioPacket = ([&](std::span<const std::uint8_t>, std::int64_t) { call(); });
    player->audioObserver = ([&](const std::vector<std::int16_t>&, int) { call(); });
    player->onDecodedPCM = ([&](const std::vector<std::int16_t>&, int) { call(); });
    player->setOnConnectedChange([&](bool c) {
        if (!c) ++lostReports;
        else call();
    });
    player->refreshAudioTap();

    constexpr int cycles = 12;
    for (int cycle = 0; cycle < cycles; ++cycle) {
        const int framesBefore = frames, audioBefore = audio;
        stopped = false;
        player->start();
        ASSERT_TRUE(waitUntil([&] { return frames > framesBefore + 2 && audio > audioBefore + 2; }, seconds(30)))
            << "cycle " << cycle << ": " << frames << " frames, " << audio << " audio";
        player->stop();
        stopped = true;
        EXPECT_FALSE(player->started());
        EXPECT_EQ(lostReports, cycle + 1);
    }
    EXPECT_EQ(lateCalls, 0);
    EXPECT_EQ(logs_.count("[SRTReceiver] connected via streamid="), cycles);
}

// The fault: stop() took the lock every delivery holds, so the GUI thread waited for a
// picture being decoded (tens of milliseconds at 2160p). Here a decode is held until the
// test lets it go: stop() returns while it is held, and nothing of the stopped run reaches
// the owner afterwards, neither that picture nor anything after it, while the decode's own
// thread finishes and the player plays again after a new start.
TEST_F(SRTPlayerIntegrationTest, StopDoesNotWaitForAPictureBeingDecoded)
{
    auto player = makePlayer();
    HeldGate gate;
    std::atomic<bool> holdNext{false}, decodeFinished{false}, stopped{false};
    std::atomic<int> pictures{0}, lateCalls{0};
    auto hold = gate.task();
    player->decodePicture = [&](VideoSampleDecoder& decoder, const SampleBuffer& sample) {
        const bool held = holdNext.exchange(false);
        if (held) hold();
        auto picture = decoder.decode(sample);
        if (held) decodeFinished = true;
        return picture;
    };
    auto late = [&] {
        if (stopped) ++lateCalls;
    };
    player->setOnSampleBuffer([&](const SampleBufferRef&) {
        late();
        ++pictures;
    });
    player->onDecodedFrame = [&] { late(); };
    player->onDecodedVideo = [&](const SampleBufferRef&, const SRTPlayer::DecodedVideo&) { late(); };
    player->onCompressedVideo = [&](const SampleBufferRef&) { late(); };
    player->onAudioPacket = [&](std::span<const std::uint8_t>, std::int64_t) { late(); };
    player->setOnConnectedChange([&](bool connected) {
        if (connected) late();
    });
    player->start();
    ASSERT_TRUE(waitUntil([&] { return pictures > 3; }, seconds(30))) << "no picture";
    holdNext = true;
    gate.waitUntilHeld();

    player->stop();
    stopped = true;
    EXPECT_TRUE(gate.held()) << "stop() waited for the decode under way";
    gate.release();
    // The held delivery and the reaper each hold the player while they run: once only the
    // test does, the delivery has handed on all it would and the stream has been let go.
    ASSERT_TRUE(waitUntil([&] { return decodeFinished && player.use_count() == 1; }, seconds(30)));
    EXPECT_EQ(lateCalls, 0);

    const int before = pictures;
    stopped = false;
    player->start();
    EXPECT_TRUE(waitUntil([&] { return pictures > before + 3; }, seconds(30))) << "no picture after a new start";
    player->stop();
}

// The orderings of starts and stops that matter, each checked against what really runs: the
// readers the relay has on the path (a connection a stopped player left would show), the
// receiver's thread, the pictures, and the connection reports the owner got. Whatever the
// order, the last call decides: a stopped player has no connection, no thread, and nothing
// calls back after its stop() returned; a started one has one connection and plays. Once the
// player is gone, none of the threads it started (its receiver, its decoders') runs on.
TEST_F(SRTPlayerIntegrationTest, OrderingsOfStartsAndStops)
{
    enum class Step { start, stop, awaitConnecting, awaitPictures };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool playing;
    };
    using enum Step;
    const Case cases[] = {
        {"stop before the queued start runs", {start, stop}, false},
        {"stop during the start", {start, awaitConnecting, stop}, false},
        {"start after stop", {start, awaitPictures, stop, start, awaitPictures}, true},
        {"two starts", {start, start, awaitPictures}, true},
        {"a late report after a newer request", {start, awaitPictures, stop, start, stop, start}, true},
        {"stop after playing", {start, awaitPictures, stop}, false},
    };
    const std::string path = "kivo-camera/room1/live";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto threadsBefore = otherThreads();
        auto player = makePlayer();
        std::mutex mutex; // guards reports
        std::vector<bool> reports;
        std::atomic<int> pictures{0};
        player->setOnSampleBuffer([&](const SampleBufferRef&) { ++pictures; });
        player->setOnConnectedChange([&](bool connected) {
            std::lock_guard lock(mutex);
            reports.push_back(connected);
        });
        const int connects = logs_.count("[SRTReceiver] connecting to ");
        for (const Step step : c.steps) {
            switch (step) {
            case start: player->start(); break;
            case stop: player->stop(); break;
            case awaitConnecting:
                ASSERT_TRUE(waitUntil([&] { return logs_.count("[SRTReceiver] connecting to ") > connects; }));
                break;
            case awaitPictures: {
                const int before = pictures;
                ASSERT_TRUE(waitUntil([&] { return pictures > before + 2; })) << "no picture";
                break;
            }
            }
        }
        if (c.playing) {
            ASSERT_TRUE(player->started());
            const int before = pictures;
            EXPECT_TRUE(waitUntil([&] { return pictures > before + 2; })) << "started, but no picture";
            EXPECT_TRUE(waitUntil([&] { return relay_->readerCount(path) == 1; }))
                << relay_->readerCount(path) << " connections on the relay";
            std::lock_guard lock(mutex);
            ASSERT_FALSE(reports.empty());
            EXPECT_TRUE(reports.back()) << "the owner was told the player is off";
        } else {
            ASSERT_FALSE(player->started());
            const int picturesAtStop = pictures;
            std::vector<bool> reportsAtStop;
            {
                std::lock_guard lock(mutex);
                reportsAtStop = reports;
            }
            ASSERT_FALSE(reportsAtStop.empty());
            EXPECT_FALSE(reportsAtStop.back()) << "the owner was told the player is on";
            EXPECT_TRUE(waitUntil([&] { return relay_->readerCount(path) == 0; }))
                << "a stopped player is still connected: " << relay_->readerCount(path);
            EXPECT_TRUE(waitUntil([] { return threadsNamed("ora.srtreceiver") == 0; })) << "a receiver thread is left";
            EXPECT_EQ(pictures, picturesAtStop) << "pictures after stop() returned";
            std::lock_guard lock(mutex);
            EXPECT_EQ(reports, reportsAtStop) << "reports after stop() returned";
        }
        player->stop();
        ASSERT_TRUE(waitUntil([&] { return relay_->readerCount(path) == 0; }));
        player.reset();
        // libsrt's threads serve the relay stand-in's sockets too; a connection the player
        // left shows on the relay (above).
        EXPECT_EQ(threadsLeftSince(threadsBefore, {"SRT:"}), std::vector<std::string>{}) << "threads the player left running";
    }
}

// An owner that stops the player from inside its own callbacks (on the receiver thread,
// inside the video decoder): the demuxer and decoder go only once that delivery has
// unwound, nothing calls back afterwards, and the player starts again from the owner.
TEST_F(SRTPlayerIntegrationTest, StopFromItsOwnVideoCallback)
{
    auto player = makePlayer();
    std::atomic<int> frames{0}, afterStop{0}, stops{0};
    std::atomic<bool> stopNow{true};
    player->onCompressedVideo = [&](const SampleBufferRef&) {
        ++frames;
        if (stopNow.exchange(false)) {
            player->stop();
            ++stops;
        } else if (!player->started()) {
            ++afterStop;
        }
    };
    player->onAudioPacket = [&](std::span<const std::uint8_t>, std::int64_t) {
        if (stops > 0 && !player->started()) ++afterStop;
    };
    player->start();
    ASSERT_TRUE(waitUntil([&] { return stops == 1; }, seconds(20)));
    EXPECT_FALSE(player->started());

    const int framesAtStop = frames;
    player->start();
    ASSERT_TRUE(waitUntil([&] { return frames > framesAtStop + 5; }, seconds(20)));
    player->stop();
    EXPECT_EQ(afterStop, 0);
}

// The fault: a reconnect kept the old connection's reader. A camera that came back with
// another codec (its program map at the same version: a restarted writer numbers from 0)
// gave the player H.264's parser for an HEVC stream, and no picture. A new connection is read
// afresh.
TEST_F(SRTPlayerIntegrationTest, AStreamThatComesBackWithAnotherCodecIsReadAfresh)
{
    auto player = makePlayer();
    std::atomic<int> pictures{0}, connections{0};
    player->setOnSampleBuffer([&](const SampleBufferRef&) { ++pictures; });
    player->setOnConnectedChange([&](bool connected) {
        if (connected) ++connections;
    });
    player->start();
    ASSERT_TRUE(waitUntil([&] { return pictures > 3; }, seconds(30))) << "no picture from the first camera";
    publisher_.reset(); // the camera goes; the player redials until it is back
    // The relay lets the path go once it sees the publisher gone: only then may another publish.
    ASSERT_TRUE(waitUntil([&] { return relay_->pathsList().find("kivo-camera/room1/live") == std::string::npos; },
                          seconds(30)));
    publisher_ = publishPattern(*relay_, "kivo-camera/room1/live", 120, true);
    ASSERT_TRUE(publisher_);
    ASSERT_TRUE(waitUntil([&] { return connections >= 2; }, seconds(30))) << "the player never reconnected";
    const int before = pictures;
    EXPECT_TRUE(waitUntil([&] { return pictures > before + 3; }, seconds(30)))
        << "no picture after the camera came back with HEVC";
    player->stop();
}

} // namespace
} // namespace velmora
