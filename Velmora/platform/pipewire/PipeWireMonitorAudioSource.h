// The audio of shared screen content: what the default sink plays, read from its monitor
// through a PipeWire capture stream (stream.capture.sink). Delivers interleaved 32-bit float
// PCM at the asked rate and channel count, timed on the monotonic clock.
//
// Runs on the process's PipeWire owner; the handler is called on the owner's loop thread. It
// cannot leave out the app's own sound: the monitor carries everything the sink plays.
#pragma once

#include "Velmora/platform/ScreenAudioSource.h"

#include <memory>

namespace velmora {

class PipeWireOwner;

class PipeWireMonitorAudioSource final : public ScreenAudioSource {
public:
    /// The stream runs on `owner` (the process's installed owner when null or lost).
    explicit PipeWireMonitorAudioSource(std::shared_ptr<PipeWireOwner> owner = nullptr);
    ~PipeWireMonitorAudioSource() override;

    Result<void> start(int sampleRate, int channels, Handler handler) override;
    void stop() override;

    /// A factory for X11ScreenCaptureBackend.
    static ScreenAudioSourceFactory factory();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace velmora
