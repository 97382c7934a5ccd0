// The relay stand-in: stream-id routing, the paths list of the control API, and the program.
#include "Velmora/media/srt/SRTReceiver.h"
#include "Velmora/media/srt/SRTSender.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestMedia.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/srt/SRTRelay.h"
#include "tests/support/srt/SRTRelayProcess.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace velmora {
namespace {

using namespace test;

// Gives each test its own relay on free ports, with helpers to connect a caller and to read the
// paths list.
class SRTRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto started = SRTRelay::start({});
        // A failed start leaves relay_ null; the fatal failure in SetUp keeps the test body from
        // running and using it.
        ASSERT_TRUE(started.ok()) << started.error().message;
        relay_ = std::move(started.value());
    }

    // Connects a caller with the given stream id, whether it publishes or reads. A refused
    // handshake comes back as the error of start(); a sender that did connect is the test's to
    // stop.
    Result<std::shared_ptr<SRTSender>> publisher(const std::string& streamID)
    {
        auto sender = SRTSender::create("srt://127.0.0.1:" + std::to_string(relay_->srtPort()) +
                                            "?streamid=" + streamID,
                                        120000, std::nullopt, 2000, 15.0)
                          .value();
        if (auto started = sender->start(); !started.ok()) return started.error();
        return sender;
    }

    nlohmann::json pathsList()
    {
        const auto response = httpGet(relay_->apiPort(), "/v3/paths/list");
        EXPECT_TRUE(response.has_value());
        // EXPECT_TRUE does not leave the function, so a missing response has to return here, as
        // null JSON, before it is dereferenced below.
        if (!response) return {};
        EXPECT_EQ(response->first, 200);
        return nlohmann::json::parse(response->second);
    }

    // Declared before relay_ and so destroyed after it: the capture is still there while the relay
    // shuts down.
    LogCapture logs_;
    std::unique_ptr<SRTRelay> relay_;
};

TEST_F(SRTRelayTest, AnEmptyRelayListsNoPathsAndAnswersOtherTargetsWithNotFound)
{
    EXPECT_EQ(pathsList(), nlohmann::json::parse(R"({"pageCount":0,"itemCount":0,"items":[]})"));
    const auto other = httpGet(relay_->apiPort(), "/v3/config/global/get");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->first, 404);
}

// One publisher per path; readers only of a published path; other stream ids are refused.
TEST_F(SRTRelayTest, StreamIDsAreRoutedAndRefusedDuringTheHandshake)
{
    // Holds the path through the whole loop: that makes "publish:cam" a duplicate and gives
    // "read:cam" a path to read.
    auto first = publisher("publish:cam");
    ASSERT_TRUE(first.ok());
    const struct {
        const char* streamID;
        bool accepted;
    } cases[] = {
        {"publish:cam", false},      // second publisher of the same path
        {"publish:other", true},
        {"read:cam", true},
        {"read:missing", false},
        {"watch:cam", false},
        {"", false},
        {"publish:", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.streamID);
        auto result = publisher(c.streamID); // a caller is a caller: the relay decides by stream id
        EXPECT_EQ(result.ok(), c.accepted);
        if (result.ok()) result.value()->stop();
    }
    first.value()->stop();
}

