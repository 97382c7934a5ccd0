// What talkback and the two-way call need of a channel of the realtime messaging service:
// named messages with JSON data, presence, and the attached/detached events. The app's
// implementation wraps the messaging client's channel (AblyMessagingChannel); tests use a
// stand-in that records what is published.
//
// Threads: main thread only; every callback arrives on the main thread.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class MessagingChannel {
public:
    using Handle = std::uint64_t;

    /// A received message: its data and who sent it (the service stamps both ids).
    struct Received {
        const nlohmann::json& data;
        std::optional<std::string> clientId;
        std::string connectionId;
    };
    /// A presence member or event.
    struct Member {
        enum class Event { present, enter, update, leave };
        Event event = Event::present;
        std::optional<std::string> clientId;
        std::string connectionId;
        const nlohmann::json* data = nullptr; // valid during the callback only
    };

    virtual ~MessagingChannel() = default;

    virtual Handle subscribe(const std::string& name, std::function<void(const Received&)> callback) = 0;
    virtual void unsubscribe(Handle handle) = 0;
    virtual void publish(const std::string& name, const nlohmann::json& data) = 0;

    virtual void presenceMembers(std::function<void(const std::vector<Member>&)> callback) = 0;
    virtual Handle subscribePresence(std::function<void(const Member&)> callback) = 0;
    virtual void unsubscribePresence(Handle handle) = 0;
    virtual void enterPresence(const nlohmann::json& data) = 0;
    virtual void updatePresence(const nlohmann::json& data) = 0;
    virtual void leavePresence() = 0;

    /// `attached` true: each time the channel becomes attached; false: detached (or lost).
    virtual Handle onAttachment(bool attached, std::function<void()> callback) = 0;
    virtual void offAttachment(Handle handle) = 0;
    virtual bool isAttached() const = 0;
    virtual void unsubscribeAll() = 0;
    virtual void detach() = 0;
};

} // namespace velmora
