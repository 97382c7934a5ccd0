// The sender's queue, batching, pacing, back-off and latency rules, driven by a TestClock
// through a scripted caller bridge.
#include "Velmora/media/srt/SRTSender.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace velmora {
namespace {

using test::LogCapture;
using test::waitUntil;

// A caller bridge that records what the sender does and answers as scripted.
class ScriptedBridge final : public SRTCallerBridge {
public:
    int connect(const std::string&, int, int latency, const std::optional<std::string>& streamID, bool,
                std::function<bool()> cancelled) override
    {
        std::unique_lock lock(mutex_);
        latencies.push_back(latency);
        lastStreamID = streamID;
        ++connectsStarted;
        if (hangConnects) {
            // Like a peer that never answers: only the cancel question ends the wait.
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!cancelled() && std::chrono::steady_clock::now() < end) {
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                lock.lock();
            }
            ++connectsCancelled;
            return -1;
        }
        int handle = nextHandle++;
        if (!connectResults.empty()) {
            handle = connectResults.front();
            connectResults.pop_front();
        }
        if (handle >= 0) open.push_back(handle);
        return handle;
    }
    int send(int socket, const std::uint8_t* bytes, int length) override
    {
        std::lock_guard lock(mutex_);
        if (socket < 0) {
            error = 5004;
            return -1;
        }
        if (!sendFailures.empty()) {
            error = sendFailures.front();
            sendFailures.pop_front();
            return -1;
        }
        messages.emplace_back(bytes, bytes + length);
        return length;
    }
    int recv(int, std::uint8_t*, int) override { return -1; }
    void close(int socket) override
    {
        std::lock_guard lock(mutex_);
        if (socket < 0) return;
        std::erase(open, socket);
        if (clock) closedAt = clock->now();
        if (tellCloses)
            std::fprintf(stderr, "socket closed %s\n",
                         backlogQuestions == 0 ? "unasked" : lastUnacknowledged == 0 ? "acknowledged" : "unacknowledged");
    }
    std::optional<Backlog> backlog(int) override
    {
        std::lock_guard lock(mutex_);
        if (!backlogAnswer) return std::nullopt;
        ++backlogQuestions;
        const auto answer = backlogAnswer();
        lastUnacknowledged = answer ? answer->unacknowledged : -1;
        return answer;
    }
    std::optional<srt_wrapper_stats> stats(int socket) override
    {
        if (socket < 0) return std::nullopt;
        std::lock_guard lock(mutex_);
        srt_wrapper_stats s{};
        s.rtt = 12;
        s.bufferedMilliseconds = 40;
        // Like libsrt read with its clear flag: the counts since the previous read.
        s.packetsSent = std::exchange(unreadPacketsSent, 0);
        s.dropped = std::exchange(unreadDropped, 0);
        s.retransmissions = std::exchange(unreadRetransmissions, 0);
        return s;
    }
    int lastError() override
    {
        std::lock_guard lock(mutex_);
        return error;
    }
    std::string lastErrorText() override { return "scripted"; }

    template <class F>
    auto locked(F f)
    {
        std::lock_guard lock(mutex_);
        return f();
    }

    // Guarded by mutex_ (read through locked() while the sender runs).
    std::vector<int> latencies;
    std::optional<std::string> lastStreamID;
    std::deque<int> connectResults;
    std::deque<int> sendFailures;
    std::vector<std::vector<std::uint8_t>> messages;
    std::vector<int> open;
    bool hangConnects = false;
    // Answers the sender's backlog questions; unset: none, as from a bridge that cannot tell.
    std::function<std::optional<Backlog>()> backlogAnswer;
    int backlogQuestions = 0;
    int lastUnacknowledged = -1;
    const Clock* clock = nullptr; // stamps closedAt
    std::optional<Clock::TimePoint> closedAt;
    bool tellCloses = false; // each close says on standard error what the last answer was
    int connectsStarted = 0;
    int connectsCancelled = 0;
    int nextHandle = 10;
    int error = 0;
    int unreadPacketsSent = 0;
    int unreadDropped = 0;
    int unreadRetransmissions = 0;

private:
    std::mutex mutex_;
};

constexpr const char* kURL = "srt://relay.test:8890?streamid=publish:a&latency=200000";

