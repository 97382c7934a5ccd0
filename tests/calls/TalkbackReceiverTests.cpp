// The talkback receiver's play-out rules on a real Opus transport stream (made by ffmpeg)
// fed straight in, with a player node whose playing the test decides: the 30 ms cushion,
// the 12000-frame cap and its overflow log, stopping, and route changes.
#include "Velmora/calls/TalkbackReceiver.h"

#include "base/MainQueue.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/calls/FakeAudioParts.h"
#include "tests/support/calls/TalkbackReceivers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <optional>

namespace velmora {
namespace {

using test::FakePlayerNode;
using test::FakeRouteMonitor;

// Opus in MPEG-TS as ffmpeg writes it: 20 ms packets of a 440 Hz tone at half scale.
std::vector<std::uint8_t> opusTransportStream(double seconds)
{
    test::TemporaryDirectory dir;
    const auto file = (dir / "tone.ts").string();
    const auto source = "sine=frequency=440:sample_rate=48000:duration=" + std::to_string(seconds) + ",volume=4";
    const auto result = test::runProcess({"ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i", source, "-ac", "1",
                                          "-c:a", "libopus", "-b:a", "64k", "-frame_duration", "20", "-f", "mpegts",
                                          file});
    if (result.exitCode != 0) return {};
    return test::readFile(file);
}

class TalkbackReceiverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
        MainQueue::drain();
    }
    void TearDown() override { EXPECT_TRUE(receivers.ended()); }

    std::shared_ptr<TalkbackReceiver> make()
    {
        TalkbackReceiver::Parts parts;
        parts.host = "127.0.0.1";
        parts.port = 9; // nothing listens: the reader keeps redialling until stop()
        parts.node = std::make_unique<FakePlayerNode>(node);
        parts.route = std::make_unique<FakeRouteMonitor>(route);
        return receivers.track(TalkbackReceiver::create("talkback/6f1c0d8e-0000-4000-8000-000000000001", std::move(parts)));
    }

    // Feeds the stream in 188-byte packets, as small as the reader could hand them over.
    static void feed(TalkbackReceiver& receiver, const std::vector<std::uint8_t>& ts)
    {
        for (std::size_t at = 0; at < ts.size(); at += 188)
            receiver.receive({ts.begin() + long(at), ts.begin() + long(std::min(ts.size(), at + 188))});
    }

    std::shared_ptr<FakePlayerNode::Shared> node = std::make_shared<FakePlayerNode::Shared>();
    std::shared_ptr<FakeRouteMonitor::Shared> route = std::make_shared<FakeRouteMonitor::Shared>();
    test::TalkbackReceiverTracker receivers;
};

// The player starts with the packet that brings 30 ms (1440 frames) or more, not before:
// here with the second 20 ms packet. A turn with a single packet never starts it.
TEST_F(TalkbackReceiverTest, PlaysOnlyOnceThirtyMillisecondsAreQueued)
{
    const auto ts = opusTransportStream(0.4);
    ASSERT_FALSE(ts.empty());
    auto receiver = make();
    ASSERT_TRUE(test::startAndWait(*receiver).ok());
    feed(*receiver, ts);
    EXPECT_GT(receiver->pendingFrames(), 1440);
    EXPECT_TRUE(receiver->playbackStarted());
    EXPECT_EQ(node->scheduledAtPlay.load(), 1920);
    receiver->stop();

    node = std::make_shared<FakePlayerNode::Shared>();
    const auto single = opusTransportStream(0.005); // one packet (with the encoder's pre-skip)
    ASSERT_FALSE(single.empty());
    auto shortTurn = make();
    ASSERT_TRUE(test::startAndWait(*shortTurn).ok());
    feed(*shortTurn, single);
    EXPECT_LE(shortTurn->pendingFrames(), 960);
    EXPECT_FALSE(shortTurn->playbackStarted());
    EXPECT_FALSE(node->playing.load());
}

