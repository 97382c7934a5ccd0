// MessagingChannel over a channel of the app's messaging client. Holds the channel weakly:
// once the client drops it, every call does nothing and no callback runs. Presence entered or
// updated through it is sent again after a back-off while the service refuses it, until it is
// taken, left or the channel detached (ably::OwnPresence).
#pragma once

#include "Velmora/calls/MessagingChannel.h"
#include "Velmora/platform/ably/OwnPresence.h"

#include <memory>

namespace velmora {

namespace ably {
class Channel;
}

class AblyMessagingChannel final : public MessagingChannel {
public:
    explicit AblyMessagingChannel(std::weak_ptr<ably::Channel> channel);

    Handle subscribe(const std::string& name, std::function<void(const Received&)> callback) override;
    void unsubscribe(Handle handle) override;
    void publish(const std::string& name, const nlohmann::json& data) override;
    void presenceMembers(std::function<void(const std::vector<Member>&)> callback) override;
    Handle subscribePresence(std::function<void(const Member&)> callback) override;
    void unsubscribePresence(Handle handle) override;
    void enterPresence(const nlohmann::json& data) override;
    void updatePresence(const nlohmann::json& data) override;
    void leavePresence() override;
    Handle onAttachment(bool attached, std::function<void()> callback) override;
    void offAttachment(Handle handle) override;
    bool isAttached() const override;
    void unsubscribeAll() override;
    void detach() override;

private:
    std::weak_ptr<ably::Channel> channel_;
    ably::OwnPresence own_;
};

} // namespace velmora
