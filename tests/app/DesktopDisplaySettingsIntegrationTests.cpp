// Reduce motion from the desktop, through the real desktop portal (xdg-desktop-portal) on a
// private session bus with a stand-in settings backend: read at start, followed when the
// desktop changes it, and off where the desktop has no such setting or there is no bus.

#include "Velmora/app/DesktopDisplaySettings.h"
#include "Velmora/platform/portal/DesktopPortalConnection.h"
#include "Velmora/platform/portal/PortalSettings.h"
#include "base/MainQueue.h"
#include "tests/support/portal/PrivateDesktopPortal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

namespace velmora {
namespace {

using test::PrivateDesktopPortal;
using test::PrivatePipeWire;

#define START_PORTAL(pipewire, portal, animations)                                     \
    PrivatePipeWire pipewire;                                                          \
    if (pipewire.missingPrograms()) GTEST_SKIP() << pipewire.failure();                \
    ASSERT_EQ(pipewire.failure(), "");                                                 \
    PrivateDesktopPortal portal(pipewire, "none", false, animations);                  \
    if (portal.missingPrograms()) GTEST_SKIP() << portal.failure();                    \
    ASSERT_EQ(portal.failure(), "")

std::optional<bool> readAnimations(DesktopPortalConnection& connection)
{
    PortalSettings setting(connection, PortalSettings::gnomeInterfaceNamespace, PortalSettings::enableAnimationsKey, {});
    const auto value = setting.read(std::chrono::seconds(20));
    if (!value) return std::nullopt;
    const auto* b = value->get<bool>();
    EXPECT_NE(b, nullptr) << "enable-animations is not a boolean";
    return b ? std::optional<bool>(*b) : std::nullopt;
}

TEST(DesktopDisplaySettingsIntegration, ReduceMotionIsOnOnlyWhenTheDesktopTurnsAnimationsOff)
{
    struct Case {
        const char* animations; // the stand-in backend's setting; "" = no settings backend
        std::optional<bool> read;
        bool reduceMotion;
    };
    const Case cases[] = {
        {"false", false, true},
        {"true", true, false},
        {"none", std::nullopt, false}, // the desktop has no such setting
        {"", std::nullopt, false},     // no settings backend at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.animations);
        START_PORTAL(pipewire, portal, c.animations);
        DesktopPortalConnection connection;
        EXPECT_EQ(readAnimations(connection), c.read);
        DesktopDisplaySettings settings(connection, std::chrono::seconds(20));
        // The first read answers on the main queue; off is also what it shows before.
        EXPECT_TRUE(MainQueue::runUntil([&] { return settings.current().reduceMotion == c.reduceMotion; },
                                        std::chrono::seconds(20)));
        EXPECT_FALSE(settings.current().reduceTransparency);
    }
}

TEST(DesktopDisplaySettingsIntegration, ChangesReachObserversOnTheMainThread)
{
    START_PORTAL(pipewire, portal, "true");
    DesktopPortalConnection connection;
    auto settings = std::make_unique<DesktopDisplaySettings>(connection, std::chrono::seconds(20));
    // The first read's answer (animations on) has come through before the changes begin.
    bool firstRead = false;
    connection.runOnConnection([&] { MainQueue::post([&] { firstRead = true; }); });
    ASSERT_TRUE(MainQueue::runUntil([&] { return firstRead; }, std::chrono::seconds(30)));
    ASSERT_FALSE(settings->current().reduceMotion);
    int told = 0;
    bool onMain = true;
    settings->addObserver([&] {
        ++told;
        onMain = onMain && MainQueue::isMainThread();
    });

    ASSERT_TRUE(portal.settingsCommand("set false"));
    EXPECT_TRUE(MainQueue::runUntil([&] { return settings->current().reduceMotion; }, std::chrono::seconds(20)));
    EXPECT_EQ(told, 1);
    ASSERT_TRUE(portal.settingsCommand("set true"));
    EXPECT_TRUE(MainQueue::runUntil([&] { return !settings->current().reduceMotion; }, std::chrono::seconds(20)));
    EXPECT_EQ(told, 2);
    EXPECT_TRUE(onMain);
    // A fresh reader sees the desktop's value too.
    EXPECT_EQ(readAnimations(connection), true);

    // Gone before a change arrives: the change is dropped, nothing runs.
    settings.reset();
    ASSERT_TRUE(portal.settingsCommand("set false"));
    EXPECT_EQ(readAnimations(connection), false); // the change has gone through the portal
    MainQueue::drain();
    EXPECT_EQ(told, 2);
}

// A portal that does not answer does not hold up the window: construction returns with
// reduce motion off, and the desktop's wish applies, and reaches the observers, once it answers.
TEST(DesktopDisplaySettingsIntegration, AStuckPortalsAnswerAppliesWhenItComes)
{
    START_PORTAL(pipewire, portal, "false");
    DesktopPortalConnection connection;
    portal.freezePortal(true);
    DesktopDisplaySettings settings(connection, std::chrono::seconds(60));
    int told = 0;
    settings.addObserver([&] { ++told; });
    EXPECT_FALSE(settings.current().reduceMotion); // stopped: it cannot have answered
    portal.freezePortal(false);
    EXPECT_TRUE(MainQueue::runUntil([&] { return settings.current().reduceMotion; }, std::chrono::seconds(30)));
    EXPECT_EQ(told, 1);
}

TEST(DesktopDisplaySettingsIntegration, NoSessionBusLeavesReduceMotionOff)
{
    const char* before = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/velmora-no-bus", 1);
    {
        DesktopPortalConnection connection;
        DesktopDisplaySettings settings(connection, std::chrono::seconds(5));
        EXPECT_FALSE(settings.current().reduceMotion);
        EXPECT_FALSE(settings.current().reduceTransparency);
    }
    if (saved) setenv("DBUS_SESSION_BUS_ADDRESS", saved->c_str(), 1);
    else unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

} // namespace
} // namespace velmora
