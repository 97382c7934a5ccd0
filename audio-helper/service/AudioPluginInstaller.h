// Puts the virtual microphone's PipeWire module in place for the user's audio server, and
// takes it away again: the module file in a library folder and a pipewire.conf.d snippet that
// loads it. Only the module shipped with the app is ever installed (a fixed source, never a
// caller's path), and each file is copied to a temporary name and renamed, so a failed copy
// leaves the old install in place. PipeWire reads its configuration at start: the helper
// service shows the device in the running server itself (RunningSessionDevice), and the
// replies still advise a restart for when it could not.
//
// Threads: any; the operations are serialised by one lock.
#pragma once

#include "audio-helper/VelmoraAVAudioHelperProtocol.h"

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

namespace velmora {

class AudioPluginInstaller {
public:
    using Outcome = VelmoraAVAudioHelperProtocol::Outcome;

    struct Locations {
        std::filesystem::path moduleSource;      // the module shipped with the app
        std::filesystem::path libraryFolder;     // where the module is installed
        std::filesystem::path configFolder;      // the audio server's pipewire.conf.d
        std::filesystem::path pipewireModuleDir; // where the audio server looks for modules

        /// The user's folders: ~/.local/lib/velmora-av and $XDG_CONFIG_HOME/pipewire/pipewire.conf.d
        /// (~/.config when unset); PipeWire's module folder from $PIPEWIRE_MODULE_DIR or the build.
        static Locations userDefaults(const std::filesystem::path& moduleSource);
        /// Everything under `prefix`: prefix/lib/velmora-av and prefix/pipewire/pipewire.conf.d.
        static Locations underPrefix(const std::filesystem::path& prefix, const std::filesystem::path& moduleSource);
    };

    static constexpr const char* moduleFileName = "libpipewire-module-velmora-audio.so";
    static constexpr const char* snippetFileName = "velmora-audio.conf";
    /// The node the module publishes (audio-plugin's VelmoraAudioDevice::uid, checked there).
    static constexpr std::string_view moduleNodeName = "io.velmora.av.audio.input";

    static constexpr const char* installedText = "Audio plugin installed. Restart PipeWire if the new device is not visible.";
    static constexpr const char* installFailedPrefix = "Audio plugin install failed: ";
    static constexpr const char* removedText = "Audio plugin removed. Restart PipeWire to unload it.";
    static constexpr const char* removalFailedPrefix = "Audio plugin removal failed: ";

    explicit AudioPluginInstaller(Locations locations) : locations_(std::move(locations)) {}

    /// Installs the shipped module and its snippet. `from` may be empty or name the shipped
    /// module itself; any other path is refused.
    Outcome installPlugIn(const std::string& from);
    /// Removes both files; nothing installed is a success too.
    Outcome removePlugIn();

    const Locations& locations() const { return locations_; }
    /// The snippet's text for a module PipeWire loads by `moduleName`.
    static std::string snippetText(const std::string& moduleName);

    /// The name PipeWire loads the installed module by (relative to its module folder).
    std::string moduleNameForPipeWire() const;

private:

    Locations locations_;
    std::mutex lock_; // serialises install and removal
};

} // namespace velmora
