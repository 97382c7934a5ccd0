/*
 * These tests pin down the stored form of the screen HDR setting: its raw texts, how strictly they
 * are parsed, and how a stored value is loaded. Parsing an unknown text gives no value, while
 * loading one gives HLG. The storage tests share a fixture with a settings file in a temporary
 * directory.
 */
#include "Velmora/capture/ScreenHDR.h"

#include "base/UserDefaults.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <optional>

namespace velmora {
namespace {

class ScreenHDRStore : public ::testing::Test {
protected:
    test::TemporaryDirectory dir_;
    // Declared after dir_, whose path it needs, so it is also destroyed before the directory.
    std::optional<UserDefaults> defaults_{std::in_place, dir_ / "defaults.json"};
};

TEST(ScreenHDR, RawValuesDisplayNamesAndOrder)
{
    // Stops here on another count, since the loop below indexes three entries.
    ASSERT_EQ(ScreenHDR::allCases.size(), 3u);
    const struct {
        ScreenHDR mode;
        const char* raw;
        const char* display;
    } rows[] = {{ScreenHDR::off, "off", "Off"}, {ScreenHDR::hlg, "hlg", "HLG"}, {ScreenHDR::pq, "pq", "PQ"}};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(ScreenHDR::allCases[i], rows[i].mode);
        EXPECT_EQ(rows[i].mode.rawValue(), rows[i].raw);
        EXPECT_EQ(rows[i].mode.id(), rows[i].raw);
        EXPECT_EQ(rows[i].mode.displayName(), rows[i].display);
        EXPECT_EQ(ScreenHDR::fromRawValue(rows[i].raw), rows[i].mode);
    }
}

TEST(ScreenHDR, FromRawValueIsExactAndCaseSensitive)
{
    for (const char* raw : {"HLG", "PQ", "Off", "", " hlg", "hlg ", "sdr"}) {
        EXPECT_FALSE(ScreenHDR::fromRawValue(raw).has_value()) << raw;
    }
}

TEST_F(ScreenHDRStore, FreshInstallationLoadsHLG) { EXPECT_EQ(ScreenHDR::load(*defaults_), ScreenHDR::hlg); }

// Only the exact raw values "off" and "pq" select those modes; display names, other letter
// cases, other texts and non-string values all fall back to HLG.
TEST_F(ScreenHDRStore, UnknownStoredValuesLoadHLG)
{
    for (const nlohmann::json& stored :
         {nlohmann::json("OFF"), nlohmann::json("Off"), nlohmann::json("PQ"), nlohmann::json("garbage"),
          nlohmann::json(""), nlohmann::json(false), nlohmann::json(0), nlohmann::json::array({"off"})}) {
        defaults_->set(ScreenHDR::defaultsKey, stored);
        EXPECT_EQ(ScreenHDR::load(*defaults_), ScreenHDR::hlg) << stored.dump();
    }
}

TEST_F(ScreenHDRStore, SaveThenLoadRoundTripsEveryCaseAndWritesTheRawValue)
{
    // HLG is also the fallback, so the other modes are what prove that a save took effect. Each
    // step changes the previous value, so overwriting is covered too.
    for (ScreenHDR mode : {ScreenHDR::off, ScreenHDR::pq, ScreenHDR::hlg, ScreenHDR::off}) {
        ScreenHDR::save(mode, *defaults_);
        EXPECT_EQ(ScreenHDR::load(*defaults_), mode);
        // A second store on the same file (another program) sees the raw value.
        UserDefaults other(defaults_->path());
        // The key is spelled out, so renaming it in the code fails here instead of silently losing
        // saved settings.
        EXPECT_EQ(other.stringForKey("velmora.screenHDR"), mode.rawValue());
    }
}

} // namespace
} // namespace velmora
