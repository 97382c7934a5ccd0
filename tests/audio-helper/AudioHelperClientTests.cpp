#include "audio-helper/AudioHelperClient.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A helper that takes the connection and then either never answers or hangs up.
class SilentHelper {
public:
    SilentHelper(const std::filesystem::path& path, bool hangUp)
    {
        listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(listenFd_, 4), 0);
        thread_ = std::thread([this, hangUp] {
            connectionFd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (hangUp && connectionFd_ >= 0) {
                char request[64];
                [[maybe_unused]] auto got = ::recv(connectionFd_, request, sizeof(request), 0);
                ::close(std::exchange(connectionFd_, -1));
            }
        });
    }
    ~SilentHelper()
    {
        ::shutdown(listenFd_, SHUT_RDWR);
        thread_.join();
        if (connectionFd_ >= 0) ::close(connectionFd_);
        ::close(listenFd_);
    }

private:
    int listenFd_ = -1;
    int connectionFd_ = -1;
    std::thread thread_;
};

// The client waited for a reply without a bound: a hung helper held the audio output's start
// (and its queue) for good, where the protocol allows a second.
TEST(AudioHelperClient, AReplyThatDoesNotComeEndsTheCallAndTheConnection)
{
    struct Case {
        const char* name;
        bool hangUp;
        long code;
    };
    for (const auto& c : {Case{"hung helper", false, ETIMEDOUT}, Case{"helper hangs up", true, EPIPE}}) {
        SCOPED_TRACE(c.name);
        test::TemporaryDirectory folder;
        SilentHelper helper(folder / "audio-helper.socket", c.hangUp);
        auto client = AudioHelperClient::connect(folder / "audio-helper.socket");
        ASSERT_TRUE(client) << client.error().message;
        // Generous: only a call that never returns fails here.
        auto hello = std::async(std::launch::async, [&] { return client->hello(); });
        ASSERT_EQ(hello.wait_for(30s), std::future_status::ready) << "hello() is still waiting";
        auto answer = hello.get();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().code, c.code) << answer.error().message;
        // The stream may hold a late reply: the connection is given up, not reused.
        auto stats = client->fetchStats(0);
        ASSERT_FALSE(stats);
        EXPECT_EQ(stats.error().code, ENOTCONN);
        EXPECT_FALSE(client->resetAudio(0));
    }
}

} // namespace
} // namespace velmora
