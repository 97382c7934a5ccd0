// A client of the messaging stand-in on one channel that keeps every message it receives:
// an operator, a viewer or a guest beside the camera in the controller's tests.
#pragma once

#include "Velmora/platform/ably/Realtime.h"
#include "tests/support/ably/AblyStandIn.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

struct ChannelPeer {
    ChannelPeer(testing::AblyStandIn& server, const std::string& clientId, const std::string& channelName)
    {
        client = std::make_unique<ably::Realtime>(server.clientOptions(clientId));
        channel = client->channel(channelName);
        channel->subscribe([this](const ably::Message& m) { received.push_back(m); });
    }
    /// The data of every message named `name`, in order.
    std::vector<nlohmann::json> named(const std::string& name) const
    {
        std::vector<nlohmann::json> out;
        for (const auto& m : received)
            if (m.name == name) out.push_back(m.data);
        return out;
    }
    bool attached() const { return channel->state() == ably::Channel::State::attached; }

    std::unique_ptr<ably::Realtime> client;
    std::shared_ptr<ably::Channel> channel;
    std::vector<ably::Message> received;
};

} // namespace velmora::test