// With 11040 frames waiting a 960-frame packet is still taken (12000 in all); with 11041
// waiting the next is dropped and counted. The device plays 480 frames once twelve packets
// are queued, then 959 more once the thirteenth is.
TEST_F(TalkbackReceiverTest, CapsWhatWaitsAtTwelveThousandFrames)
{
    const auto ts = opusTransportStream(0.4);
    ASSERT_FALSE(ts.empty());
    node->consumed = [](std::int64_t scheduled) -> std::int64_t {
        if (scheduled >= 12 * 960 + 960) return 480 + 959;
        if (scheduled >= 12 * 960) return 480;
        return 0;
    };
    auto receiver = make();
    std::atomic<int> packets{0};
    receiver->onLevel = [&](float) { ++packets; };
    ASSERT_TRUE(test::startAndWait(*receiver).ok());
    feed(*receiver, ts);
    const auto overflows = receiver->overflowCount(); // waits for the queue
    ASSERT_GT(packets.load(), 14);
    EXPECT_EQ(node->scheduled.load(), 13 * 960);
    EXPECT_EQ(overflows, packets.load() - 13);
    EXPECT_EQ(receiver->pendingFrames(), 13 * 960 - (480 + 959));
}

// Drops are logged at the first and every hundredth, never per packet.
TEST_F(TalkbackReceiverTest, LogsTheFirstAndEveryHundredthOverflow)
{
    const auto ts = opusTransportStream(5.0); // about 250 packets, of which 12 fit
    ASSERT_FALSE(ts.empty());
    test::LogCapture logs;
    auto receiver = make();
    std::vector<float> levels;
    receiver->onLevel = [&](float level) { levels.push_back(level); };
    ASSERT_TRUE(test::startAndWait(*receiver).ok());
    feed(*receiver, ts);
    const auto overflows = receiver->overflowCount();
    ASSERT_GT(levels.size(), 212u);
    EXPECT_EQ(overflows, std::int64_t(levels.size()) - 12);
    std::vector<std::string> overflowLines;
    for (const auto& line : logs.lines())
        if (line.rfind("[Talkback] playback queue overflow", 0) == 0) overflowLines.push_back(line);
    ASSERT_EQ(overflowLines.size(), 3u);
    const std::string suffix = " read:talkback/6f1c0d8e-0000-4000-8000-000000000001";
    EXPECT_EQ(overflowLines[0], "[Talkback] playback queue overflow count=1" + suffix);
    EXPECT_EQ(overflowLines[1], "[Talkback] playback queue overflow count=100" + suffix);
    EXPECT_EQ(overflowLines[2], "[Talkback] playback queue overflow count=200" + suffix);
    receiver->stop();
    // Every packet reports its peak, dropped or not; a half-scale tone peaks near 0.5.
    EXPECT_NEAR(levels[100], 0.5f, 0.08f);
}

// stop() from the receiver's own queue returns (no self-wait), a second stop() does nothing,
// and what arrives afterwards is dropped.
TEST_F(TalkbackReceiverTest, StopsFromItsOwnQueueAndDropsLaterAudio)
{
    const auto ts = opusTransportStream(0.2);
    ASSERT_FALSE(ts.empty());
    auto receiver = make();
    std::weak_ptr<TalkbackReceiver> weak = receiver;
    receiver->onAudio = [weak] {
        if (auto self = weak.lock()) self->stop();
    };
    ASSERT_TRUE(test::startAndWait(*receiver).ok());
    feed(*receiver, ts);
    EXPECT_EQ(receiver->pendingFrames(), 0);
    EXPECT_EQ(node->schedules.load(), 1);
    EXPECT_FALSE(node->started.load());
    receiver->stop();
    feed(*receiver, ts);
    EXPECT_EQ(node->schedules.load(), 1);
}

// An output that cannot start fails start() with its own error.
TEST_F(TalkbackReceiverTest, StartFailsWithTheOutputsError)
{
    node->failStart = true;
    auto receiver = make();
    const auto started = test::startAndWait(*receiver);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error().message, "The output is gone.");
}

