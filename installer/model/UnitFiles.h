// The unit files the installer puts in place and takes away: each copied under a temporary
// name and renamed, so a failed copy leaves the installed file as it was (nothing is removed
// before the new file is in place). The camera service's unit carries its version in the
// line "X-Velmora-Version=", which systemd ignores.
#pragma once

#include "base/Error.h"

#include <filesystem>
#include <optional>
#include <string>

namespace velmora::unitfiles {

/// The version a unit file names; none when it names none or cannot be read.
std::optional<std::string> versionOf(const std::filesystem::path& unitFile);

/// Compares dotted versions number by number ("0.10.0" is newer than "0.9.3"); <0, 0 or >0.
int compareVersions(const std::string& a, const std::string& b);

/// Copies `source` to `destination` (folders made as needed, mode 0644), atomically.
Result<void> install(const std::filesystem::path& source, const std::filesystem::path& destination);

/// Removes `file`; a file that is not there is fine.
Result<void> remove(const std::filesystem::path& file);

} // namespace velmora::unitfiles
