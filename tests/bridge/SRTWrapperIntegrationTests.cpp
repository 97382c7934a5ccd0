// The caller bridge against a libsrt listener on loopback: options that reach the peer,
// address fallback (through a resolver stand-in), interval statistics, cancelled connects
// and negative handles.
#include "bridge/srt_startup.h"
#include "bridge/srt_wrapper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <srt/srt.h>

// The bridge resolves names with getaddrinfo(); this test program's own definition stands
// in front of the C library's, so that one reserved name (".test" never reaches a real
// resolver) answers with two loopback addresses, IPv6 first, whatever /etc/hosts says.
// Every other name goes to the C library.
namespace {
constexpr const char* twoLoopbacks = "two-loopbacks.test";

using GetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

GetAddrInfo libraryGetAddrInfo()
{
    static const auto next = reinterpret_cast<GetAddrInfo>(dlsym(RTLD_NEXT, "getaddrinfo"));
    return next;
}
} // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints, addrinfo** result)
{
    const GetAddrInfo next = libraryGetAddrInfo();
    if (next == nullptr) return EAI_SYSTEM;
    if (node == nullptr || std::strcmp(node, twoLoopbacks) != 0) return next(node, service, hints, result);
    addrinfo numeric{};
    if (hints != nullptr) numeric = *hints;
    numeric.ai_family = AF_UNSPEC;
    numeric.ai_flags |= AI_NUMERICHOST;
    addrinfo* ipv6 = nullptr;
    if (const int failed = next("::1", service, &numeric, &ipv6); failed != 0) return failed;
    addrinfo* ipv4 = nullptr;
    if (const int failed = next("127.0.0.1", service, &numeric, &ipv4); failed != 0) {
        freeaddrinfo(ipv6);
        return failed;
    }
    // Both lists come from the C library, so its freeaddrinfo() frees the joined one.
    addrinfo* last = ipv6;
    while (last->ai_next != nullptr) last = last->ai_next;
    last->ai_next = ipv4;
    *result = ipv6;
    return 0;
}

namespace {

// A plain libsrt listener on 127.0.0.1 that accepts one caller and reports what it asked for.
class PeerListener {
public:
    PeerListener()
    {
        srt_bridge_startup();
        socket_ = srt_create_socket();
        const int zero = 0;
        srt_setsockflag(socket_, SRTO_RCVLATENCY, &zero, sizeof zero); // the caller's latency wins
        srt_setsockflag(socket_, SRTO_PEERLATENCY, &zero, sizeof zero);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_NE(srt_bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), SRT_ERROR);
        EXPECT_NE(srt_listen(socket_, 4), SRT_ERROR);
        int length = sizeof address;
        srt_getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~PeerListener()
    {
        if (accepted_ != SRT_INVALID_SOCK) srt_close(accepted_);
        srt_close(socket_);
    }

