/*
 * Checks how AblyConfiguration turns names, codes, settings and environment variables into slugs,
 * stream paths, publish URLs, client options, keys and ports. Static initialisation points the
 * settings store at a file in the temp directory before a test body runs. The tests built on the
 * fixture share one process, and with it that store, the environment and the host name override,
 * so set-up puts back the values they lean on. The key and ingest port tests start a child process
 * per case instead and learn the outcome from its exit status.
 */
#include "Velmora/endpoints/AblyConfiguration.h"
#include "base/UserDefaults.h"
#include "tests/support/LogCapture.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>

namespace velmora {
namespace {

// Every test of this program uses a settings file of its own, chosen before the first read.
const std::filesystem::path defaultsFile = [] {
    // The process id keeps test programs that run side by side apart. A child process that starts
    // the program afresh comes through here too, gets a path with its own id, and overwrites the
    // variable it inherited, so what it stores does not reach the parent's file.
    auto path = std::filesystem::temp_directory_path() / ("velmora-ablyconfig-" + std::to_string(::getpid()) + ".json");
    ::setenv("VELMORA_DEFAULTS_FILE", path.c_str(), 1);
    return path;
}();

// Gives each test a fixed host name and no stored channel name or verbose switch, since either
// stored value would change the results expected below.
class AblyConfigurationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The name has a capital and a space on purpose: the paths below must show its slug,
        // mac-1.
        AblyConfiguration::setHostNameForTesting("Mac 1");
        UserDefaults::standard().removeObject("velmora_channel_name");
        UserDefaults::standard().removeObject("velmora_verbose_logging");
        ::unsetenv("VELMORA_VERBOSE_LOGS");
    }
    void TearDown() override
    {
        AblyConfiguration::setHostNameForTesting(std::nullopt);
        std::filesystem::remove(defaultsFile);
    }
};

TEST_F(AblyConfigurationTest, Slugs)
{
    // A run of characters that are not allowed becomes one dash and dashes at the ends are
    // dropped, so "  Studio  A " gives studio-a. When nothing is left, as with "---", the result
    // is source. Some literals are split in two because a hex escape takes in all hex digits that
    // follow it: without the split, the 2 after \xa5 would be read as part of the escape.
    const std::pair<std::string, std::string> cases[] = {
        {"Front Desk\xe2\x80\x99s MacBook Pro", "front-desk-s-macbook-pro"},
        {"  Studio  A ", "studio-a"},
        {"---", "source"},
        {"", "source"},
        {"Caf\xc3\xa9", "caf"},
        {"a..b~c", "a..b~c"},
        {"\xc3\x9c", "source"},
        {"e\xcc\x81t\xc3\xa9", "e-t"},         // each scalar of a combining sequence is one "-"
        {"Cam\xf0\x9f\x8e\xa5" "2", "cam-2"},  // emoji
        {"A_b", "a_b"},
        {"\xff\xfe" "x", "x"},                 // invalid UTF-8 bytes are not allowed characters
    };
    for (const auto& [name, slug] : cases) EXPECT_EQ(AblyConfiguration::slug(name), slug) << name;
}

TEST_F(AblyConfigurationTest, StreamPathsAndPublishURL)
{
    // An assertion that stops the test, because the expected paths below all contain this slug.
    ASSERT_EQ(AblyConfiguration::hostSlug(), "mac-1");
    // An empty last part stays empty and leaves a trailing slash; it does not become source, as
    // slug would make it.
    EXPECT_EQ(AblyConfiguration::streamPath("Main Room", ""), "main-room/mac-1/");
    // With no channel given and none stored, the host slug stands in for the channel, hence mac-1
    // twice.
    EXPECT_EQ(AblyConfiguration::streamPath("", "Cam 2"), "mac-1/mac-1/cam-2");
    AblyConfiguration::setChannelName("Lobby East");
    EXPECT_EQ(AblyConfiguration::channelName(), "Lobby East"); // stored as given
    EXPECT_EQ(AblyConfiguration::streamPath("", "Cam 2"), "lobby-east/mac-1/cam-2");
    // Storing an empty name acts like storing none: the channel falls back to the host slug.
    AblyConfiguration::setChannelName("");
    EXPECT_EQ(AblyConfiguration::channelName(), "mac-1");

    const std::string url = AblyConfiguration::srtPublishURL("Main Room", "Cam 2");
    // The host is asked for rather than written out, so the check holds whichever host is
    // configured. The port is written out, so it needs a process in which no other ingest port was
    // set. Without a third argument the latency is 200000.
    EXPECT_EQ(url, "srt://" + AblyConfiguration::ingestHost() + ":8890?streamid=publish:main-room/mac-1/cam-2&latency=200000");
    EXPECT_TRUE(AblyConfiguration::srtPublishURL("a", "", 80000).ends_with("&latency=80000"));
}

