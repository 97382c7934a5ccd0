// Files and work folders of one user that no one else may read or redirect: work folders are
// made with mkdtemp (0700) under the user's own cache folder on disk, never a shared one nor
// the memory-backed runtime folder; files are created 0600 and never through a symbolic link.
// Used wherever the app writes a copy of a user's pictures or sound, or reads a file it will
// send.
#pragma once

#include "base/Error.h"

#include <filesystem>
#include <string>

namespace velmora {

/// A new folder named `prefix` and six random characters, 0700, under $XDG_CACHE_HOME (when
/// absolute) or ~/.cache; never $XDG_RUNTIME_DIR, a memory file system too small for what a
/// recording writes. The caller removes it. Errors use the domain "VelmoraPrivateFiles".
Result<std::filesystem::path> makePrivateWorkFolder(const std::string& prefix);

/// Creates `path` 0600 for writing; fails when anything (a link included) is already there.
/// Returns the descriptor (close-on-exec), or -1 with errno set.
int createPrivateFile(const std::filesystem::path& path);

/// Opens the regular file `path` for reading without following a symbolic link at its end.
/// Returns the descriptor (close-on-exec), or -1 with errno set (ELOOP for a link, EINVAL for
/// what is not a regular file).
int openRegularFileNoFollow(const std::filesystem::path& path);

} // namespace velmora
