// Whether the virtual devices' programs are on disk, judged from the file system alone: it
// says nothing about whether they run or publish their devices (the look-ups say that).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora {

struct InstalledPiece {
    std::string name; // shown to the user when it is missing
    std::filesystem::path path;
};

/// The camera service's program (the installer's prefix, bin/kivo-camera-extension).
InstalledPiece cameraExtensionPiece();
/// The audio driver's three pieces: the PipeWire module, the audio server's snippet that loads
/// it, and the audio helper's socket unit.
std::vector<InstalledPiece> audioDriverPieces();

/// The pieces of `pieces` that do not exist (a path that cannot be tested counts as absent).
std::vector<InstalledPiece> missingPieces(const std::vector<InstalledPiece>& pieces);
/// "Missing: a, b." for the user; empty when nothing is missing.
std::string missingPiecesText(const std::vector<InstalledPiece>& missing);

bool isCameraExtensionInstalled();
/// True only when all three pieces of the audio driver exist: one of them alone does not
/// make a working microphone.
bool isAudioDriverInstalled();

} // namespace velmora
