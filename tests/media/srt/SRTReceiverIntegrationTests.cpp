// The receiver reading from the relay stand-in on loopback, with ffmpeg or our sender publishing.
#include "Velmora/media/srt/SRTReceiver.h"
#include "Velmora/media/srt/SRTSender.h"
#include "base/MainQueue.h"
#include "base/SwapLog.h"
#include "tests/media/PatternPublisher.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMedia.h"
#include "tests/support/ThreadsAtExit.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/srt/SRTRelay.h"

#include <gtest/gtest.h>
#include <srt/srt.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

using namespace test;
using std::chrono::seconds;

constexpr const char* receiverThreadName = "ora.srtreceiver";

class SRTReceiverIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = SRTRelay::start({});
        ASSERT_TRUE(started.ok()) << started.error().message;
        relay_ = std::move(started.value());
    }

    std::shared_ptr<SRTReceiver> makeReceiver(std::vector<std::string> streamIDs)
    {
        auto receiver = SRTReceiver::create("127.0.0.1", relay_->srtPort(), std::move(streamIDs), 120000);
        receiver->onData = [this](std::vector<std::uint8_t> message) {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
        };
        receiver->onConnectedChange = [this](bool connected) {
            std::lock_guard lock(mutex_);
            changes_.push_back(connected);
        };
        return receiver;
    }

    // Our sender publishing `path` without sending anything yet.
    std::shared_ptr<SRTSender> publish(const std::string& path)
    {
        auto sender = SRTSender::create("srt://127.0.0.1:" + std::to_string(relay_->srtPort()) +
                                            "?streamid=publish:" + path,
                                        120000, std::nullopt, 2000, 15.0)
                          .value();
        EXPECT_TRUE(sender->start().ok());
        return sender;
    }

    std::size_t messageCount()
    {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    std::vector<bool> changes()
    {
        std::lock_guard lock(mutex_);
        return changes_;
    }

    // Log lines that start with `prefix`, in order.
    std::vector<std::string> linesStarting(const std::string& prefix)
    {
        std::vector<std::string> out;
        for (const auto& l : logs_.lines())
            if (l.rfind(prefix, 0) == 0) out.push_back(l);
        return out;
    }

    LogCapture logs_;
    std::unique_ptr<SRTRelay> relay_;
    std::mutex mutex_; // guards messages_ and changes_
    std::vector<std::vector<std::uint8_t>> messages_;
    std::vector<bool> changes_;
};

// ffmpeg publishes into the relay; the receiver tries "read:cam" (rejected), reads through
// "read:cam/live", and after the publisher comes back tries that candidate first.
TEST_F(SRTReceiverIntegrationTest, ReadsAnFFmpegPublicationThroughTheReadCandidates)
{
    if (!haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps)";
    TemporaryDirectory folder;
    const std::string file = (folder / "source.ts").string();
    ASSERT_TRUE(writeTestStream(file, 4));
    const std::string target = "srt://127.0.0.1:" + std::to_string(relay_->srtPort()) +
                               "?streamid=publish:cam/live&latency=120000&pkt_size=1316";
    auto publisher = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", file,
                                 "-c", "copy", "-f", "mpegts", target});
    ASSERT_TRUE(waitUntil([&] { return relay_->pathsList().find("cam/live") != std::string::npos; }, seconds(40)));

    auto receiver = makeReceiver({"read:cam", "read:cam/live"});
    receiver->start();
    ASSERT_TRUE(waitUntil([&] { return messageCount() >= 50; }, seconds(40)));
    EXPECT_EQ(receiver->preferredIndex(), 1);
    EXPECT_EQ(logs_.count("[SRTReceiver] rejected streamid=read:cam"), 1);
    EXPECT_EQ(logs_.count("[SRTReceiver] connected via streamid=read:cam/live socket="), 1);
    {
        std::lock_guard lock(mutex_);
        for (const auto& m : messages_) {
            ASSERT_TRUE(m.size() % 188 == 0 && m.size() <= 1316) << m.size();
            for (std::size_t off = 0; off < m.size(); off += 188) ASSERT_EQ(m[off], 0x47);
        }
    }

    // The publisher leaves: the relay closes the readers; the receiver reports the loss and
    // comes back through the candidate that worked, once a publisher is there again.
    publisher->stop(SIGKILL);
    publisher.reset();
    ASSERT_TRUE(waitUntil([&] { return changes().size() >= 2; }, seconds(40)));
    EXPECT_EQ(changes()[1], false);
    ASSERT_TRUE(waitUntil([&] { return linesStarting("[SRTReceiver] connecting to ").size() >= 3; }));
    const auto connectingAfterLoss = linesStarting("[SRTReceiver] connecting to ");
    EXPECT_NE(connectingAfterLoss[2].find("streamID=read:cam/live"), std::string::npos) << connectingAfterLoss[2];

    publisher = std::make_unique<ChildProcess>(
        std::vector<std::string>{"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-stream_loop", "-1", "-i", file,
                                 "-c", "copy", "-f", "mpegts", target});
    ASSERT_TRUE(waitUntil([&] { return changes().size() >= 3; }, seconds(40)));
    EXPECT_EQ(logs_.count("[SRTReceiver] connected via streamid=read:cam/live socket="), 2);
    receiver->stop();
}

