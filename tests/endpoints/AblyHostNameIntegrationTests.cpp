// The camera's host name against a stand-in systemd-hostnamed on a private system bus.
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/platform/hostname/PrettyHostName.h"

#include "tests/support/Processes.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ThreadsAtExit.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/dbus/HungBus.h"
#include "tests/support/dbus/PrivateSystemBus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

namespace velmora {
namespace {

using test::PrivateSystemBus;

// The stand-in hostnamed on the private bus, serving `pretty` (or owning the name and never
// answering when `stall`).
class StandInHostnamed {
public:
    StandInHostnamed(const PrivateSystemBus& bus, const std::string& pretty, bool stall)
    {
        const auto ready = bus.folder() / "hostnamed-ready";
        std::filesystem::remove(ready);
        pid_ = test::startProcess({VELMORA_HOSTNAMED, "--pretty", pretty, "--ready", ready.string(), "--stall",
                                   stall ? "yes" : "no"});
        ready_ = test::waitUntil([ready] { return std::filesystem::exists(ready); }, std::chrono::seconds(10));
    }
    ~StandInHostnamed()
    {
        if (pid_ > 0) test::stopProcess(pid_);
    }
    bool ready() const { return pid_ > 0 && ready_; }

private:
    int pid_ = -1;
    bool ready_ = false;
};

std::string kernelHostName()
{
    std::array<char, 256> buffer{};
    if (::gethostname(buffer.data(), buffer.size() - 1) != 0) return {};
    return buffer.data();
}

enum class Service { serving, stalled, absent, noBus };

struct Case {
    const char* what;
    Service service;
    std::string pretty;
    std::optional<std::string> expectedPretty; // none: the kernel's host name is used
    std::string expectedSlug;                  // empty: the kernel host name's slug
};

// Where hostnamed answers with a name the user gave, the camera uses it (and slugs it);
// an empty name, a hung or missing service, or no bus at all fall back to gethostname().
TEST(AblyHostName, PrettyNameFromHostnamedElseTheKernelsName)
{
    if (!test::haveProgram("dbus-daemon")) GTEST_SKIP() << "dbus-daemon missing";
    AblyConfiguration::setHostNameForTesting(std::nullopt);
    const std::string kernel = kernelHostName();
    ASSERT_FALSE(kernel.empty());

    const std::vector<Case> cases = {
        {"a pretty name", Service::serving, "Studio Kamera's Mac", "Studio Kamera's Mac", "studio-kamera-s-mac"},
        {"a pretty name in UTF-8", Service::serving, "Büro  Kamera", "Büro  Kamera", ""},
        {"an empty pretty name", Service::serving, "", std::nullopt, ""},
        {"a service that never answers", Service::stalled, "Never Seen", std::nullopt, ""},
        {"no hostnamed on the bus", Service::absent, "", std::nullopt, ""},
        {"no system bus at all", Service::noBus, "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AblyConfiguration::setHostNameForTesting(std::nullopt); // forgets the previous case's answer
        PrivateSystemBus bus;
        ASSERT_TRUE(bus.ready());
        std::optional<StandInHostnamed> hostnamed;
        if (c.service == Service::serving || c.service == Service::stalled) {
            hostnamed.emplace(bus, c.pretty, c.service == Service::stalled);
            ASSERT_TRUE(hostnamed->ready());
        }
        if (c.service == Service::noBus) {
            std::string nowhere = "unix:path=";
            nowhere += (bus.folder() / "nobody-listens").string();
            bus.point(nowhere);
        }

        EXPECT_EQ(PrettyHostName::fromHostnamed(std::chrono::milliseconds(500)), c.expectedPretty);
        EXPECT_EQ(AblyConfiguration::hostName(), c.expectedPretty.value_or(kernel));
        const std::string slug = c.expectedSlug.empty() ? AblyConfiguration::slug(c.expectedPretty.value_or(kernel))
                                                        : c.expectedSlug;
        EXPECT_EQ(AblyConfiguration::hostSlug(), slug);
    }
}

// The fault: once its answer was 30 s old, every read asked hostnamed again on the caller's
// thread (the GUI thread, while live), waiting up to a second on a hung service. A kept answer
// past its lifetime is now still the answer while a new ask runs behind: with hostnamed hung by
// then, the read gives the name it knew rather than waiting and falling back.
TEST(AblyHostName, AnOldAnswerIsKeptWhileHostnamedIsAskedAgainBehind)
{
    if (!test::haveProgram("dbus-daemon")) GTEST_SKIP() << "dbus-daemon missing";
    TestClock clock;
    AblyConfiguration::setHostNameForTesting(std::nullopt);
    AblyConfiguration::setHostNameClockForTesting(&clock);
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.ready());
    {
        StandInHostnamed serving(bus, "Studio A", false);
        ASSERT_TRUE(serving.ready());
        EXPECT_EQ(AblyConfiguration::hostName(), "Studio A");
    }
    StandInHostnamed hung(bus, "Never Seen", true);
    ASSERT_TRUE(hung.ready());
    clock.advance(std::chrono::seconds(31));
    EXPECT_EQ(AblyConfiguration::hostName(), "Studio A");
    EXPECT_EQ(AblyConfiguration::hostName(), "Studio A");
    AblyConfiguration::setHostNameClockForTesting(nullptr);
    AblyConfiguration::setHostNameForTesting(std::nullopt);
}

// A system bus that takes the connection and never answers: the ask waited out sd-bus's own
// 90 s greeting whatever its timeout, on a thread the app cannot join. It gives up at its own
// timeout now.
TEST(AblyHostName, AHungSystemBusHoldsTheAskOnlyForItsTimeout)
{
    test::HungBus bus("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_TRUE(bus.listening());
    auto asked = std::async(std::launch::async, [] { return PrettyHostName::fromHostnamed(std::chrono::milliseconds(100)); });
    // Far inside sd-bus's 90 s, far beyond the 100 ms asked for.
    ASSERT_EQ(asked.wait_for(std::chrono::seconds(45)), std::future_status::ready) << "the ask waited out the bus";
    EXPECT_FALSE(asked.get().has_value());
    EXPECT_TRUE(bus.release()) << "the connection was kept";
}

// The fault: the ask ran on a detached thread, still running when the app ended (a hung
// hostnamed holds it for the ask's whole timeout) while exit destroyed what it works on. The
// app's end joins every ask, bounded by the ask's own timeout.
TEST(AblyHostName, AnAskStillRunningAtTheAppsEndIsJoined)
{
    if (!test::haveProgram("dbus-daemon")) GTEST_SKIP() << "dbus-daemon missing";
    AblyConfiguration::setHostNameForTesting(std::nullopt);
    PrivateSystemBus bus;
    ASSERT_TRUE(bus.ready());
    StandInHostnamed hung(bus, "Never Seen", true);
    ASSERT_TRUE(hung.ready());
    const auto asking = [] {
        const auto names = test::otherThreads();
        return std::count(names.begin(), names.end(), "hostname.ask");
    };
    AblyConfiguration::prefetchHostName();
    ASSERT_TRUE(test::waitUntil([&] { return asking() == 1; }, std::chrono::seconds(30))) << "no ask started";
    auto ended = std::async(std::launch::async, [] { AblyConfiguration::endHostNameAsks(); });
    // Far beyond the ask's one-second timeout, far inside sd-bus's own 90 s.
    ASSERT_EQ(ended.wait_for(std::chrono::seconds(45)), std::future_status::ready) << "the end waited out the ask";
    EXPECT_TRUE(test::threadGone("hostname.ask")) << "the ask's thread outlived the app's end";
    AblyConfiguration::setHostNameForTesting(std::nullopt);
}

} // namespace
} // namespace velmora
