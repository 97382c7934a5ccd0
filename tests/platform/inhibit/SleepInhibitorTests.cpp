// Keeping the computer awake against a bus that takes the connection and never answers (a hung
// session bus, or system bus): sd_bus_call waited out sd-bus's own 90 s greeting whatever its
// timeout, twice (the portal, then logind), on the inhibitor's queue, and the destructor, which
// the app's end runs, waited for that queue. Each call now gives up at its own timeout, and the
// end stops a call under way at once.
#include "Velmora/platform/inhibit/SleepInhibitor.h"

#include "tests/support/dbus/HungBus.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace velmora {
namespace {

using Holder = SleepInhibitor::Holder;

// Far inside sd-bus's 90 s greeting, far beyond the timeouts asked for.
constexpr auto limit = std::chrono::seconds(45);

TEST(SleepInhibitor, GivesUpOnHungBusesAtItsOwnTimeout)
{
    test::HungBus session;
    test::HungBus system;
    ASSERT_TRUE(session.listening() && system.listening());
    SleepInhibitor::Options options;
    options.sessionBusAddress = session.address();
    options.systemBusAddress = system.address();
    options.timeout = std::chrono::milliseconds(100);
    SleepInhibitor inhibitor(options);
    inhibitor.begin("Streaming a camera");
    auto holder = std::async(std::launch::async, [&] { return inhibitor.holder(); });
    ASSERT_EQ(holder.wait_for(limit), std::future_status::ready) << "the inhibitor waited out the buses";
    EXPECT_EQ(holder.get(), Holder::none);
    EXPECT_TRUE(session.release()) << "the inhibitor kept the session bus's connection";
    EXPECT_TRUE(system.release()) << "the inhibitor kept the system bus's connection";
}

// The app's end destroys the inhibitor while a call hangs (its own timeout here is an hour).
TEST(SleepInhibitor, ItsEndStopsACallUnderWayAtOnce)
{
    test::HungBus session;
    ASSERT_TRUE(session.listening());
    SleepInhibitor::Options options;
    options.sessionBusAddress = session.address();
    options.systemBusAddress = session.address();
    options.timeout = std::chrono::hours(1);
    auto inhibitor = std::make_unique<SleepInhibitor>(options);
    inhibitor->begin("Streaming a camera");
    ASSERT_TRUE(session.waitForClient());
    auto ended = std::async(std::launch::async, [&] { inhibitor.reset(); });
    EXPECT_EQ(ended.wait_for(limit), std::future_status::ready) << "the end waited for the bus";
    EXPECT_TRUE(session.release()) << "the call was left running";
}

} // namespace
} // namespace velmora
