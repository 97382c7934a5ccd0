/*
 * Writes one user-dirs.dirs after another into a temporary config directory and checks which
 * folder userDocumentsDirectory() returns for each. HOME and XDG_CONFIG_HOME are set once, before
 * the table runs, so the rows differ only in the file's content or absence. The last check takes
 * HOME away and expects no folder.
 */
#include "base/UserDirectories.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace velmora {
namespace {

// The documents folder comes from user-dirs.dirs when it names one ($HOME-relative or
// absolute), else it is ~/Documents.
TEST(UserDirectories, DocumentsFolder)
{
    const std::filesystem::path home = "/home/someone";
    // mkdtemp() replaces the X's in place, so the template has to be a writable string; afterwards
    // it holds the real directory name.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-userdirs-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::filesystem::path config = pattern;
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    struct Case {
        const char* name;
        const char* file; // nullptr: no user-dirs.dirs
        std::filesystem::path expected;
    };
    const Case cases[] = {
        {"no file", nullptr, home / "Documents"},
        {"home relative", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n",
         home / "Dokumente"},
        {"absolute", "XDG_DOCUMENTS_DIR=\"/data/docs\"\n", "/data/docs"},
        {"home itself", "XDG_DOCUMENTS_DIR=\"$HOME\"\n", home},
        {"unquoted is ignored", "XDG_DOCUMENTS_DIR=$HOME/Other\n", home / "Documents"},
        {"relative is ignored", "XDG_DOCUMENTS_DIR=\"docs\"\n", home / "Documents"},
        {"other key only", "XDG_DOCUMENTS_DIRECTORY=\"/x\"\n", home / "Documents"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a file that does not exist is no error, which the first row relies on.
        std::filesystem::remove(config / "user-dirs.dirs");
        // The temporary stream closes at the end of this statement, so the text is on disk before
        // the lookup.
        if (c.file) std::ofstream(config / "user-dirs.dirs") << c.file;
        EXPECT_EQ(userDocumentsDirectory(), c.expected);
    }
    std::filesystem::remove_all(config);
    ::unsetenv("HOME");
    EXPECT_EQ(userDocumentsDirectory(), std::nullopt);
}

} // namespace
} // namespace velmora
