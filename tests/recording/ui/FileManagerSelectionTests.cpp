// Showing a stream recording's parts asks the session bus, which may take the whole timeout to
// answer: the GUI thread waited up to 3 s for it. A bus that takes the connection and never
// finishes its greeting held the asking thread for sd-bus's own 90 s, and the app's end joined
// that thread, so a quit hung. Against such a bus (a socket that reads and never answers), the
// call returns at once, the client gives up at its own deadline, and the selection's end stops
// a call under way without waiting for either.
#include "Velmora/recording/ui/FileManagerSelection.h"

#include "Velmora/platform/filemanager/FileManagerClient.h"
#include "tests/support/dbus/HungBus.h"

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

TEST(FileManagerSelection, TheCallReturnsBeforeTheBusAnswers)
{
    test::HungBus bus;
    ASSERT_TRUE(bus.listening());
    FileManagerSelection selection;
    selection.show({bus.dir() / "Velmora part 1.mov"});
    EXPECT_FALSE(bus.release()) << "the caller waited for the bus";
}

// sd_bus_call bounds only the call: a bus that never finishes its greeting held the client for
// sd-bus's own 90 s whatever timeout it was given. Now the timeout bounds the whole call.
TEST(FileManagerSelection, TheClientGivesUpOnAHungBusAtItsOwnDeadline)
{
    test::HungBus bus;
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
    test::HungBus bus;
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
