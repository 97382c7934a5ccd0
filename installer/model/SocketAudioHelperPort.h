// The audio helper port over the helper's Unix socket, with the client the app uses. A call
// that gets no reply within the deadline is reported as a broken connection; its connection
// is left to finish on its own thread.
#pragma once

#include "installer/model/AudioHelperPort.h"

#include <chrono>
#include <filesystem>

namespace velmora {

class SocketAudioHelperPort final : public AudioHelperPort {
public:
    explicit SocketAudioHelperPort(std::filesystem::path socketPath,
                                   std::chrono::milliseconds deadline = std::chrono::seconds(60));

    HelperAnswer installAudioPlugin(const std::string& path) override;
    HelperAnswer repairAudioRingPermissions() override;
    HelperAnswer uninstallAudioPlugin() override;

private:
    enum class Call { install, repair, uninstall };
    HelperAnswer call(Call which, const std::string& path);

    std::filesystem::path socketPath_;
    std::chrono::milliseconds deadline_;
};

} // namespace velmora
