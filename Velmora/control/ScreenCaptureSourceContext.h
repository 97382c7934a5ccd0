// The app's screen source: the screen capture (ScreenCapture) feeding the capture fan-out's
// live contribution. Pictures and sound go straight from the capture's frames queue to the
// contribution; the sound is sent muted whenever the microphone would be (the user's mute or
// the talkback hold).
//
// Threads: route and stop on the main thread; the frame callbacks run on the capture's frames
// queue and hold the fan-out weakly.
#pragma once

#include "Velmora/control/ScreenSourceContext.h"

#include <memory>

namespace velmora {

class CameraCaptureCoordinator;
class ScreenCapture;

class ScreenCaptureSourceContext final : public ScreenSourceContext {
public:
    ScreenCaptureSourceContext(std::shared_ptr<ScreenCapture> capture,
                               std::shared_ptr<CameraCaptureCoordinator> coordinator);
    /// Unhooks the capture from the fan-out and stops it.
    ~ScreenCaptureSourceContext() override;

    void route(std::function<void(bool ready, bool hdr)> onReady) override;
    void stop() override;

private:
    std::shared_ptr<ScreenCapture> capture_;
    std::weak_ptr<CameraCaptureCoordinator> coordinator_;
};

} // namespace velmora
