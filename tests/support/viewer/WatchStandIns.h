// The viewer's outside world on loopback for its scenario tests: the SRT relay (its control API
// over HTTPS with a throwaway certificate), the messaging stand-in, a web session that trusts
// that certificate, and the watch screen's collaborators pointed at them (chat, conversation,
// code watch, a stream recorder that keeps what it wrote). A test's road or fixture derives
// from it and adds the player, the sender and the look-ups it needs. Header-only.
//
// Threads: main thread; the relay and the web API serve on their own threads, the messaging
// stand-in on the Qt event loop.
#pragma once

#include "Velmora/avfeed/VelmoraLANFeedDiscovery.h"
#include "Velmora/calls/TalkbackController.h"
#include "Velmora/calls/TwoWayCamera.h"
#include "Velmora/endpoints/QtWebSession.h"
#include "Velmora/platform/MovieWriter.h"
#include "Velmora/recording/StreamRecorder.h"
#include "Velmora/ui/viewer/AblyWatchMessaging.h"
#include "Velmora/ui/viewer/WatchChatController.h"
#include "Velmora/ui/viewer/WatchCodeWatch.h"
#include "Velmora/ui/viewer/WatchOpenVoice.h"
#include "Velmora/ui/viewer/WatchRecorder.h"
#include "Velmora/ui/viewer/WatchScreenModel.h"
#include "base/UserDefaults.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/ably/AblyStandIn.h"
#include "tests/support/https/HTTPServer.h"
#include "tests/support/https/TestCertificate.h"
#include "tests/support/srt/SRTRelay.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

class WatchStandIns {
public:
    enum class Start { ok, unavailable, failed };

    /// Makes the certificate and starts the relay, the messaging stand-in and the web session
    /// (the Qt application must exist). `why` says what is missing (unavailable) or what failed.
    Start startStandIns(std::string& why)
    {
        certificate = TestCertificate::make();
        if (!certificate) {
            why = "openssl cannot make a certificate";
            return Start::unavailable;
        }
        SRTRelay::Options relayOptions;
        relayOptions.apiTLS = tls();
        auto started = SRTRelay::start(relayOptions);
        if (!started.ok()) {
            why = started.error().message;
            return Start::failed;
        }
        relay = std::move(started.value());
        if (!standIn.start()) {
            why = "the messaging stand-in did not start";
            return Start::failed;
        }
        web = std::make_unique<QtWebSession>(certificate->certificateFile());
        return Start::ok;
    }
    /// The throwaway certificate for another HTTPS stand-in.
    HTTPServer::TLS tls() const { return {certificate->certificateFile(), certificate->keyFile()}; }

    /// The watch screen's environment over the stand-ins, with `voice` as the open-voice line:
    /// chat and conversation on the messaging stand-in (as "viewer box"), the code watch, the
    /// stream recorder, no LAN feeds, ingest on loopback.
    WatchScreenModel::Environment standInEnvironment(std::shared_ptr<WatchOpenVoice> voice)
    {
        WatchScreenModel::Environment env;
        WatchChatController::Environment chatEnv;
        chatEnv.connect = [this](const std::string& clientId) -> std::unique_ptr<WatchMessaging> {
            return std::make_unique<AblyWatchMessaging>(standIn.clientOptions(clientId));
        };
        chatEnv.hostName = [] { return "viewer box"; };
        chatEnv.defaults = &defaults;
        talkback = TalkbackController::create(TalkbackController::Role::viewer);
        env.chat = std::make_shared<WatchChatController>(talkback, std::move(voice), chatEnv);
        env.conversation = TwoWayCamera::create();
        env.connectConversation = chatEnv.connect;
        env.codeWatch = WatchCodeWatch::standard([this](const std::string& id) { return standIn.clientOptions(id); });
        streamRecorder = StreamRecorder::create({MovieWriter::libavFactory(), &defaults, {},
                                                 [this](const auto& parts) { recorded.push_back(parts); },
                                                 [] { return std::chrono::system_clock::now(); }});
        env.recorder = WatchRecorder::of(streamRecorder);
        env.lanDiscovery = std::make_unique<VelmoraLANFeedDiscovery>(
            [](AvahiServiceWatcher::ResultsHandler, AvahiServiceWatcher::FailureHandler) -> Result<std::shared_ptr<void>> {
                return std::shared_ptr<void>(std::make_shared<int>(0));
            });
        env.ingestHost = "127.0.0.1";
        env.defaults = &defaults;
        return env;
    }

    TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    /// The pinned JavaScript messaging client's folder, for the test's peers.
    std::string modules;
    std::optional<TestCertificate> certificate;
    std::unique_ptr<SRTRelay> relay;
    std::unique_ptr<ChildProcess> publisher;
    testing::AblyStandIn standIn;
    std::unique_ptr<QtWebSession> web;
    std::shared_ptr<TalkbackController> talkback;
    std::shared_ptr<StreamRecorder> streamRecorder;
    /// The parts of each recording the stream recorder finished.
    std::vector<std::vector<std::filesystem::path>> recorded;
};

} // namespace velmora::test
