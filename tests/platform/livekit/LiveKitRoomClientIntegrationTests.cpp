// The client core loads outside Node (with our Node-API stand-ins) and its connect request
// reaches a loopback listener: the signalling request carries the token as a bearer
// credential, and a refused connection comes back as an error, once.
#include "Velmora/platform/livekit/LiveKitRoomClient.h"

#include "base/MainQueue.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

// Accepts connections on a free loopback port, keeps each request head and refuses it.
class RefusingListener {
public:
    RefusingListener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in the address is still zero here, so the kernel picks a free one; getsockname
        // below reads back which, and ntohs turns it into the host order that the test's URL
        // needs.
        bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        // Listening starts before the constructor returns, so a client that connects before the
        // thread reaches accept waits in the backlog instead of being refused by the kernel.
        listen(fd_, 8);
        thread_ = std::thread([this] {
            while (true) {
                const int client = accept(fd_, nullptr, nullptr);
                // This is how the thread ends: the destructor's shutdown makes the blocked accept
                // fail.
                if (client < 0) return;
                std::string head;
                char buffer[4096];
                // A head may arrive in several reads, so the blank line is sought in all that has
                // been gathered; if the peer closes or the read fails first, the partial head is
                // still kept.
                while (head.find("\r\n\r\n") == std::string::npos) {
                    const auto n = read(client, buffer, sizeof buffer);
                    if (n <= 0) break;
                    head.append(buffer, std::size_t(n));
                }
                {
                    // Kept before the reply goes out, so a client that has seen the 401 finds its
                    // request already in heads().
                    std::lock_guard lock(mutex_);
                    heads_.push_back(head);
                }
                // The size passed to write is one less than the array's, which leaves out the
                // terminating null.
                const char reply[] = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
                (void)!write(client, reply, sizeof reply - 1);
                close(client);
            }
        });
    }
    ~RefusingListener()
    {
        // Closing a descriptor does not reliably wake a thread blocked in accept on it, so
        // shutdown comes first; the join then keeps the mutex and the list alive until the thread
        // is done with them.
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
    }
    std::vector<std::string> heads()
    {
        std::lock_guard lock(mutex_);
        return heads_;
    }
    int port = 0;

private:
    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> heads_;
};

TEST(LiveKitRoomClient, CoreLoadsAndItsConnectRequestReachesTheServer)
{
    std::string problem;
    auto room = makeLiveKitRoomClient(&problem);
    ASSERT_TRUE(room) << problem;

    RefusingListener listener;
    RoomConnectOptions options;
    options.socketConnectTimeout = 5.0;
    int answers = 0;
    std::optional<Result<void>> result;
    room->connect("ws://127.0.0.1:" + std::to_string(listener.port), "test-token-123", options,
                  [&](Result<void> r) {
                      ++answers;
                      result = r;
                  });
    ASSERT_TRUE(MainQueue::runUntil([&] { return result.has_value(); }, std::chrono::seconds(60)));
    EXPECT_FALSE(result->ok());
    EXPECT_FALSE(room->isConnected());
    // Runs whatever is still queued, so that a second answer would be counted before the check.
    MainQueue::drain();
    EXPECT_EQ(answers, 1);

    auto heads = listener.heads();
    ASSERT_FALSE(heads.empty());
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(heads[0].rfind("GET /rtc", 0), 0u) << heads[0];
    EXPECT_NE(heads[0].find("test-token-123"), std::string::npos) << "the token travels with the join";
}

TEST(LiveKitRoomClient, DisconnectWithoutARoomAnswersAtOnce)
{
    auto room = makeLiveKitRoomClient();
    ASSERT_TRUE(room);
    bool left = false;
    room->disconnect([&] { left = true; });
    MainQueue::drain();
    EXPECT_TRUE(left);
    EXPECT_FALSE(room->configureAudio(RoomAudioSettings{true, false, true, 0.0f, 1.0f}).ok())
        << "device voice processing is refused: nothing here touches a device";
    // Default settings are accepted with no room joined, so the refusal above comes from the
    // values asked for.
    EXPECT_TRUE(room->configureAudio(RoomAudioSettings{}).ok());
}

} // namespace
} // namespace velmora
