// A viewer screen model on stand-ins, driven by a test clock: the chat's messaging, the
// conversation (on messaging connections of its own), the code watch, the sender, the
// recorder, a LAN browser fed by the test, players that never connect (the test reports for
// them), the feed list and the share status answered by the test.
#pragma once

#include "Velmora/calls/TalkbackController.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/media/SRTPlayer.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/WatchScreenModel.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/FakeAudioPlaybackEngine.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/ui/viewer/FakeWatchMessaging.h"
#include "tests/ui/viewer/FakeWatchServices.h"

#include "Velmora/control/MessageValues.h"

#include <deque>
#include <memory>
#include <string>
#include <vector>

// The tests spell parameters, feeds and lines with designated initializers that leave the
// other members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace velmora::test {

struct WatchScreenFixture {
    struct MadePlayer {
        std::string host;
        int port = 0;
        std::vector<std::string> streamIDs;
        int latencyMicros = 0;
        std::shared_ptr<SRTPlayer> player;
    };

    WatchScreenFixture() { clock.setWallNow(Clock::WallTime(std::chrono::milliseconds(1'800'000'000'000))); }
    ~WatchScreenFixture()
    {
        model.reset();
        MainQueue::drain();
    }

    WatchScreenModel& make(WatchScreenModel::Parameters parameters = {})
    {
        prepare(parameters);
        model = std::make_unique<WatchScreenModel>(std::move(parameters), environment());
        return *model;
    }

    /// Fills in the immersive callback when the test gave none.
    void prepare(WatchScreenModel::Parameters& parameters)
    {
        if (!parameters.onImmersiveChange)
            parameters.onImmersiveChange = [this](bool on) { immersive.push_back(on); };
    }

    /// The stand-ins, made afresh (a second call replaces the first set).
    WatchScreenModel::Environment environment()
    {
        WatchChatController::Environment chatEnv;
        chatEnv.connect = network.factory();
        chatEnv.hostName = [] { return "viewer box"; };
        chatEnv.uuid = [] { return std::string("AAAAAAAA-0000-4000-8000-000000000001"); };
        chatEnv.lineNonce = [] { return 7; };
        chatEnv.defaults = &defaults;
        chatEnv.clock = &clock;
        talkback = TalkbackController::create(TalkbackController::Role::viewer, {}, clock);
        chat = std::make_shared<WatchChatController>(talkback, voice, chatEnv);
        conversation = TwoWayCamera::create(clock);

        WatchScreenModel::Environment env;
        env.chat = chat;
        env.conversation = conversation;
        auto watch = std::make_unique<FakeCodeWatch>();
        codeWatch = watch.get();
        env.codeWatch = std::move(watch);
        env.avSend = avSend;
        env.recorder = recorder;
        env.connectConversation = callNetwork.factory();
        env.lanDiscovery = std::make_unique<VelmoraLANFeedDiscovery>(
            [this](AvahiServiceWatcher::ResultsHandler, AvahiServiceWatcher::FailureHandler)
                -> Result<std::shared_ptr<void>> {
                ++lanBrowses;
                return std::shared_ptr<void>(std::make_shared<int>(0));
            });
        lan = env.lanDiscovery.get();
        env.makePlayer = [this](const std::string& host, int port, std::vector<std::string> ids, int latency) {
            auto player = SRTPlayer::create(host, port, ids, latency, {}, std::make_unique<FakeAudioPlaybackEngine>());
            players.push_back({host, port, std::move(ids), latency, player});
            return player;
        };
        env.takeResumedPlayer = [this] { return std::exchange(resumed, nullptr); };
        env.fetchFeeds = [this](std::function<void(FeedDiscovery::FeedsResult)> done) {
            feedRequests.push_back(std::move(done));
        };
        env.checkShareStatus = [this](const std::string& code,
                                      std::function<void(ShareResult<CameraShareClient::Resolution>)> done) {
            statusChecks.push_back({code, std::move(done)});
        };
        env.chooseFolder = [this](const std::string& start, std::function<void(std::optional<std::string>)> done) {
            chooserStarts.push_back(start);
            if (holdChooser) heldChooser = std::move(done);
            else done(chosenFolder);
        };
        env.openPath = [this](const std::string& path) { opened.push_back(path); };
        env.writeLine = [this](const std::string& line) { stdoutLines.push_back(line); };
        env.ingestHost = "127.0.0.1"; // players the views start try loopback only
        env.defaults = &defaults;
        env.clock = &clock;
        return env;
    }

