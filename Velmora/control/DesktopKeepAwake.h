// The app's keep-awake: the desktop's sleep inhibitor (its portal, else logind). Begin and end
// return at once; the inhibitor talks to the desktop on its own queue.
//
// Threads: main thread only, like KeepAwake.
#pragma once

#include "Velmora/control/KeepAwake.h"

#include <memory>

namespace velmora {

class SleepInhibitor;

class DesktopKeepAwake final : public KeepAwake {
public:
    DesktopKeepAwake();
    ~DesktopKeepAwake() override;

    void begin(const std::string& reason) override;
    void end() override;

private:
    std::unique_ptr<SleepInhibitor> inhibitor_;
};

} // namespace velmora
