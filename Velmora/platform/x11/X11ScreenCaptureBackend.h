// Screen capture on an X11 session: monitors through RandR, top-level windows from the
// window manager's client list (or the root's mapped children when there is no window
// manager), thumbnails, and X11ScreenStream for capture. The content's audio comes from the
// given audio source factory (the PipeWire monitor in the app; none in tests without audio).
#pragma once

#include "Velmora/platform/ScreenAudioSource.h"
#include "Velmora/platform/ScreenCaptureBackend.h"

#include <string>

namespace velmora {

class X11ScreenCaptureBackend final : public ScreenCaptureBackend {
public:
    /// `displayName` empty: $DISPLAY.
    explicit X11ScreenCaptureBackend(std::string displayName = {}, ScreenAudioSourceFactory audio = {});

    Result<std::vector<ScreenContent>> shareableContent() override;
    PixelBufferRef thumbnail(const ScreenContent& content, int maxWidth, int maxHeight) override;
    /// The X11 desktop is SDR; an HDR stream carries it in HLG at the reference white level.
    bool supportsHDR() const override { return true; }
    Result<std::shared_ptr<ScreenStream>> makeStream(const ScreenContentFilter& filter,
                                                     const ScreenStreamConfiguration& configuration,
                                                     DidStopWithError didStopWithError) override;

private:
    std::string displayName_;
    ScreenAudioSourceFactory audio_;
};

} // namespace velmora
