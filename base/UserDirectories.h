// The user's folders, as the desktop names them.
#pragma once

#include <filesystem>

namespace velmora {

/// The Documents folder: XDG_DOCUMENTS_DIR from user-dirs.dirs in the XDG config folder
/// (a quoted absolute path or one starting with "$HOME/"), else $HOME/Documents.
std::filesystem::path documentsDirectory();

} // namespace velmora
