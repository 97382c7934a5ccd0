// The service's request handling, without a socket: every method's reply, invalid slots,
// one-way methods, and requests that are not this protocol.
#include "audio-helper/service/AudioHelperService.h"

#include "audio-helper/HelperMessage.h"
#include "audio-helper/VelmoraAVAudioHelperProtocol.h"
#include "audio-helper/service/RunningSessionDevice.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include "audio-helper/AudioHelperClient.h"

#include <cstring>
#include <fstream>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace velmora {
namespace {

using Method = VelmoraAVAudioHelperProtocol::Method;

// Sends encoded requests to the audio helper service and checks replies, first by calling its
// handler directly and then over real Unix sockets. A request starts with a 32-bit method number,
// onto which tests chain the arguments in protocol order. The in-process fixture feeds the bytes
// to the handler and returns the reply body for decoding. The socket tests run the service on its
// own thread, so they must stop it, join the thread and only then close the listener. Each fixture
// works in its own temporary folder, which holds the ring, the install prefix and the socket.
HelperMessage::Writer request(Method method) {
    HelperMessage::Writer writer;
    writer.u32(static_cast<std::uint32_t>(method));
    return writer;
}

struct ServiceFixture : ::testing::Test {
    test::TemporaryDirectory folder;
    // Built after the folder it takes its paths from, so the order of these members matters. The
    // module path names a file that is not created, so an install through this service fails.
    AudioHelperService service{{folder / "ring.bin"},
                             AudioPluginInstaller::Locations::underPrefix(folder / "prefix", folder / "missing.so")};

