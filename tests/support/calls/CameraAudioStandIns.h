// The camera's own talkback and open voice on stand-ins, for tests of the camera's messaging
// controller: talkback turns play into a stand-in output over loudspeakers, and open-voice
// lines into stand-in outputs of their own through a scripted room, whose token service
// answers every share code (a real room service would need a network namespace).
//
// Keep it alive as long as the controller whose surroundings it adjusted.
#pragma once

#include "Velmora/calls/LiveKitReturn.h"
#include "Velmora/calls/OpenVoiceController.h"
#include "Velmora/calls/ReturnAudioReceiver.h"
#include "Velmora/calls/ReturnTokenAPI.h"
#include "Velmora/calls/TalkbackController.h"
#include "tests/support/calls/FakeAudioParts.h"
#include "tests/support/calls/FakeRoomClient.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

struct CameraAudioStandIns {
    std::shared_ptr<FakePlayerNode::Shared> talkbackNode = std::make_shared<FakePlayerNode::Shared>();
    std::shared_ptr<FakeRouteMonitor::Shared> talkbackRoute = std::make_shared<FakeRouteMonitor::Shared>();
    std::vector<std::shared_ptr<FakeRoomClient>> rooms;
    std::vector<std::shared_ptr<FakePlayerNode::Shared>> voiceNodes;
    /// Told the device token of each token request of the camera's room.
    std::function<void(const std::optional<std::string>& deviceToken)> onTokenRequest;

    void adjustTalkback(TalkbackController::Environment& environment)
    {
        environment.isHeadphoneRoute = [] { return false; };
        environment.makeReceiver = [this](const std::string& path) {
            return fakeTalkbackReceiver(path, talkbackNode, talkbackRoute);
        };
    }

    void adjustVoice(OpenVoiceController::Environment& environment)
    {
        environment.isHeadphoneRoute = [] { return true; };
        environment.makeMedia = [this] {
            rooms.push_back(std::make_shared<FakeRoomClient>());
            return LiveKitReturn::create(rooms.back(), [this](const std::string& code, const std::optional<std::string>& device,
                                                              const std::optional<std::string>&, auto done) {
                done(ReturnTokenAPI::Credentials{"ws://room", "tok", ReturnTokenAPI::roomName(code),
                                                 ReturnTokenAPI::sharerIdentity(code), std::nullopt});
                if (onTokenRequest) onTokenRequest(device);
            });
        };
        environment.makeReceiver = [this] {
            voiceNodes.push_back(std::make_shared<FakePlayerNode::Shared>());
            return ReturnAudioReceiver::create(std::make_unique<FakePlayerNode>(voiceNodes.back()));
        };
    }
};

} // namespace velmora::test