// start() and stop() waited on the receiver's queue and stop() joined the SRT reader's thread,
// on the GUI thread (the output's start asks the sound server; a join waits up to one connect
// attempt). Both now return while the queue is held inside the output; the outcome arrives on
// the main queue once it is let go, a stop asked for before the start reported wins, and an
// owner that lets go of a stopping receiver does not wait for it either: the receiver ends on
// its own queue.
TEST_F(TalkbackReceiverTest, StartAndStopReturnWhileTheOutputHoldsTheQueue)
{
    enum class Hold { start, stop };
    struct Case {
        const char* name;
        Hold hold;
        bool failStart;   // the output refuses to start
        bool stopEarly;   // stop() while the start is held
        bool expectOk;    // what the start reports
        bool runsAtEnd;   // the output still runs once everything settled
    } cases[] = {
        {"start reports once the output has started", Hold::start, false, false, true, true},
        {"a failing output reports its error later", Hold::start, true, false, false, false},
        {"a stop before the start reported wins", Hold::start, false, true, false, false},
        {"a stop while the output stops is not waited for", Hold::stop, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        node = std::make_shared<FakePlayerNode::Shared>();
        node->failStart = c.failStart;
        std::promise<void> release;
        (c.hold == Hold::start ? node->startGate : node->stopGate) = release.get_future().share();
        auto receiver = make();
        std::weak_ptr<TalkbackReceiver> weak = receiver;

        std::optional<Result<void>> outcome;
        receiver->start([&outcome](Result<void> result) { outcome = std::move(result); });
        if (c.hold == Hold::start) {
            ASSERT_TRUE(test::waitUntil([&] { return node->startsEntered.load() == 1; }));
            if (c.stopEarly) receiver->stop();
            MainQueue::drain();
            EXPECT_FALSE(outcome.has_value());
            release.set_value();
        } else {
            ASSERT_TRUE(MainQueue::runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(30)));
            receiver->stop();
            ASSERT_TRUE(test::waitUntil([&] { return node->stopsEntered.load() == 1; }));
            receiver.reset(); // the owner lets go while the queue is still inside the output's stop
            EXPECT_FALSE(weak.expired());
            release.set_value();
        }
        ASSERT_TRUE(MainQueue::runUntil([&] { return outcome.has_value(); }, std::chrono::seconds(30)));
        EXPECT_FALSE(node->gateTimedOut.load()) << "a call waited for the held queue";
        EXPECT_EQ(outcome->ok(), c.expectOk);
        if (c.failStart) {
            EXPECT_EQ(outcome->error().message, "The output is gone.");
        }
        if (receiver) {
            if (!c.stopEarly) {
                EXPECT_EQ(node->started.load(), c.runsAtEnd);
            }
            receiver->stop();
            receiver.reset();
        }
        // Every stop has run on the queue, and the receiver ended there.
        EXPECT_TRUE(test::waitUntil([&] { return weak.expired(); }));
        EXPECT_FALSE(node->started.load());
        EXPECT_GE(node->stopsEntered.load(), 1);
    }
}

// A route change reaches the owner on the main queue while the receiver runs, not after stop().
TEST_F(TalkbackReceiverTest, ReportsRouteChangesOnTheMainQueueUntilStopped)
{
    auto receiver = make();
    int changes = 0;
    receiver->onRouteChange = [&] {
        EXPECT_TRUE(MainQueue::isMainThread());
        ++changes;
    };
    ASSERT_TRUE(test::startAndWait(*receiver).ok());
    route->change();
    EXPECT_EQ(changes, 0); // not called on the monitor's thread
    MainQueue::drain();
    EXPECT_EQ(changes, 1);
    route->change();
    receiver->stop();
    MainQueue::drain();
    EXPECT_EQ(changes, 1);
}

TEST(TalkbackError, HasItsFixedText)
{
    EXPECT_EQ(makeError(TalkbackError::audioUnavailable).message, "Talkback audio is unavailable on this route.");
}

} // namespace
} // namespace velmora
