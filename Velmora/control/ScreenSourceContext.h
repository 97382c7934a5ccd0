// The screen (or a window) as the stream's source, as CameraAblyController drives it. The
// app's implementation routes the screen capture's pictures and sound into the capture
// fan-out's contribution (the sound muted whenever the microphone would be); tests use a fake.
//
// Threads: main thread only; `onReady` runs on the main thread.
#pragma once

#include <functional>

namespace velmora {

class ScreenSourceContext {
public:
    virtual ~ScreenSourceContext() = default;
    /// From now on the screen capture feeds the contribution and reports every change of its
    /// readiness through `onReady(ready, hdr)` (hdr: its frames are HDR), replacing any
    /// earlier callback.
    virtual void route(std::function<void(bool ready, bool hdr)> onReady) = 0;
    /// Stops the screen capture; the user picks the screen again to resume.
    virtual void stop() = 0;
};

} // namespace velmora
