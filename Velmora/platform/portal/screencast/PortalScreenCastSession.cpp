/*
 * Holds one portal screencast session from its start to its end. The end reason, set either by the
 * portal's signal or by close(), is the single mark that it is over, and the first one set stays.
 */
#include "Velmora/platform/portal/screencast/PortalScreenCastSession.h"

#include "base/Log.h"

namespace velmora {

PortalScreenCastSession::PortalScreenCastSession(std::shared_ptr<DesktopPortalConnection> portal, std::string handle,
                                                 ScreenContent content)
    : portal_(std::move(portal)), handle_(std::move(handle)), content_(std::move(content))
{
    watch_ = portal_->watchSession(handle_, [this](const std::string& reason) {
        log::line("[PortalScreenCast] session ended: " + reason);
        std::lock_guard lock(mutex_);
        if (!endReason_) endReason_ = reason;
    });
}

PortalScreenCastSession::~PortalScreenCastSession()
{
    // Closing comes first, then the watch is removed; unwatchSession() waits out a running
    // callback, which uses this object's members.
    close();
    portal_->unwatchSession(watch_);
}

std::optional<std::string> PortalScreenCastSession::endReason() const
{
    std::lock_guard lock(mutex_);
    return endReason_;
}

Result<int> PortalScreenCastSession::openPipeWireRemote()
{
    if (auto reason = endReason()) return Error{"PortalScreenCast", 1, *reason};
    return portal_->openFileDescriptor(interface, "OpenPipeWireRemote", {PortalObjectPath{handle_}}, {});
}

void PortalScreenCastSession::close()
{
    {
        // Checking and setting under one lock means Close is sent at most once, and not at all
        // after the portal ended the session.
        std::lock_guard lock(mutex_);
        if (endReason_) return;
        endReason_ = "The screen-sharing session was closed.";
    }
    portal_->closeSession(handle_);
}

} // namespace velmora
