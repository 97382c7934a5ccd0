// The installer's view of the audio helper service: the three calls it makes (install the
// plug-in, repair the ring, remove the plug-in), each over a connection of its own, and the
// three ways a call can end. SocketAudioHelperPort reaches the real service; tests use fakes.
//
// Threads: any; blocking. The installer calls it off the main thread.
#pragma once

#include "audio-helper/VelmoraAVAudioHelperProtocol.h"

#include <string>

namespace velmora {

struct HelperAnswer {
    enum class Kind {
        answered,    // the helper replied with `outcome`
        unreachable, // no connection could be made (no service behind the socket)
        failed,      // the connection broke or timed out before the reply: `error`
    };
    Kind kind = Kind::unreachable;
    VelmoraAVAudioHelperProtocol::Outcome outcome;
    std::string error;

    static HelperAnswer reply(bool success, std::string message)
    {
        return {Kind::answered, {success, std::move(message)}, {}};
    }
    static HelperAnswer noService() { return {Kind::unreachable, {}, {}}; }
    static HelperAnswer broken(std::string error) { return {Kind::failed, {}, std::move(error)}; }
};

class AudioHelperPort {
public:
    virtual ~AudioHelperPort() = default;
    virtual HelperAnswer installAudioPlugin(const std::string& path) = 0;
    virtual HelperAnswer repairAudioRingPermissions() = 0;
    virtual HelperAnswer uninstallAudioPlugin() = 0;
};

} // namespace velmora
