// One capture stream on X11: a display (a RandR monitor read from the root window) or one
// window (its off-screen storage through XComposite), read with XShm into a small ring of
// shared-memory buffers at most 60 times a second, with the cursor drawn in, plus the
// content's audio from a ScreenAudioSource.
//
// A grab thread owns its own X connection. Frames are handed over without copying: each
// BGRA pixel buffer is a shared-memory segment the X server wrote into, and goes back to
// the ring when released. With all `queueDepth` buffers out, new frames are dropped and
// counted. A window that disappears yields one frame with status stopped.
#pragma once

#include "Velmora/platform/ScreenAudioSource.h"
#include "Velmora/platform/ScreenCaptureBackend.h"

#include <memory>
#include <string>

namespace velmora {

class X11ScreenStream final : public ScreenStream {
public:
    X11ScreenStream(std::string displayName, ScreenContentFilter filter, ScreenStreamConfiguration configuration,
                    std::unique_ptr<ScreenAudioSource> audio, ScreenCaptureBackend::DidStopWithError didStop);
    ~X11ScreenStream() override;

    Result<void> addStreamOutput(ScreenStreamOutputType type, OutputHandler handler, DispatchQueue& queue) override;
    void startCapture(Completion completion) override;
    void stopCapture(Completion completion) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace velmora
