// A locked keyring (the real gnome-keyring-daemon after the Secret Service's Lock call, as a
// screen lock does) is reported as locked: nothing is read, nothing overwritten, no prompt.
#include "Velmora/platform/keyring/SecretServiceKeyring.h"
#include "tests/support/keyring/PrivateKeyring.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::PrivateKeyring;

TEST(SecretServiceKeyringLocked, ALockedKeyringIsReportedNotOverwritten)
{
    if (auto reason = PrivateKeyring::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    auto desktop = PrivateKeyring::start();
    ASSERT_TRUE(desktop) << "gnome-keyring-daemon did not come up";
    PrivateKeyring::useAsSessionBus(*desktop);
    const std::string account = "io.velmora.kivo-camera.macos.deviceToken";
    SecretServiceKeyring keyring;
    ASSERT_TRUE(keyring.store(account, "KIVO Camera device session", "before").ok());
    ASSERT_TRUE(desktop->lock());
    EXPECT_EQ(keyring.load(account).status, Keyring::Status::locked);
    const auto stored = keyring.store(account, "KIVO Camera device session", "after");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().code, static_cast<long>(KeyringErrorCode::locked));
    auto [code, out] = desktop->run({"secret-tool", "search", "--all", "account", account});
    EXPECT_NE(out.find("[/"), std::string::npos);
    EXPECT_EQ(out.find("[/", out.find("[/") + 1), std::string::npos); // still the one item
}

} // namespace
} // namespace velmora
