// The whole app (AppScenario: scripts/run's local stack, the window on a private Xvfb) started
// while the desktop's keyring is locked (an autologin desktop) with the session record of a
// share an earlier run left open in it: the real gnome-keyring-daemon on a private bus, locked
// with the Secret Service's Lock call and unlocked under the running app.
#include "tests/app/AppScenario.h"
#include "tests/support/keyring/PrivateKeyring.h"

#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/SessionRecordCoding.h"

#include <csignal>

namespace velmora {
namespace {

using namespace std::chrono_literals;

class LockedKeyring : public test::AppScenario {
protected:
    void SetUp() override
    {
        startDisplay({"Xvfb", "xdotool", "xdg-open", "xdg-mime", "openssl", "pipewire", "ffmpeg"}, "locked-keyring");
        if (IsSkipped() || HasFatalFailure()) return;
        layOutCameraShareKeys();
    }
    void TearDown() override
    {
        if (app) app->stop(SIGTERM, 30s);
        keep("app.log");
        keyring.reset();
    }

    std::unique_ptr<test::ChildProcess> app;
    std::unique_ptr<test::PrivateKeyring> keyring;
};

// The fault: each locked answer started a new read, and the session answered each by reading
// again: tens of thousands of reads and log lines a second, for as long as the keyring stayed
// locked. Now it is read once, the user is told once, and the unlock is noticed: the record is
// read and the share it left open is closed on the service.
TEST_F(LockedKeyring, IsReadOnceAndAgainWhenUnlocked)
{
    if (const std::string why = test::PrivateKeyring::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    keyring = test::PrivateKeyring::start();
    ASSERT_TRUE(keyring) << "the private keyring did not come up";
    sessionBus = keyring->busAddress();
    RedeemedDeviceRecord left;
    left.deviceToken = "left-open-token";
    left.tenant = "acme";
    left.code = "123456";
    left.endpoints.srtUrl = "srt://127.0.0.1:8890?streamid=publish:acme/cam";
    left.sharing = CameraShareIdentity{CameraSessionMode::openShare, CameraSessionRole::source, "123456", "https://web/s"};
    const auto stored = keyring->run({"secret-tool", "store", "--label=KIVO Camera device session", "account",
                                      DeviceRecordStore::deviceTokenAccount},
                                     encodeDeviceRecord(left));
    ASSERT_EQ(stored.first, 0);
    ASSERT_TRUE(keyring->lock());

    app = launch({}, "app.log");
    ASSERT_TRUE(waitForLog("app.log", "[App] window shown", 120s));
    ASSERT_TRUE(waitForLog("app.log", std::string("[App] ") + DeviceRecordStore::lockedNotice, 60s));
    // Checked over a stretch of the app's own life: a loop logs thousands of lines in it.
    pass(2s);
    // Each item is logged once while no answer has come, and the locked one once.
    EXPECT_EQ(occurrences("app.log", "the keyring is locked"), 1u);
    EXPECT_LE(occurrences("app.log", "[Keyring] cannot read"), 4u);
    EXPECT_EQ(occurrences("app.log", std::string("[App] ") + DeviceRecordStore::lockedNotice), 1u);
    screenshot("locked-notice");
    const std::vector<std::string> lookUpRecord{"secret-tool", "search", "--all", "account", DeviceRecordStore::deviceTokenAccount};
    EXPECT_NE(keyring->run(lookUpRecord).second.find("[/"), std::string::npos) << "the record stays while locked";

    ASSERT_TRUE(keyring->unlock());
    ASSERT_TRUE(waitForLog("app.log", "[Keyring] the keyring changed", 60s));
    // Read now: the open share moved among the shares to close (its item goes), and its end
    // is asked of the service.
    EXPECT_TRUE(waitUntil([&] { return keyring->run(lookUpRecord).second.find("[/") == std::string::npos; }, 60s))
        << "the left-open share's record is still in the keyring";
    EXPECT_TRUE(waitForLog("app.log", "[Duplex] backend closure", 60s));
}

// The fault: a share's record the keyring refused to store (locked since the app started) was
// only logged, while the session took it as saved: a quit then lost the share's token. The
// user is told, the record stays in memory, and it is in the keyring once it is unlocked.
TEST_F(LockedKeyring, ARefusedRecordIsToldAndStoredOnceUnlocked)
{
    if (const std::string why = test::PrivateKeyring::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    keyring = test::PrivateKeyring::start();
    ASSERT_TRUE(keyring) << "the private keyring did not come up";
    sessionBus = keyring->busAddress();
    ASSERT_TRUE(keyring->lock());

    ASSERT_NO_FATAL_FAILURE(reachACameraShare(app, "app.log"));
    ASSERT_TRUE(waitForLog("app.log", std::string("[App] ") + DeviceRecordStore::unsavedNotice, 60s));
    screenshot("unsaved-notice");
    const std::vector<std::string> lookUpRecord{"secret-tool", "lookup", "account", DeviceRecordStore::deviceTokenAccount};
    EXPECT_TRUE(keyring->run(lookUpRecord).second.empty()) << "stored in a locked keyring";

    ASSERT_TRUE(keyring->unlock());
    EXPECT_TRUE(waitUntil([&] { return !keyring->run(lookUpRecord).second.empty(); }, 60s))
        << "the share's record never reached the keyring";
    EXPECT_TRUE(waitForLog("app.log", "is written now", 30s));
}

} // namespace
} // namespace velmora
