// The runtime folder the app and the virtual-device services share: sockets, the audio ring,
// state files. It lives under $XDG_RUNTIME_DIR, which the desktop makes private to the user
// and empties at log-out, and is itself kept private (0700, owned by the user, no link).
#pragma once

#include "base/Error.h"

#include <filesystem>

namespace velmora {

/// The folder's name under $XDG_RUNTIME_DIR.
inline constexpr const char* velmoraAVRuntimeFolderName = "velmora-av";

/// $XDG_RUNTIME_DIR/velmora-av, created 0700 when missing. A folder with wider modes is
/// tightened; a symbolic link, something that is not a folder, or a folder another user owns
/// is refused (another process may have planted it), as is an unset or relative
/// $XDG_RUNTIME_DIR. Errors use the domain "VelmoraRuntimeFolder".
Result<std::filesystem::path> velmoraAVRuntimeFolder();

/// The same rules for any folder: creates `folder` (not its parents) 0700 when missing and
/// checks it as above.
Result<std::filesystem::path> ensurePrivateFolder(const std::filesystem::path& folder);

} // namespace velmora
