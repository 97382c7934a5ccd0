/*
 * Appends the socket's name to the private runtime folder, or passes on that folder's error.
 */
#include "audio-helper/VelmoraAVAudioHelperProtocol.h"

#include "base/PrivateRuntimeFolder.h"

namespace velmora {

Result<std::filesystem::path> VelmoraAVAudioHelperProtocol::defaultSocketPath() {
    auto folder = velmoraAVRuntimeFolder();
    if (!folder) return folder.error();
    return *folder / socketName;
}

} // namespace velmora
