// Showing a stream recording's parts asks the session bus, which may take the whole timeout to
// answer: the GUI thread waited up to 3 s for it. Against a bus that takes the connection and
// never answers until told, the call returns while the client still waits for the bus.
#include "Velmora/recording/ui/FileManagerSelection.h"

#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace velmora {
namespace {

TEST(FileManagerSelection, TheCallReturnsBeforeTheBusAnswers)
{
    test::TemporaryDirectory dir;
    const auto socketPath = dir / "bus";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    test::ScopedEnvironment environment("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + socketPath.string());

    // The bus: takes the connection and reads what the client says, but answers nothing until
    // the caller has returned. Whether the client gave up first (its timeout passed while the
    // caller waited) is what it tells.
    std::promise<void> returned;
    auto callerReturned = returned.get_future().share();
    auto gaveUpFirst = std::async(std::launch::async, [listener, callerReturned] {
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return true;
        bool gaveUp = false;
        char buffer[512];
        while (callerReturned.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            pollfd p{connection, POLLIN, 0};
            if (::poll(&p, 1, 5) > 0 && ::read(connection, buffer, sizeof buffer) <= 0) {
                gaveUp = true; // the client closed: it waited out its timeout
                break;
            }
        }
        ::close(connection);
        return gaveUp;
    });

    showInFileManager({dir / "Velmora part 1.mov"});
    returned.set_value();
    EXPECT_FALSE(gaveUpFirst.get()) << "the caller waited for the bus";
    ::close(listener);
}

} // namespace
} // namespace velmora
