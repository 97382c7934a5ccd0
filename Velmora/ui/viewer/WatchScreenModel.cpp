// Life cycle, playback and the keyed timed steps of the viewer screen.
#include "Velmora/ui/viewer/WatchScreenModel.h"

#include "Velmora/calls/CallWaveSignal.h"
#include "Velmora/calls/TalkbackController.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/calls/TwoWayConfiguration.h"
#include "Velmora/control/MessageValues.h"
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/media/SRTPlayer.h"
#include "Velmora/ui/viewer/AblyWatchMessaging.h"
#include "Velmora/ui/viewer/WatchAVSender.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/WatchCodeWatch.h"
#include "Velmora/ui/viewer/WatchOpenVoice.h"
#include "Velmora/ui/viewer/WatchRecorder.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"

#include <utility>

namespace velmora {

WatchScreenModel::WatchScreenModel(Parameters parameters, Environment environment)
    : params_(std::move(parameters)), env_(std::move(environment))
{
    if (!env_.clock) env_.clock = &Clock::system();
    if (!env_.defaults) env_.defaults = &UserDefaults::standard();
    if (!env_.chat) env_.chat = std::make_shared<WatchChatController>(nullptr, nullptr, WatchChatController::Environment{});
    if (!env_.conversation) env_.conversation = TwoWayCamera::create(*env_.clock);
    if (!env_.lanDiscovery) env_.lanDiscovery = std::make_unique<VelmoraLANFeedDiscovery>();
    if (!env_.makePlayer)
        env_.makePlayer = [](const std::string& host, int port, std::vector<std::string> ids, int latency) {
            return SRTPlayer::create(host, port, std::move(ids), latency);
        };
    if (!env_.connectConversation) env_.connectConversation = AblyWatchMessaging::standardFactory();
    if (!env_.writeLine) env_.writeLine = [](const std::string& line) { log::line(line); };
    watchWave_ = std::make_shared<CallWaveSignal>(*env_.clock);
    // What the chat, the sender, the recorder and the voice line publish counts as a change of
    // the screen (the controls' pinning reads the camera's microphone, the keys their state).
    std::weak_ptr<bool> alive = alive_;
    auto relay = [this, alive] {
        if (!alive.expired()) changed();
    };
    env_.chat->onChange = relay;
    env_.chat->voice()->onChange = relay;
    conversationChange_ = env_.conversation->onChange.subscribe(relay);
    conversationEnd_ = env_.conversation->onCallEnded.subscribe([this, alive] {
        if (!alive.expired()) handleCallEnded();
    });
    if (env_.avSend) env_.avSend->setOnChange(relay);
    if (env_.recorder) env_.recorder->setOnChange(relay);
    state_.query = env_.defaults->stringForKey(watchPathKey).value_or("");
    state_.viewerName = env_.defaults->stringForKey(watchNameKey).value_or("");
}

WatchScreenModel::~WatchScreenModel()
{
    alive_.reset();
    onChange = nullptr;
    env_.chat->onChange = nullptr;
    env_.chat->voice()->onChange = nullptr;
    conversationChange_.reset();
    conversationEnd_.reset();
    if (env_.avSend) env_.avSend->setOnChange(nullptr);
    if (env_.recorder) env_.recorder->setOnChange(nullptr);
    if (appeared_) handleDisappear();
    stopPlayer();
}

// Holds the change notices of one operation: the screen is told once, at the end, with the
// state the operation left. Opening a joined session told it five times (the chat's connection
// and the voice line each report their own steps), and each redrew the whole screen.
class WatchScreenModel::ChangeBatch {
public:
    explicit ChangeBatch(WatchScreenModel& model) : model_(model), alive_(model.alive_) { ++model_.batching_; }
    ~ChangeBatch()
    {
        if (alive_.expired()) return;
        if (--model_.batching_ == 0 && std::exchange(model_.batchedChange_, false)) model_.changed();
    }
    ChangeBatch(const ChangeBatch&) = delete;
    ChangeBatch& operator=(const ChangeBatch&) = delete;

private:
    WatchScreenModel& model_;
    std::weak_ptr<bool> alive_;
};

void WatchScreenModel::changed()
{
    if (batching_ > 0) {
        batchedChange_ = true;
        return;
    }
    reconcileTasks();
    if (onChange) onChange();
}

std::shared_ptr<int> WatchScreenModel::after(Clock::Duration delay, std::function<void()> step)
{
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> weakToken = token;
    std::weak_ptr<bool> alive = alive_;
    MainQueue::postAfter(
        delay,
        [weakToken, alive, step = std::move(step)] {
            if (alive.expired() || weakToken.expired()) return;
            step();
        },
        *env_.clock);
    return token;
}

// ---- Life cycle ----

void WatchScreenModel::handleAppear()
{
    ChangeBatch batch(*this);
    appeared_ = true;
    lastPinned_ = controlsPinned(); // only later changes to pinned reveal the controls
    std::weak_ptr<bool> alive = alive_;
    env_.chat->talkback()->onMonitorSuppression = [this, alive](bool held) {
        if (!alive.expired()) setMonitorSuppressed(held);
    };
    if (params_.isActive) {
        if (params_.initialStreamPath)
            play(*params_.initialStreamPath, true);
        else
            startLANDiscovery();
    }
    if (params_.initialShareCode) scheduleShareLoop();
    changed();
}

void WatchScreenModel::handleDisappear()
{
    // Whether or not the screen was opened for a joined session: nothing of the viewing
    // (player, sender, recorder, chat, conversation, code watch) may outlive the screen. Nor
    // may a call the viewer joined: the screen is its only face (its keys), and the viewer's
    // microphone and camera must not go on to the camera unseen.
    leaveViewing();
    stopLANDiscovery();
    appeared_ = false;
    ++searchGeneration_; // a search still under way must not start a player for a gone screen
    hideTask_.reset();
    endedTask_.reset();
    sharingTask_.reset();
    connectedTask_.reset();
    shareLoopTask_.reset();
    shareLoopStep_.reset();
    hideKey_.clear();
    endedKey_.reset();
    sharingKey_.reset();
    connectedKey_.reset();
    env_.chat->talkback()->onMonitorSuppression = nullptr;
    if (onChange) onChange();
}

void WatchScreenModel::setReduceMotion(bool reduce)
{
    if (reduce == params_.reduceMotion) return;
    params_.reduceMotion = reduce;
    changed();
}

void WatchScreenModel::setActive(bool active)
{
    if (active == params_.isActive) return;
    params_.isActive = active;
    if (active) {
        startLANDiscovery();
    } else {
        leaveViewing();
        stopLANDiscovery();
    }
    changed();
}

void WatchScreenModel::startLANDiscovery()
{
    std::weak_ptr<bool> alive = alive_;
    env_.lanDiscovery->onDiscoveredChange = [this, alive](const std::vector<LANFeed>& feeds) {
        if (alive.expired()) return;
        state_.lanFeeds = feeds;
        changed();
    };
    env_.lanDiscovery->startBrowsing();
    state_.lanFeeds = env_.lanDiscovery->discovered();
}

void WatchScreenModel::stopLANDiscovery()
{
    env_.lanDiscovery->stopBrowsing();
    state_.lanFeeds.clear();
}

// ---- Playback ----

void WatchScreenModel::stopPlayer()
{
    if (state_.player) state_.player->stop();
}

void WatchScreenModel::applyProgramAudio()
{
    if (!state_.player) return;
    const bool muted = state_.talkbackMonitorHeld || !state_.monitorAudioEnabled;
    state_.player->audioMuted = muted;
    state_.player->audioDecoder().setMuted(muted);
}

void WatchScreenModel::attachOutputs(const std::shared_ptr<SRTPlayer>& player)
{
    std::shared_ptr<WatchAVSender> sender = env_.avSend;
    std::shared_ptr<WatchRecorder> recorder = env_.recorder;
    // The player decodes the stream for the screen anyway: while it does, the sender takes its
    // pictures rather than decoding the stream a second time.
    player->onDecodedVideo = [sender](const SampleBufferRef& sample, const SRTPlayer::DecodedVideo& video) {
        if (!sender) return;
        if (!video.decoded) {
            sender->sendVideo(sample);
        } else if (video.picture) {
            sender->sendPicture(video.picture);
        } else if (video.failure) {
            sender->sendDecodeFailure(*video.failure);
        }
    };
    player->onCompressedVideo = [recorder](const SampleBufferRef& sample) {
        if (recorder) recorder->appendVideo(sample);
    };
    // The sender takes the sound the player decodes for the speakers, with each packet's stream
    // time: its pictures wait for the sound of their own stream time, which reaches us up to a
    // PES of grouped packets after them.
    player->onTimedPCM = [sender](const std::vector<std::int16_t>& samples, int channels,
                                  const AudioDecoderOpus::PacketTiming& timing) {
        if (sender) sender->sendDecodedAudio(samples, channels, MediaTime(timing.pts, 90000), timing.arrival);
    };
    player->onAudioPacket = [recorder](std::span<const std::uint8_t> packet, std::int64_t pts) {
        if (recorder) recorder->appendAudio(packet, pts);
    };
}

void WatchScreenModel::connectedReport(const std::weak_ptr<SRTPlayer>& from)
{
    std::weak_ptr<bool> alive = alive_;
    MainQueue::post([this, alive, from] {
        if (alive.expired()) return;
        std::shared_ptr<SRTPlayer> reporter = from.lock();
        // A replaced or stopped player's late report never touches its successor's flag.
        if (!reporter || reporter != state_.player) return;
        // What runs now, not what the report said when it was posted: the player may have
        // stopped or connected again since (stopped by a hand that took its callbacks, so no
        // "disconnected" follows).
        const bool now = reporter->isConnected();
        if (state_.connected == now) return;
        state_.connected = now;
        changed();
    });
}

void WatchScreenModel::play(const std::string& path, bool connectChat)
{
    const std::string normalized = FeedDiscovery::normalizedPath(path);
    if (normalized.empty()) return;
    log::line("[KIVO Watch] play " + loggableText(normalized));
    ChangeBatch batch(*this);

    state_.activePath = normalized;
    state_.hasReceivedFirstFrame = false;
    setControlsVisible(!params_.initialStreamPath.has_value(), WatchScreenState::ControlsMotion::atOnce);
    state_.zoom = 1.0;
    state_.pan = {};
    stopPlayer();
    state_.connected = false;

    std::shared_ptr<SRTPlayer> player = env_.takeResumedPlayer ? env_.takeResumedPlayer() : nullptr;
    const bool resumed = player != nullptr;
    if (!player)
        player = env_.makePlayer(env_.ingestHost.empty() ? AblyConfiguration::ingestHost() : env_.ingestHost,
                                 AblyConfiguration::ingestPort(), SRTPlayer::readStreamIDs(normalized),
                                 mediaServerLatencyMicros);
    if (resumed) {
        player->audioDecoder().setExternalOutput({});
        // A player the call hands back is shown connected only while its receiver is.
        state_.connected = player->isConnected();
    }
    std::weak_ptr<CallWaveSignal> wave = watchWave_;
    player->audioObserver = [wave](const std::vector<std::int16_t>& samples, int channels) {
        if (auto signal = wave.lock()) signal->ingest(samples, channels);
    };
    player->refreshAudioTap();
    takePlayer(player);

    if (connectChat) {
        state_.viewerToasts.clear();
        state_.chatExpanded = false;
        installChatCallbacks();
        env_.chat->voice()->setShareCode(params_.initialShareCode ? params_.initialShareCode
                                                                  : std::optional<std::string>(state_.waitingCode));
        if (params_.initialChatRoom) {
            env_.chat->connect(*params_.initialChatRoom, "");
        } else {
            const std::string room = WatchChatController::roomForPath(normalized);
            env_.chat->connect(room, WatchChatController::slugForPath(room));
        }
        // Only a joined session's docked chrome offers to join the camera's conversation.
        if (params_.initialStreamPath) openConversation(env_.chat->room());
    }
    changed();
}

void WatchScreenModel::openConversation(const std::string& room)
{
    closeConversation();
    TwoWayCamera& call = *env_.conversation;
    if (room.empty() || !env_.connectConversation) return;
    // The conversation speaks on a connection of its own (leave() closes it), under an id of
    // its own: the chat's presence as a viewer stays as it is.
    const std::string localID = env_.chat->clientId() + "-call";
    std::shared_ptr<WatchMessaging> client = env_.connectConversation(localID);
    TwoWayConfiguration configuration;
    configuration.hostCode = params_.initialShareCode.value_or("");
    configuration.hostRoom = room;
    configuration.isHost = false;
    configuration.joinedFromShare = true;
    configuration.cameraOnAtStart = false;      // nothing of the viewer is sent before the camera accepts
    configuration.initialMicrophoneMuted = true;
    call.open(client->channel(AblyConfiguration::cameraChannelPrefix + room), localID, configuration,
              configuration.hostCode, [client] { client->close(); });
    std::weak_ptr<bool> alive = alive_;
    call.onJoinApproved = [this, alive](bool approved) {
        if (!alive.expired()) handleJoinAnswer(approved);
    };
}

void WatchScreenModel::closeConversation()
{
    // Ends a running call too (the camera is told "left"; the guest's media stops with it).
    if (!env_.conversation->lobby()) return;
    env_.conversation->cancelJoin();
    env_.conversation->leave();
}

void WatchScreenModel::handleJoinAnswer(bool approved)
{
    if (!approved) {
        state_.joinError = joinDeclinedText;
        changed();
        return;
    }
    state_.joinError.reset();
    state_.promotingToCall = true;
    if (params_.onJoinApproved && env_.conversation->configuration()) {
        state_.handedOff = true;
        params_.onJoinApproved(*env_.conversation->configuration());
    }
    changed();
}

void WatchScreenModel::handleCallEnded()
{
    if (!state_.promotingToCall && !state_.handedOff) return;
    // The call gave the watched stream back (it only borrowed it): the viewing goes on, the
    // screen owns its conversation again and may offer to join once more.
    state_.promotingToCall = false;
    state_.handedOff = false;
    applyProgramAudio();
    changed();
}

void WatchScreenModel::takePlayer(const std::shared_ptr<SRTPlayer>& player)
{
    state_.player = player;
    if (state_.handedOff && params_.onWatchedPlayerChanged) params_.onWatchedPlayerChanged(player);
    applyProgramAudio();
    attachOutputs(player);
    std::weak_ptr<SRTPlayer> weakPlayer = player;
    player->setOnConnectedChange([this, weakPlayer](bool) { connectedReport(weakPlayer); });
    if (params_.onImmersiveChange) params_.onImmersiveChange(true);
}

void WatchScreenModel::installChatCallbacks()
{
    std::weak_ptr<bool> alive = alive_;
    WatchChatController& chat = *env_.chat;
    chat.onViewerMessage = [this, alive](const CameraViewerMessage& line) {
        if (!alive.expired()) showViewerToast(line);
    };
    chat.onCameraEnded = [this, alive] {
        if (!alive.expired()) applySharingState(CameraSharingState::ended);
    };
    chat.onSharingState = [this, alive](CameraSharingState s) {
        if (!alive.expired()) applySharingState(s);
    };
    chat.onCameraStarted = [this, alive] {
        if (!alive.expired()) resumeJoinedSession();
    };
}

void WatchScreenModel::playLANFeed(const LANFeed& feed)
{
    log::line("[KIVO Watch] play LAN feed " + loggableText(feed.name));
    state_.activePath = feed.name;
    setControlsVisible(true, WatchScreenState::ControlsMotion::atOnce);
    state_.zoom = 1.0;
    state_.pan = {};
    stopPlayer();
    state_.connected = false;

    // The same player set-up as the media-server road, the check of who reports included.
    takePlayer(env_.makePlayer(feed.host, feed.port, {feed.streamPath}, lanLatencyMicros));

    state_.viewerToasts.clear();
    state_.chatExpanded = false;
    std::weak_ptr<bool> alive = alive_;
    env_.chat->onViewerMessage = [this, alive](const CameraViewerMessage& line) {
        if (!alive.expired()) showViewerToast(line);
    };
    const std::string room = WatchChatController::roomForPath(feed.streamPath);
    env_.chat->connect(room, WatchChatController::slugForPath(room));
    changed();
}

void WatchScreenModel::leaveViewing()
{
    if (env_.avSend) env_.avSend->stop();
    if (env_.recorder) env_.recorder->stop();
    env_.chat->voice()->leave();
    closeConversation();
    stopPlayer();
    state_.player.reset();
    state_.connected = false;
    env_.chat->disconnect();
    if (env_.codeWatch) env_.codeWatch->stop();
    state_.waitingForCode = false;
    state_.waitingCode.clear();
    state_.viewerToasts.clear();
    state_.chatExpanded = false;
    state_.chatFieldFocused = false;
    state_.zoom = 1.0;
    state_.pan = {};
    if (params_.onImmersiveChange) params_.onImmersiveChange(false);
    changed();
}

void WatchScreenModel::handleFirstFrame(const SRTPlayer* from)
{
    if (!from || from != state_.player.get() || state_.streamEnded || state_.hasReceivedFirstFrame) return;
    state_.hasReceivedFirstFrame = true;
    changed();
}

void WatchScreenModel::setMonitorSuppressed(bool held)
{
    state_.talkbackMonitorHeld = held;
    applyProgramAudio();
    changed();
}

bool WatchScreenModel::controlsPinned() const
{
    if (!(state_.connected && state_.hasReceivedFirstFrame)) return true;
    if (env_.chat->microphoneMuted()) return true;
    if (!state_.monitorAudioEnabled) return true;
    if (state_.talkbackMonitorHeld) return true;
    if (state_.chatExpanded || state_.chatFieldFocused) return true;
    if (state_.joinError) return true;
    if (pointerOnChrome_) return true;
    const auto s = state_.viewerSharingState;
    return s == CameraSharingState::paused || s == CameraSharingState::interrupted || s == CameraSharingState::ending;
}

// ---- Session end, pause and share status ----

void WatchScreenModel::setStreamEnded(bool ended) { state_.streamEnded = ended; }

void WatchScreenModel::applySharingState(CameraSharingState s)
{
    if (!params_.initialStreamPath) return;
    if (state_.viewerSharingState == CameraSharingState::ended) return;
    switch (s) {
    case CameraSharingState::ending:
    case CameraSharingState::ended:
        state_.viewerSharingState = s;
        state_.chatFieldFocused = false;
        state_.chatExpanded = false;
        state_.askName = false;
        if (!state_.streamEnded) setStreamEnded(true);
        changed();
        return;
    case CameraSharingState::paused:
        state_.viewerSharingState = s;
        if (!state_.streamEnded) setStreamEnded(true);
        changed();
        return;
    case CameraSharingState::live:
        state_.viewerSharingState = s;
        changed();
        resumeJoinedSession();
        return;
    case CameraSharingState::ready:
    case CameraSharingState::interrupted:
        return;
    }
}

void WatchScreenModel::resumeJoinedSession()
{
    if (!params_.isActive || !state_.streamEnded || state_.viewerSharingState == CameraSharingState::ended ||
        !params_.initialStreamPath)
        return;
    play(*params_.initialStreamPath, false);
    setStreamEnded(false);
    changed();
}

void WatchScreenModel::backToMain()
{
    if (params_.onClose) params_.onClose();
}

void WatchScreenModel::checkShareStatus(std::weak_ptr<int> task, std::function<void()> then)
{
    if (!params_.initialShareCode || state_.viewerSharingState == CameraSharingState::ended) return;
    std::weak_ptr<bool> alive = alive_;
    MainQueue::postAfter(
        shareCheckWait,
        [this, alive, task, then = std::move(then)] {
            if (alive.expired() || task.expired() || !env_.checkShareStatus) return;
            if (state_.viewerSharingState == CameraSharingState::ended) return;
            env_.checkShareStatus(
                *params_.initialShareCode,
                [this, alive, task, then](ShareResult<CameraShareClient::Resolution> result) {
                    if (alive.expired() || task.expired()) return;
                    if (std::holds_alternative<CameraShareClient::Resolution>(result)) {
                        if (state_.cameraFull) {
                            state_.cameraFull = false;
                            changed();
                        }
                    } else {
                        const ShareCallError& error = std::get<ShareCallError>(result);
                        const auto kind = error.redeem ? std::optional(error.redeem->kind()) : std::nullopt;
                        if (kind == RedeemError::Kind::cameraFull && !state_.connected) {
                            state_.cameraFull = true;
                            changed();
                        } else if (kind == RedeemError::Kind::sessionEnded || kind == RedeemError::Kind::codeRevoked) {
                            applySharingState(CameraSharingState::ended);
                        }
                    }
                    if (then && !task.expired() && !alive.expired()) then();
                });
        },
        *env_.clock);
}

void WatchScreenModel::scheduleShareLoop()
{
    // One check (which waits its 3 s), then 12 s, then the next, until the share has ended
    // or the screen goes away.
    shareLoopTask_ = std::make_shared<int>(0);
    std::weak_ptr<int> task = shareLoopTask_;
    std::weak_ptr<bool> alive = alive_;
    shareLoopStep_ = std::make_shared<std::function<void()>>();
    std::weak_ptr<std::function<void()>> weakStep = shareLoopStep_;
    *shareLoopStep_ = [this, alive, task, weakStep] {
        checkShareStatus(task, [this, alive, task, weakStep] {
            MainQueue::postAfter(
                shareCheckInterval,
                [alive, task, weakStep] {
                    if (alive.expired() || task.expired()) return;
                    if (auto step = weakStep.lock()) (*step)();
                },
                *env_.clock);
        });
    };
    (*shareLoopStep_)();
}

void WatchScreenModel::setControlsVisible(bool visible, WatchScreenState::ControlsMotion motion)
{
    if (state_.controlsVisible == visible) return;
    state_.controlsVisible = visible;
    state_.controlsMotion = motion;
}

void WatchScreenModel::reconcileTasks()
{
    if (!appeared_ || inReconcile_) return;
    inReconcile_ = true;
    const bool pinned = controlsPinned();
    if (pinned && !lastPinned_) setControlsVisible(true, WatchScreenState::ControlsMotion::atOnce);
    lastPinned_ = pinned;

    std::string key = state_.controlsVisible ? "true" : "false";
    key += pinned ? "-true-" : "-false-";
    key += std::to_string(state_.chromeInteraction);
    if (key != hideKey_) {
        hideKey_ = key;
        hideTask_.reset();
        if (state_.controlsVisible && !pinned)
            hideTask_ = after(controlsHideDelay, [this] {
                setControlsVisible(false, WatchScreenState::ControlsMotion::hideTimer);
                changed();
            });
        // A camera that does not start (a share ended without a word) must not leave the
        // viewer on "Waiting for the camera to start…" with no key to leave by.
        else if (!state_.controlsVisible && !(state_.connected && state_.hasReceivedFirstFrame))
            hideTask_ = after(waitingControlsDelay, [this] {
                setControlsVisible(true, WatchScreenState::ControlsMotion::atOnce);
                changed();
            });
    }

    if (endedKey_ != state_.streamEnded) {
        endedKey_ = state_.streamEnded;
        endedTask_.reset();
        if (state_.streamEnded)
            endedTask_ = after(endedStreamRelease, [this] {
                if (!state_.streamEnded) return;
                stopPlayer();
                state_.player.reset();
                state_.connected = false;
                changed();
            });
    }

    if (sharingKey_ != state_.viewerSharingState) {
        sharingKey_ = state_.viewerSharingState;
        sharingTask_.reset();
        if (state_.viewerSharingState == CameraSharingState::ending) {
            sharingTask_ = std::make_shared<int>(0);
            checkShareStatus(sharingTask_, {});
        } else if (state_.viewerSharingState == CameraSharingState::ended) {
            env_.chat->disconnect();
            closeConversation();
            sharingTask_ = after(endedCloseDelay, [this] {
                if (params_.onClose) params_.onClose();
            });
        }
    }

    if (connectedKey_ != state_.connected) {
        connectedKey_ = state_.connected;
        connectedTask_.reset();
        if (!state_.connected) {
            connectedTask_ = std::make_shared<int>(0);
            checkShareStatus(connectedTask_, {});
        }
    }
    inReconcile_ = false;
}

} // namespace velmora