class SRTSenderTest : public ::testing::Test {
protected:
    std::shared_ptr<SRTSender> makeSender(std::optional<std::int64_t> target = std::nullopt, int maxQueue = 2000,
                                          double reconnectTimeout = 15.0)
    {
        auto created = SRTSender::create(kURL, 200000, target, maxQueue, reconnectTimeout, clock, bridge);
        EXPECT_TRUE(created.ok());
        return created.value();
    }

    // By default a unit of its own, as a muxer's table: it does not wait for more to fill its message.
    SRTSender::Packet packet(std::uint8_t tag, Clock::Duration delay = {}, bool endsUnit = true)
    {
        SRTSender::Packet p;
        p.data.fill(tag);
        p.data[0] = 0x47;
        p.sendAfter = clock.now() + delay;
        p.metadata.endsUnit = endsUnit;
        return p;
    }

    // Lets the sender's queue finish what was posted, fires what is due on the clock, and
    // lets the queue run the fired ticks.
    void settle(SRTSender& sender, Clock::Duration advance = {})
    {
        sender.queuedPacketCount();
        clock.advance(advance);
        sender.queuedPacketCount();
    }

    std::size_t messageCount()
    {
        return bridge->locked([&] { return bridge->messages.size(); });
    }

    // After a failed send the next connect goes to the connector queue: wait until the
    // sender has taken its outcome.
    void awaitConnected(SRTSender& sender)
    {
        ASSERT_TRUE(waitUntil([&] { return sender.stats().has_value(); }));
    }

    TestClock clock;
    std::shared_ptr<ScriptedBridge> bridge = std::make_shared<ScriptedBridge>();
    LogCapture logs;
};

struct URLCase {
    const char* url;
    long expectedCode; // 0: accepted
    const char* streamID;
};

TEST_F(SRTSenderTest, URLsAreAcceptedOrRejectedByHostPortAndExactStreamIDItem)
{
    const URLCase cases[] = {
        {"srt://relay.test:8890?streamid=publish:a&latency=200000", 0, "publish:a"},
        {"srt://relay.test?streamid=publish:a", -1, nullptr},
        {"srt://:8890?streamid=publish:a", -1, nullptr},
        {"relay.test:8890?streamid=publish:a", -1, nullptr},
        {"srt://relay.test:8890?latency=1", -2, nullptr},
        {"srt://relay.test:8890?StreamID=publish:a", -2, nullptr},
        {"srt://relay.test:8890", -2, nullptr},
        {"srt://relay.test:8890?streamid", -2, nullptr},
        {"srt://relay.test:8890?streamid=", 0, ""},
        {"srt://relay.test:8890?latency=1&streamid=publish:a%2Flive&streamid=second", 0, "publish:a/live"},
        {"srt://[::1]:8890?streamid=read:b", 0, "read:b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto created = SRTSender::create(c.url, 200000, std::nullopt, 2000, 15.0, clock, bridge);
        if (c.expectedCode == 0) {
            ASSERT_TRUE(created.ok()) << created.error().message;
            EXPECT_EQ(created.value()->streamID(), std::optional<std::string>(c.streamID));
        } else {
            ASSERT_FALSE(created.ok());
            EXPECT_EQ(created.error().domain, "io.velmora.transport");
            EXPECT_EQ(created.error().code, c.expectedCode);
            EXPECT_EQ(created.error().message, c.expectedCode == -1 ? "SRT URL missing host or port"
                                                                     : "SRT URL missing streamid query item");
        }
    }
}

TEST_F(SRTSenderTest, QueueBoundAndPacingIntervalHaveTheirFloors)
{
    EXPECT_EQ(makeSender(std::nullopt, 10)->maxQueueSize(), 2000);
    auto large = makeSender(std::nullopt, 19946);
    EXPECT_EQ(large->maxQueueSize(), 19946);
    large->updateMaxQueueSize(500);
    EXPECT_EQ(large->maxQueueSize(), 2000);

    ASSERT_TRUE(makeSender(8000000)->batchInterval().has_value());
    EXPECT_DOUBLE_EQ(*makeSender(8000000)->batchInterval(), 0.001316);
    EXPECT_FALSE(makeSender(0)->batchInterval().has_value());
    EXPECT_FALSE(makeSender(std::nullopt)->batchInterval().has_value());
}

TEST_F(SRTSenderTest, StartPassesStreamIDAndLatencyAndFailsWhenTheFirstConnectFails)
{
    bridge->connectResults.push_back(-1);
    auto sender = makeSender();
    auto failed = sender->start();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().code, -1);
    EXPECT_EQ(failed.error().message, "Failed to open SRT socket");
    EXPECT_FALSE(sender->stats().has_value());

    ASSERT_TRUE(sender->start().ok());
    EXPECT_TRUE(sender->start().ok()); // running: no second connect
    bridge->locked([&] {
        EXPECT_EQ(bridge->connectsStarted, 2);
        EXPECT_EQ(bridge->latencies.back(), 200000);
        EXPECT_EQ(bridge->lastStreamID, std::optional<std::string>("publish:a"));
        return 0;
    });
    sender->stop();
    EXPECT_TRUE(bridge->locked([&] { return bridge->open.empty(); }));
}

