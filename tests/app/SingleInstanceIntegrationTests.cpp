// One app per user: a later launch's link reaches the running app over the private socket;
// a stale socket file is replaced; oversized or unfinished input is dropped.
#include "Velmora/app/SingleInstance.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/qt/QtTestLoop.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

#include <future>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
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

// The fault: the instance was checked (a hand-over nobody answered) long before the app
// listened, and the listen renamed its socket over an existing one without failing, so two
// launches 0.02 s apart both stayed running. The claim is taken at the check: whatever the
// order of claims and listens, exactly one instance holds it, and it goes with its holder.
TEST_F(SingleInstanceTest, OfInstancesClaimingTogetherExactlyOneRuns)
{
    enum class Step { claim, listen };
    struct Case {
        const char* name;
        Step first, second;
    };
    const Case cases[] = {
        {"both listen", Step::listen, Step::listen},
        {"the first claimed and does not listen yet", Step::claim, Step::listen},
        {"both claim before listening", Step::claim, Step::claim},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto take = [&](SingleInstance& instance, Step step) {
            return step == Step::claim ? instance.claim(path) : instance.listen(path);
        };
        {
            SingleInstance first;
            SingleInstance second;
            ASSERT_TRUE(take(first, c.first));
            const auto refused = take(second, c.second);
            ASSERT_FALSE(refused.ok()) << "two instances run";
            EXPECT_EQ(refused.error().code, 2);
            EXPECT_FALSE(second.isListening());
        }
        SingleInstance later;
        EXPECT_TRUE(later.listen(path)) << "the claim outlived its instance";
    }

    // Launches at the same moment, in processes of their own: one claim succeeds.
    constexpr int launches = 6;
    int ready[2], go[2], claimed[2], end[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(go), 0);
    ASSERT_EQ(::pipe(claimed), 0);
    ASSERT_EQ(::pipe(end), 0);
    std::vector<pid_t> children;
    for (int i = 0; i < launches; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(end[1]); // the parent's close is the signal to end
            char byte = 0;
            (void)!::write(ready[1], &byte, 1);
            (void)!::read(go[0], &byte, 1); // all start claiming at once
            SingleInstance instance;
            byte = instance.claim(path).ok() ? 1 : 0;
            (void)!::write(claimed[1], &byte, 1);
            (void)!::read(end[0], &byte, 1); // holds its claim until every launch has tried
            ::_exit(0);
        }
        children.push_back(child);
    }
    for (int i = 0; i < launches; ++i) {
        char byte;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    }
    ::close(end[0]);
    const std::string start(launches, 'g');
    ASSERT_EQ(::write(go[1], start.data(), start.size()), launches);
    int winners = 0;
    for (int i = 0; i < launches; ++i) {
        char byte;
        ASSERT_EQ(::read(claimed[0], &byte, 1), 1);
        winners += byte;
    }
    ::close(end[1]); // every launch has tried: they end
    for (pid_t child : children) ::waitpid(child, nullptr, 0);
    for (int fd : {ready[0], ready[1], go[0], go[1], claimed[0], claimed[1]}) ::close(fd);
    EXPECT_EQ(winners, 1);
}

// About a thousand idle connections used up the app's descriptors; Qt then closed the server
// and removed its socket, and the next launch started a second app.
TEST_F(SingleInstanceTest, AFloodOfIdleConnectionsLeavesTheServerListening)
{
    SingleInstance running;
    ASSERT_TRUE(running.listen(path));
    std::vector<std::string> links;
    running.onLink = [&](const std::string& link) { links.push_back(link); };

    // A low descriptor limit makes a few hundred connections as many as the app can hold.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> idle;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (idle.size() < 400 && std::chrono::steady_clock::now() < deadline) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break; // the test's own share of descriptors is used up
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            idle.push_back(fd);
        } else {
            ::close(fd);
            if (errno != EAGAIN) break;
        }
        QCoreApplication::processEvents(); // the app accepts as it would
    }
    for (int fd : idle) ::close(fd);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

    EXPECT_TRUE(running.isListening());
    EXPECT_TRUE(std::filesystem::exists(path)) << "the socket was removed";
    auto later = std::async(std::launch::async, [&] { return SingleInstance::handOver(path, "velmora-camera://watch/2"); });
    ASSERT_TRUE(QtTestLoop::runUntil([&] { return !links.empty(); }, 20s));
    EXPECT_TRUE(later.get());
    EXPECT_EQ(links, std::vector<std::string>{"velmora-camera://watch/2"});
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
