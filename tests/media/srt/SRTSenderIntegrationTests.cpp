// The sender against real peers on loopback: srt-live-transmit and ffmpeg as listeners, and
// the relay stand-in killed and restarted under it.
#include "Velmora/media/srt/SRTSender.h"
#include "bridge/srt_wrapper.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMedia.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/srt/SRTRelayProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

namespace velmora {
namespace {

using namespace test;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Hands packets to the sender stamped at a steady rate (as the muxer would), from a thread.
class PacedFeeder {
public:
    PacedFeeder(std::shared_ptr<SRTSender> sender, std::vector<TSPacketBytes> packets, double bitsPerSecond,
                bool loop = false)
        : thread_([=, this] {
              const auto interval = std::chrono::duration<double>(188.0 * 8 / bitsPerSecond);
              const auto start = Clock::system().now();
              std::size_t i = 0;
              while (!stop_ && (loop || i < packets.size())) {
                  SRTSender::Packet p;
                  p.data = packets[i % packets.size()];
                  p.sendAfter = start + std::chrono::duration_cast<Clock::Duration>(interval * static_cast<double>(i));
                  // Hand packets in shortly before they are due, in small runs, like a muxer does.
                  std::this_thread::sleep_until(p.sendAfter - milliseconds(5));
                  sender->send(p);
                  ++i;
              }
              done_ = true;
          })
    {
    }
    ~PacedFeeder()
    {
        stop_ = true;
        thread_.join();
    }
    bool done() const { return done_; }

private:
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

class SRTSenderIntegrationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps)";
        ASSERT_TRUE(writeTestStream(input_, 4));
        packets_ = readTransportPackets(input_);
        ASSERT_GT(packets_.size(), 1000u);
    }

    // Starts the sender once the peer listens (the peer reports no readiness of its own).
    std::shared_ptr<SRTSender> startSender(std::uint16_t port, const std::string& streamID, int latency = 200000,
                                           double reconnectTimeout = 15.0, std::function<void()> onReconnectTimeout = {})
    {
        auto created = SRTSender::create("srt://127.0.0.1:" + std::to_string(port) + "?streamid=" + streamID +
                                             "&latency=" + std::to_string(latency),
                                         latency, std::nullopt, 2000, reconnectTimeout);
        EXPECT_TRUE(created.ok());
        auto sender = created.value();
        sender->onReconnectTimeout = std::move(onReconnectTimeout);
        EXPECT_TRUE(waitUntil([&] { return sender->start().ok(); }, seconds(20)));
        return sender;
    }

    TemporaryDirectory folder_;
    std::string input_ = (folder_ / "input.ts").string();
    std::vector<TSPacketBytes> packets_;
    LogCapture logs_;
};

// srt-live-transmit writes what it receives to a file: the bytes arrive whole and in order,
// and the peer runs with the latency the sender asked for (1000000 µs = 1000 ms, above its own
// 20 ms; ample, so that a loaded machine does not make packets too late to deliver).
TEST_F(SRTSenderIntegrationTest, SrtLiveTransmitReceivesTheStreamWholeWithOurLatency)
{
    if (!haveProgram("srt-live-transmit")) GTEST_SKIP() << "srt-live-transmit is not installed";
    const std::uint16_t port = freeUDPPort();
    const std::string output = (folder_ / "received.ts").string();
    const std::string stats = (folder_ / "stats.json").string();
    ChildProcess::Options options;
    options.stdoutPath = output;
    ChildProcess peer({"srt-live-transmit", "-q", "-s:100", "-pf:json", "-statsout:" + stats,
                       "srt://:" + std::to_string(port) + "?mode=listener&latency=20", "file://con"},
                      options);
    auto sender = startSender(port, "publish:cam/one", 1000000);
    // The file, then two seconds of null packets: these carry the file's last bytes through
    // the peer's 1 s delivery delay and its 4 KiB output blocks.
    auto packets = packets_;
    TSPacketBytes null{};
    null.fill(0xFF);
    null[0] = 0x47;
    null[1] = 0x1F;
    null[2] = 0xFF;
    null[3] = 0x10;
    packets.insert(packets.end(), static_cast<std::size_t>(2 * 8e6 / (188 * 8)), null);
    {
        PacedFeeder feeder(sender, packets, 8e6);
        ASSERT_TRUE(waitUntil([&] { return feeder.done(); }, seconds(30)));
    }
    const auto expected = readFile(input_);
    ASSERT_TRUE(waitUntil([&] { return std::filesystem::file_size(output) >= expected.size(); }, seconds(20)))
        << std::filesystem::file_size(output) << " of " << expected.size() << " bytes";
    sender->stop();
    peer.stop(SIGTERM);
    auto received = readFile(output);
    ASSERT_GE(received.size(), expected.size());
    received.resize(expected.size());
    EXPECT_TRUE(received == expected) << "the received bytes differ from the sent file";
    std::ifstream statsFile(stats);
    std::string line;
    int tsbpdDelay = -1;
    while (std::getline(statsFile, line)) {
        const auto json = nlohmann::json::parse(line, nullptr, false);
        if (json.is_object() && json.contains("recv")) tsbpdDelay = json["recv"].value("msTsbPdDelay", -1);
    }
    EXPECT_EQ(tsbpdDelay, 1000);
}

