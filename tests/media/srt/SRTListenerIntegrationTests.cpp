// SRTListener over the listener bridge: ports, start and its errors, stop and the stream's
// tail, statistics.
#include "Velmora/media/srt/SRTListener.h"
#include "bridge/srt_wrapper.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Processes.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using test::waitUntil;

// One listener goes through its whole life here: unstarted, started twice, with one caller, and
// stopped. The same getters are read at each stage, so the test shows that stop() brings them back
// to their values from before the start.
TEST(SRTListener, PortsStartStopAndStatistics)
{
    SRTListener listener(0, 120000);
    EXPECT_EQ(listener.boundPort(), 0);
    EXPECT_FALSE(listener.stats().has_value());
    EXPECT_EQ(listener.clientCount(), 0);
    ASSERT_TRUE(listener.start().ok());
    // With port 0 requested, the real number is known only after the start. It is kept to show
    // that the second start() leaves it alone, and for the caller to dial.
    const std::uint16_t port = listener.boundPort();
    EXPECT_GT(port, 0);
    ASSERT_TRUE(listener.start().ok()) << "a started listener starts again without a second socket";
    EXPECT_EQ(listener.boundPort(), port);

    const int caller = srt_wrapper_connect_receiver("127.0.0.1", port, 120000, nullptr);
    ASSERT_GE(caller, 0);
    // The caller's connect may return before the listener has counted it, so the count is awaited
    // before the statistics are read.
    ASSERT_TRUE(waitUntil([&] { return listener.clientCount() == 1; }));
    const auto stats = listener.stats();
    ASSERT_TRUE(stats.has_value());
    EXPECT_EQ(stats->clientCount, 1);

    listener.stop();
    EXPECT_EQ(listener.boundPort(), 0) << "the requested port again";
    EXPECT_EQ(listener.clientCount(), 0);
    EXPECT_FALSE(listener.stats().has_value());
    // This handle is the test's own end of the connection, so the test closes it.
    srt_wrapper_close(caller);
}

// Message `index` of a stream: every one different, so a lost, repeated or reordered one shows.
std::vector<std::uint8_t> message(int index)
{
    std::vector<std::uint8_t> m(1316);
    // The fill wraps at 256 and repeats for indexes 256 apart: 44 and 300 both start it at 52. The
    // first two bytes therefore carry the index itself, low byte first, so 300 gives 44 and 1.
    // That keeps messages distinct up to index 65535.
    for (std::size_t k = 0; k < m.size(); ++k) m[k] = static_cast<std::uint8_t>(index * 7 + k);
    m[0] = static_cast<std::uint8_t>(index);
    m[1] = static_cast<std::uint8_t>(index >> 8);
    return m;
}

// Our own caller, reading every message until its connection ends.
class Reader {
public:
    // Connects on the calling thread, so connected() is settled once the constructor returns. The
    // thread starts in the body because it uses received_, which is declared, and so constructed,
    // after thread_.
    explicit Reader(std::uint16_t port) : socket_(srt_wrapper_connect_receiver("127.0.0.1", port, 120000, nullptr))
    {
        if (socket_ < 0) return;
        thread_ = std::thread([this] {
            std::uint8_t buffer[1500];
            // The buffer is larger than a 1316-byte message. A negative result ends the loop; zero
            // would add nothing and read on.
            for (int n; (n = srt_wrapper_recv(socket_, buffer, sizeof buffer)) >= 0;)
                received_.insert(received_.end(), buffer, buffer + n);
        });
    }
    ~Reader()
    {
        // The thread uses the socket and the vector, so it is joined before either goes. The join
        // lasts until the connection ends.
        if (thread_.joinable()) thread_.join();
        srt_wrapper_close(socket_);
    }
    bool connected() const { return socket_ >= 0; }
    // Waits for the connection's end: what was received.
    const std::vector<std::uint8_t>& received()
    {
        // After the join nothing writes to received_, so it needs no lock. The joinable() check
        // allows repeated calls and the destructor's own join.
        if (thread_.joinable()) thread_.join();
        return received_;
    }

private:
    int socket_;
    std::thread thread_;
    std::vector<std::uint8_t> received_;
};