// On a busy machine the relay's accept loop takes a connected socket after the caller's connect
// has returned: the path is still the first publisher's, and its readers are let in.
TEST_F(SRTRelayTest, APathIsTheFirstPublishersWhenTheAcceptLoopRunsLate)
{
    // These three make a gate that the hook below waits at. The hook holds them by reference, so
    // they must outlive the relay's accept loop.
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false; // guarded by mutex
    // The fixture's relay was started without a hook, so it is replaced by one that has the gate.
    relay_.reset();
    SRTRelay::Options options;
    options.beforeAdmit = [&] {
        std::unique_lock lock(mutex);
        // The wait is bounded, so a gate that nobody opens delays the loop by 30 seconds instead
        // of blocking it for good. Once released is true, later sockets pass without waiting.
        changed.wait_for(lock, std::chrono::seconds(30), [&] { return released; });
    };
    auto started = SRTRelay::start(std::move(options));
    ASSERT_TRUE(started.ok()) << started.error().message;
    relay_ = std::move(started.value());

    // This connect and the next two run while the accept loop is held at the gate, so the
    // handshake alone has to decide who gets the path.
    auto first = publisher("publish:cam");
    ASSERT_TRUE(first.ok());
    auto second = publisher("publish:cam");
    EXPECT_FALSE(second.ok()) << "a second publisher took the path";
    auto reader = publisher("read:cam");
    EXPECT_TRUE(reader.ok()) << "a reader of a published path was refused";
    {
        // Set under the mutex, so the change cannot fall between the hook's check of released and
        // its sleep, where the notification would be lost.
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    // The accept loop takes the waiting sockets on its own thread, so the list is polled until it
    // settles on one path.
    EXPECT_TRUE(waitUntil([&] {
        const auto items = pathsList()["items"];
        // The expected count follows reader.ok(), so a refused reader is reported once, by its own
        // check above, and does not fail this one too.
        return items.size() == 1 && items[0]["readers"].size() == (reader.ok() ? 1u : 0u);
    }));
    if (second.ok()) second.value()->stop();
    if (reader.ok()) reader.value()->stop();
    first.value()->stop();
    // relay_ belongs to the fixture and would otherwise be destroyed only after this body's
    // locals.
    relay_->stop(); // before the gate's state goes
}

// A published stream: the list names the path with its tracks, bytes, readers and source,
// and every reader gets the publisher's messages.
TEST_F(SRTRelayTest, PathsListDescribesAPublishedPathAndItsReaders)
{
    if (!haveProgram("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed (scripts/install-deps)";
    TemporaryDirectory folder;
    ASSERT_TRUE(writeTestStream((folder / "a.ts").string(), 1));
    const auto packets = readTransportPackets((folder / "a.ts").string());

    auto sender = publisher("publish:studio/cam").value();
    // Atomic, so the counts may grow on another thread while waitUntil polls them here.
    std::atomic<std::size_t> received[2] = {0, 0};
    std::vector<std::shared_ptr<SRTReceiver>> readers;
    for (int i = 0; i < 2; ++i) {
        auto reader = SRTReceiver::create("127.0.0.1", relay_->srtPort(), {"read:studio/cam"}, 120000);
        // i is copied because the loop variable is gone when messages arrive; received is shared
        // by reference and, being declared before readers, outlives that vector.
        reader->onData = [&received, i](std::vector<std::uint8_t> m) { received[i] += m.size(); };
        reader->start();
        readers.push_back(reader);
    }
    // Both readers must be listed before the first send, since one that joined later would miss
    // packets and never reach total. While no path is listed, indexing the temporary JSON creates
    // null values of size 0, so the poll simply goes on.
    ASSERT_TRUE(waitUntil([&] { return pathsList()["items"][0]["readers"].size() == 2; }));
    for (const auto& bytes : packets) {
        SRTSender::Packet p;
        p.data = bytes;
        p.sendAfter = Clock::system().now();
        sender->send(p);
    }
    // Each entry of packets counts as one 188-byte packet: 1000 of them make total 188000, and
    // with two readers the relay must report 376000 bytes sent.
    const std::size_t total = packets.size() * 188;
    ASSERT_TRUE(waitUntil([&] { return received[0] == total && received[1] == total; }))
        << received[0] << " and " << received[1] << " of " << total;

    const auto list = pathsList();
    EXPECT_EQ(list["pageCount"], 1);
    EXPECT_EQ(list["itemCount"], 1);
    const auto& item = list["items"][0];
    EXPECT_EQ(item["name"], "studio/cam");
    EXPECT_EQ(item["ready"], true);
    EXPECT_TRUE(item["readyTime"].is_string());
    // Stream types 0x1B and 0x0F in the program map give these names, listed in the map's order.
    EXPECT_EQ(item["tracks"], nlohmann::json::parse(R"(["H264","MPEG-4 Audio"])"));
    EXPECT_EQ(item["bytesReceived"], total);
    EXPECT_EQ(item["bytesSent"], 2 * total);
    EXPECT_EQ(item["source"]["type"], "srtConn");
    EXPECT_EQ(item["readers"][0]["type"], "srtConn");
    // Both readers used the same stream id, so the connection ids must come from something else.
    EXPECT_NE(item["readers"][0]["id"], item["readers"][1]["id"]);

    // The publisher leaves: readers are closed and the path goes.
    sender->stop();
    // The readers are still running here, so it is the publisher's leaving that removes the path,
    // not theirs.
    ASSERT_TRUE(waitUntil([&] { return pathsList()["itemCount"] == 0; }));
    for (auto& r : readers) r->stop();
}

// Runs the relay as a separate process, which covers the port line it prints and its exit on a
// signal.
TEST(SRTRelayProgram, ReportsItsPortsServesAndExitsOnTerminate)
{
    auto relay = SRTRelayProcess::launch();
    ASSERT_TRUE(relay);
    EXPECT_GT(relay->srtPort(), 0);
    const auto response = httpGet(relay->apiPort(), "/v3/paths/list");
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->first, 200);
    relay->terminate();
    // Asked once, without polling: the port must already be closed when terminate() returns.
    // apiPort() still gives the old number, as it is a stored field.
    EXPECT_FALSE(httpGet(relay->apiPort(), "/v3/paths/list").has_value());
}

} // namespace
} // namespace velmora
