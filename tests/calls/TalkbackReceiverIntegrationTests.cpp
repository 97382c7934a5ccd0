// A talkback turn end to end: ffmpeg publishes an Opus tone as "talkback/<turn>" into the
// SRT relay stand-in, the receiver reads it and plays it into a private PipeWire, and
// pw-record hears it on the default sink's monitor. Also the headphone test and route
// changes against that PipeWire.
#include "Velmora/calls/TalkbackReceiver.h"

#include "Velmora/platform/AudioRoute.h"
#include "Velmora/platform/pipewire/PipeWireOwner.h"
#include "base/MainQueue.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/StartReports.h"
#include "tests/support/TestMedia.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/calls/CallVoices.h"
#include "tests/support/calls/FakeAudioParts.h"
#include "tests/support/calls/TalkbackReceivers.h"
#include "tests/support/pipewire/PrivatePipeWire.h"
#include "tests/support/srt/SRTRelay.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>

namespace velmora {
namespace {

using test::waitUntil;

const std::string turn = "3f2b8c1e-5d4a-4e6b-9c7d-2a1b0c9d8e7f";

// `speed` times real time (ffmpeg's -readrate).
std::unique_ptr<test::ChildProcess> publishTone(std::uint16_t port, double seconds, int speed)
{
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error", "-readrate", std::to_string(speed)};
    const std::string source =
        "sine=frequency=660:sample_rate=48000:duration=" + std::to_string(seconds) + ",volume=4";
    const std::string target = "srt://127.0.0.1:" + std::to_string(port) + "?streamid=publish:talkback/" + turn +
                               "&latency=120000&pkt_size=1316";
    for (const char* a : {"-f", "lavfi", "-i"}) args.emplace_back(a);
    args.push_back(source);
    for (const char* a : {"-ac", "1", "-c:a", "libopus", "-b:a", "64k", "-frame_duration", "20", "-f", "mpegts"})
        args.emplace_back(a);
    args.push_back(target);
    return std::make_unique<test::ChildProcess>(args);
}

class TalkbackReceiverIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (pipewire_.missingPrograms()) GTEST_SKIP() << pipewire_.failure();
        ASSERT_EQ(pipewire_.failure(), "");
        for (const char* program : {"ffmpeg", "pw-record"})
            if (!test::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
        // The program's PipeWire connection is this test's daemon, as the app installs its own
        // at start: one made for an earlier test's daemon, gone with it, would refuse streams
        // until a reconnection in the background found the new one.
        auto owner = PipeWireOwner::connect();
        ASSERT_TRUE(owner) << owner.error().message;
        PipeWireOwner::install(*owner);
        auto relay = test::SRTRelay::start({});
        ASSERT_TRUE(relay.ok()) << relay.error().message;
        relay_ = std::move(relay.value());
    }

    std::shared_ptr<TalkbackReceiver> makeReceiver()
    {
        TalkbackReceiver::Parts parts;
        parts.host = "127.0.0.1";
        parts.port = relay_->srtPort();
        return receivers_.track(TalkbackReceiver::create("talkback/" + turn, std::move(parts)));
    }

    // pw-record on the default sink's monitor, listening before anything plays.
    int startRecorder(const std::string& file)
    {
        const int recorder = test::startProcess({"pw-record", "--target", test::PrivatePipeWire::sinkName, "-P",
                                                 "{ stream.capture.sink=true }", "--rate", "48000", "--channels", "1",
                                                 "--format", "s16", file},
                                                pipewire_.environment());
        if (recorder <= 0 || !pipewire_.waitForNode("pw-record")) return -1;
        if (!waitUntil([&] { return test::readFile(file).size() > 44; }, std::chrono::seconds(60))) return -1;
        return recorder;
    }

    void TearDown() override
    {
        EXPECT_TRUE(receivers_.ended());
        PipeWireOwner::install(nullptr);
    }

