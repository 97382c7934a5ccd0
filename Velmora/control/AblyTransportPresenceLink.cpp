/*
 * Builds a presence link that owns one realtime client and one channel on it. Entering and
 * updating go to that channel's presence, and an attach after the first is reported through the
 * callback given to onReconnected(). One factory derives the client options from a key and client
 * id and hands them to the other, which takes finished options. enter() and update() belong before
 * close(), which gives up both the channel and the client.
 */
#include "Velmora/endpoints/AblyConfiguration.h"
#include "Velmora/control/TransportPresenceLink.h"
#include "Velmora/platform/ably/Realtime.h"

#include <nlohmann/json.hpp>

namespace velmora {
namespace {

// A messaging client of its own on one channel. The client's callbacks reach the main
// thread through the main queue and stop when the client is destroyed.
class AblyTransportPresenceLink final : public TransportPresenceLink {
public:
    AblyTransportPresenceLink(const ably::ClientOptions& options, const std::string& channel)
        : client_(std::make_unique<ably::Realtime>(options)), channel_(client_->channel(channel))
    {
        channel_->on(ably::Channel::State::attached, [this](const ably::Channel::StateChange&) {
            // Only an attach after a loss is a reconnect; the first attach is not.
            if (hasAttached_ && reconnected_) reconnected_();
            // Set after the test above, so the first attach passes silently and the second one
            // calls back.
            hasAttached_ = true;
        });
    }

    void enter(const nlohmann::json& data, Result done) override { channel_->presence().enter(data, std::move(done)); }
    void update(const nlohmann::json& data, Result done) override
    {
        channel_->presence().update(data, std::move(done));
    }
    void close(bool leavePresence) override
    {
        // The destructor calls close() too: after an explicit close(true) the null client makes
        // that second call return here, so a leave is not followed by another teardown.
        if (!client_) return;
        // Leaving comes before the detach, since it goes out over this channel.
        if (leavePresence) channel_->presence().leave();
        channel_->detach();
        client_->close();
        reconnected_ = nullptr;
        channel_.reset();
        client_.reset();
    }
    void onReconnected(std::function<void()> callback) override { reconnected_ = std::move(callback); }

    ~AblyTransportPresenceLink() override { close(false); }

private:
    // Declared before channel_, which the constructor initialises from it.
    std::unique_ptr<ably::Realtime> client_;
    std::shared_ptr<ably::Channel> channel_;
    std::function<void()> reconnected_;
    bool hasAttached_ = false;
};

} // namespace

std::unique_ptr<TransportPresenceLink> makeAblyTransportPresenceLink(const std::string& key,
                                                                     const std::string& clientId,
                                                                     const std::string& channel)
{
    return makeAblyTransportPresenceLinkWith(AblyConfiguration::clientOptions(key, clientId), channel);
}

std::unique_ptr<TransportPresenceLink> makeAblyTransportPresenceLinkWith(const ably::ClientOptions& options,
                                                                         const std::string& channel)
{
    return std::make_unique<AblyTransportPresenceLink>(options, channel);
}

} // namespace velmora
