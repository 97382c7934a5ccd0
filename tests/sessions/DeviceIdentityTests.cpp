// The install identifier is created once per user account, also when first calls race in
// several threads and several programs' stores; the host label's fallbacks.
#include "Velmora/sessions/DeviceIdentity.h"
#include "base/UserDefaults.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

namespace velmora {
namespace {

TEST(DeviceIdentity, InstallIDIsCreatedOnceAndKept)
{
    test::TemporaryDirectory dir;
    UserDefaults defaults(dir.path() / "defaults.json");
    const std::string first = deviceInstallID(defaults);
    EXPECT_TRUE(std::regex_match(first, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")))
        << first;
    EXPECT_EQ(deviceInstallID(defaults), first);
    UserDefaults another(dir.path() / "defaults.json"); // another program of the same user
    EXPECT_EQ(deviceInstallID(another), first);
}

TEST(DeviceIdentity, StoredValuesAreKeptUnlessEmptyOrNotText)
{
    test::TemporaryDirectory dir;
    UserDefaults defaults(dir.path() / "defaults.json");
    defaults.set(deviceInstallIDKey, "abc");
    EXPECT_EQ(deviceInstallID(defaults), "abc");
    for (const nlohmann::json& unusable : {nlohmann::json(""), nlohmann::json(42)}) {
        defaults.set(deviceInstallIDKey, unusable);
        const std::string fresh = deviceInstallID(defaults);
        EXPECT_EQ(fresh.size(), 36u);
        EXPECT_EQ(defaults.stringForKey(deviceInstallIDKey), fresh);
    }
}

TEST(DeviceIdentity, RacingFirstCallsAgreeOnOneID)
{
    for (int round = 0; round < 5; ++round) {
        test::TemporaryDirectory dir;
        // Separate stores on one file stand for separate programs; threads share one store.
        UserDefaults a(dir.path() / "defaults.json");
        UserDefaults b(dir.path() / "defaults.json");
        std::vector<std::string> ids(8);
        std::vector<std::thread> threads;
        for (std::size_t i = 0; i < ids.size(); ++i)
            threads.emplace_back([&, i] { ids[i] = deviceInstallID(i % 2 ? a : b); });
        for (auto& t : threads) t.join();
        EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u) << "round " << round;
        EXPECT_EQ(a.stringForKey(deviceInstallIDKey), ids[0]);
    }
}

TEST(DeviceIdentity, HostLabelFallsBackToMac)
{
    EXPECT_EQ(deviceHostLabel(std::string("Studio A"), "studio-a"), "Studio A");
    EXPECT_EQ(deviceHostLabel(std::string(""), "studio-a"), "Computer"); // an empty display name is not replaced
    EXPECT_EQ(deviceHostLabel(std::nullopt, "studio-a"), "studio-a");
    EXPECT_EQ(deviceHostLabel(std::nullopt, ""), "Computer");
    EXPECT_FALSE(deviceHostLabel().empty());
    EXPECT_FALSE(appShortVersion().empty());
}

} // namespace
} // namespace velmora