// Nine due packets: seven leave at once as a full message. The short rest of two leaves with
// them when the ninth ends a unit; otherwise it waits for packets that fill its message, at
// most 2 ms; packets handed in meanwhile fill it.
TEST_F(SRTSenderTest, DuePacketsLeaveAsFullMessagesAndAShortRestOnlyAtAUnitEndOrAfterTwoMilliseconds)
{
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        bool ninthEndsUnit;
        int moreAfterOneMillisecond; // packets handed in 1 ms later
        std::vector<std::size_t> atOnce, afterOneMillisecond, afterTwoMilliseconds; // message sizes, cumulative
    };
    const Case cases[] = {
        {"unit end", true, 0, {1316, 376}, {1316, 376}, {1316, 376}},
        {"trickle, nothing more", false, 0, {1316}, {1316}, {1316, 376}},
        {"trickle, filled by the next hand-over", false, 5, {1316}, {1316, 1316}, {1316, 1316}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bridge->locked([&] {
            bridge->messages.clear();
            return 0;
        });
        auto sender = makeSender();
        ASSERT_TRUE(sender->start().ok());
        for (std::uint8_t i = 1; i <= 9; ++i) sender->send(packet(i, {}, c.ninthEndsUnit && i == 9));
        auto sizes = [&] {
            std::vector<std::size_t> out;
            for (const auto& m : bridge->locked([&] { return bridge->messages; })) out.push_back(m.size());
            return out;
        };
        settle(*sender);
        EXPECT_EQ(sizes(), c.atOnce);
        settle(*sender, milliseconds(1));
        for (int i = 0; i < c.moreAfterOneMillisecond; ++i) sender->send(packet(static_cast<std::uint8_t>(10 + i), {}, false));
        settle(*sender);
        EXPECT_EQ(sizes(), c.afterOneMillisecond);
        settle(*sender, milliseconds(1));
        EXPECT_EQ(sizes(), c.afterTwoMilliseconds);
        std::vector<std::uint8_t> tags;
        for (const auto& m : bridge->locked([&] { return bridge->messages; }))
            for (std::size_t off = 0; off < m.size(); off += 188) tags.push_back(m[off + 1]);
        std::vector<std::uint8_t> expected;
        for (std::uint8_t i = 1; i <= 9 + c.moreAfterOneMillisecond; ++i) expected.push_back(i);
        EXPECT_EQ(tags, expected) << "every packet once, in order";
        sender->stop();
    }
}

// Packets go out in sendAfter order (monotonic clock), equal times in arrival order, each not before its time.
TEST_F(SRTSenderTest, PacketsAreOrderedAndHeldUntilTheirMonotonicSendTime)
{
    auto sender = makeSender();
    ASSERT_TRUE(sender->start().ok());
    using std::chrono::milliseconds;
    sender->send(packet(3, milliseconds(20)));
    sender->send(packet(1, milliseconds(10)));
    sender->send(packet(2, milliseconds(10)));
    sender->send(packet(4, milliseconds(30)));
    settle(*sender);
    EXPECT_EQ(messageCount(), 0u);
    // One step per due time, so that each tick sees the clock at the time it was set for.
    std::vector<std::vector<std::uint8_t>> expected = {{1, 2}, {3}, {4}};
    for (std::size_t step = 0; step < expected.size(); ++step) {
        settle(*sender, milliseconds(10));
        const auto messages = bridge->locked([&] { return bridge->messages; });
        ASSERT_EQ(messages.size(), step + 1);
        std::vector<std::uint8_t> tags;
        for (std::size_t off = 0; off < messages[step].size(); off += 188) tags.push_back(messages[step][off + 1]);
        EXPECT_EQ(tags, expected[step]) << "step " << step;
    }
    sender->stop();
}