    test::PrivatePipeWire pipewire_;
    test::TalkbackReceiverTracker receivers_;
    std::unique_ptr<test::SRTRelay> relay_;
    test::TemporaryDirectory dir_;
};

// Played in real time, the tone comes out of the default output at its own frequency. (Whether
// anything overflows depends on how promptly a loaded machine runs the graph, so it is not
// asked here; the flood test below covers the cap.)
TEST_F(TalkbackReceiverIntegrationTest, PlaysAPublishedTurnAtItsFrequency)
{
    const auto file = (dir_ / "heard.wav").string();
    const int recorder = startRecorder(file);
    ASSERT_GT(recorder, 0) << "pw-record did not start";

    auto receiver = makeReceiver();
    std::atomic<int> buffers{0};
    receiver->onAudio = [&] { ++buffers; };
    ASSERT_TRUE(test::startAndWait(*receiver).ok());
    // The receiver joins once the relay has the path, which a busy machine may make seconds
    // after the publisher starts, and hears only what is sent from then on: the tone lasts as
    // long as the test may wait for it, and ends with the test.
    auto publisher = publishTone(relay_->srtPort(), 120.0, 1);
    ASSERT_TRUE(waitUntil([&] { return buffers.load() >= 100; }, std::chrono::seconds(60))) << "buffers " << buffers.load();
    // Two seconds of the tone reach the recorder, however slowly the machine runs.
    ASSERT_TRUE(waitUntil(
        [&] {
            const auto heard = test::wavSamples(test::readFile(file));
            const auto start = test::firstLoud(heard, 0.2f);
            return start < heard.size() && heard.size() - start > 96000;
        },
        std::chrono::seconds(60)));
    test::stopProcess(recorder, 10);
    EXPECT_TRUE(receiver->playbackStarted());
    receiver->stop();

    const auto heard = test::wavSamples(test::readFile(file));
    const auto start = test::firstLoud(heard, 0.2f);
    const double frequency = test::toneFrequency(heard, start + 4800, start + 4800 + 48000);
    EXPECT_NEAR(frequency, 660.0, 3.0);
    EXPECT_GT(test::powerDb(heard, start + 4800, start + 52800), -12.0); // a half-scale tone is about -9 dB
}

// A publisher that sends four times faster than real time fills the 250 ms queue: the rest
// is dropped and counted, and logged at the first and every hundredth drop only.
TEST_F(TalkbackReceiverIntegrationTest, AFloodOverflowsTheQueueAndIsLoggedSparingly)
{
    test::LogCapture logs;
    auto publisher = publishTone(relay_->srtPort(), 30.0, 4);
    ASSERT_TRUE(waitUntil([&] { return relay_->pathsList().find("talkback/" + turn) != std::string::npos; },
                          std::chrono::seconds(60)));
    auto receiver = makeReceiver();
    std::atomic<int> packets{0};
    receiver->onLevel = [&](float) { ++packets; };
    ASSERT_TRUE(test::startAndWait(*receiver).ok());
    // Of every four packets that arrive, about one plays and three are dropped.
    ASSERT_TRUE(waitUntil([&] { return packets.load() >= 480; }, std::chrono::seconds(60))) << "packets " << packets.load();
    const auto overflows = receiver->overflowCount();
    receiver->stop();
    EXPECT_GE(overflows, 100);
    int lines = 0;
    for (const auto& line : logs.lines()) {
        if (line.rfind("[Talkback] playback queue overflow count=", 0) != 0) continue;
        ++lines;
        const auto count = std::stoll(line.substr(std::string("[Talkback] playback queue overflow count=").size()));
        EXPECT_TRUE(count == 1 || count % 100 == 0) << line;
    }
    EXPECT_EQ(lines, 1 + overflows / 100);
}

// The orderings of starts and stops that matter, each checked against what really runs: the
// relay's readers on the turn's path (a connection a stopped receiver left would show), the
// SRT reader's thread, the output's starts and whether it still plays, the audio decoded, and
// each start's report. A receiver plays one turn: it is never restarted, so a start after a
// stop, or a second start, reports an error and starts nothing more; only the one start of
// a receiver never stopped runs, with one connection and one output. Each start's report
// comes on the main queue, here only after the last step.
class TalkbackReceiverOrderings : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
        auto relay = test::SRTRelay::start({});
        ASSERT_TRUE(relay.ok()) << relay.error().message;
        relay_ = std::move(relay.value());
        MainQueue::drain();
    }
    void TearDown() override { EXPECT_TRUE(receivers_.ended()); }

    test::TalkbackReceiverTracker receivers_;
    std::unique_ptr<test::SRTRelay> relay_;
};

