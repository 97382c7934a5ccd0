// The user's well-known folders (XDG user directories).
#pragma once

#include <filesystem>
#include <optional>

namespace velmora {

/// The user's documents folder: XDG_DOCUMENTS_DIR from $XDG_CONFIG_HOME/user-dirs.dirs
/// (~/.config when unset), else $HOME/Documents. None without a home folder. The folder
/// may not exist yet.
std::optional<std::filesystem::path> userDocumentsDirectory();

} // namespace velmora