TEST_F(SRTSenderTest, OverflowDropsTheOldestPlusAHundredAndSaysHowMany)
{
    auto sender = makeSender(std::nullopt, 3000);
    ASSERT_TRUE(sender->start().ok());
    for (int i = 0; i < 2100; ++i) sender->send(packet(1, std::chrono::seconds(5)));
    sender->updateMaxQueueSize(2000);
    sender->send(packet(2, std::chrono::seconds(5)));
    EXPECT_EQ(sender->queuedPacketCount(), 1901u);
    EXPECT_EQ(logs.count("[SRTSender] WARNING: dropped 200 old packets (queue overflow)"), 1);
    sender->stop();
    EXPECT_EQ(sender->queuedPacketCount(), 0u);
}

// The fault: behind a stalled link the queue overflows again every hundred packets and each
// overflow printed its own line, some 200 a second. Now one line a second of the sender's
// clock says how many packets went since the previous line: together they count every one.
TEST_F(SRTSenderTest, OverflowLinesComeAtMostOnceASecondAndTogetherCountEveryDroppedPacket)
{
    auto sender = makeSender();
    ASSERT_TRUE(sender->start().ok());
    std::size_t handedIn = 0;
    auto stall = [&](int packets) {
        // Not due for a minute: nothing leaves, the queue only grows.
        for (int i = 0; i < packets; ++i, ++handedIn) sender->send(packet(1, std::chrono::seconds(60)));
        return sender->queuedPacketCount();
    };
    auto overflowLines = [&] {
        std::vector<std::size_t> counts;
        for (const auto& line : logs.lines()) {
            std::size_t n = 0;
            if (std::sscanf(line.c_str(), "[SRTSender] WARNING: dropped %zu old packets (queue overflow)", &n) == 1)
                counts.push_back(n);
        }
        return counts;
    };

    stall(2000 + 20 * 100); // some twenty overflows at one instant
    EXPECT_EQ(overflowLines().size(), 1u);
    clock.advance(std::chrono::milliseconds(900));
    stall(1000);
    EXPECT_EQ(overflowLines().size(), 1u) << "still within the second of the first line";

    clock.advance(std::chrono::milliseconds(100));
    std::size_t queued = 0;
    for (int i = 0; i < 200 && overflowLines().size() < 2; ++i) queued = stall(1);
    const auto counts = overflowLines();
    ASSERT_EQ(counts.size(), 2u);
    EXPECT_EQ(counts[0], 100u) << "the first overflow is told at once";
    EXPECT_EQ(counts[0] + counts[1], handedIn - queued) << "every dropped packet is counted in a line";
    sender->stop();
}

TEST_F(SRTSenderTest, WhileNotConnectedOnlyTheNewestFiftyAreKeptAndTheTrimIsLoggedOnce)
{
    auto sender = makeSender();
    for (int i = 0; i < 60; ++i) sender->send(packet(static_cast<std::uint8_t>(i)));
    EXPECT_EQ(sender->queuedPacketCount(), 50u);
    EXPECT_EQ(logs.count("[SRTSender] not connected; trimming queue to stay real-time"), 1);
}

TEST_F(SRTSenderTest, PacingSendsOneFullMessagePerTickPaddedWithNullPackets)
{
    auto sender = makeSender(8000000);
    ASSERT_TRUE(sender->start().ok());
    const auto interval = seconds(*sender->batchInterval());
    settle(*sender, interval);
    settle(*sender, interval);
    EXPECT_EQ(messageCount(), 0u) << "no padding before the first packet";

    sender->send(packet(1));
    settle(*sender, interval);
    auto messages = bridge->locked([&] { return bridge->messages; });
    ASSERT_EQ(messages.size(), 1u);
    ASSERT_EQ(messages[0].size(), 1316u);
    EXPECT_EQ(messages[0][1], 1);
    for (std::size_t off = 188; off < 1316; off += 188) {
        EXPECT_EQ(messages[0][off + 1], 0x1F);
        EXPECT_EQ(messages[0][off + 2], 0xFF);
    }
    settle(*sender, interval);
    messages = bridge->locked([&] { return bridge->messages; });
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1][1], 0x1F) << "a tick with nothing due sends seven null packets";
    sender->stop();
}