TEST_F(AblyConfigurationTest, WatchCodesAreSixAsciiDigits)
{
    // Spaces and tabs around the code are accepted but a newline is not. The digits must be ASCII,
    // so a check that went by Unicode digit classes would fail the numeral rows.
    const std::pair<std::string, bool> cases[] = {
        {" 123456\t", true},
        {"000000", true},
        {"123456\n", false},
        {"12345", false},
        {"1234567", false},
        {"12a456", false},
        {"", false},
        {"\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6", false}, // Arabic-Indic numerals
        {"\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93\xef\xbc\x94\xef\xbc\x95\xef\xbc\x96", false}, // full-width digits
        {"\xc2\xa0" "123456", false}, // a no-break space is not trimmed
    };
    for (const auto& [text, valid] : cases) EXPECT_EQ(AblyConfiguration::isValidWatchCode(text), valid) << text;
}

TEST_F(AblyConfigurationTest, SessionChannelsAndIdentifiers)
{
    EXPECT_EQ(AblyConfiguration::sessionChannel("123456"), "velmora:session:123456");
    // The part after the prefix is returned as it is, even when empty, with no check that it is a
    // valid watch code. The prefix must open the channel name, so finding it further in gives
    // nothing.
    EXPECT_EQ(AblyConfiguration::code("velmora:session:"), std::optional<std::string>(""));
    EXPECT_EQ(AblyConfiguration::code("velmora:session:987654"), std::optional<std::string>("987654"));
    EXPECT_EQ(AblyConfiguration::code("kivo:camera:velmora:session:1"), std::nullopt);

    // The form of a random (version 4) UUID in capitals: the third group starts with 4 and the
    // fourth with 8, 9, A or B.
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string id = AblyConfiguration::randomIdentifier();
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
    // Milliseconds are cut to whole seconds, not rounded: 1700000000999 gives 1700000000.
    EXPECT_EQ(AblyConfiguration::cameraClientId(Clock::WallTime(std::chrono::milliseconds(1700000000999))),
              "kivo-camera-mac-1-1700000000");
}