// ffmpeg as the listener remuxes what arrives: every video and audio packet of the file is there.
TEST_F(SRTSenderIntegrationTest, FFmpegListenerReceivesEveryFrame)
{
    const std::uint16_t port = freeUDPPort();
    const std::string output = (folder_ / "ffmpeg.ts").string();
    ChildProcess peer({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i",
                       "srt://127.0.0.1:" + std::to_string(port) + "?mode=listener&latency=20000", "-map", "0",
                       "-c", "copy", "-f", "mpegts", output});
    auto sender = startSender(port, "publish:cam/two");
    {
        PacedFeeder feeder(sender, packets_, 8e6);
        ASSERT_TRUE(waitUntil([&] { return feeder.done(); }, seconds(30)));
    }
    // Give the last packets time to be acknowledged before the connection closes.
    ASSERT_TRUE(waitUntil([&] {
        const auto s = sender->stats();
        return s && s->bufferedMilliseconds == 0 && sender->queuedPacketCount() == 0;
    }));
    sender->stop();
    ASSERT_TRUE(peer.wait(seconds(20)).has_value()) << "ffmpeg did not end after the sender closed";

    auto countPackets = [](const std::string& file, const char* stream) {
        ChildProcess::Options options;
        options.stdoutPipe = true;
        ChildProcess probe({"ffprobe", "-v", "error", "-count_packets", "-select_streams", stream, "-show_entries",
                            "stream=nb_read_packets", "-of", "csv=p=0", file},
                           options);
        return probe.readLine().value_or("none");
    };
    EXPECT_EQ(countPackets(output, "v:0"), countPackets(input_, "v:0"));
    EXPECT_EQ(countPackets(output, "a:0"), countPackets(input_, "a:0"));
}

int publishedBytes(std::uint16_t apiPort, const std::string& path)
{
    const auto response = httpGet(apiPort, "/v3/paths/list");
    if (!response || response->first != 200) return -1;
    const auto json = nlohmann::json::parse(response->second, nullptr, false);
    if (!json.is_object()) return -1;
    for (const auto& item : json["items"])
        if (item["name"] == path) return item["bytesReceived"].get<int>();
    return -1;
}

// The relay vanishes mid-stream (SIGKILL): the sender notices, tells its owner once the
// reconnect timeout has passed, keeps trying, and publishes again once the relay is back.
TEST_F(SRTSenderIntegrationTest, ReconnectsAfterTheRelayIsKilledAndTellsTheOwnerOnce)
{
    auto relay = SRTRelayProcess::launch();
    ASSERT_TRUE(relay);
    const std::uint16_t port = relay->srtPort();
    std::atomic<int> timeouts{0};
    auto sender = startSender(port, "publish:cam/three", 200000, 2.0, [&] { timeouts.fetch_add(1); });
    PacedFeeder feeder(sender, packets_, 2e6, true);
    ASSERT_TRUE(waitUntil([&] { return publishedBytes(relay->apiPort(), "cam/three") > 0; }));

    relay->kill();
    // The peer's silence is noticed after libsrt's idle timeout; then the owner is told once
    // the attempts have run for the 2 s reconnect timeout.
    ASSERT_TRUE(waitUntil([&] { return timeouts.load() == 1; }, seconds(30)));
    EXPECT_EQ(logs_.count("[SRTSender] connected, socket="), 1);

    relay = SRTRelayProcess::launch(port);
    ASSERT_TRUE(relay);
    ASSERT_TRUE(waitUntil([&] { return publishedBytes(relay->apiPort(), "cam/three") > 0; }, seconds(30)));
    EXPECT_EQ(logs_.count("[SRTSender] connected, socket="), 2);
    EXPECT_EQ(timeouts.load(), 1);
    sender->stop();
}

