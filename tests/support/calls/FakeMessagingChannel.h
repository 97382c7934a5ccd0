// A messaging channel for tests: records what is published and presence changes, and lets
// the test deliver messages, presence and attachment events as the service would.
#pragma once

#include "Velmora/calls/MessagingChannel.h"

#include <nlohmann/json.hpp>

#include <map>
#include <string>
#include <vector>

namespace velmora::test {

// Stands in for a messaging service within the test process, with no thread, queue or lock of its
// own. What the code under test sends is recorded first and then passed to an optional hook; what
// the test delivers goes straight to the matching callbacks, before the delivering call returns.
// Messages, presence and attachment have separate subscriber maps that share one handle counter.
// Each delivery walks a copy of its map, so a callback may subscribe or unsubscribe while it runs.
class FakeMessagingChannel final : public MessagingChannel {
public:
    struct Published {
        std::string name;
        nlohmann::json data;
    };

    std::vector<Published> published;
    std::vector<std::pair<std::string, nlohmann::json>> presenceChanges; // "enter"/"update"/"leave"
    // What presenceMembers() reports. Presence changes and deliverPresence() leave this list
    // alone, so a test that needs both must set up both. An empty id stands for a member without a
    // client id.
    std::vector<std::pair<std::optional<std::string>, nlohmann::json>> members;
    /// The connection of a member by client id ("conn-1" when not given).
    std::map<std::string, std::string> memberConnections;
    // Writing this directly changes isAttached() but runs no callbacks; setAttached() does both.
    bool attached = true;
    // Set by detach() and not cleared when the channel is attached again.
    bool detached = false;
    /// Called after each publish and presence change (to link two channels in a test).
    std::function<void(const std::string& name, const nlohmann::json& data)> onPublish;
    std::function<void(const std::string& change, const nlohmann::json& data)> onPresenceChange;

    /// Delivers a message to the subscribers of `name`.
    void deliver(const std::string& name, const nlohmann::json& data, std::optional<std::string> clientId,
                 std::string connectionId = "conn-1")
    {
        // Erasing from the live map inside a callback could invalidate the loop. With the copy, a
        // subscriber removed by an earlier callback still gets this message.
        auto copy = subscribers_;
        for (auto& [handle, s] : copy)
            if (s.first == name) s.second(Received{data, clientId, connectionId});
    }
    // Same delivery with the last two arguments swapped, so that the connection can be left out.
    void deliverPresence(Member::Event event, std::optional<std::string> clientId, const nlohmann::json& data,
                         std::string connectionId = "conn-1")
    {
        deliverPresence(event, std::move(clientId), std::move(connectionId), data);
    }
    void deliverPresence(Member::Event event, std::optional<std::string> clientId, std::string connectionId,
                         const nlohmann::json& data)
    {
        Member m;
        m.event = event;
        m.clientId = std::move(clientId);
        m.connectionId = std::move(connectionId);
        // Points at the caller's data, so a subscriber that keeps the member beyond the callback
        // must copy the JSON.
        m.data = &data;
        auto copy = presence_;
        for (auto& [handle, f] : copy) f(m);
    }
    // Runs the callbacks registered for `value` on each call, even if the state was the same
    // before.
    void setAttached(bool value)
    {
        attached = value;
        auto copy = attachment_;
        for (auto& [handle, a] : copy)
            if (a.first == value) a.second();
    }
    /// A member present from the start, on `connectionId`.
    void addMember(const std::string& clientId, const std::string& connectionId, const nlohmann::json& data)
    {
        // Adding the same client twice lists it twice, and both entries then report the later
        // connection.
        members.emplace_back(clientId, data);
        memberConnections[clientId] = connectionId;
    }
    /// The published messages named `name`, in order.
    std::vector<nlohmann::json> sent(const std::string& name = "camera:talkback") const
    {
        std::vector<nlohmann::json> out;
        for (const auto& p : published)
            if (p.name == name) out.push_back(p.data);
        return out;
    }
    // Covers all three maps, so zero means that the code under test has let go of its attachment
    // callbacks too.
    std::size_t subscriberCount() const { return subscribers_.size() + presence_.size() + attachment_.size(); }

    Handle subscribe(const std::string& name, std::function<void(const Received&)> callback) override
    {
        // The counter goes up before use, so the first handle is 1 and 0 is not given out.
        subscribers_[++next_] = {name, std::move(callback)};
        return next_;
    }
    void unsubscribe(Handle handle) override { subscribers_.erase(handle); }
    void publish(const std::string& name, const nlohmann::json& data) override
    {
        // Recorded before the hook runs, so the hook already finds the message in `published`.
        published.push_back({name, data});
        if (onPublish) onPublish(name, data);
    }
    // Answers before it returns. The members point into `members`, so the callback must not change
    // that list while it still reads them.
    void presenceMembers(std::function<void(const std::vector<Member>&)> callback) override
    {
        std::vector<Member> out;
        for (const auto& [id, data] : members) {
            Member m;
            m.clientId = id;
            // A member without an id, or with one that has no entry in the map, falls through to
            // "conn-1".
            const auto connection = id ? memberConnections.find(*id) : memberConnections.end();
            m.connectionId = connection == memberConnections.end() ? "conn-1" : connection->second;
            m.data = &data;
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
    void enterPresence(const nlohmann::json& data) override { presence("enter", data); }
    void updatePresence(const nlohmann::json& data) override { presence("update", data); }
    // Leaving carries no data, so it is recorded with a JSON null.
    void leavePresence() override { presence("leave", nullptr); }
    void presence(const std::string& change, const nlohmann::json& data)
    {
        presenceChanges.emplace_back(change, data);
        if (onPresenceChange) onPresenceChange(change, data);
    }
    // Registers for later changes only: a channel already in state `value` does not call back at
    // once.
    Handle onAttachment(bool value, std::function<void()> callback) override
    {
        attachment_[++next_] = {value, std::move(callback)};
        return next_;
    }
    void offAttachment(Handle handle) override { attachment_.erase(handle); }
    bool isAttached() const override { return attached; }
    // Attachment callbacks stay registered; they go one by one through offAttachment().
    void unsubscribeAll() override
    {
        subscribers_.clear();
        presence_.clear();
    }
    // Changes the flags without running attachment callbacks, and keeps the subscriptions.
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

} // namespace velmora::test
