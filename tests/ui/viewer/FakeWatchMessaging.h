// A messaging connection for the viewer tests: channels that record what is published and
// presence changes, and let the test deliver messages, presence events and attachments as the
// service would, each with the sender's client id and connection.
#pragma once

#include "Velmora/ui/viewer/WatchMessaging.h"

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

class FakeWatchChannel final : public MessagingChannel {
public:
    struct Published {
        std::string name;
        nlohmann::json data;
    };
    struct Present {
        std::string clientId;
        std::string connectionId;
        nlohmann::json data;
    };

    explicit FakeWatchChannel(std::string name) : name(std::move(name)) {}

    const std::string name;
    std::vector<Published> published;
    std::vector<std::pair<std::string, nlohmann::json>> presenceChanges; // "enter" / "update" / "leave"
    std::vector<Present> members; // what presenceMembers() answers
    bool attached = false;
    bool detached = false;

    void deliver(const std::string& messageName, const nlohmann::json& data, const std::string& clientId,
                 const std::string& connectionId)
    {
        auto copy = subscribers_;
        for (auto& [handle, s] : copy)
            if (s.first == messageName) s.second(Received{data, clientId, connectionId});
    }
    void deliverPresence(Member::Event event, const std::string& clientId, const std::string& connectionId,
                         const nlohmann::json& data)
    {
        Member m;
        m.event = event;
        m.clientId = clientId;
        m.connectionId = connectionId;
        m.data = &data;
        auto copy = presence_;
        for (auto& [handle, f] : copy) f(m);
    }
    void setAttached(bool value)
    {
        attached = value;
        auto copy = attachment_;
        for (auto& [handle, a] : copy)
            if (a.first == value) a.second();
    }
    std::vector<nlohmann::json> sent(const std::string& messageName) const
    {
        std::vector<nlohmann::json> out;
        for (const auto& p : published)
            if (p.name == messageName) out.push_back(p.data);
        return out;
    }
    std::size_t listenerCount() const { return subscribers_.size() + presence_.size() + attachment_.size(); }

    Handle subscribe(const std::string& messageName, std::function<void(const Received&)> callback) override
    {
        subscribers_[++next_] = {messageName, std::move(callback)};
        return next_;
    }
    void unsubscribe(Handle handle) override { subscribers_.erase(handle); }
    void publish(const std::string& messageName, const nlohmann::json& data) override
    {
        published.push_back({messageName, data});
    }
    void presenceMembers(std::function<void(const std::vector<Member>&)> callback) override
    {
        std::vector<Member> out;
        for (const Present& p : members) {
            Member m;
            m.clientId = p.clientId;
            m.connectionId = p.connectionId;
            m.data = &p.data;
            out.push_back(m);
        }
        callback(out);
    }
    Handle subscribePresence(std::function<void(const Member&)> callback) override
    {
        presence_[++next_] = std::move(callback);
        return next_;
    }
    void unsubscribePresence(Handle handle) override { presence_.erase(handle); }
    void enterPresence(const nlohmann::json& data) override { presenceChanges.emplace_back("enter", data); }
    void updatePresence(const nlohmann::json& data) override { presenceChanges.emplace_back("update", data); }
    void leavePresence() override { presenceChanges.emplace_back("leave", nullptr); }
    Handle onAttachment(bool value, std::function<void()> callback) override
    {
        attachment_[++next_] = {value, std::move(callback)};
        return next_;
    }
    void offAttachment(Handle handle) override { attachment_.erase(handle); }
    bool isAttached() const override { return attached; }
    void unsubscribeAll() override
    {
        subscribers_.clear(); // attachment listeners stay, as on the service's channel
        presence_.clear();
    }
    void detach() override
    {
        detached = true;
        attached = false;
    }

private:
    Handle next_ = 0;
    std::map<Handle, std::pair<std::string, std::function<void(const Received&)>>> subscribers_;
    std::map<Handle, std::function<void(const Member&)>> presence_;
    std::map<Handle, std::pair<bool, std::function<void()>>> attachment_;
};

/// Every connection the factory opened, newest last, kept after they close.
struct FakeWatchNetwork {
    struct Connection {
        std::string clientId;
        std::map<std::string, std::shared_ptr<FakeWatchChannel>> channels;
        std::function<void(bool)> onChange;
        bool closed = false;
    };
    std::vector<std::shared_ptr<Connection>> connections;

    Connection& last() { return *connections.back(); }
    FakeWatchChannel& channel(const std::string& name) { return *last().channels.at(name); }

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
            if (!slot) slot = std::make_shared<FakeWatchChannel>(name);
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
