// The viewer screen's state and rules, without a window: finding a feed (by name, path, link
// or six-digit code, or on the local network), playing it, following the camera's sharing
// state and the share's status, chat, talkback's hold on the program audio, the conversation
// join, recording, sending to the virtual devices, and when the viewer controls hide. The
// widgets of WatchScreen draw `state()` and call the operations here; tests drive it directly
// with a test clock.
//
// Asynchronous answers that can outlive what asked for them are checked before they apply:
// a player's connection report and first picture count only while that player is the current
// one (also on the local-network road), a feed search's answer only while it is the latest
// search, and the screen's timed steps (control hiding, the release of a paused stream, the
// close after the end, the share status checks) are cancelled when what they wait on changes.
//
// Threads: main thread only. The player's callbacks arrive on its threads; the taps for the
// recorder and the sender run there, everything else hops to the main queue first.
#pragma once

#include "Velmora/avfeed/VelmoraLANFeedDiscovery.h"
#include "Velmora/calls/CallListeners.h"
#include "Velmora/sessions/CameraShareClient.h"
#include "Velmora/sessions/FeedDiscovery.h"
#include "Velmora/ui/viewer/WatchMessaging.h"
#include "Velmora/ui/viewer/WatchScreenState.h"
#include "base/Clock.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class CallWaveSignal;
class SRTPlayer;
class TwoWayCamera;
class UserDefaults;
class WatchAVSender;
class WatchChatController;
class WatchCodeWatch;
class WatchRecorder;
struct TwoWayConfiguration;

class WatchScreenModel {
public:
    static constexpr const char* watchPathKey = "kivo_watch_path";
    static constexpr const char* watchNameKey = "kivo_watch_name";
    static constexpr const char* recordFolderKey = "recordFolder";
    static constexpr int mediaServerLatencyMicros = 200000;
    static constexpr int lanLatencyMicros = 80000;
    static constexpr Clock::Duration controlsHideDelay = std::chrono::seconds(3);
    /// A viewer still waiting for the camera's picture this long gets its controls (its way
    /// back) without a tap.
    static constexpr Clock::Duration waitingControlsDelay = std::chrono::seconds(5);
    static constexpr Clock::Duration toastLifetime = std::chrono::milliseconds(4500);
    static constexpr Clock::Duration endedStreamRelease = std::chrono::milliseconds(500);
    static constexpr Clock::Duration endedCloseDelay = std::chrono::seconds(5);
    static constexpr Clock::Duration shareCheckWait = std::chrono::seconds(3);
    static constexpr Clock::Duration shareCheckInterval = std::chrono::seconds(12);
    static constexpr std::size_t maxToasts = 3;
    static constexpr const char* joinDeclinedText = "The creator declined your request.";

    /// What the app passes when it opens the screen.
    struct Parameters {
        bool isActive = true;
        std::function<void()> onSwitchToSend;
        std::function<void(bool)> onImmersiveChange;
        /// A joined viewing session's stream: played at once, follows the camera's sharing state.
        std::optional<std::string> initialStreamPath;
        std::optional<std::string> initialChatRoom;
        std::optional<std::string> initialShareCode;
        std::function<void()> onClose;
        /// The camera accepted this viewer into its conversation: the shell gives the call set
        /// up by `configuration` its media (the screen then counts as handed off until the call
        /// ends; it shows the call's keys, and its going away ends the call).
        std::function<void(const TwoWayConfiguration& configuration)> onJoinApproved;
        /// While an accepted join's call runs, the screen took a new player for the watched
        /// stream (a pause and a resume): the call's media moves to it.
        std::function<void(const std::shared_ptr<SRTPlayer>& player)> onWatchedPlayerChanged;
        /// The desktop asks for no motion: every change of the screen is drawn at once.
        bool reduceMotion = false;
    };

    using PlayerFactory = std::function<std::shared_ptr<SRTPlayer>(const std::string& host, int port,
                                                                   std::vector<std::string> streamIDs, int latencyMicros)>;
    using ShareStatusCheck = std::function<void(const std::string& code,
                                                std::function<void(ShareResult<CameraShareClient::Resolution>)> done)>;

