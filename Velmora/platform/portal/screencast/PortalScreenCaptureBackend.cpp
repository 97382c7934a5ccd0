/*
 * Offers the screen content the user last picked and builds streams on it. adopt() stores the
 * picked session, shareableContent() lists it while it is open, and makeStream() hands it to a new
 * stream as a shared owner.
 */
#include "Velmora/platform/portal/screencast/PortalScreenCaptureBackend.h"

#include "Velmora/platform/portal/screencast/PortalScreenCastSession.h"
#include "Velmora/platform/portal/screencast/PortalScreenStream.h"
#include "base/DispatchQueue.h"

namespace velmora {

PortalScreenCaptureBackend::PortalScreenCaptureBackend(std::shared_ptr<DesktopPortalConnection> portal,
                                                       ScreenAudioSourceFactory audio)
    : portal_(std::move(portal)), audio_(std::move(audio)),
      portalCalls_(std::make_shared<DispatchQueue>("io.velmora.portal.screencast"))
{
}

Result<std::vector<ScreenContent>> PortalScreenCaptureBackend::shareableContent()
{
    std::lock_guard lock(mutex_);
    // No pick, or one whose session has ended, is an empty list and not an error.
    if (!picked_ || picked_->endReason()) return std::vector<ScreenContent>{};
    return std::vector<ScreenContent>{picked_->content()};
}

Result<std::shared_ptr<ScreenStream>> PortalScreenCaptureBackend::makeStream(const ScreenContentFilter& filter,
                                                                             const ScreenStreamConfiguration& configuration,
                                                                             DidStopWithError didStopWithError)
{
    if (configuration.pixelFormat != PixelFormat::bgra)
        return Error{"PortalScreenCast", 2, "Only BGRA capture is supported through the desktop portal."};
    std::shared_ptr<PortalScreenCastSession> session;
    {
        // Copying the pointer under the lock keeps the session alive here even if adopt() replaces
        // it meanwhile.
        std::lock_guard lock(mutex_);
        session = picked_;
    }
    // The id guards against a filter made from an earlier pick: a filter for content 7 fails once
    // content 8 has been adopted.
    if (!session || session->content().id != filter.content.id || session->endReason())
        return Error{"PortalScreenCast", 3, "The chosen screen is no longer shared. Choose it again."};
    return std::shared_ptr<ScreenStream>(std::make_shared<PortalScreenStream>(
        std::move(session), configuration, audio_ ? audio_() : nullptr, std::move(didStopWithError), portalCalls_));
}

void PortalScreenCaptureBackend::adopt(std::shared_ptr<PortalScreenCastSession> session)
{
    // Declared outside the locked scope so that a last release runs the session's destructor after
    // mutex_ is free; that destructor waits for the portal connection's thread.
    std::shared_ptr<PortalScreenCastSession> old;
    {
        std::lock_guard lock(mutex_);
        old = std::exchange(picked_, std::move(session));
    }
    // A stream still holding the old session keeps it; otherwise it closes as it goes here.
}

} // namespace velmora
