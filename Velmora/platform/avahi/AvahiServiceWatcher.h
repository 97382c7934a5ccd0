// Watches the local network for DNS-SD services of one type through the Avahi daemon (on the
// system bus) and resolves each announcement's TXT record. Every change hands the full
// current set to the results handler, on Avahi's own thread. The watcher only listens: it
// never connects to what it finds.
//
// Destroying the watcher stops its thread; no handler runs after the destructor returns.
#pragma once

#include "base/Error.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct AnnouncedService {
    std::string name;        // the service instance name
    int interfaceIndex = -1; // where it was seen; one service may be seen on several
    /// The TXT record's keys and values; a key without "=" has no value.
    std::map<std::string, std::optional<std::string>> txt;
};

class AvahiServiceWatcher {
public:
    using ResultsHandler = std::function<void(std::vector<AnnouncedService>)>;
    using FailureHandler = std::function<void(std::string)>;

    /// Starts browsing for `type` ("_velmora-av._udp") in the default domain. Fails when the
    /// Avahi client cannot be set up; a daemon that is not running yet is waited for.
    static Result<std::unique_ptr<AvahiServiceWatcher>> start(const std::string& type, ResultsHandler onResults,
                                                              FailureHandler onFailure);
    ~AvahiServiceWatcher();
    AvahiServiceWatcher(const AvahiServiceWatcher&) = delete;
    AvahiServiceWatcher& operator=(const AvahiServiceWatcher&) = delete;

    struct State;

private:
    explicit AvahiServiceWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

} // namespace velmora
