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
// for the portal or PipeWire's loop: the portal's calls (the session's watch, its PipeWire
// remote) run on the serial queue "io.velmora.portal.screencast", the stream is made and
// destroyed by work posted from there to the PipeWire owner's loop, and startCapture's
// completion runs on the loop once the stream is linked (or failed), on that queue when the
// portal failed.
// A stop before the portal has answered wins: no stream is made, and the start completes as
// stopped. Pictures are copied on the loop thread and posted to the outputs' queues; after
// stopCapture returns none is posted.
#pragma once

#include "Velmora/platform/ScreenAudioSource.h"
#include "Velmora/platform/ScreenCaptureBackend.h"

#include <memory>

namespace velmora {

class PortalScreenCastSession;

class PortalScreenStream final : public ScreenStream {
public:
    /// `portalCalls`: the backend's queue for the portal's calls, held weakly (gone: the app
    /// is ending, and a start reports the capture stopped).
    PortalScreenStream(std::shared_ptr<PortalScreenCastSession> session, ScreenStreamConfiguration configuration,
                       std::unique_ptr<ScreenAudioSource> audio, ScreenCaptureBackend::DidStopWithError didStop,
                       std::weak_ptr<DispatchQueue> portalCalls);
    ~PortalScreenStream() override;

    Result<void> addStreamOutput(ScreenStreamOutputType type, OutputHandler handler, DispatchQueue& queue) override;
    /// Posts the opening of the session's PipeWire connection (a portal call) to the portal-calls
    /// queue and the link to the node on to PipeWire's loop; returns at once. `completion` runs
    /// on the loop once linked, where the failure happened otherwise.
    void startCapture(Completion completion) override;
    void stopCapture(Completion completion) override;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_; // shared with work posted to PipeWire's loop
};

} // namespace velmora
