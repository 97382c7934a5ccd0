// The listener bridge with real callers on loopback: latency settling, ports, fan-out, dead
// clients, stop, statistics and the guarded error text.
#include "bridge/srt_listener.h"
#include "bridge/srt_wrapper.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <srt/srt.h>

namespace {

using velmora::test::waitUntil;

// Starts a listener on a free port; the "listening" line is kept.
struct StartedListener {
    // The port is 0, so the system picks one; read it with srt_listener_port(). GoogleTest allows
    // one stderr capture at a time, so don't construct this while a capture is open.
    explicit StartedListener(int32_t latency)
    {
        handle = srt_listener_create(0, latency);
        testing::internal::CaptureStderr();
        started = srt_listener_start(handle);
        log = testing::internal::GetCapturedStderr();
    }
    // Runs after a test's own srt_listener_stop() too, so destroying a stopped listener has to
    // work.
    ~StartedListener() { srt_listener_destroy(handle); }
    srt_listener* handle;
    int32_t started;
    std::string log;
};

// Returns the caller's socket, negative on failure. The test owns it and closes it with
// srt_wrapper_close().
int connectCaller(srt_listener* listener)
{
    return srt_wrapper_connect_receiver("127.0.0.1", srt_listener_port(listener), 120000, nullptr);
}

// Zero and negative values give the default of 80 ms; the rest are converted first and then held
// between 20 and 8000 ms. So 15 counts as milliseconds and rises to 20, 9999 is microseconds,
// becomes 9 ms and rises to 20 as well, and 9000000 becomes 9000 ms and drops to 8000.
TEST(SRTListenerBridge, LatencyFollowsTheSharedUnitRuleWithDefaultAndClamp)
{
    const struct {
        int32_t input;
        int ms;
    } cases[] = {
        {0, 80}, {-3, 80}, {500, 500}, {15, 20}, {999, 999}, {9999, 20}, {10000, 20}, {120000, 120}, {8000000, 8000},
        {9000000, 8000},
    };
    for (const auto& c : cases) {
        StartedListener listener(c.input);
        ASSERT_EQ(listener.started, 1);
        // The settled latency is read from the log line, which also has to name the port actually
        // bound, not the 0 asked for.
        const std::string expected = "[SRTListener] listening on :" + std::to_string(srt_listener_port(listener.handle)) +
                                     " latency=" + std::to_string(c.ms) + "ms";
        EXPECT_NE(listener.log.find(expected), std::string::npos) << c.input << ": " << listener.log;
    }
}

TEST(SRTListenerBridge, PortZeroBindsAFreePortAndASecondStartKeepsIt)
{
    StartedListener listener(120000);
    ASSERT_EQ(listener.started, 1);
    const int32_t port = srt_listener_port(listener.handle);
    EXPECT_GT(port, 0);
    EXPECT_EQ(srt_listener_start(listener.handle), 1);
    EXPECT_EQ(srt_listener_port(listener.handle), port);
    // A second listener on the same port fails (libsrt shares the bound port and refuses a
    // second listen) and says so.
    srt_listener* clash = srt_listener_create(port, 120000);
    testing::internal::CaptureStderr();
    EXPECT_EQ(srt_listener_start(clash), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    // rfind() with position 0 matches only at the start of the text. The log line must then carry
    // the same text.
    EXPECT_EQ(std::string(srt_listener_last_error()).rfind("listen: ", 0), 0u) << srt_listener_last_error();
    EXPECT_NE(log.find(std::string("[SRTListener] error: ") + srt_listener_last_error()), std::string::npos) << log;
    srt_listener_destroy(clash);
}

TEST(SRTListenerBridge, NullHandlesAndStoppedListenersAreHarmless)
{
    // The sevens show that the call with a null handle still writes the record, setting the client
    // count to 0.
    BridgeSRTListenerStatsRaw stats{7, 7, 7, 7};
    EXPECT_EQ(srt_listener_start(nullptr), 0);
    EXPECT_STREQ(srt_listener_last_error(), "null handle");
    EXPECT_EQ(srt_listener_send(nullptr, reinterpret_cast<const uint8_t*>("x"), 1), -1);
    EXPECT_EQ(srt_listener_client_count(nullptr), 0);
    EXPECT_EQ(srt_listener_port(nullptr), 0);
    srt_listener_stats(nullptr, &stats);
    EXPECT_EQ(stats.clientCount, 0);
    srt_listener_stop(nullptr);
    srt_listener_destroy(nullptr);

    srt_listener* stopped = srt_listener_create(0, 0);
    // This listener was created but never started: sending gives -1 and the port is 0.
    EXPECT_EQ(srt_listener_send(stopped, reinterpret_cast<const uint8_t*>("x"), 1), -1);
    EXPECT_EQ(srt_listener_port(stopped), 0);
    srt_listener_destroy(stopped);

    StartedListener running(0);
    // A running listener with no callers gives 0 for an empty or null message, not the -1 of one
    // that isn't running.
    EXPECT_EQ(srt_listener_send(running.handle, reinterpret_cast<const uint8_t*>("x"), 0), 0);
    EXPECT_EQ(srt_listener_send(running.handle, nullptr, 5), 0);
    srt_listener_stats(running.handle, &stats);
    EXPECT_EQ(stats.clientCount, 0);
    EXPECT_EQ(stats.avgRTTms, 0);
    EXPECT_EQ(stats.totalLossPkts, 0);
    EXPECT_EQ(stats.totalBytesSent, 0);
}

// Three callers; one goes away: the send reaches the other two, the dead one is dropped and
// logged once, and the others keep receiving.
TEST(SRTListenerBridge, DropsADeadCallerAndKeepsTheOthers)
{
    StartedListener listener(120000);
    ASSERT_EQ(listener.started, 1);
    std::vector<int> callers;
    for (int i = 0; i < 3; ++i) callers.push_back(connectCaller(listener.handle));
    for (int c : callers) ASSERT_GE(c, 0);
    // The listener may count a caller slightly after that caller's connect returns, so the test
    // waits before expecting three receivers.
    ASSERT_TRUE(waitUntil([&] { return srt_listener_client_count(listener.handle) == 3; }));
    const std::vector<uint8_t> message(1316, 0x47);
    EXPECT_EQ(srt_listener_send(listener.handle, message.data(), 1316), 3);

    srt_wrapper_close(callers[1]);
    testing::internal::CaptureStderr();
    // The closed caller may not be noticed at once, so each poll sends the message again until
    // only two sockets take it. The survivors may therefore have several copies queued.
    ASSERT_TRUE(waitUntil([&] {
        return srt_listener_send(listener.handle, message.data(), 1316) == 2 &&
               srt_listener_client_count(listener.handle) == 2;
    }));
    const std::string log = testing::internal::GetCapturedStderr();
    std::size_t drops = 0;
    // Searching on from one past each match counts every drop line, so a client logged twice would
    // fail the check.
    for (auto at = log.find("[SRTListener] dropped dead client (socket="); at != std::string::npos;
         at = log.find("[SRTListener] dropped dead client (socket=", at + 1))
        ++drops;
    EXPECT_EQ(drops, 1u) << log;

    const std::vector<uint8_t> after(500, 0x11);
    EXPECT_EQ(srt_listener_send(listener.handle, after.data(), 500), 2);
    for (int c : {callers[0], callers[2]}) {
        uint8_t buffer[2048];
        int n = 0;
        // Skips the 1316-byte copies, however many the polling sent, up to the 500-byte message. A
        // failed receive also ends the loop and then fails the length check.
        do {
            n = srt_wrapper_recv(c, buffer, sizeof buffer);
        } while (n == 1316);
        EXPECT_EQ(n, 500);
        EXPECT_EQ(buffer[0], 0x11);
    }
    BridgeSRTListenerStatsRaw stats{};
    srt_listener_stats(listener.handle, &stats);
    EXPECT_EQ(stats.clientCount, 2);
    EXPECT_GT(stats.totalBytesSent, 0);

    testing::internal::CaptureStderr();
    srt_listener_stop(listener.handle);
    srt_listener_stop(listener.handle);
    const std::string stopLog = testing::internal::GetCapturedStderr();
    EXPECT_NE(stopLog.find("[SRTListener] stopped, closed 2 client socket(s)"), std::string::npos) << stopLog;
    EXPECT_EQ(stopLog.find("stopped", stopLog.find("stopped") + 1), std::string::npos) << "a second stop is silent";
    EXPECT_EQ(srt_listener_send(listener.handle, message.data(), 1316), -1);
    srt_wrapper_close(callers[0]);
    srt_wrapper_close(callers[2]);
}

// A stop that hands the clients over leaves their connections up: what the listener sent before
// the stop and what goes on the handed-over socket after it reach the caller, in order.
TEST(SRTListenerBridge, AStopHandingOverLeavesTheClientsConnected)
{
    StartedListener listener(120000);
    ASSERT_EQ(listener.started, 1);
    const int caller = connectCaller(listener.handle);
    ASSERT_GE(caller, 0);
    ASSERT_TRUE(waitUntil([&] { return srt_listener_client_count(listener.handle) == 1; }));
    const std::vector<uint8_t> before(1316, 0x21);
    EXPECT_EQ(srt_listener_send(listener.handle, before.data(), 1316), 1);

    int32_t* clients = nullptr;
    testing::internal::CaptureStderr();
    // The count returned is the length of the array. The sockets and the array now belong to the
    // test, which closes each socket and releases the array with free().
    ASSERT_EQ(srt_listener_stop_handing_over(listener.handle, &clients), 1u);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("[SRTListener] stopped, handed over 1 client socket(s)"), std::string::npos) << log;
    ASSERT_NE(clients, nullptr);
    EXPECT_EQ(srt_listener_client_count(listener.handle), 0);
    EXPECT_EQ(srt_listener_send(listener.handle, before.data(), 1316), -1) << "stopped";
    const std::vector<uint8_t> after(700, 0x22);
    EXPECT_EQ(srt_wrapper_send(clients[0], after.data(), 700), 700);
    uint8_t buffer[2048];
    // Each receive returns one whole message, so the lengths 1316 and 700 show that both arrived,
    // and in which order.
    EXPECT_EQ(srt_wrapper_recv(caller, buffer, sizeof buffer), 1316);
    EXPECT_EQ(buffer[0], 0x21);
    EXPECT_EQ(srt_wrapper_recv(caller, buffer, sizeof buffer), 700);
    EXPECT_EQ(buffer[0], 0x22);
    srt_wrapper_close(clients[0]);
    free(clients);

    // Any non-null value does here, as it is never dereferenced: it proves that the second stop
    // sets the pointer to null.
    int32_t* none = reinterpret_cast<int32_t*>(&listener);
    EXPECT_EQ(srt_listener_stop_handing_over(listener.handle, &none), 0u) << "a second stop hands over nothing";
    EXPECT_EQ(none, nullptr);
    srt_wrapper_close(caller);
}

// Listeners failing on several threads at once: every text read back is one whole message.
TEST(SRTListenerBridge, TheSharedErrorTextIsNeverTorn)
{
    // Keeps its port for the whole test, so every listener created on that port fails to start.
    StartedListener holder(0);
    const int32_t taken = srt_listener_port(holder.handle);
    std::set<std::string> seen;
    std::mutex seenMutex;
    // One thread fails with a null handle and the other on the taken port, 200 times each. The
    // text is shared, so a thread may read the other's message; that is why only the form of each
    // text is checked, not which thread got it.
    auto fail = [&](bool nullHandle) {
        for (int i = 0; i < 200; ++i) {
            srt_listener* l = nullHandle ? nullptr : srt_listener_create(taken, 0);
            srt_listener_start(l);
            const std::string text = srt_listener_last_error();
            srt_listener_destroy(l);
            // Guards the set alone. The bridge calls stay outside the lock so that the two threads
            // really overlap in them.
            std::lock_guard lock(seenMutex);
            seen.insert(text);
        }
    };
    // The capture covers the whole process, so it opens before the threads start and closes after
    // both have joined.
    testing::internal::CaptureStderr();
    std::thread a(fail, true);
    std::thread b(fail, false);
    a.join();
    b.join();
    testing::internal::GetCapturedStderr();
    for (const auto& text : seen) {
        EXPECT_TRUE(text == "null handle" || text.rfind("listen: ", 0) == 0) << text;
    }
}

// Each round starts a new listener, connects one caller and stops with that caller still
// connected. The logged count shows that the stop closed the client's socket; the caller's own end
// is closed afterwards.
TEST(SRTListenerBridge, StartStopLoopWithACallerLeavesNothingRunning)
{
    for (int i = 0; i < 10; ++i) {
        StartedListener listener(120000);
        ASSERT_EQ(listener.started, 1);
        const int caller = connectCaller(listener.handle);
        ASSERT_GE(caller, 0);
        ASSERT_TRUE(waitUntil([&] { return srt_listener_client_count(listener.handle) == 1; }));
        testing::internal::CaptureStderr();
        srt_listener_stop(listener.handle);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("closed 1 client socket(s)"), std::string::npos);
        srt_wrapper_close(caller);
    }
}

} // namespace
