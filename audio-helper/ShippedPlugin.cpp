/*
 * Joins the program's folder and the configured relative path, folding dot-dot parts textually.
 */
#include "audio-helper/ShippedPlugin.h"

namespace velmora {

std::filesystem::path shippedPluginFolder(const std::filesystem::path& program)
{
    return (program.parent_path() / VELMORA_PLUGIN_DIR_FROM_BIN).lexically_normal();
}

} // namespace velmora
