// One screen-sharing session of the desktop portal (org.freedesktop.portal.ScreenCast): the
// content the user chose in the desktop's own chooser, and the way to its PipeWire node.
// PortalScreenContentSharingPicker makes it once the portal has started the session;
// PortalScreenStream captures from it. The session ends when it is closed here, when the
// desktop ends it (the user stops sharing) or when the portal goes away. Thread-safe.
#pragma once

#include "Velmora/platform/ScreenCaptureContent.h"
#include "Velmora/platform/portal/DesktopPortalConnection.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {

class PortalScreenCastSession {
public:
    static constexpr const char* interface = "org.freedesktop.portal.ScreenCast";

    /// Watches the session at `handle`, whose chosen stream is `content` (its id is the node).
    PortalScreenCastSession(std::shared_ptr<DesktopPortalConnection> portal, std::string handle, ScreenContent content);
    /// Closes the session.
    ~PortalScreenCastSession();
    PortalScreenCastSession(const PortalScreenCastSession&) = delete;
    PortalScreenCastSession& operator=(const PortalScreenCastSession&) = delete;

    const std::string& handle() const { return handle_; }
    const ScreenContent& content() const { return content_; }
    DesktopPortalConnection& portal() { return *portal_; }

    /// Why the session ended, or none while it is open.
    std::optional<std::string> endReason() const;
    /// A PipeWire connection that sees the chosen node (OpenPipeWireRemote); the caller owns it.
    Result<int> openPipeWireRemote();
    /// Ends the session with the portal (the desktop stops showing that it is shared). Idempotent.
    void close();

private:
    std::shared_ptr<DesktopPortalConnection> portal_;
    std::string handle_;
    ScreenContent content_;
    std::uint64_t watch_ = 0;
    mutable std::mutex mutex_; // guards endReason_
    std::optional<std::string> endReason_;
};

} // namespace velmora