// Ten restarts of the relay (closing its connections): each time the sender reconnects, and
// its threads and open files come back to what one connection needs.
TEST_F(SRTSenderIntegrationTest, TenRelayRestartsLeaveThreadsAndFilesBounded)
{
    auto relay = SRTRelayProcess::launch();
    ASSERT_TRUE(relay);
    const std::uint16_t port = relay->srtPort();
    auto sender = startSender(port, "publish:cam/four");
    PacedFeeder feeder(sender, packets_, 2e6, true);
    ASSERT_TRUE(waitUntil([&] { return publishedBytes(relay->apiPort(), "cam/four") > 0; }));
    const int baseThreads = threadCount();
    const int baseFiles = openFileCount();

    for (int restart = 1; restart <= 10; ++restart) {
        SCOPED_TRACE(restart);
        const int connected = logs_.count("[SRTSender] connected, socket=");
        relay->terminate();
        relay = SRTRelayProcess::launch(port);
        ASSERT_TRUE(relay);
        ASSERT_TRUE(waitUntil([&] { return logs_.count("[SRTSender] connected, socket=") == connected + 1; },
                              seconds(30)));
        ASSERT_TRUE(waitUntil([&] { return publishedBytes(relay->apiPort(), "cam/four") > 0; }, seconds(30)));
    }
    // libsrt reaps closed sockets (and their threads) in the background: wait for it.
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= baseThreads + 2; }, seconds(20)))
        << threadCount() << " threads, " << baseThreads << " before";
    EXPECT_TRUE(waitUntil([&] { return openFileCount() <= baseFiles + 2; }, seconds(20)))
        << openFileCount() << " open files, " << baseFiles << " before";
    sender->stop();
}

// The relay holds one publisher a path and lets it go only once it has seen it end. A start
// that finds the path held asks again for as long as a server may take to notice an earlier
// connection's end (a restart, a killed process of ours): refused when the path stays held,
// started as soon as it is let go.
TEST_F(SRTSenderIntegrationTest, AStartWaitsForTheServerToLetAnEarlierPublisherGo)
{
    auto relay = SRTRelayProcess::launch();
    ASSERT_TRUE(relay);
    const std::uint16_t port = relay->srtPort();
    const int earlier = srt_wrapper_connect_sender("127.0.0.1", port, 200000, "publish:cam/held");
    ASSERT_GE(earlier, 0);
    const auto makeSender = [&] {
        auto created = SRTSender::create("srt://127.0.0.1:" + std::to_string(port) + "?streamid=publish:cam/held",
                                         200000, std::nullopt, 2000, 15.0);
        EXPECT_TRUE(created.ok());
        return created.value();
    };
    const char* const retry = "[SRTSender] the media server still holds this stream for an earlier connection";

    // Held all through: refused, after more than one ask.
    auto refused = makeSender();
    const auto start = refused->start();
    EXPECT_FALSE(start.ok()) << "a stream another publisher holds was started";
    EXPECT_GE(logs_.count(retry), 2) << "the start did not ask again";
    refused->stop();

    // Stopped while the start waits to ask again: the start is answered as stopped, not as
    // started by a later ask, and the relay keeps its publisher.
    const int beforeStop = logs_.count(retry);
    auto stopped = makeSender();
    auto stopping = std::async(std::launch::async, [&] { return stopped->start(); });
    ASSERT_TRUE(waitUntil([&] { return logs_.count(retry) > beforeStop; }, seconds(30))) << "the start was not refused";
    stopped->stop();
    const auto answer = stopping.get();
    ASSERT_FALSE(answer.ok()) << "a start stopped while it waited reported a stream";
    EXPECT_EQ(answer.error().message, "SRT sender is not running");

    // Let go while the start waits: started, and the stream reaches the relay.
    const int asked = logs_.count(retry);
    auto sender = makeSender();
    auto started = std::async(std::launch::async, [&] { return sender->start(); });
    ASSERT_TRUE(waitUntil([&] { return logs_.count(retry) > asked; }, seconds(30))) << "the start was not refused";
    srt_wrapper_close(earlier);
    const auto result = started.get();
    ASSERT_TRUE(result.ok()) << result.error().message;
    PacedFeeder feeder(sender, packets_, 2e6, true);
    EXPECT_TRUE(waitUntil([&] { return publishedBytes(relay->apiPort(), "cam/held") > 0; }, seconds(30)));
    sender->stop();
}

} // namespace
} // namespace velmora
