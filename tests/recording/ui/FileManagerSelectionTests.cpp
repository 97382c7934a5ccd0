// Showing a stream recording's parts asks the session bus, which may take the whole timeout to
// answer: the GUI thread waited up to 3 s for it. A bus that takes the connection and never
// finishes its greeting held the asking thread for sd-bus's own 90 s, and the app's end joined
// that thread, so a quit hung. Against such a bus (a socket that reads and never answers), the
// call returns at once, the client gives up at its own deadline, and the selection's end stops
// a call under way without waiting for either.
#include "Velmora/recording/ui/FileManagerSelection.h"

#include "Velmora/platform/filemanager/FileManagerClient.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <optional>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace velmora {
namespace {

// A session bus that takes the connection and reads what the client says, but answers nothing
// until release(); it tells whether the client closed the connection first.
class HungBus {
public:
    HungBus() : socketPath_(dir_ / "bus"), environment_("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socketPath_.string())
    {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath_.c_str());
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 1) != 0)
            return;
        auto released = released_.get_future().share();
        closedFirst_ = std::async(std::launch::async, [this, released] {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            accepted_.set_value();
            if (connection < 0) return true;
            bool closed = false;
            char buffer[512];
            while (released.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
                pollfd p{connection, POLLIN, 0};
                if (::poll(&p, 1, 5) > 0 && ::read(connection, buffer, sizeof buffer) <= 0) {
                    closed = true;
                    break;
                }
            }
            ::close(connection);
            return closed;
        });
    }
    ~HungBus()
    {
        release();
        if (closedFirst_.valid()) closedFirst_.wait();
        if (listener_ >= 0) ::close(listener_);
    }
    bool listening() const { return closedFirst_.valid(); }
    /// Waits until a client connected.
    bool waitForClient() { return accepted_.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready; }
    /// Ends the bus; true when the client had closed the connection before.
    bool release()
    {
        if (!releasedOnce_) {
            releasedOnce_ = true;
            released_.set_value();
        }
        if (!closedFirst_.valid()) return false;
        if (!closed_) closed_ = closedFirst_.get();
        return *closed_;
    }
    const test::TemporaryDirectory& dir() const { return dir_; }

private:
    test::TemporaryDirectory dir_;
    std::filesystem::path socketPath_;
    test::ScopedEnvironment environment_;
    int listener_ = -1;
    std::promise<void> accepted_;
    std::promise<void> released_;
    bool releasedOnce_ = false;
    std::future<bool> closedFirst_;
    std::optional<bool> closed_;
};

TEST(FileManagerSelection, TheCallReturnsBeforeTheBusAnswers)
{
    HungBus bus;
    ASSERT_TRUE(bus.listening());
    FileManagerSelection selection;
    selection.show({bus.dir() / "Velmora part 1.mov"});
    EXPECT_FALSE(bus.release()) << "the caller waited for the bus";
}

// sd_bus_call bounds only the call: a bus that never finishes its greeting held the client for
// sd-bus's own 90 s whatever timeout it was given. Now the timeout bounds the whole call.
TEST(FileManagerSelection, TheClientGivesUpOnAHungBusAtItsOwnDeadline)
{
    HungBus bus;
    ASSERT_TRUE(bus.listening());
    auto shown = std::async(std::launch::async, [&] {
        return FileManagerClient::showItems({bus.dir() / "Velmora part 1.mov"}, std::chrono::milliseconds(100));
    });
    ASSERT_TRUE(bus.waitForClient());
    // Far inside sd-bus's 90 s, far beyond the 100 ms asked for.
    ASSERT_EQ(shown.wait_for(std::chrono::seconds(45)), std::future_status::ready) << "the client waited out the bus";
    auto result = shown.get();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().code, -ETIMEDOUT) << result.error().message;
    EXPECT_TRUE(bus.release()) << "the client kept the connection";
}

// The app's end joins the selection's thread: a call under way against a hung bus is stopped
// then, not waited out (the call's own timeout here is an hour), and a show asked after it is
// dropped rather than tried.
TEST(FileManagerSelection, ItsEndStopsACallUnderWayAtOnce)
{
    HungBus bus;
    ASSERT_TRUE(bus.listening());
    auto selection = std::make_unique<FileManagerSelection>(std::chrono::hours(1));
    selection->show({bus.dir() / "Velmora part 1.mov"});
    selection->show({bus.dir() / "Velmora part 2.mov"});
    ASSERT_TRUE(bus.waitForClient());
    auto ended = std::async(std::launch::async, [&] { selection.reset(); });
    EXPECT_EQ(ended.wait_for(std::chrono::seconds(45)), std::future_status::ready) << "the end waited for the bus";
    EXPECT_TRUE(bus.release()) << "the call was left running";
}

} // namespace
} // namespace velmora
