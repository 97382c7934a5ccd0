// The camera's host name against a stand-in systemd-hostnamed on a private system bus.
#include "Velmora/control/AblyConfiguration.h"
#include "Velmora/platform/hostname/PrettyHostName.h"

#include "tests/support/Processes.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <unistd.h>

namespace velmora {
namespace {

// A system-like bus (dbus-daemon with its own configuration on a socket of a temporary
// folder) for this test only; DBUS_SYSTEM_BUS_ADDRESS points at it while it lives.
class PrivateSystemBus {
public:
    PrivateSystemBus()
    {
        const std::string socket = (folder_ / "system_bus_socket").string();
        address_ = "unix:path=";
        address_ += socket;
        const auto config = folder_ / "system.conf";
        std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                 " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                 "<busconfig>\n"
                                 "  <type>system</type>\n"
                                 "  <listen>"
                              << address_
                              << "</listen>\n"
                                 "  <auth>EXTERNAL</auth>\n"
                                 "  <policy context=\"default\">\n"
                                 "    <allow own=\"*\"/>\n"
                                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                                 "    <allow receive_sender=\"*\"/>\n"
                                 "    <allow user=\"*\"/>\n"
                                 "  </policy>\n"
                                 "</busconfig>\n";
        pid_ = test::startProcess({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"});
        ready_ = test::waitUntil([socket] { return std::filesystem::exists(socket); }, std::chrono::seconds(10));
        point(address_);
    }
    ~PrivateSystemBus()
    {
        if (pid_ > 0) test::stopProcess(pid_);
        if (previous_) setenv("DBUS_SYSTEM_BUS_ADDRESS", previous_->c_str(), 1);
        else unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    bool ready() const { return pid_ > 0 && ready_; }
    // Points the process at another address (a socket nobody listens on: no bus at all).
    void point(const std::string& address) { setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }
    const test::TemporaryDirectory& folder() const { return folder_; }

private:
    test::TemporaryDirectory folder_;
    std::string address_;
    std::optional<std::string> previous_ = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")
                                               ? std::optional<std::string>(std::getenv("DBUS_SYSTEM_BUS_ADDRESS"))
                                               : std::nullopt;
    int pid_ = -1;
    bool ready_ = false;
};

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

} // namespace
} // namespace velmora
