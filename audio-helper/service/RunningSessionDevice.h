// Makes an installed microphone module appear in the audio server that runs now. PipeWire
// reads its configuration only when it starts, so the snippet the installer writes loads the
// module at the next start; until then the helper hosts the module itself. The helper service
// calls show() after an install and hide() after a removal, and tells the installer what
// they found: whether the device is there, or gone.
//
// Threads: any; the helper service serialises the calls (its installer's lock).
#pragma once

#include <string>

namespace velmora {

class RunningSessionDevice {
public:
    virtual ~RunningSessionDevice() = default;
    /// Whether the device is in the running session afterwards: already there (the server
    /// loaded its module), or loaded here by `moduleName` as the snippet names it.
    virtual bool show(const std::string& moduleName) = 0;
    /// Takes away the device: the copy show() loaded here, and the server's own copy of
    /// `moduleName` where the server lets it go. Whether the device is gone afterwards.
    virtual bool hide(const std::string& moduleName) = 0;
};

} // namespace velmora