// stop() while the thread is blocked in a receive: the receive ends with an error, the loss
// is reported before stop() returns, no pause and no new connect follow, the loop ends.
TEST_F(SRTReceiverIntegrationTest, StopEndsABlockedReceiveAtOnce)
{
    auto sender = publish("quiet");
    auto receiver = makeReceiver({"read:quiet"});
    receiver->start();
    ASSERT_TRUE(waitUntil([&] { return changes().size() == 1; }));
    const int connects = logs_.count("[SRTReceiver] connecting to ");
    receiver->stop();
    // The thread is joined on the receiver's control queue, after stop() has returned.
    EXPECT_TRUE(waitUntil([&] { return logs_.count("[SRTReceiver] loop ended") == 1; }));
    EXPECT_EQ(changes(), (std::vector<bool>{true})) << "no callback after stop()";
    EXPECT_EQ(logs_.count("[SRTReceiver] recv error, reconnecting"), 1);
    EXPECT_EQ(logs_.count("[SRTReceiver] connecting to "), connects);
    EXPECT_TRUE(waitUntil([] { return threadsNamed(receiverThreadName) == 0; })); // the kernel drops a joined thread a moment later
    sender->stop();
}

// A second start() while running starts no second thread; after stop() a start() runs again.
TEST_F(SRTReceiverIntegrationTest, OneThreadPerReceiverWhateverTheStarts)
{
    auto receiver = makeReceiver({"read:nobody"});
    receiver->start();
    receiver->start();
    receiver->start();
    // Started on the receiver's control queue, after start() has returned. While it connects,
    // libsrt lends the thread the names of the threads it starts, so a count by name is only
    // read once the loops have ended; each loop logs its end, so a second one shows there.
    ASSERT_TRUE(waitUntil([&] { return logs_.count("[SRTReceiver] connecting to ") >= 1; }));
    receiver->stop();
    ASSERT_TRUE(waitUntil([&] { return logs_.count("[SRTReceiver] loop ended") >= 1; }));
    EXPECT_TRUE(waitUntil([] { return threadsNamed(receiverThreadName) == 0; })); // the kernel drops a joined thread a moment later
    EXPECT_EQ(logs_.count("[SRTReceiver] loop ended"), 1);
    receiver->start();
    ASSERT_TRUE(waitUntil([&] { return logs_.count("[SRTReceiver] connecting to ") >= 2; }));
    receiver->stop();
    ASSERT_TRUE(waitUntil([&] { return logs_.count("[SRTReceiver] loop ended") >= 2; }));
    EXPECT_TRUE(waitUntil([] { return threadsNamed(receiverThreadName) == 0; }));
    EXPECT_EQ(logs_.count("[SRTReceiver] loop ended"), 2);
}

TEST_F(SRTReceiverIntegrationTest, AnEmptyCandidateListIsTriedAsOneEmptyStreamID)
{
    auto receiver = makeReceiver({});
    ASSERT_EQ(receiver->streamIDs(), std::vector<std::string>{""});
    receiver->start();
    const std::string connecting =
        "[SRTReceiver] connecting to 127.0.0.1:" + std::to_string(relay_->srtPort()) + " streamID=";
    ASSERT_TRUE(waitUntil([&] { return logs_.count("[SRTReceiver] rejected streamid=") >= 1; }));
    receiver->stop();
    const auto lines = linesStarting("[SRTReceiver] connecting to ");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], connecting);
    EXPECT_TRUE(changes().empty()) << "no connection, no report";
}

