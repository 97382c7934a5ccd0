// WatchMessaging over a client of the realtime service, with the app's messaging key and
// endpoint and the chat's retry timeouts (5 s disconnected, 15 s suspended).
#pragma once

#include "Velmora/platform/ably/ClientOptions.h"
#include "Velmora/ui/viewer/WatchMessaging.h"

#include <map>
#include <memory>

namespace velmora {

namespace ably {
class Realtime;
}

class AblyWatchMessaging final : public WatchMessaging {
public:
    explicit AblyWatchMessaging(ably::ClientOptions options);
    ~AblyWatchMessaging() override;

    /// Connections with the app's built-in key and endpoint.
    static Factory standardFactory();

    std::shared_ptr<MessagingChannel> channel(const std::string& name) override;
    void onConnectionChange(std::function<void(bool connected)> callback) override;
    void close() override;

private:
    std::unique_ptr<ably::Realtime> client_;
    std::map<std::string, std::shared_ptr<MessagingChannel>> channels_;
};

} // namespace velmora
