// The client of the maker's camera-share API: creates this computer's camera share (which
// yields the device's session record), resolves a six-digit share code for a viewer, and
// ends a share with up to five attempts. Every call is a JSON POST below the web API base.
//
// A plain value: callers build one per use and may drop it at once; calls in progress keep
// what they need. Main thread: completions run there.
#pragma once
#include "Velmora/endpoints/WebSession.h"
#include "Velmora/sessions/SessionRecords.h"
#include "Velmora/sessions/ShareCallError.h"
#include "base/Clock.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class UserDefaults;

class CameraShareClient {
public:
    /// The resolve reply.
    struct Resolution {
        bool ok = false;
        CameraSessionMode mode = CameraSessionMode::openShare;
        CameraSessionRole role = CameraSessionRole::viewer;
        std::optional<std::string> code;
        std::optional<std::string> streamPath;
        std::optional<std::string> chatRoom;
        bool operator==(const Resolution&) const = default;
    };

    /// `panelBase` is "https://" + the web host; `defaults` holds the install id; `clock`
    /// times the waits between end attempts.
    CameraShareClient(WebSession& session, std::string panelBase, UserDefaults& defaults, Clock& clock = Clock::system());
    /// The shared session, the configured web host, the user's settings and the real clock.
    static CameraShareClient standard();

    void createShare(const std::string& requestID, std::function<void(ShareResult<RedeemedDeviceRecord>)> done) const;
    void resolve(const std::string& code, bool statusOnly, std::function<void(ShareResult<Resolution>)> done) const;
    /// Up to five attempts with waits of 0.6 s times the attempt number after each failure
    /// that may pass. Success when the service confirms the end, or answers 404/410 with its
    /// own error body (the share was already closed). `cancellation` ends it early.
    void endShare(const RedeemedDeviceRecord& record, std::function<void(std::optional<ShareCallError>)> done,
                  std::shared_ptr<ShareCancellation> cancellation = nullptr) const;

    /// Whether a failed end attempt is tried again.
    static bool isRetryable(const ShareCallError& error);

    static constexpr int endAttempts = 5;
    static constexpr double endRetryStep = 0.6; // seconds, times the attempt number

private:
    void sendCreate(const std::string& requestID, const std::string& installID,
                     std::function<void(ShareResult<RedeemedDeviceRecord>)> done) const;
    void post(const std::string& operation, const std::string& body,
              std::function<void(ShareResult<std::string>)> done) const;

    WebSession* session_;
    std::string panelBase_;
    UserDefaults* defaults_;
    Clock* clock_;
};

} // namespace velmora
