// The installer's desktop entry as the viewer reads it: the Exec value split and unquoted by
// the Desktop Entry rules, and the folders searched in the XDG order with the app's own share/
// folder last.
#include "Velmora/avfeed/InstallerEntry.h"

#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Command = std::optional<std::vector<std::string>>;

TEST(InstallerEntry, TheExecValueSplitsAsTheDesktopEntryRulesSay)
{
    struct Case {
        const char* exec;
        Command command;
    };
    const Case cases[] = {
        {"velmora-av", std::vector<std::string>{"velmora-av"}},
        {"/usr/bin/velmora-av --velmora-postinstall", std::vector<std::string>{"/usr/bin/velmora-av", "--velmora-postinstall"}},
        {"\"/opt/Velmora AV/bin/velmora-av\"", std::vector<std::string>{"/opt/Velmora AV/bin/velmora-av"}},
        {"velmora-av %u", std::vector<std::string>{"velmora-av"}},           // a field code alone goes
        {"velmora-av %F --x=%%done", std::vector<std::string>{"velmora-av", "--x=%done"}},
        {"\"a \\\\\"quoted\\\\\" \\\\$name\"", std::vector<std::string>{"a \"quoted\" $name"}}, // the entry's \\ first
        {"velmora-av\\s--flag", std::vector<std::string>{"velmora-av", "--flag"}},              // \s is a space
        {"  velmora-av   two  ", std::vector<std::string>{"velmora-av", "two"}},
        {"\"unterminated", std::nullopt},
        {"", std::nullopt},
        {"%u", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(desktopEntryCommand(c.exec), c.command) << c.exec;
}

class InstallerEntryFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"XDG_DATA_HOME", "XDG_DATA_DIRS", "HOME"}) {
            const char* value = std::getenv(name);
            saved.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_F(InstallerEntryFolders, DataHomeThenDataDirsThenTheAppsOwnShare)
{
    struct Case {
        const char* dataHome; // null: unset
        const char* dataDirs;
        std::vector<fs::path> folders;
    };
    const Case cases[] = {
        {"/d/home", "/d/one:/d/two", {"/d/home/applications", "/d/one/applications", "/d/two/applications", "/own/applications"}},
        {nullptr, nullptr, {"/h/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications", "/own/applications"}},
        {"relative", "relative::/d/one", {"/h/.local/share/applications", "/d/one/applications", "/own/applications"}},
    };
    for (const auto& c : cases) {
        ::setenv("HOME", "/h", 1);
        if (c.dataHome) ::setenv("XDG_DATA_HOME", c.dataHome, 1);
        else ::unsetenv("XDG_DATA_HOME");
        if (c.dataDirs) ::setenv("XDG_DATA_DIRS", c.dataDirs, 1);
        else ::unsetenv("XDG_DATA_DIRS");
        EXPECT_EQ(applicationFolders("/own"), c.folders) << (c.dataDirs ? c.dataDirs : "unset");
    }
}

TEST_F(InstallerEntryFolders, TheFirstEntryFoundIsTheOneRun)
{
    test::TemporaryDirectory dir;
    auto writeEntry = [&](const fs::path& share, const std::string& body) {
        fs::create_directories(share / "applications");
        std::ofstream(share / "applications" / installerDesktopEntry) << body;
    };
    writeEntry(dir / "second", "[Desktop Entry]\nType=Application\nExec=/second/velmora-av\n");
    writeEntry(dir / "first",
               "[Desktop Action x]\nExec=/not/this\n[Desktop Entry]\nName=Velmora AV\nExec = /first/velmora-av %u\n");
    ::setenv("XDG_DATA_HOME", (dir / "empty").c_str(), 1);
    ::setenv("XDG_DATA_DIRS", ((dir / "none").string() + ":" + (dir / "first").string() + ":" + (dir / "second").string()).c_str(), 1);
    EXPECT_EQ(installerCommand(), Command(std::vector<std::string>{"/first/velmora-av"}));
    fs::remove_all(dir / "first");
    EXPECT_EQ(installerCommand(), Command(std::vector<std::string>{"/second/velmora-av"}));
    fs::remove_all(dir / "second");
    EXPECT_EQ(installerCommand(), std::nullopt) << "no entry here, nor beside the test program";
}

} // namespace
} // namespace velmora