// Each pair of losses within 12 s of connecting raises the latency: 200000 → 400000 → 600000 → 900000
// → 1350000 → 1500000 (cap); a loss of another kind in between resets the count.
TEST_F(SRTSenderTest, RepeatedRapidLossesRaiseTheLatencyUpToItsCeiling)
{
    auto sender = makeSender();
    ASSERT_TRUE(sender->start().ok());
    auto loseConnection = [&](int code) {
        bridge->locked([&] { return (bridge->sendFailures.push_back(code), 0); });
        sender->send(packet(1));
        settle(*sender);
        settle(*sender, std::chrono::milliseconds(1300)); // the first retry comes within 1.2 s
        awaitConnected(*sender);
    };
    loseConnection(2001);
    loseConnection(1000); // not a connection loss: the count starts again
    loseConnection(2001);
    EXPECT_EQ(sender->currentLatency(), 200000);
    const int expected[] = {400000, 600000, 900000, 1350000, 1500000, 1500000};
    for (int latency : expected) {
        loseConnection(2001);
        loseConnection(2000);
        EXPECT_EQ(sender->currentLatency(), latency);
    }
    EXPECT_EQ(bridge->locked([&] { return bridge->latencies.back(); }), 1500000);
    EXPECT_EQ(logs.count("[SRTSender] adaptive latency bump: 200000µs -> 400000µs after repeated rapid disconnects"), 1);
    EXPECT_EQ(logs.count("[SRTSender] rapid disconnect hint: another publisher may be active on this stream"), 5);
    sender->stop();
}

TEST_F(SRTSenderTest, ALossLaterThanTwelveSecondsAfterConnectingIsNotRapid)
{
    auto sender = makeSender();
    ASSERT_TRUE(sender->start().ok());
    for (int i = 0; i < 2; ++i) {
        clock.advance(seconds(12.5));
        bridge->locked([&] { return (bridge->sendFailures.push_back(2001), 0); });
        sender->send(packet(1));
        settle(*sender);
        settle(*sender, std::chrono::milliseconds(1300));
        awaitConnected(*sender);
    }
    EXPECT_EQ(sender->currentLatency(), 200000);
    sender->stop();
}

// Attempts come after a jittered, doubling delay (at most 1 s × jitter in the first 5 s, then up to
// 10 s); the owner is told once, at the first scheduling that finds the timeout elapsed; attempts go on.
TEST_F(SRTSenderTest, ReconnectBacksOffAndTellsTheOwnerOnce)
{
    auto sender = makeSender(std::nullopt, 2000, 15.0);
    std::atomic<int> timeouts{0};
    std::atomic<bool> timeoutOnQueue{false};
    sender->onReconnectTimeout = [&] {
        timeouts.fetch_add(1);
        timeoutOnQueue = DispatchQueue::currentLabel() == "io.velmora.srt";
    };
    ASSERT_TRUE(sender->start().ok());
    bridge->locked([&] {
        bridge->sendFailures.push_back(2001);
        bridge->connectResults.assign(200, -1);
        return 0;
    });
    sender->send(packet(1));
    settle(*sender);
    const auto lost = clock.now();

    // Base delays 0.5, 1, 1, 1 ... (capped to 1 while the run is younger than 5 s), then the
    // doubled back-off capped to 10: find each attempt by advancing in 50 ms steps.
    std::vector<double> attemptTimes;
    while (attemptTimes.size() < 12) {
        clock.advance(std::chrono::milliseconds(50));
        sender->queuedPacketCount();
        const int attempts = logs.count("[SRTSender] connecting latency=") - 1; // the first was start's
        if (attempts != static_cast<int>(attemptTimes.size())) {
            attemptTimes.push_back(std::chrono::duration<double>(clock.now() - lost).count());
            // Let the failure come back and the next attempt be scheduled before time moves on.
            ASSERT_TRUE(waitUntil([&] { return logs.count("[SRTSender] connection FAILED: -1") == attempts; }));
            sender->queuedPacketCount();
        }
    }
    const double base[] = {0.5, 1, 1, 1, 1, 1, 10, 10, 10, 10, 10, 10};
    double previous = 0;
    std::size_t fastOnes = 0;
    for (std::size_t i = 0; i < attemptTimes.size(); ++i) {
        const double gap = attemptTimes[i] - previous;
        previous = attemptTimes[i];
        if (attemptTimes[i] <= 6.5) ++fastOnes;
        if (i < 2 || i >= 7) {
            EXPECT_GE(gap, base[i] * 0.8 - 0.051) << "attempt " << i;
            EXPECT_LE(gap, base[i] * 1.2 + 0.051) << "attempt " << i;
        } else {
            EXPECT_LE(gap, 10 * 1.2 + 0.051) << "attempt " << i;
        }
    }
    EXPECT_GE(fastOnes, 5u) << "the first five seconds retry at least once a second";
    EXPECT_EQ(timeouts.load(), 1);
    EXPECT_TRUE(timeoutOnQueue.load());
    sender->stop();
}