    /// Moves the test clock in steps of 50 ms, running what falls due on the main queue after
    /// each (a step that schedules the next one then sees the time it ran at).
    void advance(Clock::Duration d)
    {
        MainQueue::drain();
        constexpr Clock::Duration step = std::chrono::milliseconds(50);
        for (; d > Clock::Duration::zero(); d -= step) {
            clock.advance(std::min(d, step));
            MainQueue::drain();
        }
    }
    /// `player`'s receiver of the current run reports a connection change (a stopped player's
    /// goes nowhere, as its receiver's would).
    void report(const std::shared_ptr<SRTPlayer>& player, bool connected)
    {
        player->connectedAsReceiver(connected);
        MainQueue::drain();
    }
    std::shared_ptr<SRTPlayer> player() const { return current().state().player; }
    /// The model under test: the fixture's own, or one a screen made (set `screenModel`).
    const WatchScreenModel& current() const { return screenModel ? *screenModel : *model; }
    FakeMessagingChannel& cameraChannel(const std::string& room) { return network.channel("kivo:camera:" + room); }
    /// Presence names the camera of `room` and the channel attaches.
    void cameraPresent(const std::string& room)
    {
        cameraChannel(room).addMember("camera-1", "conn-cam", {{"role", "camera"}});
        cameraChannel(room).setAttached(true);
    }
    void cameraSays(const std::string& room, const nlohmann::json& report)
    {
        cameraChannel(room).deliver("camera:state", report, "camera-1", "conn-cam");
    }
    static ShareResult<CameraShareClient::Resolution> statusOK()
    {
        CameraShareClient::Resolution r;
        r.ok = true;
        return r;
    }
    static ShareResult<CameraShareClient::Resolution> statusError(RedeemError::Kind kind)
    {
        return ShareCallError::of(RedeemError::of(kind));
    }

    TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    TestClock clock;
    FakeWatchNetwork network;
    FakeWatchNetwork callNetwork; // the conversation's own connections
    std::shared_ptr<FakeOpenVoice> voice = std::make_shared<FakeOpenVoice>();
    std::shared_ptr<TalkbackController> talkback;
    std::shared_ptr<WatchChatController> chat;
    std::shared_ptr<TwoWayCamera> conversation;
    FakeCodeWatch* codeWatch = nullptr;
    std::shared_ptr<FakeAVSender> avSend = std::make_shared<FakeAVSender>();
    std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
    VelmoraLANFeedDiscovery* lan = nullptr;
    int lanBrowses = 0;
    std::vector<MadePlayer> players;
    std::shared_ptr<SRTPlayer> resumed;
    std::vector<std::function<void(FeedDiscovery::FeedsResult)>> feedRequests;
    struct StatusCheck {
        std::string code;
        std::function<void(ShareResult<CameraShareClient::Resolution>)> done;
    };
    std::vector<StatusCheck> statusChecks;
    std::optional<std::string> chosenFolder;
    /// Keeps the chooser open: its answer waits in heldChooser.
    bool holdChooser = false;
    std::function<void(std::optional<std::string>)> heldChooser;
    std::vector<std::string> chooserStarts;
    std::vector<std::string> opened;
    std::vector<std::string> stdoutLines;
    std::vector<bool> immersive;
    std::unique_ptr<WatchScreenModel> model;
    WatchScreenModel* screenModel = nullptr;
};

} // namespace velmora::test
