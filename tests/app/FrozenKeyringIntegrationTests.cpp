// The whole app (AppScenario: scripts/run's local stack, the window on a private Xvfb, clicks
// from xdotool) with the desktop's keyring frozen: the real gnome-keyring-daemon on a private
// bus, stopped with SIGSTOP before the app starts, so every call to it would wait for good.
// The window goes on as the user clicks through to a share, and the user is told on screen
// that the session is kept in memory only.
#include "tests/app/AppScenario.h"
#include "tests/support/keyring/PrivateKeyring.h"

#include "Velmora/sessions/DeviceRecordStore.h"

#include <csignal>

namespace velmora {
namespace {

using namespace std::chrono_literals;

class FrozenKeyring : public test::AppScenario {
protected:
    void SetUp() override
    {
        startDisplay({"Xvfb", "xdotool", "xdg-open", "xdg-mime", "openssl", "pipewire", "ffmpeg"}, "frozen-keyring");
        if (IsSkipped() || HasFatalFailure()) return;
        layOutCameraShareKeys();
    }
    void TearDown() override
    {
        if (app) app->stop(SIGTERM, 30s);
        keep("app.log");
        if (keyring && keyring->daemonPid() > 0) ::kill(keyring->daemonPid(), SIGCONT); // so that it can be stopped
        keyring.reset();
    }

    std::unique_ptr<test::ChildProcess> app;
    std::unique_ptr<test::PrivateKeyring> keyring;
};

TEST_F(FrozenKeyring, TheWindowGoesOnAndTellsTheUserTheSessionIsKeptInMemory)
{
    if (const std::string why = test::PrivateKeyring::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    keyring = test::PrivateKeyring::start();
    ASSERT_TRUE(keyring) << "the private keyring did not come up";
    sessionBus = keyring->busAddress();
    ASSERT_EQ(::kill(keyring->daemonPid(), SIGSTOP), 0);

    // Each step answers while the keyring does not (a call waiting on it would hold the
    // window for D-Bus's 25 s at every step).
    ASSERT_NO_FATAL_FAILURE(reachACameraShare(app, "app.log"));
    ASSERT_TRUE(waitForLog("app.log", std::string("[App] ") + DeviceRecordStore::memoryOnlyNotice, 60s));
    const std::string shot = screenshot("memory-only-notice");
    // The notice is on screen: its dark plate covers the camera's stripes along the top (its
    // padding, above the text), where without it light and dark stripes alternate.
    const QImage picture(QString::fromStdString(shot));
    ASSERT_FALSE(picture.isNull());
    int light = 0;
    for (int x = 240; x < 760; ++x)
        if (qGray(picture.pixel(x, 24)) > 90) ++light;
    EXPECT_EQ(light, 0) << "no notice over the top of the window";
    EXPECT_TRUE(waitForLog("app.log", "[Keyring] the keyring did not answer in time", 10s));
}

} // namespace
} // namespace velmora