    int port() const { return port_; }
    // Waits for the caller (the connect has returned, so it is queued already).
    int accept()
    {
        sockaddr_storage peer{};
        int length = sizeof peer;
        accepted_ = srt_accept(socket_, reinterpret_cast<sockaddr*>(&peer), &length);
        return accepted_;
    }
    std::string streamID()
    {
        char text[513] = {};
        int length = sizeof text - 1;
        srt_getsockflag(accepted_, SRTO_STREAMID, text, &length);
        return std::string(text, static_cast<std::size_t>(length));
    }
    int option(SRT_SOCKOPT option)
    {
        int value = -1;
        int length = sizeof value;
        srt_getsockflag(accepted_, option, &value, &length);
        return value;
    }

private:
    SRTSOCKET socket_ = SRT_INVALID_SOCK;
    SRTSOCKET accepted_ = SRT_INVALID_SOCK;
    int port_ = 0;
};

TEST(SRTWrapper, NegativeHandlesAndBadArgumentsFailWithoutTouchingTheLibrary)
{
    char buffer[16] = {};
    srt_wrapper_stats stats{};
    stats.rtt = 77;
    EXPECT_EQ(srt_wrapper_send(-1, buffer, 16), -1);
    EXPECT_EQ(srt_wrapper_recv(-1, buffer, 16), -1);
    EXPECT_EQ(srt_wrapper_recv(5, nullptr, 16), -1);
    EXPECT_EQ(srt_wrapper_recv(5, buffer, 0), -1);
    EXPECT_EQ(srt_wrapper_get_stats(-1, &stats), -1);
    EXPECT_EQ(srt_wrapper_get_stats(5, nullptr), -1);
    EXPECT_EQ(stats.rtt, 77) << "the record is left untouched";
    srt_wrapper_close(-1);
}

// The stream id (absent, empty or set) and the latency (µs, or ms up to 999) reach the listener.
TEST(SRTWrapper, StreamIDAndLatencyReachThePeer)
{
    const struct {
        const char* streamID;
        int latency;
        int expectedMs;
    } cases[] = {
        {nullptr, 200000, 200},
        {"", 80000, 80},
        {"publish:cam/one", 999, 999},
        {"read:cam/one", 120000, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.streamID ? c.streamID : "(null)");
        PeerListener peer;
        const int handle = srt_wrapper_connect_receiver("127.0.0.1", peer.port(), c.latency, c.streamID);
        ASSERT_GE(handle, 0);
        ASSERT_NE(peer.accept(), SRT_INVALID_SOCK);
        EXPECT_EQ(peer.streamID(), c.streamID ? c.streamID : "");
        EXPECT_EQ(peer.option(SRTO_PEERLATENCY), c.expectedMs) << "the listener sends to a receiver";
        int payload = 0;
        int length = sizeof payload;
        srt_getsockflag(handle, SRTO_PAYLOADSIZE, &payload, &length);
        EXPECT_EQ(payload, 1316);
        srt_wrapper_close(handle);
    }
}

// Messages go whole and in order; statistics count the interval since the previous call.
TEST(SRTWrapper, MessagesArriveWholeAndStatisticsAreIntervals)
{
    PeerListener peer;
    const int handle = srt_wrapper_connect_sender("127.0.0.1", peer.port(), 120000, "publish:x");
    ASSERT_GE(handle, 0);
    const int accepted = peer.accept();
    ASSERT_NE(accepted, SRT_INVALID_SOCK);
    for (int i = 0; i < 20; ++i) {
        std::vector<char> message(static_cast<std::size_t>(100 + i * 50), static_cast<char>(i));
        ASSERT_EQ(srt_wrapper_send(handle, message.data(), static_cast<int>(message.size())),
                  static_cast<int>(message.size()));
    }
    for (int i = 0; i < 20; ++i) {
        char buffer[2048];
        const int n = srt_recvmsg(accepted, buffer, sizeof buffer);
        ASSERT_EQ(n, 100 + i * 50);
        EXPECT_EQ(buffer[0], static_cast<char>(i));
    }
    srt_wrapper_stats first{};
    ASSERT_EQ(srt_wrapper_get_stats(handle, &first), 0);
    EXPECT_EQ(first.packetsSent, 20);
    EXPECT_GT(first.bytesSent, 0);
    srt_wrapper_stats second{};
    ASSERT_EQ(srt_wrapper_get_stats(handle, &second), 0);
    EXPECT_EQ(second.packetsSent, 0);
    EXPECT_EQ(second.bytesSent, 0);
    srt_wrapper_close(handle);
}

// A name that resolves to ::1 first and 127.0.0.1 second, as "localhost" does on many
// machines, and a listener on IPv4 only: the first address fails, its socket is closed, the
// second connects.
TEST(SRTWrapper, FallsBackToTheNextResolvedAddress)
{
    PeerListener peer;
    testing::internal::CaptureStderr();
    const int handle = srt_wrapper_connect_sender(twoLoopbacks, peer.port(), 120000, "publish:x");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_GE(handle, 0) << log;
    const auto ipv6 = log.find("SRT connecting to ::1:");
    const auto failed = log.find("SRT connect failed: ");
    const auto ipv4 = log.find("SRT connecting to 127.0.0.1:");
    ASSERT_NE(ipv6, std::string::npos) << log;
    ASSERT_NE(failed, std::string::npos) << log;
    ASSERT_NE(ipv4, std::string::npos) << log;
    EXPECT_TRUE(ipv6 < failed && failed < ipv4) << "::1 first, its failure, then 127.0.0.1:\n" << log;
    EXPECT_NE(peer.accept(), SRT_INVALID_SOCK);
    srt_wrapper_close(handle);
}

// A peer that never answers: the connect ends when asked to, not at the library's timeout.
TEST(SRTWrapper, ACancelledConnectEndsWithoutAPeerAnswer)
{
    // A UDP socket that takes the handshake and never replies.
    const int silent = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    getsockname(silent, reinterpret_cast<sockaddr*>(&address), &length);

    struct Context {
        int silent;
        std::atomic<int> questions{0};
    } context{silent, {}};
    // Cancel once the handshake has reached the silent peer.
    auto cancelled = [](void* opaque) {
        auto* c = static_cast<Context*>(opaque);
        c->questions.fetch_add(1);
        char datagram[2048];
        return recv(c->silent, datagram, sizeof datagram, MSG_DONTWAIT) > 0 ? 1 : 0;
    };
    testing::internal::CaptureStderr();
    const int handle = srt_wrapper_connect_cancellable("127.0.0.1", ntohs(address.sin_port), 120000, "publish:x", 1,
                                                       cancelled, &context);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(handle, -1);
    EXPECT_GE(context.questions.load(), 1);
    EXPECT_NE(log.find("SRT connect cancelled"), std::string::npos) << log;
    close(silent);
}

} // namespace
