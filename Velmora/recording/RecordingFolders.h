// Where recordings go and how their names are made safe.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

/// The user's videos folder: XDG_VIDEOS_DIR from user-dirs.dirs under $XDG_CONFIG_HOME (or
/// ~/.config), else ~/Videos; the home folder when none of that is known.
std::filesystem::path userVideosFolder();

/// The one folder every recording the app makes goes to by default: "Velmora" in the user's
/// videos folder (the camera clip's save panel, stream recordings, studio takes' local copies).
std::filesystem::path userRecordingsFolder();

/// A folder read from the disk once and kept: the screens that show it ask on every redraw, on
/// the GUI thread, which must not read files for it. lookUpAhead() reads it on the caller's
/// thread (a worker's, ahead of the first ask); get() gives what was read, and reads it itself
/// only when asked before that (the first answer is kept either way).
///
/// Threads: any.
class FolderLookedUpOnce {
public:
    explicit FolderLookedUpOnce(std::function<std::filesystem::path()> lookUp) : lookUp_(std::move(lookUp)) {}
    void lookUpAhead() { (void)get(); }
    std::filesystem::path get();

private:
    std::function<std::filesystem::path()> lookUp_;
    std::mutex mutex_;
    std::optional<std::filesystem::path> folder_; // guarded by mutex_
};

/// `label` as a piece of one file name: path separators, control characters and other bytes
/// a name cannot hold become "-", and the text is cut (at a character boundary) to keep
/// names within the file system's limit. A "." or ".." label is harmless inside a longer
/// name and stays.
std::string safeFileNamePiece(std::string_view label, std::size_t maximumBytes = 120);

} // namespace velmora
