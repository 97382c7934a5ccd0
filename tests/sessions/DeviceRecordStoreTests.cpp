// The session record in the keyring: a failed store keeps the old record and is reported, an
// item that no longer decodes reads as none and stays, a missing keyring keeps things in
// memory and says so once, and no log line carries the device token.
#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/SessionRecordCoding.h"
#include "base/Log.h"
#include "tests/sessions/FakeKeyring.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

RedeemedDeviceRecord record(const std::string& token)
{
    RedeemedDeviceRecord r;
    r.deviceToken = token;
    r.tenant = "acme";
    r.capabilities.srt = true;
    r.endpoints.srtUrl = "srt://h?streamid=publish:acme/cam";
    r.label = "Studio";
    r.redeemedAt = 10;
    return r;
}

class DeviceRecordStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        log::setSink([this](log::Stream, std::string_view line) { lines += std::string(line) + "\n"; });
    }
    void TearDown() override { log::setSink({}); }
    test::FakeKeyring keyring;
    DeviceRecordStore store{keyring};
    std::string lines;
};

TEST_F(DeviceRecordStoreTest, SaveReplacesAndLoadReadsBack)
{
    EXPECT_FALSE(store.loadDeviceRecord());
    ASSERT_TRUE(store.saveDeviceRecord(record("first")).ok());
    ASSERT_TRUE(store.saveDeviceRecord(record("second")).ok());
    EXPECT_EQ(store.loadDeviceRecord(), record("second"));
    EXPECT_EQ(keyring.items.size(), 1u);
    ASSERT_TRUE(store.deleteDeviceRecord().ok());
    EXPECT_FALSE(store.loadDeviceRecord());
    EXPECT_TRUE(store.deleteDeviceRecord().ok()); // nothing to delete
}

TEST_F(DeviceRecordStoreTest, AFailedStoreKeepsTheOldRecordAndIsReported)
{
    ASSERT_TRUE(store.saveDeviceRecord(record("old")).ok());
    for (bool* fault : {&keyring.refuseStore, &keyring.locked}) {
        *fault = true;
        EXPECT_FALSE(store.saveDeviceRecord(record("new")).ok());
        *fault = false;
        EXPECT_EQ(store.loadDeviceRecord(), record("old"));
    }
    EXPECT_EQ(lines.find("new"), std::string::npos) << lines;
}

TEST_F(DeviceRecordStoreTest, AnItemThatNoLongerDecodesReadsAsNoneAndStays)
{
    for (const char* stored : {"not json", R"({"deviceToken":"t"})", "[]"}) {
        keyring.items[DeviceRecordStore::deviceTokenAccount] = stored;
        EXPECT_FALSE(store.loadDeviceRecord()) << stored;
        EXPECT_EQ(keyring.items[DeviceRecordStore::deviceTokenAccount], stored);
    }
}

TEST_F(DeviceRecordStoreTest, WithoutAKeyringTheRecordLivesInMemoryAndTheUserIsToldOnce)
{
    keyring.missing = true;
    std::vector<std::string> notices;
    store.onNotice = [&](const std::string& text) { notices.push_back(text); };
    EXPECT_TRUE(store.saveDeviceRecord(record("secret-token")).ok());
    EXPECT_TRUE(store.saveDeviceRecord(record("secret-token-2")).ok());
    EXPECT_EQ(store.loadDeviceRecord(), record("secret-token-2"));
    EXPECT_TRUE(store.isMemoryOnly());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("will not survive a restart"), std::string::npos);
    EXPECT_TRUE(store.deleteDeviceRecord().ok());
    EXPECT_FALSE(store.loadDeviceRecord());
    EXPECT_EQ(lines.find("secret-token"), std::string::npos) << lines;
}

// A keyring that stops answering mid-run (a frozen daemon) hands over what it knew: the
// record written to it before stays readable in memory, and the user is told once.
TEST_F(DeviceRecordStoreTest, AKeyringLostMidRunKeepsWhatItKnewInMemory)
{
    std::vector<std::string> notices;
    store.onNotice = [&](const std::string& text) { notices.push_back(text); };
    ASSERT_TRUE(store.saveDeviceRecord(record("before")).ok());
    const std::string written = keyring.items[DeviceRecordStore::deviceTokenAccount];
    keyring.missing = true;
    store.keyringLost({{DeviceRecordStore::deviceTokenAccount, written}});
    EXPECT_TRUE(store.isMemoryOnly());
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0], DeviceRecordStore::memoryOnlyNotice);
    EXPECT_EQ(store.loadDeviceRecord(), record("before"));
    EXPECT_TRUE(store.saveDeviceRecord(record("after")).ok());
    EXPECT_EQ(store.loadDeviceRecord(), record("after"));
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(DeviceRecordStoreTest, PendingClosuresSurviveAsOneItem)
{
    std::map<std::string, RedeemedDeviceRecord> pending{{"a", record("a")}, {"b", record("b")}};
    ASSERT_TRUE(store.savePendingClosures(pending).ok());
    DeviceRecordStore afterRestart(keyring);
    EXPECT_EQ(afterRestart.loadPendingClosures().value(), pending);
    ASSERT_TRUE(afterRestart.savePendingClosures({}).ok());
    EXPECT_EQ(keyring.items.count(DeviceRecordStore::pendingClosuresAccount), 0u);
}

