// A locked keyring (the real gnome-keyring-daemon after the Secret Service's Lock call, as a
// screen lock does) is reported as locked: nothing is read, nothing overwritten, no prompt;
// and its unlock is noticed.
#include "Velmora/platform/keyring/SecretServiceKeyring.h"
#include "tests/support/keyring/PrivateKeyring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace velmora {
namespace {

using test::PrivateKeyring;

const std::string lockedAccount = "io.velmora.kivo-camera.deviceToken";

// The keyring holding the account's item "before", then locked.
class SecretServiceKeyringLocked : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (auto reason = PrivateKeyring::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        desktop = PrivateKeyring::start();
        ASSERT_TRUE(desktop) << "gnome-keyring-daemon did not come up";
        PrivateKeyring::useAsSessionBus(*desktop);
        keyring = std::make_unique<SecretServiceKeyring>();
        ASSERT_TRUE(keyring->store(lockedAccount, "KIVO Camera device session", "before").ok());
        ASSERT_TRUE(desktop->lock());
    }
    void TearDown() override
    {
        keyring.reset();
        desktop.reset();
    }

    std::unique_ptr<PrivateKeyring> desktop;
    std::unique_ptr<SecretServiceKeyring> keyring;
};

TEST_F(SecretServiceKeyringLocked, ALockedKeyringIsReportedNotOverwritten)
{
    EXPECT_EQ(keyring->load(lockedAccount).status, Keyring::Status::locked);
    const auto stored = keyring->store(lockedAccount, "KIVO Camera device session", "after");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().code, static_cast<long>(KeyringErrorCode::locked));
    auto [code, out] = desktop->run({"secret-tool", "search", "--all", "account", lockedAccount});
    EXPECT_NE(out.find("[/"), std::string::npos);
    EXPECT_EQ(out.find("[/", out.find("[/") + 1), std::string::npos); // still the one item
}

// A keyring unlocked under a running program is noticed: the service's signal reaches the
// watcher (so that what the locked keyring could not give is read again), and the item reads.
TEST_F(SecretServiceKeyringLocked, UnlockingTheKeyringIsNoticed)
{
    std::mutex mutex;
    std::condition_variable signalled;
    int changes = 0;
    keyring->watch([&] {
        std::lock_guard lock(mutex);
        ++changes;
        signalled.notify_all();
    });
    ASSERT_EQ(keyring->load(lockedAccount).status, Keyring::Status::locked);
    ASSERT_TRUE(desktop->unlock());
    std::unique_lock lock(mutex);
    EXPECT_TRUE(signalled.wait_for(lock, std::chrono::seconds(20), [&] { return changes > 0; })) << "no word of the unlock";
    lock.unlock();
    const auto found = keyring->load(lockedAccount);
    EXPECT_EQ(found.status, Keyring::Status::found);
    EXPECT_EQ(found.secret, "before");
    keyring.reset(); // its watch ends before what it calls goes
}

} // namespace
} // namespace velmora
