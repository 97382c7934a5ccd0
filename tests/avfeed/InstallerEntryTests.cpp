// The installer's desktop entry as the viewer reads it: the Exec value split and unquoted by
// the Desktop Entry rules, and the folders searched in the XDG order with the app's own share/
// folder last.
#include "Velmora/avfeed/InstallerEntry.h"

#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Command = std::optional<std::vector<std::string>>;

TEST(InstallerEntry, TheExecValueSplitsAsTheDesktopEntryRulesSay)
{
    struct Case {
        const char* exec;
        // No value means the line gives nothing to run: an unclosed quote, an empty value, or a
        // field code with no program beside it.
        Command command;
    };
    // Two layers of escapes are undone in turn. In the quoted row the value holds \\" and \\$; the
    // entry's own rule makes them \" and \$, and the quoting rule then makes them " and $, all
    // within one argument. The \s row shows the order too: it is a space before the split, so it
    // separates two arguments.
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

// Each test sets the folders it needs; the test's own environment comes back after it.
class InstallerEntryFolders : public ::testing::Test {
protected:
    test::ScopedEnvironment environment;
};

TEST_F(InstallerEntryFolders, DataHomeThenDataDirsThenTheAppsOwnShare)
{
    struct Case {
        const char* dataHome; // null: unset
        const char* dataDirs;
        std::vector<fs::path> folders;
    };
    // In the last row the list splits into "relative", an empty item and "/d/one", and only the
    // absolute one stays. A relative data home counts as unset, so HOME's .local/share takes its
    // place.
    const Case cases[] = {
        {"/d/home", "/d/one:/d/two", {"/d/home/applications", "/d/one/applications", "/d/two/applications", "/own/applications"}},
        {nullptr, nullptr, {"/h/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications", "/own/applications"}},
        {"relative", "relative::/d/one", {"/h/.local/share/applications", "/d/one/applications", "/own/applications"}},
    };
    for (const auto& c : cases) {
        // Fixed so that the fallback folders do not depend on who runs the test.
        environment.set("HOME", "/h");
        environment.set("XDG_DATA_HOME", c.dataHome ? std::optional<std::string>(c.dataHome) : std::nullopt);
        environment.set("XDG_DATA_DIRS", c.dataDirs ? std::optional<std::string>(c.dataDirs) : std::nullopt);
        // The argument is the share folder itself: "applications" is added to it as to the others.
        EXPECT_EQ(applicationFolders("/own"), c.folders) << (c.dataDirs ? c.dataDirs : "unset");
    }
}

TEST_F(InstallerEntryFolders, TheFirstEntryFoundIsTheOneRun)
{
    test::TemporaryDirectory dir;
    // The stream is a temporary, closed at the end of its statement, so the entry is on disk
    // before installerCommand looks for it.
    auto writeEntry = [&](const fs::path& share, const std::string& body) {
        fs::create_directories(share / "applications");
        std::ofstream(share / "applications" / installerDesktopEntry) << body;
    };
    // Written before "first" so that the order of creation cannot pass for the order of the
    // search.
    writeEntry(dir / "second", "[Desktop Entry]\nType=Application\nExec=/second/velmora-av\n");
    // The action's Exec stands ahead of the main group's, so a reader that takes the first Exec
    // line would run /not/this. The spaces around "=" and the %u must go as well.
    writeEntry(dir / "first",
               "[Desktop Action x]\nExec=/not/this\n[Desktop Entry]\nName=Velmora AV\nExec = /first/velmora-av %u\n");
    // This folder is never created, nor is "none" below: a missing folder is passed over and the
    // search goes on.
    environment.set("XDG_DATA_HOME", (dir / "empty").string());
    // Setting the list also keeps the system's default folders out, where an installed entry could
    // be found instead.
    environment.set("XDG_DATA_DIRS", (dir / "none").string() + ":" + (dir / "first").string() + ":" + (dir / "second").string());
    EXPECT_EQ(installerCommand(), Command(std::vector<std::string>{"/first/velmora-av"}));
    // The next call must search again; a remembered command would still name /first.
    fs::remove_all(dir / "first");
    EXPECT_EQ(installerCommand(), Command(std::vector<std::string>{"/second/velmora-av"}));
    fs::remove_all(dir / "second");
    EXPECT_EQ(installerCommand(), std::nullopt) << "no entry here, nor beside the test program";
}

} // namespace
} // namespace velmora
