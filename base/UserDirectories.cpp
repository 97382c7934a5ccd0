/*
 * Finds the Documents folder by reading the user's user-dirs.dirs file, falling back to a fixed
 * name under the home folder. The home and config folders are settled first, because the parser
 * needs the home to expand its value. Nothing is cached, so a later call sees an edited file.
 */
#include "base/UserDirectories.h"

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace velmora {
namespace {

// The value of XDG_DOCUMENTS_DIR in a user-dirs.dirs file: a quoted absolute path or one
// starting with "$HOME/"; anything else is ignored, as xdg-user-dirs does.
std::optional<std::filesystem::path> documentsFromUserDirs(const std::filesystem::path& file, const std::string& home)
{
    // A file that cannot be opened yields no lines, so the result is none and the caller falls
    // back.
    std::ifstream in(file);
    std::optional<std::filesystem::path> found;
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#') continue;
        const std::string key = "XDG_DOCUMENTS_DIR=\"";
        if (line.compare(start, key.size(), key) != 0) continue;
        const auto open = start + key.size();
        const auto close = line.find('"', open);
        if (close == std::string::npos) continue;
        std::string value = line.substr(open, close - open);
        // With home "/home/u", "$HOME/Docs" becomes "/home/u/Docs"; "$HOMEWORK" fails this test
        // and, having no leading slash, is skipped below.
        if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/')) {
            value = home + value.substr(5);
        } else if (value.empty() || value[0] != '/') {
            continue;
        }
        found = std::filesystem::path(value).lexically_normal(); // the last assignment wins
    }
    return found;
}

} // namespace

std::filesystem::path documentsDirectory()
{
    const char* homeEnv = std::getenv("HOME");
    const std::string home = homeEnv && *homeEnv ? homeEnv : "/";
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') config = xdg;
    else config = std::filesystem::path(home) / ".config";
    if (auto documents = documentsFromUserDirs(config / "user-dirs.dirs", home)) return *documents;
    return std::filesystem::path(home) / "Documents";
}

} // namespace velmora
