/*
 * Builds the expected paths of the camera service and the audio driver from the build's prefix and
 * the user's environment, then tests them on disk. The piece lists feed missingPieces(), whose
 * result gives both the yes/no answers and the text for the user. Nothing is cached, so a later
 * call sees a piece installed or removed since.
 */
#include "Velmora/avfeed/VirtualDeviceInstall.h"

#include <cstdlib>
#include <system_error>

#ifndef VELMORA_INSTALL_PREFIX
#define VELMORA_INSTALL_PREFIX "/usr/local"
#endif

namespace velmora {
namespace {

std::filesystem::path homeFolder()
{
    const char* home = std::getenv("HOME");
    return home && *home ? std::filesystem::path(home) : std::filesystem::path("/");
}

std::filesystem::path configHome()
{
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute path counts: a value such as "conf" falls through to .config in the home
    // folder instead of depending on the working directory.
    if (config && *config == '/') return config;
    return homeFolder() / ".config";
}

} // namespace

InstalledPiece cameraExtensionPiece()
{
    return {"the camera service (kivo-camera-extension)",
            std::filesystem::path(VELMORA_INSTALL_PREFIX) / "bin" / "kivo-camera-extension"};
}

std::vector<InstalledPiece> audioDriverPieces()
{
    return {
        {"the audio plug-in module", homeFolder() / ".local/lib/velmora-av/libpipewire-module-velmora-audio.so"},
        {"the audio server's configuration for it", configHome() / "pipewire/pipewire.conf.d/velmora-audio.conf"},
        {"the audio helper (velmora-av-audio-helper.socket)",
         std::filesystem::path(VELMORA_INSTALL_PREFIX) / "lib/systemd/user/velmora-av-audio-helper.socket"},
    };
}

std::vector<InstalledPiece> missingPieces(const std::vector<InstalledPiece>& pieces)
{
    std::vector<InstalledPiece> missing;
    for (const auto& piece : pieces) {
        std::error_code error;
        // The error_code overload reports a failed test, such as a folder that may not be
        // searched, instead of throwing.
        if (!std::filesystem::exists(piece.path, error) || error) missing.push_back(piece);
    }
    return missing;
}

std::string missingPiecesText(const std::vector<InstalledPiece>& missing)
{
    if (missing.empty()) return {};
    std::string text = "Missing: ";
    for (std::size_t i = 0; i < missing.size(); ++i) {
        // Pieces a at /x and b at /y give "Missing: a (/x), b (/y)."
        if (i > 0) text += ", ";
        text += missing[i].name;
        text += " (";
        text += missing[i].path.string();
        text += ")";
    }
    text += ".";
    return text;
}

bool isCameraExtensionInstalled() { return missingPieces({cameraExtensionPiece()}).empty(); }

bool isAudioDriverInstalled() { return missingPieces(audioDriverPieces()).empty(); }

} // namespace velmora