TEST_F(SRTSenderTest, StopWhileAnAttemptIsPendingLeavesItWithoutEffect)
{
    auto sender = makeSender();
    std::atomic<int> timeouts{0};
    sender->onReconnectTimeout = [&] { timeouts.fetch_add(1); };
    ASSERT_TRUE(sender->start().ok());
    bridge->locked([&] { return (bridge->sendFailures.push_back(2001), 0); });
    sender->send(packet(1));
    settle(*sender);
    const int connects = bridge->locked([&] { return bridge->connectsStarted; });
    sender->stop();
    settle(*sender, std::chrono::seconds(60));
    EXPECT_EQ(bridge->locked([&] { return bridge->connectsStarted; }), connects);
    EXPECT_EQ(timeouts.load(), 0);
    EXPECT_FALSE(sender->stats().has_value());
}

// A connect that hangs (peer silent until the library's timeout) must not hold up stats() or stop().
TEST_F(SRTSenderTest, StatsAndStopDoNotWaitForAHangingConnect)
{
    auto sender = makeSender();
    ASSERT_TRUE(sender->start().ok());
    bridge->locked([&] {
        bridge->sendFailures.push_back(2001);
        bridge->hangConnects = true;
        return 0;
    });
    sender->send(packet(1));
    settle(*sender);
    settle(*sender, std::chrono::milliseconds(1300));
    ASSERT_TRUE(waitUntil([&] { return bridge->locked([&] { return bridge->connectsStarted; }) == 2; }));
    EXPECT_FALSE(sender->stats().has_value());
    EXPECT_EQ(bridge->locked([&] { return bridge->connectsCancelled; }), 0) << "stats() returned while connecting";
    sender->stop();
    ASSERT_TRUE(waitUntil([&] { return bridge->locked([&] { return bridge->connectsCancelled; }) == 1; }));
}

TEST_F(SRTSenderTest, StopDuringTheFirstConnectEndsStartWithNotRunning)
{
    bridge->hangConnects = true;
    auto sender = makeSender();
    std::optional<Result<void>> started;
    std::thread starter([&] { started.emplace(sender->start()); });
    ASSERT_TRUE(waitUntil([&] { return bridge->locked([&] { return bridge->connectsStarted; }) == 1; }));
    sender->stop();
    starter.join();
    ASSERT_FALSE(started->ok());
    EXPECT_EQ(started->error().code, -999);
    EXPECT_EQ(started->error().message, "SRT sender is not running");
}

// Between two ticks of the pace (here one a second) a packet handed in late waits overdue.
TEST_F(SRTSenderTest, StatsReportTheOverdueSpanOfTheQueueWhenItIsLonger)
{
    auto sender = makeSender(10528);
    EXPECT_FALSE(sender->stats().has_value()) << "not connected";
    ASSERT_TRUE(sender->start().ok());
    settle(*sender); // the first tick: a message of null packets
    auto stats = sender->stats();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->rtt, 12);
    EXPECT_EQ(stats->bufferedMilliseconds, 40);

    sender->send(packet(1, std::chrono::milliseconds(-100))); // overdue; its tick has not run yet
    EXPECT_EQ(sender->stats()->bufferedMilliseconds, 100);
    settle(*sender, std::chrono::seconds(1));
    EXPECT_EQ(sender->queuedPacketCount(), 0u);
    EXPECT_EQ(sender->stats()->bufferedMilliseconds, 40);
    sender->stop();
}

