// Messaging connections for the viewer tests: each opens the calls' fake channels, which
// record what is published and let the test deliver messages, presence events and attachments
// as the service would, with the sender's client id and connection.
#pragma once

#include "Velmora/ui/viewer/WatchMessaging.h"
#include "tests/support/calls/FakeMessagingChannel.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

/// Every connection the factory opened, newest last, kept after they close.
struct FakeWatchNetwork {
    struct Connection {
        std::string clientId;
        std::map<std::string, std::shared_ptr<FakeMessagingChannel>> channels;
        std::function<void(bool)> onChange;
        bool closed = false;
    };
    std::vector<std::shared_ptr<Connection>> connections;

    Connection& last() { return *connections.back(); }
    FakeMessagingChannel& channel(const std::string& name) { return *last().channels.at(name); }

    WatchMessaging::Factory factory()
    {
        return [this](const std::string& clientId) -> std::unique_ptr<WatchMessaging> {
            auto c = std::make_shared<Connection>();
            c->clientId = clientId;
            connections.push_back(c);
            return std::make_unique<Client>(c);
        };
    }

private:
    class Client final : public WatchMessaging {
    public:
        explicit Client(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
        std::shared_ptr<MessagingChannel> channel(const std::string& name) override
        {
            auto& slot = c_->channels[name];
            if (!slot) slot = std::make_shared<FakeMessagingChannel>();
            return slot;
        }
        void onConnectionChange(std::function<void(bool)> callback) override { c_->onChange = std::move(callback); }
        void close() override
        {
            c_->closed = true;
            c_->onChange = nullptr;
        }

    private:
        std::shared_ptr<Connection> c_;
    };
};

} // namespace velmora::test