    std::vector<std::byte> call(const HelperMessage::Writer& writer, bool expectOneWay = false) {
        // Starts as the opposite of what is expected, so the comparison below passes only if the
        // handler sets the flag itself.
        bool oneWay = !expectOneWay;
        auto reply = service.handle(writer.body(), oneWay);
        EXPECT_TRUE(reply.has_value());
        EXPECT_EQ(oneWay, expectOneWay);
        // An absent reply is already recorded as a failure above; the empty vector lets the test
        // carry on without reading a missing value.
        return reply.value_or(std::vector<std::byte>{});
    }
};

TEST_F(ServiceFixture, HelloAnswersWhateverTheRing) {
    auto reply = call(request(Method::hello));
    HelperMessage::Reader reader(reply);
    EXPECT_EQ(reader.string(), "Velmora audio helper ready");
    EXPECT_TRUE(reader.complete());
}

// A running session that answers as told.
struct ScriptedSession final : RunningSessionDevice {
    bool shows = true;
    bool hides = true;
    bool show(const std::string&) override { return shows; }
    bool hide(const std::string&) override { return hides; }
};

// The fault: an install answered success whether or not the microphone appeared (with no
// PipeWire reachable, say), and a removal said "removed" with the device still running. Each
// reply now says what happened in the running session.
TEST(AudioHelperServiceReplies, SayWhatTheRunningSessionDid) {
    struct Case {
        const char* name;
        bool shows, hides;
        bool installed;
        const char* installText;
        const char* removedText;
    };
    // Installation succeeds only if the device shows, while removal succeeds in both rows and
    // differs only in its text.
    const Case cases[] = {
        {"shown and gone", true, true, true, VelmoraAVAudioHelperProtocol::installShownText,
         VelmoraAVAudioHelperProtocol::removedGoneText},
        {"not shown, stays", false, false, false, VelmoraAVAudioHelperProtocol::installNotShownText,
         VelmoraAVAudioHelperProtocol::removedStaysText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory folder;
        // The temporary stream closes at the end of this statement, so the module's bytes are on
        // file before the installer copies them.
        std::ofstream(folder / "module.so") << "module";
        auto session = std::make_shared<ScriptedSession>();
        session->shows = c.shows;
        session->hides = c.hides;
        AudioHelperService service({folder / "ring.bin"},
                                   AudioPluginInstaller::Locations::underPrefix(folder / "prefix", folder / "module.so"),
                                   session);
        const auto installed = service.installAudioPlugin("");
        EXPECT_EQ(installed.success, c.installed);
        EXPECT_EQ(installed.message, c.installText);
        const auto removed = service.uninstallAudioPlugin();
        EXPECT_TRUE(removed.success) << "the files are gone either way";
        EXPECT_EQ(removed.message, c.removedText);
    }
}

TEST_F(ServiceFixture, SlotsOtherThanZeroAnswerFalseAndZerosAndChangeNothing) {
    // Four frames of 8 bytes, matching the frame count sent below, so the slot is the only thing
    // wrong with the packet.
    std::vector<std::byte> packet(4 * 8);
    for (std::int64_t slot : {std::int64_t{-1}, std::int64_t{1}, std::int64_t{5}}) {
        SCOPED_TRACE(slot);
        // The same rate and channel count are accepted for slot 0 in the next test, so the false
        // comes from the slot alone.
        auto configured = call(request(Method::configureAudio).i64(slot).f64(48000.0).i64(2));
        EXPECT_EQ(configured, std::vector<std::byte>{std::byte{0}});
        // A one-way method still yields a value from the handler, but an empty one; a missing
        // value is kept for requests that could not be understood.
        EXPECT_TRUE(call(request(Method::sendAudioPacket).bytes(packet).i64(slot).u32(4).u64(0).u64(0), true).empty());
        EXPECT_TRUE(call(request(Method::resetAudio).i64(slot), true).empty());
        // An invalid slot still gets a full-sized reply: five 64-bit counts, 5 * 8 = 40 bytes.
        auto stats = call(request(Method::fetchStats).i64(slot));
        EXPECT_EQ(stats, std::vector<std::byte>(40, std::byte{0})); // five zero counts
    }
    // Asks slot 0 directly, to show that the packets above were not diverted to the one real ring.
    EXPECT_EQ(service.fetchStats(0).writtenSamples, 0u);
}

TEST_F(ServiceFixture, SlotZeroConfiguresWritesCountsAndResets) {
    EXPECT_EQ(call(request(Method::configureAudio).i64(0).f64(48000.0).i64(2)), std::vector<std::byte>{std::byte{1}});
    // A refused format does not undo the earlier configuration: the packets that follow are still
    // written.
    EXPECT_EQ(call(request(Method::configureAudio).i64(0).f64(44100.0).i64(2)), std::vector<std::byte>{std::byte{0}});
    std::vector<std::byte> packet(100 * 8);
    call(request(Method::sendAudioPacket).bytes(packet).i64(0).u32(100).u64(123).u64(1), true);
    call(request(Method::sendAudioPacket).bytes(packet).i64(0).u32(100).u64(123).u64(1), true); // same sequence number
    auto reply = call(request(Method::fetchStats).i64(0));
    HelperMessage::Reader stats(reply);
    // Samples are counted per channel and a repeated sequence number is not dropped: 2 packets *
    // 100 frames * 2 channels = 400.
    EXPECT_EQ(stats.u64(), 400u);
    EXPECT_EQ(stats.u64(), 0u);
    EXPECT_EQ(stats.u64(), 0u);
    EXPECT_EQ(stats.u64(), 0u) << "frames the reader skipped";
    EXPECT_EQ(stats.u64(), 0u) << "frames the reader served late as silence";
    EXPECT_TRUE(stats.complete());
    call(request(Method::resetAudio).i64(0), true);
    EXPECT_EQ(service.fetchStats(0).writtenSamples, 0u);
}

TEST_F(ServiceFixture, RepairInstallAndRemoveReplyWithFlagAndText) {
    // Decodes the reply shared by these three methods, a flag followed by a text, and fails if
    // bytes are left over.
    auto read = [](const std::vector<std::byte>& body) {
        HelperMessage::Reader reader(body);
        auto success = reader.boolean();
        auto text = reader.string();
        EXPECT_TRUE(reader.complete());
        return std::make_pair(success, text);
    };
    EXPECT_EQ(read(call(request(Method::repairAudioRingPermissions))),
              std::make_pair(true, std::string("All Velmora Audio ring permissions repaired.")));
    const auto install = read(call(request(Method::installAudioPlugin).string("")));
    EXPECT_FALSE(install.first);
    // Finding the prefix at position 0 is a starts-with test; the reason after it is left open.
    EXPECT_EQ(install.second.rfind("Audio plugin install failed: ", 0), 0u);
    // Nothing was installed, since the install above failed, yet removal still reports success.
    EXPECT_EQ(read(call(request(Method::uninstallAudioPlugin))),
              std::make_pair(true, std::string("Audio plugin removed. Restart PipeWire to unload it.")));
}

TEST_F(ServiceFixture, RepairOfAnUnusableRingFails) {
    std::filesystem::create_directory(folder / "folder.bin"); // no ring can be published there
    AudioHelperService broken({folder / "folder.bin"}, AudioPluginInstaller::Locations::underPrefix(folder.path(), folder / "m.so"));
    const auto outcome = broken.repairAudioRingPermissions();
    EXPECT_FALSE(outcome.success);
    EXPECT_EQ(outcome.message, "Could not repair all Velmora Audio ring permissions.");
}

TEST_F(ServiceFixture, RequestsThatAreNotThisProtocolHaveNoEffectAndNoReply) {
    // One whole stereo frame, so the truncated packet request below would raise the sample count
    // if it were carried out.
    std::vector<std::byte> packet(8);
    // Each entry breaks one rule of the format. Surplus bytes are refused just like missing ones,
    // so a reader of requests must check that the body is used up exactly.
    const HelperMessage::Writer malformed[] = {
        HelperMessage::Writer{},                                   // no method
        request(static_cast<Method>(0)),                           // unknown method numbers
        request(static_cast<Method>(9)),
        request(Method::configureAudio).i64(0).f64(48000.0),      // an argument missing
        request(Method::sendAudioPacket).bytes(packet).i64(0).u32(1).u64(0), // sequence number missing
        request(Method::hello).u32(1),                             // bytes left over
    };
    for (const auto& writer : malformed) {
        bool oneWay = false;
        EXPECT_FALSE(service.handle(writer.body(), oneWay).has_value());
    }
    EXPECT_EQ(service.fetchStats(0).writtenSamples, 0u);
}

TEST_F(ServiceFixture, StopEndsEveryConnectionAndReturnsWithNoThreadLeft) {
    const auto socketPath = folder / "helper.socket";
    // Repeats the start and stop, since an ordering mistake between threads may not show in a
    // single round.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        // Binding fails if the path exists, and closing a listener does not remove its socket
        // file, so the last round's file has to go first.
        std::filesystem::remove(socketPath);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copies at most one byte less than the array holds; the zeroed structure supplies the
        // terminator.
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // Listening starts before the service thread, so a client can connect even if that thread
        // has not yet begun to accept.
        ASSERT_EQ(::listen(listener, 8), 0);
        AudioHelperService local({folder / "ring.bin"}, AudioPluginInstaller::Locations::underPrefix(folder / "prefix", folder / "m.so"));
        std::thread runner([&] { local.run(listener); });
        std::vector<AudioHelperClient> clients;
        for (int i = 0; i < 3; ++i) {
            auto client = AudioHelperClient::connect(socketPath);
            ASSERT_TRUE(client);
            // Connecting alone proves little, because the kernel completes it from the backlog.
            // Only an answer shows that the service has taken the connection.
            EXPECT_EQ(client->hello().value(), "Velmora audio helper ready"); // served: its thread is up
            clients.push_back(std::move(*client));
        }
        // The connections are idle, their threads blocked in a read: stop() must wake them all.
        local.stop();
        // Returns only once run() has returned, and must come before the listener is closed and
        // the service is destroyed, as the thread uses both.
        runner.join();
        for (auto& client : clients) EXPECT_FALSE(client.hello()) << "a connection outlived stop()";
        ::close(listener);
    }
}

// A service on a socket of its own, with the idle time given.
struct ServedFixture : ServiceFixture {
    std::filesystem::path socketPath = folder / "helper.socket";
    // Stays -1 until a socket is made, which tells the teardown whether there is one to close.
    int listener = -1;
    // Created in serve(), because the idle time is known only there. The inherited service object
    // is separate and does not listen on this socket.
    std::unique_ptr<AudioHelperService> served;
    std::thread runner;

