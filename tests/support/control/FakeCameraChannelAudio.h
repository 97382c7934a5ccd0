// Talkback or open voice in tests: keeps what the controller told it.
#pragma once

#include "Velmora/control/CameraChannelAudio.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

struct FakeCameraChannelAudio final : CameraChannelAudio {
    void attach(std::shared_ptr<ably::Channel>, const std::string& clientId) override { attachedAs = clientId; }
    void detach() override { attachedAs.reset(); }
    void setConnected(bool c) override { connected = c; }
    void setEnabled(bool e) override { enabled.push_back(e); }

    std::optional<std::string> attachedAs;
    bool connected = false;
    std::vector<bool> enabled;
};

} // namespace velmora::test
