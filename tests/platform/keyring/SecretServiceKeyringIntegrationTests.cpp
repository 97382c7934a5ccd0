// The keyring store against the real gnome-keyring-daemon on a private bus: save, load,
// replace in place, delete; secret-tool (libsecret's own program) sees our item under the
// account attribute and we see its; a record item that no longer decodes reads as none and
// stays. (The locked keyring and the missing service have programs of their own: the session
// bus is chosen once per process.)
#include "Velmora/platform/keyring/SecretServiceKeyring.h"
#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/SessionRecordCoding.h"
#include "tests/support/keyring/PrivateKeyring.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::PrivateKeyring;
using Status = Keyring::Status;

const std::string account = DeviceRecordStore::deviceTokenAccount;

class SecretServiceKeyringIntegration : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!PrivateKeyring::unavailableReason().empty()) return;
        desktop = PrivateKeyring::start().release();
        if (desktop) PrivateKeyring::useAsSessionBus(*desktop);
    }
    static void TearDownTestSuite()
    {
        delete desktop;
        desktop = nullptr;
    }
    void SetUp() override
    {
        if (auto reason = PrivateKeyring::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
        ASSERT_TRUE(desktop) << "gnome-keyring-daemon did not come up";
        desktop->run({"secret-tool", "clear", "account", account});
        desktop->run({"secret-tool", "clear", "account", DeviceRecordStore::earlierDeviceTokenAccount});
    }
    // Items of the account as secret-tool lists them.
    static int itemCount()
    {
        auto [code, out] = desktop->run({"secret-tool", "search", "--all", "account", account});
        int count = 0;
        for (std::size_t at = out.find("[/"); at != std::string::npos; at = out.find("[/", at + 1)) ++count;
        return count;
    }
    static inline PrivateKeyring* desktop = nullptr;
    SecretServiceKeyring keyring;
};

TEST_F(SecretServiceKeyringIntegration, SaveLoadReplaceDelete)
{
    EXPECT_EQ(keyring.load(account).status, Status::notFound);
    ASSERT_TRUE(keyring.store(account, "KIVO Camera device session", R"({"deviceToken":"one"})").ok());
    EXPECT_EQ(keyring.load(account).secret, R"({"deviceToken":"one"})");
    ASSERT_TRUE(keyring.store(account, "KIVO Camera device session", R"({"deviceToken":"two"})").ok());
    const auto lookup = keyring.load(account);
    EXPECT_EQ(lookup.status, Status::found);
    EXPECT_EQ(lookup.secret, R"({"deviceToken":"two"})");
    EXPECT_EQ(itemCount(), 1); // replaced in place, not added beside
    ASSERT_TRUE(keyring.remove(account).ok());
    EXPECT_EQ(keyring.load(account).status, Status::notFound);
    EXPECT_EQ(itemCount(), 0);
    EXPECT_TRUE(keyring.remove(account).ok()); // nothing left to remove
}

TEST_F(SecretServiceKeyringIntegration, SecretToolSeesTheSameItemByAccount)
{
    ASSERT_TRUE(keyring.store(account, "KIVO Camera device session", "ours").ok());
    auto [code, out] = desktop->run({"secret-tool", "lookup", "account", account});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "ours");
    // An item written by another program under an account is found too.
    auto [stored, unused] = desktop->run({"secret-tool", "store", "--label=other", "account", "io.velmora.other"}, "theirs");
    ASSERT_EQ(stored, 0);
    EXPECT_EQ(keyring.load("io.velmora.other").secret, "theirs");
    EXPECT_EQ(keyring.load(account).secret, "ours"); // accounts do not mix
}

TEST_F(SecretServiceKeyringIntegration, ARecordThatNoLongerDecodesReadsAsNoneAndStays)
{
    auto [stored, unused] = desktop->run({"secret-tool", "store", "--label=old", "account", account}, "{\"format\":1}");
    ASSERT_EQ(stored, 0);
    DeviceRecordStore store(keyring);
    EXPECT_FALSE(store.loadDeviceRecord());
    auto [code, out] = desktop->run({"secret-tool", "lookup", "account", account});
    EXPECT_EQ(out, "{\"format\":1}");
    // A save replaces it with a record that reads back.
    RedeemedDeviceRecord record;
    record.deviceToken = "t";
    record.tenant = "acme";
    record.endpoints.srtUrl = "srt://h?streamid=x";
    record.label = "L";
    ASSERT_TRUE(store.saveDeviceRecord(record).ok());
    EXPECT_EQ(store.loadDeviceRecord(), record);
    EXPECT_EQ(itemCount(), 1);
}

// A session record an earlier version stored under its account is read, moved to the current
// account in the real keyring (secret-tool finds it there, and nothing under the earlier one).
TEST_F(SecretServiceKeyringIntegration, ARecordUnderTheEarlierAccountIsMovedOver)
{
    RedeemedDeviceRecord record;
    record.deviceToken = "t";
    record.tenant = "acme";
    record.endpoints.srtUrl = "srt://h?streamid=x";
    record.label = "L";
    const std::string stored = encodeDeviceRecord(record);
    auto [code, unused] = desktop->run(
        {"secret-tool", "store", "--label=old", "account", DeviceRecordStore::earlierDeviceTokenAccount}, stored);
    ASSERT_EQ(code, 0);
    DeviceRecordStore store(keyring);
    EXPECT_EQ(store.loadDeviceRecord(), record);
    EXPECT_EQ(desktop->run({"secret-tool", "lookup", "account", account}).second, stored);
    EXPECT_EQ(desktop->run({"secret-tool", "lookup", "account", DeviceRecordStore::earlierDeviceTokenAccount}).second, "");
    EXPECT_EQ(itemCount(), 1);
}

} // namespace
} // namespace velmora
