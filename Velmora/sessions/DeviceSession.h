// The app-wide device session: which share this computer created (its record), which share
// it watches, the camera-or-screen choice, the two-way call it is in, codes that arrived
// through opened links, and the shares still to be closed on the service.
//
// Created once at start and handed to every screen. The record of the share this computer
// runs is kept in the keyring (DeviceRecordStore) until the share ends, so a quit or a crash
// still leaves its device token to close it with: at the next start it joins the shares whose
// end the service has not confirmed, which are tried again every time the app becomes active,
// also after a restart, until the service confirms; only then are they forgotten, with their
// device token. A keyring that cannot be read (locked) is not taken for an empty one: nothing
// is written over what it holds until it has been read.
//
// Threads: main thread only; every completion it waits for arrives there. onChange runs
// after each change of a published property.
#pragma once
#include "Velmora/sessions/CameraShareClient.h"
#include "Velmora/sessions/SessionRecords.h"
#include "base/Clock.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace velmora {

class DeviceRecordStore;
class TransportPlayer;
class UserDefaults;
struct TwoWayConfiguration;

class DeviceSession {
public:
    static constexpr const char* shareScreenKey = "velmora.mac.source.screen";

    struct Dependencies {
        DeviceRecordStore* store = nullptr;
        UserDefaults* defaults = nullptr;
        /// A client per use (the shared web session and the web API base by default).
        std::function<CameraShareClient()> makeClient;
        /// The web service's host, for share links.
        std::string webHost;
        Clock* clock = &Clock::system();
    };

    explicit DeviceSession(Dependencies dependencies);
    ~DeviceSession();
    DeviceSession(const DeviceSession&) = delete;
    DeviceSession& operator=(const DeviceSession&) = delete;

    // Published.
    const std::optional<RedeemedDeviceRecord>& record() const { return record_; }
    const std::optional<RedeemNotice>& notice() const { return notice_; }
    bool shareScreen() const { return shareScreen_; }
    const std::shared_ptr<const TwoWayConfiguration>& twoWay() const { return twoWay_; }
    bool callClosureFailed() const { return callClosureFailed_; }
    const std::optional<std::string>& pendingJoinCode() const { return pendingJoinCode_; }
    bool pendingShareLink() const { return pendingShareLink_; }
    const std::optional<CameraViewingSession>& viewingSession() const { return viewingSession_; }
    std::function<void()> onChange;

    // Not published.
    std::optional<CameraViewingSession> conversationViewer;
    bool returnToConversationViewer = false;
    /// A call's player the viewer screen takes over when the call ends.
    std::shared_ptr<TransportPlayer> resumedViewerPlayer;
    const std::map<std::string, RedeemedDeviceRecord>& pendingCallClosures() const { return pendingCallClosures_; }
    const std::set<std::string>& closingCallTokens() const { return closingCallTokens_; }
    const std::string& shareRequestID() const { return shareRequestID_; }

    /// Expires with the session; work that outlives a caller checks it.
    std::weak_ptr<bool> lifetime() const { return alive_; }

    bool hasRecord() const { return record_.has_value(); }
    void setShareScreen(bool on);
    void setTwoWay(std::shared_ptr<const TwoWayConfiguration> configuration);
    /// The record of a share this computer just created.
    void adoptShareRecord(const RedeemedDeviceRecord& record);
    /// Forgets the current share and viewing session.
    void reset();
    /// Ends `record`'s share on the service in the background; kept (also across restarts)
    /// until the service confirms. `done` (optional) gets the outcome; a closure of the same
    /// share already in flight is not started twice, and `done` then gets an error at once.
    /// Without `flagFailure` a failure does not raise callClosureFailed.
    void closeCall(const RedeemedDeviceRecord& record, std::function<void(std::optional<ShareCallError>)> done = {},
                   bool flagFailure = true);
    /// Keeps `record` among the shares to close (persisted) without starting a closure.
    void keepUnclosedShare(const RedeemedDeviceRecord& record);
    /// Tries every share still to be closed again; the app calls it whenever it becomes active.
    void retryPendingCallClosures();
    /// The keyring answered a read it had not answered before: what it holds is taken in
    /// (an open share left by an earlier run moves to the shares to close, which are tried).
    void keyringAnswered();
    void leaveConversation();
    /// The join-code sheet was dismissed: the code it was opened for is dropped.
    void clearPendingJoinCode();
    /// Publishes why the device's previous session was dropped, for the entry screen.
    void setNotice(RedeemNotice notice);
    /// The notice was shown; it is shown once.
    void clearNotice();
    /// The closure-failed alert was dismissed (the shares stay pending and are retried).
    void clearCallClosureFailed();
    /// A link the desktop opened in the app; links outside the grammar are ignored.
    void handleIncomingURL(const std::string& url);
    /// The code a link in the grammar carries; none for any other link.
    std::optional<std::string> linkCode(const std::string& url) const;
    /// Resolves `code` and becomes its viewer. `done` gets the error, or none on success; a
    /// newer link or `cancellation` makes it end as cancelled with nothing changed.
    void resolvePendingJoinCode(const std::string& code, std::function<void(std::optional<ShareCallError>)> done,
                                std::shared_ptr<ShareCancellation> cancellation = nullptr);

private:
    void loadStoredRecord();
    void changed();
    /// Stores the shares to close, once the keyring's own list is known (false: not stored).
    bool persistClosures();
    bool storeClosures();
    /// Reads what the keyring could not give earlier (it was locked): its shares to close
    /// join this run's, and a stored open share moves among them. Runs before every write,
    /// so that nothing unread is written over.
    void catchUpWithStore();

    Dependencies deps_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::optional<RedeemedDeviceRecord> record_;
    std::optional<RedeemNotice> notice_;
    bool shareScreen_ = false;
    std::shared_ptr<const TwoWayConfiguration> twoWay_;
    bool callClosureFailed_ = false;
    std::map<std::string, RedeemedDeviceRecord> pendingCallClosures_;
    std::set<std::string> closingCallTokens_;
    // The end calls in flight, by device token: they use the web session and the clock this
    // session was given, so they end with it instead of retrying into them later.
    std::map<std::string, std::shared_ptr<ShareCancellation>> closingCalls_;
    std::optional<std::string> pendingJoinCode_;
    bool pendingShareLink_ = false;
    std::optional<CameraViewingSession> viewingSession_;
    std::string shareRequestID_;
    // The keyring could not be read yet: its list of shares to close, its session record.
    bool closuresUnread_ = true;
    bool recordUnread_ = true;
};

} // namespace velmora