// Return-media paths write a swap line before and after each connect, into the swap log file.
TEST_F(SRTReceiverIntegrationTest, ReturnPathsAreTracedInTheSwapLog)
{
    // The swap log lives in the Documents folder of $HOME: give this test process its own.
    TemporaryDirectory home;
    setenv("HOME", home.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    auto receiver = makeReceiver({"read:room/return-voice"});
    receiver->start();
    ASSERT_TRUE(waitUntil([&] {
        return logs_.count("[swap] reader connection result=rejected path=read:room/return-voice") >= 1;
    }));
    auto sender = publish("room/return-voice");
    ASSERT_TRUE(waitUntil([&] { return changes().size() == 1; }));
    receiver->stop();
    sender->stop();
    EXPECT_GE(logs_.count("[swap] reader connecting host=127.0.0.1 path=read:room/return-voice"), 2);
    EXPECT_EQ(logs_.count("[swap] reader connection result=accepted path=read:room/return-voice"), 1);

    SwapLog::shared().waitUntilWritten();
    const auto file = readFile((home / "Documents" / "swap.log").string());
    const std::string text(file.begin(), file.end());
    EXPECT_NE(text.find("[swap] reader connecting host=127.0.0.1 path=read:room/return-voice"), std::string::npos) << text;
    EXPECT_NE(text.find("[swap] reader connection result=accepted path=read:room/return-voice"), std::string::npos) << text;
}

// Start and stop in a loop, connected or not, stopped from the owner or from a callback: no
// callback after stop() returns and no thread left behind.
TEST_F(SRTReceiverIntegrationTest, StartStopLoopsLeaveNoThreadAndNoLateCallback)
{
    auto sender = publish("loop");
    for (int i = 0; i < 10; ++i) {
        auto receiver = makeReceiver(i % 2 ? std::vector<std::string>{"read:loop"} : std::vector<std::string>{"read:none"});
        receiver->start();
        if (i % 2) {
            ASSERT_TRUE(waitUntil([&] { return changes().size() % 2 == 1; }));
        }
        receiver->stop();
        const auto seen = changes().size();
        EXPECT_TRUE(waitUntil([] { return threadsNamed(receiverThreadName) == 0; })); // the kernel drops a joined thread a moment later
        EXPECT_EQ(changes().size(), seen);
    }
    // Stopped from inside its own callback: the thread makes no further call. (A stop() made
    // before its start had run left no loop to end above.)
    const int ended = logs_.count("[SRTReceiver] loop ended");
    auto receiver = makeReceiver({"read:loop"});
    std::atomic<int> callsAfterStop{0};
    std::atomic<bool> stopped{false};
    std::weak_ptr<SRTReceiver> weak = receiver;
    receiver->onConnectedChange = [&, weak](bool) {
        if (stopped) {
            callsAfterStop.fetch_add(1);
            return;
        }
        stopped = true;
        if (auto self = weak.lock()) self->stop();
    };
    receiver->start();
    ASSERT_TRUE(waitUntil([&] { return logs_.count("[SRTReceiver] loop ended") == ended + 1; }));
    receiver.reset();
    EXPECT_EQ(callsAfterStop.load(), 0);
    EXPECT_TRUE(waitUntil([&] { return threadsNamed(receiverThreadName) == 0; }));
    sender->stop();
}


// The orderings of starts and stops that matter, each checked against what really runs: the
// relay's readers on a path ffmpeg publishes (a connection a stopped receiver left would
// show), the receiver's thread, the messages, and each start's report. The last call decides:
// a stopped receiver has no connection and no thread, and calls back nothing after stop();
// a started one has one connection, whatever came before. Each start's report comes on the
// main queue, here only after the last step: one overtaken by a later stop or start reports
// false, the newest what runs. Once the receiver is gone, no thread it started runs on.
TEST_F(SRTReceiverIntegrationTest, OrderingsOfStartsAndStops)
{
    if (!ChildProcess::available("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps)";
    const std::string path = "orderings/live";
    auto publisher = publishPattern(*relay_, path);
    ASSERT_TRUE(publisher);
    enum class Step { start, stop, awaitConnecting, awaitData };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool running;
        std::vector<bool> reports;     // each start's report, in the order of the starts
        std::vector<bool> connections; // the connection reports (none after a stop)
    };
    using enum Step;
    const Case cases[] = {
        {"stop before the queued start runs", {start, stop}, false, {false}, {}},
        {"stop during the start", {start, awaitConnecting, stop}, false, {false}, {}},
        {"start after stop", {start, awaitData, stop, start, awaitData}, true, {false, true}, {true, true}},
        {"two starts", {start, start, awaitData}, true, {false, true}, {true}},
        {"a late report after a newer request", {start, stop, start}, true, {false, true}, {true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex_);
            messages_.clear();
            changes_.clear();
        }
        const auto threadsBefore = test::otherThreads();
        auto receiver = makeReceiver({"read:" + path});
        std::vector<std::optional<bool>> reports;
        const int connects = logs_.count("[SRTReceiver] connecting to ");
        for (const Step step : c.steps) {
            switch (step) {
            case start: {
                const std::size_t index = reports.size();
                reports.emplace_back();
                receiver->start([&reports, index](bool running) { reports[index] = running; });
                break;
            }
            case stop: receiver->stop(); break;
            case awaitConnecting:
                ASSERT_TRUE(waitUntil([&] { return logs_.count("[SRTReceiver] connecting to ") > connects; }));
                break;
            case awaitData: {
                const std::size_t before = messageCount();
                ASSERT_TRUE(waitUntil([&] { return messageCount() > before + 5; })) << "no data";
                break;
            }
            }
        }
        ASSERT_TRUE(MainQueue::runUntil(
            [&] { return std::all_of(reports.begin(), reports.end(), [](const auto& r) { return r.has_value(); }); },
            std::chrono::seconds(30)))
            << "a start never reported";
        std::vector<bool> reported;
        for (const auto& r : reports) reported.push_back(*r);
        EXPECT_EQ(reported, c.reports);
        if (c.running) {
            const std::size_t before = messageCount();
            EXPECT_TRUE(waitUntil([&] { return messageCount() > before + 5; })) << "started, but no data";
            EXPECT_TRUE(waitUntil([&] { return relay_->readerCount(path) == 1; }))
                << relay_->readerCount(path) << " connections on the relay";
            EXPECT_EQ(changes(), c.connections);
            receiver->stop();
        } else {
            const std::size_t messagesAtStop = messageCount();
            const auto changesAtStop = changes();
            EXPECT_TRUE(waitUntil([&] { return relay_->readerCount(path) == 0; }))
                << "a stopped receiver is still connected: " << relay_->readerCount(path);
            EXPECT_TRUE(waitUntil([] { return threadsNamed(receiverThreadName) == 0; })) << "a receiver thread is left";
            EXPECT_EQ(messageCount(), messagesAtStop) << "data after stop() returned";
            EXPECT_EQ(changes(), changesAtStop) << "reports after stop() returned";
        }
        ASSERT_TRUE(waitUntil([&] { return relay_->readerCount(path) == 0; }));
        EXPECT_TRUE(waitUntil([] { return threadsNamed(receiverThreadName) == 0; }));
        receiver.reset();
        // libsrt's threads serve the relay stand-in's sockets too; a connection the receiver
        // left shows on the relay (above).
        EXPECT_EQ(test::threadsLeftSince(threadsBefore, {"SRT:"}), std::vector<std::string>{})
            << "threads the receiver left running";
    }
}

// libsrt's own bridge, whose connect tells once it is under way inside libsrt (it asks its
// cancel question there), and once cancelled stays inside for a further second, as a connect
// still closing its socket does, looking out for libsrt's cleanup meanwhile: that must not
// come while a connect is under way. `sentinel` is a libsrt socket that lives as long as
// libsrt does.
class ConnectWatch final : public SRTCallerBridge {
public:
    int connect(const std::string& host, int port, int latency, const std::optional<std::string>& streamID,
                bool isSender, std::function<bool()> cancelled) override
    {
        return real_->connect(host, port, latency, streamID, isSender, [this, cancelled] {
            std::call_once(asked_, [this] { inside_.set_value(); });
            if (!cancelled()) return false;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
            while (std::chrono::steady_clock::now() < end) {
                if (srt_getsockstate(sentinel) != SRTS_INIT) {
                    std::fputs("libsrt was cleaned up while a receiver was still connecting\n", stderr);
                    std::_Exit(3);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            return true;
        });
    }
    int send(int socket, const std::uint8_t* bytes, int length) override { return real_->send(socket, bytes, length); }
    int recv(int socket, std::uint8_t* buffer, int capacity) override { return real_->recv(socket, buffer, capacity); }
    void close(int socket) override { real_->close(socket); }
    std::optional<srt_wrapper_stats> stats(int socket) override { return real_->stats(socket); }
    int lastError() override { return real_->lastError(); }
    std::string lastErrorText() override { return real_->lastErrorText(); }

    void waitUntilInside() { inside_.get_future().wait(); }

    std::atomic<SRTSOCKET> sentinel{SRT_INVALID_SOCK};

private:
    std::shared_ptr<SRTCallerBridge> real_ = SRTCallerBridge::libsrt();
    std::once_flag asked_;
    std::promise<void> inside_;
};

// The process ends right after stopping a receiver whose connect is still under way in libsrt
// (a viewer closed while its stream was being dialled): the exit waits for that connect to
// end before libsrt's cleanup frees the library's sockets (which crashed the process), also
// when the process's first stop came before any thread had used libsrt. In a child process,
// so that libsrt starts afresh and the exit is a real one.
TEST(SRTReceiverAtExit, AConnectStillUnderWayEndsBeforeLibSRTsCleanup)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto exitWhileConnecting = [] {
        // Nothing listens on the discard port: the connect goes on until it is cancelled.
        SRTReceiver::create("127.0.0.1", 9, {"read:first"}, 120000)->stop();
        auto bridge = std::make_shared<ConnectWatch>();
        auto receiver = SRTReceiver::create("127.0.0.1", 9, {"read:none"}, 120000, bridge);
        receiver->start();
        bridge->waitUntilInside();
        bridge->sentinel = srt_create_socket();
        receiver->stop();
        std::exit(0);
    };
    EXPECT_EXIT(exitWhileConnecting(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace velmora
