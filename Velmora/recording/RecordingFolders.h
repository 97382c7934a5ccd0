// Where recordings go and how their names are made safe.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace velmora {

/// The user's videos folder: XDG_VIDEOS_DIR from user-dirs.dirs under $XDG_CONFIG_HOME (or
/// ~/.config), else ~/Videos; the home folder when none of that is known.
std::filesystem::path userVideosFolder();

/// `label` as a piece of one file name: path separators, control characters and other bytes
/// a name cannot hold become "-", and the text is cut (at a character boundary) to keep
/// names within the file system's limit. A "." or ".." label is harmless inside a longer
/// name and stays.
std::string safeFileNamePiece(std::string_view label, std::size_t maximumBytes = 120);

} // namespace velmora