// A viewer's end of the connection holds each message for its latency before handing it on, and
// forgets what it holds when the listener closes. A stop right after the last send still
// reaches every reader whole, ours and srt-live-transmit, also beside a viewer gone dead; a stop
// without viewers keeps nothing open.
TEST(SRTListener, AReaderGetsEverythingSentUpToTheStop)
{
    const struct Case {
        const char* name;
        int ours;
        bool transmit;
        bool deadViewer;
    } cases[] = {
        {"no viewer", 0, false, false},
        {"our caller", 1, false, false},
        {"srt-live-transmit", 0, true, false},
        {"two readers and a viewer gone dead", 1, true, true},
    };
    if (!test::haveProgram("srt-live-transmit")) GTEST_SKIP() << "srt-live-transmit is not installed (scripts/install-deps)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::LogCapture logs;
        test::TemporaryDirectory folder;
        SRTListener listener(0, 120000);
        ASSERT_TRUE(listener.start().ok());
        const std::uint16_t port = listener.boundPort();

        // Held by pointer because a Reader cannot be moved: its thread has captured its address.
        std::vector<std::unique_ptr<Reader>> readers;
        for (int i = 0; i < c.ours; ++i) {
            readers.push_back(std::make_unique<Reader>(port));
            ASSERT_TRUE(readers.back()->connected());
        }
        const std::string file = (folder / "transmit.out").string();
        std::unique_ptr<test::ChildProcess> transmit;
        if (c.transmit) {
            test::ChildProcess::Options toFile;
            toFile.stdoutPath = file;
            transmit = std::make_unique<test::ChildProcess>(
                std::vector<std::string>{"srt-live-transmit", "-a:no",
                                         "srt://127.0.0.1:" + std::to_string(port) + "?latency=120", "file://con"},
                toFile);
        }
        int dead = -1;
        if (c.deadViewer) {
            dead = srt_wrapper_connect_receiver("127.0.0.1", port, 120000, nullptr);
            ASSERT_GE(dead, 0);
        }
        const int live = c.ours + (c.transmit ? 1 : 0);
        int viewers = live + (dead >= 0 ? 1 : 0);
        // Messages sent before a viewer has joined would be missing from its copy, so sending
        // waits for all of them. In the last case live is 2 and viewers is 3.
        ASSERT_TRUE(waitUntil([&] { return listener.clientCount() == viewers; }, std::chrono::seconds(60)));

        std::vector<std::uint8_t> sent;
        int index = 0;
        const auto send = [&] {
            const auto m = message(index++);
            // send() returns how many viewers it reached. The lambda captures viewers by
            // reference, so the expectation follows when the dead one is taken off.
            EXPECT_EQ(listener.send(m.data(), static_cast<int>(m.size())), viewers);
            sent.insert(sent.end(), m.begin(), m.end());
        };
        while (index < 30) send();
        if (dead >= 0) {
            // The viewer leaves; the listener finds it gone at a send.
            srt_wrapper_close(dead);
            // How many sends it takes to notice the closed viewer is not fixed, so the count is
            // polled, not expected. Each attempt still joins `sent`, because the live readers get
            // it too.
            const auto sendUntilGone = [&] {
                const auto m = message(index++);
                sent.insert(sent.end(), m.begin(), m.end());
                return listener.send(m.data(), static_cast<int>(m.size())) == live && listener.clientCount() == live;
            };
            ASSERT_TRUE(waitUntil(sendUntilGone, std::chrono::seconds(30)));
            viewers = live;
        }
        // Thirty more messages go out directly before the stop; they are the tail that must still
        // arrive.
        const int last = index + 30;
        while (index < last) send();
        listener.stop();
        EXPECT_EQ(listener.clientCount(), 0);
        if (live == 0) {
            EXPECT_EQ(logs.count("keep their connection"), 0);
        } else {
            EXPECT_EQ(logs.count("[SRTListener] stopped; " + std::to_string(live) + " viewer(s) keep their connection"), 1);
        }

        for (auto& reader : readers) {
            // Blocks until this reader's connection has ended, so the comparison covers the tail
            // as well.
            const auto& received = reader->received();
            EXPECT_EQ(received.size(), sent.size());
            EXPECT_TRUE(received == sent) << "our caller";
        }
        if (transmit) {
            // The file is read only after the program has exited, when its output is complete.
            ASSERT_TRUE(transmit->wait(std::chrono::seconds(60)).has_value()) << "srt-live-transmit did not end";
            const auto written = test::readFile(file);
            EXPECT_EQ(written.size(), sent.size());
            EXPECT_TRUE(std::equal(written.begin(), written.end(), sent.begin(), sent.end())) << "srt-live-transmit";
        }
    }
}

// The second listener asks for the port the first still holds, so its start must fail and pass on
// the bridge's error.
TEST(SRTListener, AFailedStartCarriesTheBridgeText)
{
    SRTListener first(0, 0);
    ASSERT_TRUE(first.start().ok());
    SRTListener second(first.boundPort(), 0);
    const auto failed = second.start();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().domain, "io.velmora.transport.lan");
    EXPECT_EQ(failed.error().code, -101);
    // rfind from position 0 tests for a prefix; the text after "listen: " is left open.
    EXPECT_EQ(failed.error().message.rfind("SRT listener start failed: listen: ", 0), 0u) << failed.error().message;
    EXPECT_EQ(second.boundPort(), first.boundPort()) << "the requested port, as no handle is kept";
}

TEST(SRTListener, StartStopLoopAndReleaseWhileStarted)
{
    // Even rounds stop explicitly and odd rounds leave it to the destructor, ten of each.
    for (int i = 0; i < 20; ++i) {
        SRTListener listener(0, 80000);
        ASSERT_TRUE(listener.start().ok());
        if (i % 2 == 0) listener.stop(); // the other half is released while started
    }
}

} // namespace
} // namespace velmora