TEST_F(TalkbackReceiverOrderings, EachOrderingLeavesRunningOnlyWhatTheLastCallAsks)
{
    const std::string path = "talkback/" + turn;
    auto publisher = publishTone(relay_->srtPort(), 600.0, 1);
    ASSERT_TRUE(waitUntil([&] { return relay_->pathsList().find(path) != std::string::npos; }, std::chrono::seconds(60)))
        << "the publisher never reached the relay";
    enum class Step { holdOutput, start, stop, awaitOutputStarting, releaseOutput, awaitAudio };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool running;
        std::vector<std::optional<int>> reports; // each start's report: none for a success, or its error's code
    };
    using enum Step;
    constexpr int stopped = -999, startedBefore = -998;
    const Case cases[] = {
        {"stop before the queued start runs", {start, stop}, false, {stopped}},
        {"stop during the start", {holdOutput, start, awaitOutputStarting, stop, releaseOutput}, false, {stopped}},
        // The first start's report, delivered after the stop, says the turn no longer runs.
        {"start after stop", {start, awaitAudio, stop, start}, false, {stopped, startedBefore}},
        {"two starts", {start, start, awaitAudio}, true, {std::nullopt, startedBefore}},
        {"a late report after a newer request", {start, stop, start}, false, {stopped, startedBefore}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = std::make_shared<test::FakePlayerNode::Shared>();
        auto route = std::make_shared<test::FakeRouteMonitor::Shared>();
        std::promise<void> release;
        TalkbackReceiver::Parts parts;
        parts.host = "127.0.0.1";
        parts.port = relay_->srtPort();
        parts.node = std::make_unique<test::FakePlayerNode>(node);
        parts.route = std::make_unique<test::FakeRouteMonitor>(route);
        auto receiver = receivers_.track(TalkbackReceiver::create(path, std::move(parts)));
        std::atomic<int> packets{0};
        receiver->onLevel = [&packets](float) { ++packets; };
        test::StartReports reports;
        for (const Step step : c.steps) {
            switch (step) {
            case holdOutput: node->startGate = release.get_future().share(); break;
            case start: {
                const std::size_t index = reports.size();
                reports.emplace_back();
                receiver->start([&reports, index](Result<void> result) { reports[index] = std::move(result); });
                break;
            }
            case stop: receiver->stop(); break;
            case awaitOutputStarting: ASSERT_TRUE(waitUntil([&] { return node->startsEntered.load() == 1; })); break;
            case releaseOutput: release.set_value(); break;
            case awaitAudio: {
                const int before = packets.load();
                ASSERT_TRUE(waitUntil([&] { return packets.load() > before + 5; }, std::chrono::seconds(60))) << "no audio";
                break;
            }
            }
        }
        ASSERT_NO_FATAL_FAILURE(test::expectStartReports(reports, c.reports));
        EXPECT_FALSE(node->gateTimedOut.load());
        if (c.running) {
            const int before = packets.load();
            EXPECT_TRUE(waitUntil([&] { return packets.load() > before + 5; }, std::chrono::seconds(60))) << "started, but no audio";
            EXPECT_TRUE(waitUntil([&] { return relay_->readerCount(path) == 1; }))
                << relay_->readerCount(path) << " connections on the relay";
            EXPECT_EQ(test::threadsNamed("ora.srtreceiver"), 1) << "readers running";
            EXPECT_TRUE(node->started.load()) << "the output does not play";
            EXPECT_EQ(node->startsEntered.load(), 1) << "the output was started again under a running turn";
            receiver->stop();
        } else {
            EXPECT_TRUE(waitUntil([&] { return relay_->readerCount(path) == 0; }))
                << "a stopped receiver is still connected: " << relay_->readerCount(path);
            EXPECT_TRUE(waitUntil([] { return test::threadsNamed("ora.srtreceiver") == 0; })) << "a reader thread is left";
            EXPECT_TRUE(waitUntil([&] { return !node->started.load(); })) << "the output still plays";
        }
        // Once the reader's thread is gone nothing more is decoded.
        const int atStop = packets.load();
        receiver.reset();
        ASSERT_TRUE(receivers_.ended());
        EXPECT_TRUE(c.running || packets.load() == atStop) << "audio decoded after the stop";
        ASSERT_TRUE(waitUntil([&] { return relay_->readerCount(path) == 0; }));
        EXPECT_TRUE(waitUntil([] { return test::threadsNamed("ora.srtreceiver") == 0; }));
        EXPECT_FALSE(node->started.load());
    }
}

// The null sink is not headphones; a sink whose form factor is "headphone" is, once it is the
// default, and the receiver reports the change on the main queue.
TEST_F(TalkbackReceiverIntegrationTest, HeadphoneRouteFollowsTheDefaultSink)
{
    EXPECT_FALSE(isHeadphoneRoute());
    auto receiver = makeReceiver();
    std::atomic<int> changes{0};
    receiver->onRouteChange = [&] { ++changes; };
    ASSERT_TRUE(test::startAndWait(*receiver).ok());

    const std::string sink = "{ factory.name=support.null-audio-sink node.name=velmora-test-headphones "
                             "media.class=Audio/Sink object.linger=true audio.position=[MONO] "
                             "device.form-factor=headphone priority.session=2000 }";
    ASSERT_EQ(pipewire_.run({"pw-cli", "create-node", "adapter", sink}).exitCode, 0);
    ASSERT_TRUE(pipewire_.waitForNode("velmora-test-headphones"));
    ASSERT_EQ(pipewire_.run({"pw-metadata", "-n", "default", "0", "default.configured.audio.sink",
                             "{ \"name\": \"velmora-test-headphones\" }"})
                  .exitCode,
              0);
    EXPECT_TRUE(waitUntil([] { return isHeadphoneRoute(); }, std::chrono::seconds(60)));
    EXPECT_TRUE(MainQueue::runUntil([&] { return changes.load() > 0; }, std::chrono::seconds(60)));
    receiver->stop();
}

} // namespace
} // namespace velmora