    /// The screen's collaborators; the app's are made by WatchScreen::standardEnvironment().
    /// The views need `avSend` and `recorder`; the others have working defaults.
    struct Environment {
        std::shared_ptr<WatchChatController> chat;
        std::shared_ptr<TwoWayCamera> conversation;
        std::unique_ptr<WatchCodeWatch> codeWatch;
        std::shared_ptr<WatchAVSender> avSend;
        std::shared_ptr<WatchRecorder> recorder;
        std::unique_ptr<VelmoraLANFeedDiscovery> lanDiscovery;
        /// Opens the conversation's own messaging connection (a joined session's camera
        /// channel, where the viewer asks to join); the app's realtime client by default.
        WatchMessaging::Factory connectConversation;
        PlayerFactory makePlayer;
        /// The device session's player kept running by a call that just ended (taken once).
        std::function<std::shared_ptr<SRTPlayer>()> takeResumedPlayer;
        /// The media server's ready feeds; `done` on the main thread.
        std::function<void(std::function<void(FeedDiscovery::FeedsResult)>)> fetchFeeds;
        /// The share's status at the camera-share service (statusOnly resolve).
        ShareStatusCheck checkShareStatus;
        /// Opens the folder chooser (starting at the given folder) without waiting for it;
        /// `done` gets the chosen path, or none when it was cancelled, on the main thread.
        std::function<void(const std::string& start, std::function<void(std::optional<std::string>)> done)>
            chooseFolder;
        /// Opens a file-system path with the desktop (recordings folder).
        std::function<void(const std::string&)> openPath;
        /// One line to standard output (the tap line).
        std::function<void(const std::string&)> writeLine;
        std::string ingestHost;
        UserDefaults* defaults = nullptr;
        Clock* clock = nullptr;
    };

    WatchScreenModel(Parameters parameters, Environment environment);
    ~WatchScreenModel();
    WatchScreenModel(const WatchScreenModel&) = delete;
    WatchScreenModel& operator=(const WatchScreenModel&) = delete;

    const WatchScreenState& state() const { return state_; }
    const Parameters& parameters() const { return params_; }
    WatchChatController& chat() { return *env_.chat; }
    TwoWayCamera& conversation() { return *env_.conversation; }
    WatchAVSender& avSend() { return *env_.avSend; }
    WatchRecorder& recorder() { return *env_.recorder; }
    const std::shared_ptr<CallWaveSignal>& watchWave() const { return watchWave_; }
    bool isActive() const { return params_.isActive; }
    /// After every change of the state (or of what the keys show).
    std::function<void()> onChange;

    // Life cycle.
    void handleAppear();
    void handleDisappear();
    void setActive(bool active);
    /// The desktop's motion wish changed while the screen shows: pieces that move from now on
    /// follow it (one under way finishes as it began).
    void setReduceMotion(bool reduce);

    // Playback.
    void play(const std::string& path, bool connectChat);
    void playLANFeed(const LANFeed& feed);
    void leaveViewing();
    void handleFirstFrame(const SRTPlayer* from);
    void setMonitorSuppressed(bool held);
    bool controlsPinned() const;

    // The feed finder.
    void setQuery(const std::string& text);
    bool canSubmitQuery() const;
    void submitQuery();
    void cancelCodeWatch();
    void playMatch(const FeedDiscovery::Feed& feed);

    // Session end, pause, share status.
    void applySharingState(CameraSharingState state);
    void resumeJoinedSession();
    void backToMain();

    // Chrome.
    void handlePlayerTap();
    void noteChromeInteraction();
    void closeViewer();
    void revealControls();
    /// The pointer moved over the window (`overChrome`: onto a piece of the chrome). Hidden
    /// controls come back and the hide timer starts again; while the pointer rests on the
    /// chrome the controls stay, so a key under it never goes away before its click.
    void notePointer(bool overChrome);
    /// The pointer left the window: controls on show hide when the timer runs out, counted
    /// from now; hidden ones stay hidden (a leave is no hand coming back).
    void notePointerLeft();
    void toggleViewerFill();
    void toggleProgramAudio();
    void setChoosingJoin(bool on);
    void requestJoin(bool camera);
    /// The join key is offered: the camera's lobby takes requests and none is under way.
    bool canOfferJoin() const;
    /// The line under the join key: the camera's answer, the request's wait, or the hand-over.
    std::optional<std::string> joinNote() const;
    void commitPinch(double factor);
    void commitDrag(WatchScreenState::Size translation, bool zoomed);
    void toggleDoubleTapZoom(bool zoomed);
    void toggleControlsVisible();
    void setPinch(double factor);
    void setDrag(WatchScreenState::Size translation, bool zoomed);
    /// The effective zoom (zoom × pinch within 1 ... 5).
    double effectiveZoom() const;
    bool zoomed() const { return effectiveZoom() > 1.001; }

