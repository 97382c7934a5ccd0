// A joined session's viewer screen model whose conversation is linked to a host: the camera's
// side is our own TwoWayCamera, joined to the viewer's through two stand-in channels (each
// side's messages and presence reach the other under the sender's client id, as the service
// delivers them).
#pragma once

#include "Velmora/calls/TwoWayConfiguration.h"
#include "tests/ui/viewer/WatchScreenFixture.h"

namespace velmora::test {

inline constexpr const char* cameraID = "camera-1";

struct JoinFixture : WatchScreenFixture {
    // The screen goes first: its conversation still speaks to the host on the way out.
    ~JoinFixture()
    {
        model.reset();
        MainQueue::drain();
    }
    /// A joined session's screen; an acceptance is noted, then `handOff` runs (the app's part).
    WatchScreenModel::Parameters joinedSession()
    {
        return {.initialStreamPath = "kivo-camera/acme/cam-a/live",
                .initialChatRoom = "acme/cam-a",
                .initialShareCode = "123456",
                .onClose = [] {},
                .onJoinApproved = [this](const TwoWayConfiguration& c) {
                    approved.push_back(c);
                    if (handOff) handOff();
                }};
    }
    WatchScreenModel& open()
    {
        WatchScreenModel& m = make(joinedSession());
        m.handleAppear();
        return m;
    }
    FakeMessagingChannel& viewerSide() { return callNetwork.channel("kivo:camera:acme/cam-a"); }
    std::string viewerID() { return callNetwork.last().clientId; }

    // The camera's conversation, host of its lobby, taking requests.
    void startHost()
    {
        FakeMessagingChannel& viewer = viewerSide();
        const std::string viewerClient = viewerID();
        viewer.onPublish = [this, viewerClient](const std::string& name, const nlohmann::json& data) {
            hostSide->deliver(name, data, viewerClient, "conn-call");
        };
        viewer.onPresenceChange = [this, viewerClient](const std::string& change, const nlohmann::json& data) {
            hostSide->deliverPresence(presenceEvent(change), viewerClient, "conn-call", data);
        };
        hostSide->onPublish = [&viewer](const std::string& name, const nlohmann::json& data) {
            viewer.deliver(name, data, cameraID, "conn-cam");
        };
        hostSide->onPresenceChange = [&viewer](const std::string& change, const nlohmann::json& data) {
            viewer.deliverPresence(presenceEvent(change), cameraID, "conn-cam", data);
        };
        host->open(hostSide, cameraID, {"123456", "acme/cam-a", true, true, true, false}, "123456");
        host->setJoinsAllowed(true);
        MainQueue::drain();
    }
    static MessagingChannel::Member::Event presenceEvent(const std::string& change)
    {
        using Event = MessagingChannel::Member::Event;
        return change == "leave" ? Event::leave : change == "update" ? Event::update : Event::enter;
    }

    std::shared_ptr<FakeMessagingChannel> hostSide = std::make_shared<FakeMessagingChannel>();
    std::shared_ptr<TwoWayCamera> host = TwoWayCamera::create(clock);
    std::vector<TwoWayConfiguration> approved;
    std::function<void()> handOff;
};

} // namespace velmora::test