// A keyring that cannot be read is not one that holds nothing: the caller must not write over it.
TEST_F(DeviceRecordStoreTest, ALockedKeyringIsAnErrorNotAnEmptyList)
{
    std::map<std::string, RedeemedDeviceRecord> pending{{"a", record("a")}};
    ASSERT_TRUE(store.savePendingClosures(pending).ok());
    ASSERT_TRUE(store.saveDeviceRecord(record("live")).ok());
    keyring.locked = true;
    EXPECT_FALSE(store.loadPendingClosures().ok());
    EXPECT_FALSE(store.readDeviceRecord().ok());
    EXPECT_FALSE(store.loadDeviceRecord());
    keyring.locked = false;
    EXPECT_EQ(store.loadPendingClosures().value(), pending);
    EXPECT_EQ(store.readDeviceRecord().value(), record("live"));
    // Nothing stored reads as an empty list and no record.
    ASSERT_TRUE(store.savePendingClosures({}).ok());
    ASSERT_TRUE(store.deleteDeviceRecord().ok());
    EXPECT_TRUE(store.loadPendingClosures().value().empty());
    EXPECT_EQ(store.readDeviceRecord().value(), std::nullopt);
}

// A locked keyring is asked at every step of the app: the user is told once, the log says it
// once while it lasts, and a write the keyring refused is told once too.
TEST_F(DeviceRecordStoreTest, ALockedKeyringAndARefusedWriteAreToldOnce)
{
    ASSERT_TRUE(store.saveDeviceRecord(record("live")).ok());
    keyring.locked = true;
    std::vector<std::string> notices;
    store.onNotice = [&](const std::string& text) { notices.push_back(text); };
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(store.readDeviceRecord().ok());
    store.writeRefused(DeviceRecordStore::deviceTokenAccount, "locked");
    store.writeRefused(DeviceRecordStore::pendingClosuresAccount, "locked");
    EXPECT_EQ(notices, (std::vector<std::string>{DeviceRecordStore::lockedNotice, DeviceRecordStore::unsavedNotice}));
    std::size_t cannotRead = 0;
    for (auto at = lines.find("cannot read"); at != std::string::npos; at = lines.find("cannot read", at + 1)) ++cannotRead;
    EXPECT_EQ(cannotRead, 1u) << lines;
    keyring.locked = false;
    EXPECT_EQ(store.readDeviceRecord().value(), record("live"));
}

// Earlier versions kept the record and the shares to close under accounts named after another
// platform. What they stored is read when the current account holds nothing, moved over to it
// (the earlier item goes), never written again, and a delete leaves nothing to read back.
TEST_F(DeviceRecordStoreTest, WhatEarlierVersionsStoredIsMovedToTheCurrentAccounts)
{
    const std::map<std::string, RedeemedDeviceRecord> pending{{"p", record("p")}};
    struct Case {
        const char* name;
        const char* account;
        const char* earlier;
        std::string stored;
        std::function<bool()> readsBack; // through the store: what was stored, found
        std::function<void()> remove;
    };
    const Case cases[] = {
        {"the session record", DeviceRecordStore::deviceTokenAccount, DeviceRecordStore::earlierDeviceTokenAccount,
         encodeDeviceRecord(record("kept")), [&] { return store.loadDeviceRecord() == record("kept"); },
         [&] { ASSERT_TRUE(store.deleteDeviceRecord().ok()); }},
        {"the shares to close", DeviceRecordStore::pendingClosuresAccount,
         DeviceRecordStore::earlierPendingClosuresAccount, encodeDeviceRecordList({record("p")}),
         [&] { return store.loadPendingClosures().value() == pending; },
         [&] { ASSERT_TRUE(store.savePendingClosures({}).ok()); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(std::string(c.account).find("macos"), std::string::npos);
        keyring.items = {{c.earlier, c.stored}};
        EXPECT_TRUE(c.readsBack()) << "what an earlier version stored is read";
        EXPECT_EQ(keyring.items, (std::map<std::string, std::string>{{c.account, c.stored}})) << "moved over";
        EXPECT_TRUE(c.readsBack()) << "read back from where it was moved";

        // Both there (an earlier version ran again): the current one is read, and a removal
        // takes both, so the earlier one is not read back in its place.
        keyring.items[c.earlier] = "stale";
        EXPECT_TRUE(c.readsBack());
        c.remove();
        EXPECT_TRUE(keyring.items.empty()) << keyring.items.begin()->first;
    }
    // A save writes only the current account.
    ASSERT_TRUE(store.saveDeviceRecord(record("new")).ok());
    ASSERT_TRUE(store.savePendingClosures(pending).ok());
    EXPECT_EQ(keyring.items.size(), 2u);
    EXPECT_EQ(keyring.items.count(DeviceRecordStore::deviceTokenAccount), 1u);
    EXPECT_EQ(keyring.items.count(DeviceRecordStore::pendingClosuresAccount), 1u);
}

} // namespace
} // namespace velmora
