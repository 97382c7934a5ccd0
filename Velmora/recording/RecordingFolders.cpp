/*
 * Works out the folder recordings are saved in and cleans the text that goes into their names. The
 * videos folder comes from the environment and user-dirs.dirs, the recordings folder sits inside
 * it, and a small cache keeps a folder once it has been looked up.
 */
#include "Velmora/recording/RecordingFolders.h"

#include <cstdlib>
#include <fstream>

namespace velmora {

std::filesystem::path userVideosFolder()
{
    const char* home = std::getenv("HOME");
    const std::filesystem::path homeFolder = home && *home ? home : "/";
    const char* config = std::getenv("XDG_CONFIG_HOME");
    const std::filesystem::path configFolder = config && *config ? std::filesystem::path(config) : homeFolder / ".config";
    std::ifstream dirs(configFolder / "user-dirs.dirs");
    std::string line;
    while (std::getline(dirs, line)) {
        constexpr std::string_view key = "XDG_VIDEOS_DIR=";
        if (line.rfind(key, 0) != 0) continue;
        std::string value = line.substr(key.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        // The rest is taken without its slash, because joining an absolute path would replace the
        // home folder: "$HOME/Clips" adds "Clips".
        if (value.rfind("$HOME", 0) == 0) return homeFolder / value.substr(value.size() > 5 && value[5] == '/' ? 6 : 5);
        if (!value.empty() && value.front() == '/') return value;
    }
    return home && *home ? homeFolder / "Videos" : homeFolder;
}

std::filesystem::path userRecordingsFolder() { return userVideosFolder() / "Velmora"; }

std::filesystem::path FolderLookedUpOnce::get()
{
    {
        std::lock_guard lock(mutex_);
        if (folder_) return *folder_;
    }
    // Read outside the lock: an ask that comes meanwhile reads too rather than wait on it.
    std::filesystem::path found = lookUp_();
    std::lock_guard lock(mutex_);
    // Two threads may both have looked it up; the first to store wins, so callers all get the same
    // path.
    if (!folder_) folder_ = std::move(found);
    return *folder_;
}

std::string safeFileNamePiece(std::string_view label, std::size_t maximumBytes)
{
    std::string out;
    out.reserve(label.size());
    for (const char ch : label) {
        // Unsigned, or UTF-8 bytes from 0x80 up would count as below 0x20 where char is signed.
        const auto c = static_cast<unsigned char>(ch);
        out.push_back(c == '/' || c == '\\' || c < 0x20 || c == 0x7F ? '-' : ch);
    }
    if (out.size() > maximumBytes) {
        // With a limit of 1, "é" (C3 A9) would be cut at A9, so the cut backs up to 0 and nothing
        // is left.
        std::size_t cut = maximumBytes;
        // Never end inside a UTF-8 sequence: back up to the start of the cut character.
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    return out;
}

} // namespace velmora
