// Screen capture on a Wayland desktop through the desktop portal: the desktop's own chooser
// (PortalScreenContentSharingPicker) picks the display or window and hands the session over
// here; streams read the chosen PipeWire node (PortalScreenStream). The portal cannot list
// what could be shared, so the shareable content is what was picked; there are no thumbnails.
// The content's audio comes from the given audio source factory, as on X11.
#pragma once

#include "Velmora/platform/ScreenAudioSource.h"
#include "Velmora/platform/ScreenCaptureBackend.h"
#include "Velmora/platform/portal/DesktopPortalConnection.h"

#include <memory>
#include <mutex>

namespace velmora {

class PortalScreenCastSession;

class PortalScreenCaptureBackend final : public ScreenCaptureBackend {
public:
    explicit PortalScreenCaptureBackend(
        std::shared_ptr<DesktopPortalConnection> portal = std::make_shared<DesktopPortalConnection>(),
        ScreenAudioSourceFactory audio = {});

    /// The content of the last pick while its session is open; nothing otherwise.
    Result<std::vector<ScreenContent>> shareableContent() override;
    PixelBufferRef thumbnail(const ScreenContent&, int, int) override { return nullptr; }
    /// Streams are asked for memory buffers in 8-bit RGB formats: SDR only.
    bool supportsHDR() const override { return false; }
    /// A stream on the picked content named by `filter`; fails when it is no longer shared.
    Result<std::shared_ptr<ScreenStream>> makeStream(const ScreenContentFilter& filter,
                                                     const ScreenStreamConfiguration& configuration,
                                                     DidStopWithError didStopWithError) override;

    /// Takes the session the picker just started. An earlier pick no stream uses is closed.
    void adopt(std::shared_ptr<PortalScreenCastSession> session);
    const std::shared_ptr<DesktopPortalConnection>& portal() const { return portal_; }

private:
    std::shared_ptr<DesktopPortalConnection> portal_;
    ScreenAudioSourceFactory audio_;
    // The streams' portal calls, which wait for the portal's answer, in the order asked. Its
    // tasks hold the sessions (and through them the portal connection), so their last release
    // never falls on the portal connection's own thread, which cannot end itself. Only the
    // backend holds it (streams weakly): the backend's end, the app's, runs what is queued and
    // joins it, before the statics go.
    std::shared_ptr<DispatchQueue> portalCalls_;
    std::mutex mutex_; // guards picked_
    std::shared_ptr<PortalScreenCastSession> picked_;
};

} // namespace velmora
