// One capture stream on a portal screen-sharing session: a PipeWire stream on the connection
// the portal opens for the session (OpenPipeWireRemote), linked to the chosen node, plus the
// content's audio from a ScreenAudioSource.
//
// The node is asked for memory buffers (no DMA-BUF) in BGRx, BGRA or RGBx; each new picture is
// copied once into a BGRA buffer from a pool of `queueDepth` buffers, with the padding byte
// made opaque. With all buffers out, pictures are dropped and counted. The node going away
// yields one frame with status stopped; the desktop ending the session stops the stream
// through DidStopWithError. stopCapture() also ends the portal session.
//
// Threads: start and stop are called from one thread at a time (the GUI thread) and never wait
// for PipeWire's loop: the stream is made and destroyed by work posted to the PipeWire owner's
// loop, and startCapture's completion runs there once the stream is linked (or failed).
// Pictures are copied on the loop thread and posted to the outputs' queues; after stopCapture
// returns none is posted.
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
    /// Opens the session's PipeWire connection (a portal call) and posts the link to the node to
    /// PipeWire's loop; `completion` runs there once linked, or at once on an earlier failure.
    void startCapture(Completion completion) override;
    void stopCapture(Completion completion) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_; // shared with work posted to PipeWire's loop
};

} // namespace velmora