// The frame report reads the statistics between two bitrate ticks; before, each read took the
// library's counts for itself and the loop missed the drops and retransmissions in between.
TEST_F(SRTSenderTest, EachStatsReaderSeesEveryCountSinceItsOwnPreviousRead)
{
    using Reader = SRTSender::StatsReader;
    auto sender = makeSender();
    ASSERT_TRUE(sender->start().ok());
    auto happen = [&](int sent, int dropped, int retransmitted) {
        bridge->locked([&] {
            bridge->unreadPacketsSent += sent;
            bridge->unreadDropped += dropped;
            bridge->unreadRetransmissions += retransmitted;
            return 0;
        });
    };
    happen(100, 2, 3);
    const auto report = sender->stats(Reader::diagnostics);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(report->dropped, 2);
    happen(50, 1, 0);
    const auto tick = sender->stats(Reader::adaptiveBitrate);
    ASSERT_TRUE(tick.has_value());
    EXPECT_EQ(tick->packetsSent, 150);
    EXPECT_EQ(tick->dropped, 3);
    EXPECT_EQ(tick->retransmissions, 3);
    EXPECT_EQ(tick->rtt, 12);
    const auto nextTick = sender->stats();
    ASSERT_TRUE(nextTick.has_value());
    EXPECT_EQ(nextTick->packetsSent, 0) << "counts are handed to a reader once";
    EXPECT_EQ(nextTick->dropped, 0);
    const auto nextReport = sender->stats(Reader::diagnostics);
    ASSERT_TRUE(nextReport.has_value());
    EXPECT_EQ(nextReport->dropped, 1);
    EXPECT_EQ(nextReport->packetsSent, 50);
    sender->stop();
}

TEST_F(SRTSenderTest, StartStopLoopLeavesNoSocketOpenAndNoCallbackAfterStop)
{
    auto sender = makeSender(8000000);
    std::atomic<int> timeouts{0};
    sender->onReconnectTimeout = [&] { timeouts.fetch_add(1); };
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(sender->start().ok());
        sender->send(packet(1));
        settle(*sender, std::chrono::milliseconds(2));
        sender->stop();
        EXPECT_TRUE(bridge->locked([&] { return bridge->open.empty(); }));
    }
    const auto sent = messageCount();
    settle(*sender, std::chrono::seconds(30));
    EXPECT_EQ(messageCount(), sent);
    EXPECT_EQ(timeouts.load(), 0);
}

