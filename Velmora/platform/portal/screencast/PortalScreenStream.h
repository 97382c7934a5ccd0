// One capture stream on a portal screen-sharing session: a PipeWire stream on the connection
// the portal opens for the session (OpenPipeWireRemote), linked to the chosen node, plus the
// content's audio from a ScreenAudioSource.
//
// The node is asked for memory buffers (no DMA-BUF) in BGRx, BGRA or RGBx; each new picture is
// copied once into a BGRA buffer from a pool of `queueDepth` buffers, with the padding byte
// made opaque. With all buffers out, pictures are dropped and counted. The node going away
// yields one frame with status stopped; the desktop ending the session stops the stream
// through DidStopWithError. stopCapture() also ends the portal session.
#pragma once

#include "Velmora/platform/ScreenAudioSource.h"
#include "Velmora/platform/ScreenCaptureBackend.h"

#include <memory>

namespace velmora {

class PortalScreenCastSession;

class PortalScreenStream final : public ScreenStream {
public:
    PortalScreenStream(std::shared_ptr<PortalScreenCastSession> session, ScreenStreamConfiguration configuration,
                       std::unique_ptr<ScreenAudioSource> audio, ScreenCaptureBackend::DidStopWithError didStop);
    ~PortalScreenStream() override;

    Result<void> addStreamOutput(ScreenStreamOutputType type, OutputHandler handler, DispatchQueue& queue) override;
    /// Opens the session's PipeWire connection and links to the node; runs `completion` before
    /// it returns.
    void startCapture(Completion completion) override;
    void stopCapture(Completion completion) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace velmora
