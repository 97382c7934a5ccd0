// Keeping the computer awake against real peers on private buses: the desktop's own portal
// with a stand-in inhibit backend, and, where no portal inhibits, a stand-in logind on a
// private system bus. What the stand-ins report is what the tests check.
#include "Velmora/platform/inhibit/SleepInhibitor.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/dbus/PrivateSystemBus.h"
#include "tests/support/pipewire/PrivatePipeWire.h"
#include "tests/support/portal/PrivateDesktopPortal.h"

#include <gtest/gtest.h>

#include <csignal>

namespace velmora {
namespace {

using Holder = SleepInhibitor::Holder;

// The expected reports below spell this text out again, after reason= for the portal and why= for
// logind, so a change here has to be made there too.
constexpr const char* reason = "Streaming a camera";

// An address where no bus listens.
std::string nowhere(const test::TemporaryDirectory& folder) { return "unix:path=" + (folder / "no-bus").string(); }

TEST(SleepInhibitorIntegration, DesktopPortalHoldsExactlyBetweenBeginAndEnd)
{
    test::PrivatePipeWire pipewire;
    if (!pipewire.failure().empty()) GTEST_SKIP() << pipewire.failure();
    test::PrivateDesktopPortal portal(pipewire, "none", false, "", true);
    // Asked before the assertion on failure(), so a machine without the programs skips while a
    // portal that fails to start for another reason fails the test.
    if (portal.missingPrograms()) GTEST_SKIP() << portal.failure();
    ASSERT_EQ(portal.failure(), "");
    test::TemporaryDirectory folder;
    SleepInhibitor::Options options;
    options.systemBusAddress = nowhere(folder); // only the portal can hold
    {
        SleepInhibitor inhibitor(options);
        inhibitor.begin(reason);
        inhibitor.begin(reason);
        EXPECT_EQ(inhibitor.holder(), Holder::portal);
        // The portal's flags are bits: 4 for suspend plus 8 for idle makes 12.
        EXPECT_EQ(portal.inhibitReport(), "inhibit flags=12 reason=Streaming a camera") << "suspend and idle";
        inhibitor.end();
        EXPECT_EQ(inhibitor.holder(), Holder::none);
        // Begins are not counted: two begins and one end leave nothing held. A second request
        // would have shown up here as another inhibit report instead of "closed".
        EXPECT_EQ(portal.inhibitReport(), "closed") << "a second begin while held asks for nothing more";
        // An end with nothing held must not upset the begin that follows.
        inhibitor.end();

        // Left without an end on purpose, so that only the inhibitor's destructor, at the close of
        // this block, can release it.
        inhibitor.begin(reason);
        EXPECT_EQ(inhibitor.holder(), Holder::portal);
        EXPECT_EQ(portal.inhibitReport(), "inhibit flags=12 reason=Streaming a camera");
    }
    EXPECT_EQ(portal.inhibitReport(), "closed") << "going away lets the computer sleep";
}

TEST(SleepInhibitorIntegration, LogindHoldsWhereThePortalCannot)
{
    test::PrivatePipeWire pipewire;
    if (!pipewire.failure().empty()) GTEST_SKIP() << pipewire.failure();
    // The desktop's portal runs, but the desktop has no inhibit backend.
    test::PrivateDesktopPortal portal(pipewire, "none");
    if (portal.missingPrograms()) GTEST_SKIP() << portal.failure();
    ASSERT_EQ(portal.failure(), "");
    test::PrivateSystemBus bus;
    ASSERT_TRUE(bus.ready());
    test::ChildProcess::Options childOptions;
    childOptions.stdoutPipe = true;
    childOptions.stdinPipe = true;
    childOptions.diesWithParent = true;
    test::ChildProcess logind({VELMORA_LOGIND}, childOptions);
    ASSERT_EQ(logind.readLine(), "ready");

    SleepInhibitor::Options options;
    options.systemBusAddress = bus.address();
    {
        SleepInhibitor inhibitor(options);
        inhibitor.begin(reason);
        EXPECT_EQ(inhibitor.holder(), Holder::logind);
        EXPECT_EQ(logind.readLine(), "inhibit what=idle:sleep who=KIVO Camera why=Streaming a camera mode=block");
        inhibitor.end();
        // A logind lock lasts as long as its file descriptor stays open, so ending means closing
        // it.
        EXPECT_EQ(logind.readLine(), "released");
        inhibitor.begin(reason);
        EXPECT_EQ(logind.readLine(), "inhibit what=idle:sleep who=KIVO Camera why=Streaming a camera mode=block");
    }
    EXPECT_EQ(logind.readLine(), "released");
    logind.stop(SIGTERM);
}

TEST(SleepInhibitorIntegration, NoBusAtAllHoldsNothingAndSaysSo)
{
    test::TemporaryDirectory folder;
    // Made before the inhibitor, so that it is already capturing when begin fails.
    test::LogCapture logs;
    SleepInhibitor::Options options;
    options.sessionBusAddress = nowhere(folder);
    options.systemBusAddress = nowhere(folder);
    SleepInhibitor inhibitor(options);
    inhibitor.begin(reason);
    EXPECT_EQ(inhibitor.holder(), Holder::none);
    // Checked after holder(), which answers only once the attempt begun above is over.
    EXPECT_TRUE(logs.contains("[KeepAwake] neither the desktop portal nor logind holds the computer awake"));
    inhibitor.end();
    EXPECT_EQ(inhibitor.holder(), Holder::none);
}

} // namespace
} // namespace velmora