// What was handed in before the stop leaves with it: a short rest still waiting to fill its
// message, and a packet not yet due.
TEST_F(SRTSenderTest, StopSendsEverythingHandedInBeforeIt)
{
    auto sender = makeSender();
    ASSERT_TRUE(sender->start().ok());
    for (std::uint8_t i = 1; i <= 9; ++i) sender->send(packet(i, {}, false));
    sender->send(packet(10, std::chrono::milliseconds(50)));
    sender->stop();
    std::vector<std::uint8_t> tags;
    for (const auto& m : bridge->locked([&] { return bridge->messages; }))
        for (std::size_t off = 0; off < m.size(); off += 188) tags.push_back(m[off + 1]);
    EXPECT_EQ(tags, (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(sender->queuedPacketCount(), 0u);
}

// The peer holds each packet for its latency before handing it on and forgets what it holds
// when the caller closes. So a stopped sender's socket stays open until the peer has
// acknowledged everything and its latency (200 ms here) and a second's grace have passed since
// the last send (1.2 s in all); a peer that never acknowledges gets 1 s more; a connection
// already gone closes at once.
TEST_F(SRTSenderTest, AStoppedSendersSocketClosesOnceThePeerCanHaveHandedOnItsTail)
{
    using std::chrono::milliseconds;
    struct Case {
        const char* name;
        std::optional<milliseconds> acknowledgedAfter; // after the stop; none: never
        bool gone;
        milliseconds closesAfter;
    };
    const Case cases[] = {
        {"acknowledged at once", milliseconds(0), false, milliseconds(1200)},
        {"acknowledged after 1.5 s", milliseconds(1500), false, milliseconds(1500)},
        {"never acknowledged", std::nullopt, false, milliseconds(2200)},
        {"connection gone", std::nullopt, true, milliseconds(0)},
    };
    bridge->clock = &clock;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::TimePoint stoppedAt = clock.now();
        bridge->locked([&] {
            bridge->closedAt.reset();
            bridge->backlogQuestions = 0;
            bridge->backlogAnswer = [&]() -> std::optional<SRTCallerBridge::Backlog> {
                if (c.gone) return std::nullopt;
                const bool acknowledged = c.acknowledgedAfter && clock.now() >= stoppedAt + *c.acknowledgedAfter;
                return SRTCallerBridge::Backlog{acknowledged ? 0 : 3, 200};
            };
            return 0;
        });
        auto sender = makeSender();
        ASSERT_TRUE(sender->start().ok());
        sender->send(packet(1));
        sender->stop();
        // One look at the backlog every 10 ms of the clock: step it a look at a time. Each look
        // is armed on the tail's queue (the first after the stop, the next after the answer):
        // time moves only once it waits, or a look armed late would come 10 ms later.
        const auto isOpen = [&] { return bridge->locked([&] { return !bridge->open.empty(); }); };
        for (int step = 0; step < 300 && isOpen(); ++step) {
            ASSERT_TRUE(waitUntil([&] { return clock.pendingCount() > 0 || !isOpen(); })) << "no look armed";
            const int asked = bridge->locked([&] { return bridge->backlogQuestions; });
            clock.advance(milliseconds(10));
            ASSERT_TRUE(waitUntil([&] { return bridge->locked([&] { return bridge->backlogQuestions; }) > asked || !isOpen(); }));
        }
        ASSERT_FALSE(isOpen());
        const auto closedAt = bridge->locked([&] { return bridge->closedAt; });
        ASSERT_TRUE(closedAt.has_value());
        EXPECT_EQ(std::chrono::duration_cast<milliseconds>(*closedAt - stoppedAt), c.closesAfter);
    }
    bridge->locked([&] {
        bridge->backlogAnswer = nullptr;
        return 0;
    });
}

// A stream started again goes on where its stopped run's tail is: a media server takes one
// publisher of a stream at a time, so that socket closes at the start, before the connect.
TEST_F(SRTSenderTest, AStreamStartedAgainClosesItsStoppedRunsTailFirst)
{
    bridge->locked([&] {
        bridge->backlogAnswer = [] { return std::optional<SRTCallerBridge::Backlog>({3, 200}); };
        return 0;
    });
    auto sender = makeSender();
    ASSERT_TRUE(sender->start().ok());
    sender->send(packet(1));
    sender->stop();
    ASSERT_EQ(bridge->locked([&] { return bridge->open; }), std::vector<int>{10}) << "the tail keeps its socket";
    auto other = SRTSender::create("srt://relay.test:8890?streamid=publish:b", 200000, std::nullopt, 2000, 15.0, clock,
                                   bridge)
                     .value();
    ASSERT_TRUE(other->start().ok());
    EXPECT_EQ(bridge->locked([&] { return bridge->open; }), (std::vector<int>{10, 11})) << "another stream's start";
    ASSERT_TRUE(sender->start().ok());
    EXPECT_EQ(bridge->locked([&] { return bridge->open; }), (std::vector<int>{11, 12}));
    sender->stop();
    other->stop();
    bridge->locked([&] {
        bridge->backlogAnswer = nullptr;
        return 0;
    });
    clock.advance(std::chrono::seconds(3)); // the tails' last looks find the connections gone
    EXPECT_TRUE(waitUntil([&] { return bridge->locked([&] { return bridge->open.empty(); }); }));
}

// Stops a sender whose peer acknowledges 100 ms after the stop, then ends the process.
[[noreturn]] void stopASenderAndExit()
{
    auto bridge = std::make_shared<ScriptedBridge>();
    bridge->tellCloses = true;
    const auto stoppedAt = std::chrono::steady_clock::now();
    bridge->backlogAnswer = [stoppedAt]() -> std::optional<SRTCallerBridge::Backlog> {
        const bool acknowledged = std::chrono::steady_clock::now() >= stoppedAt + std::chrono::milliseconds(100);
        return SRTCallerBridge::Backlog{acknowledged ? 0 : 3, 20};
    };
    auto sender = SRTSender::create(kURL, 20000, std::nullopt, 2000, 15.0, Clock::system(), bridge).value();
    if (!sender->start().ok()) std::exit(2);
    SRTSender::Packet p;
    p.data.fill(1);
    p.data[0] = 0x47;
    p.sendAfter = Clock::system().now();
    p.metadata.endsUnit = true;
    sender->send(p);
    sender->stop();
    std::exit(0);
}

// The process's end waits for a stopped sender's tail: its socket closes once acknowledged,
// not at the stop and not never.
TEST(SRTSenderTailAtExit, TheProcessEndWaitsForAStoppedSendersTail)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(stopASenderAndExit(), ::testing::ExitedWithCode(0), "socket closed acknowledged");
}

} // namespace
} // namespace velmora
