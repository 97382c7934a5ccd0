// The installer of the virtual devices (velmora-av), found as a desktop finds a program: by
// its desktop entry "velmora-av.desktop" in the applications folders of the XDG data folders,
// then in the share/ folder of the app's own install prefix, so that any prefix works with no
// desktop shell running. The viewer's key runs the entry's command.
//
// Plain functions, no state; they read the environment and a few small files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

/// The installer's desktop entry file name.
inline constexpr const char* installerDesktopEntry = "velmora-av.desktop";

/// The program and arguments of a desktop entry's Exec value (the text after "Exec="):
/// the entry's own escapes undone, then split and unquoted by the Desktop Entry rules, with
/// the field codes (%f, %u, ...) left out and "%%" kept as "%". None when the value is empty
/// or its quoting is broken.
std::optional<std::vector<std::string>> desktopEntryCommand(std::string_view exec);

/// Where applications/NAME.desktop is looked for, in order: $XDG_DATA_HOME (~/.local/share),
/// each folder of $XDG_DATA_DIRS (/usr/local/share:/usr/share when unset), then `ownShare`.
std::vector<std::filesystem::path> applicationFolders(const std::filesystem::path& ownShare);

/// The command of the first installer desktop entry found (see applicationFolders, with the
/// share/ folder beside this program's bin/), or none.
std::optional<std::vector<std::string>> installerCommand();

} // namespace velmora