    void serve(std::chrono::milliseconds idleTimeout) {
        listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        // The backlog is far larger than the number of places, so a client beyond the limit can
        // connect and wait instead of blocking in connect().
        ASSERT_EQ(::listen(listener, 512), 0);
        served = std::make_unique<AudioHelperService>(
            std::vector<std::filesystem::path>{folder / "ring.bin"},
            AudioPluginInstaller::Locations::underPrefix(folder / "prefix", folder / "m.so"), nullptr, idleTimeout);
        runner = std::thread([this] { served->run(listener); });
    }
    void TearDown() override {
        // Stop makes run() return, join waits for it, and only then may the listener close. This
        // also runs after a failed assertion, when destroying a thread that is still joinable
        // would end the whole test program.
        if (served) served->stop();
        if (runner.joinable()) runner.join();
        if (listener >= 0) ::close(listener);
    }
    // A raw connection; its reads give up after 20 s so a deaf service fails the test in time.
    int open() {
        // The caller owns the descriptor and has to close it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        const timeval limit{20, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        return fd;
    }
    static bool sendHello(int fd) { return HelperMessage::send(fd, request(Method::hello).body()); }
    static bool answered(int fd) {
        auto reply = HelperMessage::receive(fd, 1024);
        // A read that timed out and a connection that was closed both count as not answered.
        if (!reply) return false;
        HelperMessage::Reader reader(*reply);
        return reader.string() == "Velmora audio helper ready";
    }
};

// 32 connections that never said a word held every place for good.
TEST_F(ServedFixture, IdleConnectionsAreClosedAndTheirPlacesServeOthers) {
    // Short against the 20 s read limit of the clients, so the late client's wait comfortably
    // covers the time until a place is freed.
    serve(std::chrono::milliseconds(300));
    std::vector<int> idle;
    // Takes every place the service has, without sending anything.
    for (std::size_t i = 0; i < AudioHelperService::maxConnections; ++i) idle.push_back(open());
    // Half a message holds no place either.
    const std::byte half[2] = {};
    // With MSG_NOSIGNAL, a connection already closed gives an error here instead of a signal that
    // ends the test program.
    ASSERT_EQ(::send(idle.back(), half, sizeof(half), MSG_NOSIGNAL), 2);
    const int late = open();
    // The greeting waits in the socket's buffer until the service has a free place and accepts the
    // connection.
    ASSERT_TRUE(sendHello(late));
    const bool served = answered(late);
    EXPECT_TRUE(served) << "the service stayed locked by idle connections";
    for (int fd : idle) {
        char byte;
        // Checked only if the late client was served; otherwise each of these reads might wait its
        // full 20 s.
        if (served) {
            // Zero means the service closed its end; a read that timed out would return -1 and
            // fail here.
            EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "an idle connection was kept";
        }
        ::close(fd);
    }
    ::close(late);
}

} // namespace
} // namespace velmora
