// Camera and microphone access as the desktop grants it: the stand-in for the platform's
// capture authorisation.
//
// The program installs PortalCaptureAuthorization (the desktop's camera portal decides where
// there is one) with setShared() at start-up; until then access is granted, as it is on a
// desktop without a camera portal. Tests install a fake the same way.
#pragma once

#include "Velmora/platform/CaptureDevice.h"

#include <functional>
#include <memory>

namespace velmora {

class CaptureAuthorization {
public:
    enum class Status { notDetermined, restricted, denied, authorized };

    virtual ~CaptureAuthorization() = default;

    virtual Status status(CaptureMediaType mediaType) = 0;
    /// Asks the user (the desktop's prompt); `answer` runs once, on any thread.
    virtual void requestAccess(CaptureMediaType mediaType, std::function<void(bool granted)> answer) = 0;

    /// Reads the desktop's current answer again (a change made in its settings since), without
    /// waiting: `done` runs once, on any thread, when status() gives the fresh answer.
    virtual void refresh(std::function<void()> done) { done(); }

    /// The program's authorisation (the desktop's until setShared()).
    static std::shared_ptr<CaptureAuthorization> shared();
    static void setShared(std::shared_ptr<CaptureAuthorization> authorization);
};

} // namespace velmora
