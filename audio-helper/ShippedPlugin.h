// Where the app's own copy of the PipeWire module lies, for the helper (which installs it
// from there) and the installer (which checks it is there): one folder, fixed when the
// project is configured, relative to the folder of the programs.
#pragma once

#include <filesystem>

namespace velmora {

/// The folder of the shipped module, for a program of the app at `program` (its bin/ path).
std::filesystem::path shippedPluginFolder(const std::filesystem::path& program);

} // namespace velmora
