// One app per user: a later launch's link reaches the running app over the private socket;
// a stale socket file is replaced; oversized or unfinished input is dropped.
#include "Velmora/app/SingleInstance.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/qt/QtTestLoop.h"

#include <gtest/gtest.h>

#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::QtTestLoop;

int connectRaw(const std::filesystem::path& path)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class SingleInstanceTest : public ::testing::Test {
protected:
    void SetUp() override { QtTestLoop::install(); }
    test::TemporaryDirectory dir;
    std::filesystem::path path = dir / "instance";
};

TEST_F(SingleInstanceTest, ALaterLaunchHandsItsLinkOver)
{
    SingleInstance running;
    ASSERT_TRUE(running.listen(path));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u) << "only the user may connect";

    std::vector<std::string> links;
    running.onLink = [&](const std::string& link) { links.push_back(link); };
    // The later launch blocks while it hands over; the running app answers on its event loop.
    auto first = std::async(std::launch::async, [&] { return SingleInstance::handOver(path, "velmora-camera://watch/314159"); });
    ASSERT_TRUE(QtTestLoop::runUntil([&] { return links.size() == 1; }, 10s));
    EXPECT_TRUE(first.get());
    auto second = std::async(std::launch::async, [&] { return SingleInstance::handOver(path, ""); });
    ASSERT_TRUE(QtTestLoop::runUntil([&] { return links.size() == 2; }, 10s));
    EXPECT_TRUE(second.get());
    EXPECT_EQ(links, (std::vector<std::string>{"velmora-camera://watch/314159", ""}));
}

TEST_F(SingleInstanceTest, NobodyListeningMeansNoHandOverAndAStaleFileIsReplaced)
{
    EXPECT_FALSE(SingleInstance::handOver(path, "velmora-camera://watch/314159", 500ms));
    {
        // A socket file left behind by an app that ended without closing it.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    EXPECT_FALSE(SingleInstance::handOver(path, "velmora-camera://watch/314159", 500ms));
    SingleInstance running;
    ASSERT_TRUE(running.listen(path)) << "the stale file does not keep the app from listening";
}

TEST_F(SingleInstanceTest, OversizedOrUnfinishedInputIsDropped)
{
    SingleInstance running;
    ASSERT_TRUE(running.listen(path));
    std::vector<std::string> links;
    running.onLink = [&](const std::string& link) { links.push_back(link); };
    EXPECT_FALSE(SingleInstance::handOver(path, std::string(SingleInstance::maxLinkBytes, 'a')));

    const int flood = connectRaw(path);
    ASSERT_GE(flood, 0);
    const std::string big(SingleInstance::maxLinkBytes + 100, 'x');
    (void)::write(flood, big.data(), big.size());
    const int silent = connectRaw(path);
    ASSERT_GE(silent, 0);
    (void)::write(silent, "velmora-camera://watch/1", 24); // never finishes its line
    char byte;
    // The app closes both: the flood at once, the silent peer after its grace period.
    EXPECT_TRUE(QtTestLoop::runUntil([&] { return ::recv(flood, &byte, 1, MSG_DONTWAIT) == 0; }, 10s));
    EXPECT_TRUE(QtTestLoop::runUntil([&] { return ::recv(silent, &byte, 1, MSG_DONTWAIT) == 0; }, 15s));
    ::close(flood);
    ::close(silent);
    EXPECT_TRUE(links.empty());
}

} // namespace
} // namespace velmora
