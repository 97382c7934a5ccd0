// Where no Secret Service answers on the session bus, the keyring says so (unavailable)
// at once instead of failing some other way.
#include "Velmora/platform/keyring/SecretServiceKeyring.h"
#include "tests/support/keyring/PrivateKeyring.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::PrivateKeyring;

TEST(SecretServiceKeyringMissing, ABusWithoutAKeyringIsUnavailable)
{
    if (auto reason = PrivateKeyring::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    auto bus = PrivateKeyring::startBusOnly();
    ASSERT_TRUE(bus);
    PrivateKeyring::useAsSessionBus(*bus);
    SecretServiceKeyring keyring;
    const std::string account = "io.velmora.kivo-camera.deviceToken";
    EXPECT_EQ(keyring.load(account).status, Keyring::Status::unavailable);
    const auto stored = keyring.store(account, "label", "secret");
    ASSERT_FALSE(stored.ok());
    EXPECT_EQ(stored.error().code, static_cast<long>(KeyringErrorCode::unavailable));
}

} // namespace
} // namespace velmora
