#include "base/UserDirectories.h"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace velmora {
namespace {

std::optional<std::filesystem::path> homeDirectory()
{
    const char* home = std::getenv("HOME");
    if (home == nullptr || home[0] != '/') return std::nullopt;
    return std::filesystem::path(home);
}

// Reads one entry of user-dirs.dirs, whose lines look like XDG_DOCUMENTS_DIR="$HOME/Documents".
// Only "$HOME/..." and absolute paths are valid values there.
std::optional<std::filesystem::path> userDirsEntry(const std::filesystem::path& file, std::string_view key,
                                                   const std::filesystem::path& home)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::string_view text(line);
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        if (text.substr(0, key.size()) != key) continue;
        text.remove_prefix(key.size());
        if (text.empty() || text.front() != '=') continue;
        text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
        if (text.size() < 2 || text.front() != '"' || text.back() != '"') continue;
        text = text.substr(1, text.size() - 2);
        constexpr std::string_view homePrefix = "$HOME";
        if (text.substr(0, homePrefix.size()) == homePrefix) {
            std::string_view rest = text.substr(homePrefix.size());
            if (rest.empty()) return home;
            if (rest.front() != '/') continue;
            rest.remove_prefix(1);
            return home / std::filesystem::path(std::string(rest));
        }
        if (text.front() == '/') return std::filesystem::path(std::string(text));
    }
    return std::nullopt;
}

} // namespace

std::optional<std::filesystem::path> userDocumentsDirectory()
{
    const auto home = homeDirectory();
    if (!home) return std::nullopt;
    std::filesystem::path config = *home / ".config";
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') config = xdg;
    if (auto dir = userDirsEntry(config / "user-dirs.dirs", "XDG_DOCUMENTS_DIR", *home)) return dir;
    return *home / "Documents";
}

} // namespace velmora
