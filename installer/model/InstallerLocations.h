// Every place the installer reads or writes, in one record, so tests can put all of them
// under a temporary folder. The program takes the user's own places (forUser); `under(root)`
// lays the same tree below `root`.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora {

struct InstallerLocations {
    /// Where the user's systemd reads unit files: $XDG_CONFIG_HOME/systemd/user.
    std::filesystem::path unitFolder;
    /// The unit files that ship with the app: <app prefix>/lib/systemd/user.
    std::filesystem::path shippedUnitFolder;
    /// The app's built-in plug-ins folder, beside the program (ShippedPlugin.h).
    std::filesystem::path shippedPluginFolder;
    /// Where the helper installs the audio plug-in: ~/.local/lib/velmora-av/<module>.
    std::filesystem::path installedPluginPath;
    /// The audio ring files: $XDG_RUNTIME_DIR/velmora-av/audio-ring.bin.
    std::vector<std::filesystem::path> ringPaths;
    /// The helper's socket: $XDG_RUNTIME_DIR/velmora-av/audio-helper.socket.
    std::filesystem::path helperSocket;
    /// The running program, links resolved.
    std::filesystem::path appPath;
    /// The prefix the app must be installed under to register the helper.
    std::filesystem::path installPrefix;

    static constexpr const char* cameraUnit = "kivo-camera-extension.service";
    static constexpr const char* helperSocketUnit = "velmora-av-audio-helper.socket";
    static constexpr const char* helperServiceUnit = "velmora-av-audio-helper.service";
    static constexpr const char* pluginModule = "libpipewire-module-velmora-audio.so";

    /// The current user's places; `appPath` is the program, `installPrefix` the configured prefix.
    static InstallerLocations forUser(const std::filesystem::path& appPath, const std::filesystem::path& installPrefix);
    /// The same tree below `root`: root/home (HOME), root/run (XDG_RUNTIME_DIR) and the app
    /// in root/prefix (bin/velmora-av, lib/systemd/user, the plug-in folder).
    static InstallerLocations under(const std::filesystem::path& root);

    /// The command that sets a ring back to owner-only by hand.
    std::string recoveryCommand() const;
};

} // namespace velmora