TEST_F(AblyConfigurationTest, VerboseLogSwitch)
{
    struct Case {
        const char* environment; // null: unset
        std::optional<bool> stored;
        bool expected;
    };
    // A recognised word in the environment beats the stored value both ways, after trimming and
    // ignoring case: " YES \n" wins over false and "off" over true. An unknown word such as
    // "maybe" leaves the choice to the stored value, and to false when there is none.
    const Case cases[] = {
        {nullptr, std::nullopt, false},
        {nullptr, true, true},
        {" YES \n", false, true},
        {"off", true, false},
        {"maybe", true, true},
        {"maybe", std::nullopt, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        // Both sources are set or cleared for each row, or a value from the row before would
        // decide this one.
        if (c.environment) ::setenv("VELMORA_VERBOSE_LOGS", c.environment, 1);
        else ::unsetenv("VELMORA_VERBOSE_LOGS");
        if (c.stored) UserDefaults::standard().set("velmora_verbose_logging", *c.stored);
        else UserDefaults::standard().removeObject("velmora_verbose_logging");
        EXPECT_EQ(AblyConfiguration::verboseLogsEnabled(), c.expected)
            << (c.environment ? c.environment : "(unset)") << " / " << (c.stored ? (*c.stored ? "true" : "false") : "absent");
    }
    ::unsetenv("VELMORA_VERBOSE_LOGS");
}

TEST_F(AblyConfigurationTest, ClientOptionsCarryRetryTimeoutsAndEndpoint)
{
    ::unsetenv("VELMORA_ABLY_ENDPOINT");
    auto options = AblyConfiguration::clientOptions("app.key:secret", "kivo-camera-mac-1-1");
    EXPECT_EQ(options.disconnectedRetryTimeout, 5.0);
    EXPECT_EQ(options.suspendedRetryTimeout, 15.0);
    EXPECT_EQ(options.endpoint, ably::ClientOptions::Endpoint{});
    ::setenv("VELMORA_ABLY_ENDPOINT", "ws://127.0.0.1:4567", 1);
    options = AblyConfiguration::clientOptions("app.key:secret", "c");
    EXPECT_EQ(options.endpoint, (ably::ClientOptions::Endpoint{"127.0.0.1", 4567, false}));
    ::setenv("VELMORA_ABLY_ENDPOINT", "http://elsewhere", 1);
    // An address with a scheme that is not accepted leaves the default endpoint, the same as when
    // the variable is unset.
    EXPECT_EQ(AblyConfiguration::clientOptions("k", "c").endpoint, ably::ClientOptions::Endpoint{});
    ::unsetenv("VELMORA_ABLY_ENDPOINT");
}

// The keys are read once per process, so each case runs in a child process of its own.
TEST(AblyConfigurationKeys, KeysComeFromTheEnvironmentOrSettings)
{
    // In this style the child runs the program from the start instead of going on from a fork, so
    // it inherits no key the parent has already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The comparison runs in the child, which can report only through its exit status: 0 means the
    // key matched. The empty pattern accepts whatever the child prints.
    auto expectApiKey = [](std::function<void()> setup, const std::string& expected) {
        EXPECT_EXIT(
            {
                setup();
                std::exit(AblyConfiguration::apiKey() == expected ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << expected;
    };
    // The placeholder text counts as no key.
    expectApiKey([] { ::setenv("ABLY_PROD_API_KEY", "YOUR_ABLY_PROD_KEY_HERE", 1); }, "");
    // A key is returned with its surrounding spaces, unlike a port, which is trimmed.
    expectApiKey([] { ::setenv("ABLY_PROD_API_KEY", " app.key:secret ", 1); }, " app.key:secret ");
    expectApiKey(
        [] {
            ::unsetenv("ABLY_PROD_API_KEY");
            UserDefaults::standard().set("ABLY_PROD_API_KEY", 42); // not a string
        },
        "");
    expectApiKey(
        [] {
            ::unsetenv("ABLY_PROD_API_KEY");
            UserDefaults::standard().set("ABLY_PROD_API_KEY", "stored.key:s");
        },
        "stored.key:s");
    EXPECT_EXIT(
        {
            ::setenv("VELMORA_ABLY_KEY", "env.key:secret", 1);
            UserDefaults::standard().set("velmora.ablyKey", "stored.key:secret");
            std::exit(AblyConfiguration::builtInKey() == "env.key:secret" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    std::filesystem::remove(defaultsFile);
}

TEST(AblyConfigurationPorts, APortIsWholeDigitsFromOneTo65535)
{
    // The rows sit on both sides of each limit: 1 and 65535 pass, 0 and 65536 do not. 99999999999
    // does not fit an int and must be refused rather than wrap into range. Spaces are allowed
    // around the digits but not between them.
    const std::pair<std::string, std::optional<int>> cases[] = {
        {"8890", 8890}, {"1", 1}, {"65535", 65535}, {" 9000\t", 9000}, {"0", std::nullopt},
        {"65536", std::nullopt}, {"99999999999", std::nullopt}, {"-1", std::nullopt}, {"+80", std::nullopt},
        {"80a", std::nullopt}, {"8 0", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt}, {"0x20", std::nullopt},
    };
    for (const auto& [text, port] : cases) EXPECT_EQ(AblyConfiguration::parsePort(text), port) << "\"" << text << "\"";
}

// The media server's port is read once per process, so each case runs in a child process of
// its own: the environment first, else the stored setting, else 8890; a value that is not a
// port is refused with a log line and never used (the publish URL carries what was chosen).
TEST(AblyConfigurationPorts, TheIngestPortComesFromTheEnvironmentOrSettings)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The stored value is JSON so that a row can hold a number, a fraction or a string. A refused
    // source passes the choice on: "80x" in the environment with 40002 stored gives 40002 and a
    // log line, while a stored 70000 ends at 8890.
    const struct {
        const char* name;
        const char* environment; // none: unset
        std::optional<nlohmann::json> stored;
        int expected;
        bool refusalLogged;
    } cases[] = {
        {"nothing set", nullptr, std::nullopt, 8890, false},
        {"environment", "40001", std::nullopt, 40001, false},
        {"environment before the setting", "40001", nlohmann::json(40002), 40001, false},
        {"a stored number", nullptr, nlohmann::json(40002), 40002, false},
        {"a stored string", nullptr, nlohmann::json("40003"), 40003, false},
        {"a bad environment falls to the setting", "80x", nlohmann::json(40002), 40002, true},
        {"a bad environment falls to the default", "0", std::nullopt, 8890, true},
        {"a stored number out of range", nullptr, nlohmann::json(70000), 8890, true},
        {"a stored negative number", nullptr, nlohmann::json(-5), 8890, true},
        {"a stored fraction", nullptr, nlohmann::json(8000.5), 8890, true},
        {"a stored word", nullptr, nlohmann::json("relay"), 8890, true},
    };
    for (const auto& c : cases) {
        // The log capture is created before the port is first asked for, since the refusal is
        // logged during that read. The URL is searched for the port between ":" and "?", so a
        // longer number that merely contains it does not match. The child exits with 0 only if
        // port, refusal and URL all agree with the row.
        EXPECT_EXIT(
            {
                if (c.environment) ::setenv("VELMORA_INGEST_PORT", c.environment, 1);
                else ::unsetenv("VELMORA_INGEST_PORT");
                if (c.stored) UserDefaults::standard().set("velmora.ingestPort", *c.stored);
                else UserDefaults::standard().removeObject("velmora.ingestPort");
                test::LogCapture log;
                const int port = AblyConfiguration::ingestPort();
                bool refused = false;
                for (const auto& line : log.lines())
                    refused = refused || (line.find("ignoring") != std::string::npos && line.find("not a port") != std::string::npos);
                const bool inURL = AblyConfiguration::srtPublishURL("room", "cam").find(":" + std::to_string(port) + "?") !=
                                   std::string::npos;
                std::exit(port == c.expected && refused == c.refusalLogged && inURL ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << c.name;
    }
    std::filesystem::remove(defaultsFile);
}

} // namespace
} // namespace velmora