    // Chat.
    void setChatText(const std::string& text);
    /// The send key is usable: the text has something besides white space and line breaks.
    bool canSendChat() const;
    void sendChat();
    void setNameDraft(const std::string& text);
    void saveNameAndSend();
    void cancelNamePrompt();
    void openChatComposer();
    void closeChatComposer();
    void setChatFieldFocused(bool focused);
    void showViewerToast(const CameraViewerMessage& message);
    void dismissViewerToast(const std::string& id);

    // Virtual devices and recording.
    void toggleVirtualDeviceSend();
    void toggleVirtualCameraHDR();
    std::string sendKeyTooltip() const;
    std::string recordLabel() const;
    void toggleRecording();
    std::string recordKeyTooltip() const;
    void chooseRecordFolder();
    void showRecordings();

private:
    struct Token; // cancellation of one timed step
    class ChangeBatch;
    void changed();
    void reconcileTasks();
    void setControlsVisible(bool visible, WatchScreenState::ControlsMotion motion);
    void stopPlayer();
    void attachOutputs(const std::shared_ptr<SRTPlayer>& player);
    /// Makes `player` the current one: program audio, taps, its checked connection reports.
    void takePlayer(const std::shared_ptr<SRTPlayer>& player);
    void applyProgramAudio();
    void installChatCallbacks();
    /// Opens the conversation's lobby on the camera channel of `room` (a joined session).
    void openConversation(const std::string& room);
    void closeConversation();
    void handleJoinAnswer(bool approved);
    void handleCallEnded();
    void handleCodeResolved(const std::string& playPath);
    void stopWatching();
    void startCodeWatch(const std::string& code);
    void applyFeedMatches(const std::vector<FeedDiscovery::Feed>& matches, const std::string& query);
    void applyFeedListFailure(const std::string& query);
    void startLANDiscovery();
    void stopLANDiscovery();
    void setStreamEnded(bool ended);
    void checkShareStatus(std::weak_ptr<int> task, std::function<void()> then);
    void scheduleShareLoop();
    std::shared_ptr<int> after(Clock::Duration delay, std::function<void()> step);
    /// A connection report of `from`: on the main queue, the screen shows connected what that
    /// player runs then (its current run's receiver connected), if it is still the one shown.
    void connectedReport(const std::weak_ptr<SRTPlayer>& from);

    Parameters params_;
    Environment env_;
    WatchScreenState state_;
    std::shared_ptr<CallWaveSignal> watchWave_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool appeared_ = false;

    // Keyed steps: each is cancelled (its token dropped) when its key changes.
    std::string hideKey_;
    std::shared_ptr<int> hideTask_;
    bool lastPinned_ = false;
    bool pointerOnChrome_ = false;
    std::optional<bool> endedKey_;
    std::shared_ptr<int> endedTask_;
    std::optional<std::optional<CameraSharingState>> sharingKey_;
    std::shared_ptr<int> sharingTask_;
    std::optional<bool> connectedKey_;
    std::shared_ptr<int> connectedTask_;
    std::shared_ptr<int> shareLoopTask_;
    std::shared_ptr<std::function<void()>> shareLoopStep_;
    std::uint64_t searchGeneration_ = 0; // only the latest search's answer applies
    bool inReconcile_ = false;
    // While an operation runs (a ChangeBatch), its changes wait and are told once at its end.
    int batching_ = 0;
    bool batchedChange_ = false;
    CallSubscription conversationChange_;
    CallSubscription conversationEnd_;
};

} // namespace velmora
