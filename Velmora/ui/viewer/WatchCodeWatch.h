// What the viewer screen needs of the six-digit code watch: start and stop watching a code,
// and the two reports (the code's camera found, with the path to play; the camera gone).
// WatchCodeResolver is the app's; tests use a stand-in.
//
// Threads: main thread only.
#pragma once

#include "Velmora/platform/ably/ClientOptions.h"

#include <functional>
#include <memory>
#include <string>

namespace velmora {

class WatchCodeWatch {
public:
    virtual ~WatchCodeWatch() = default;
    virtual void start(const std::string& code) = 0;
    virtual void stop() = 0;

    /// The camera of the code is present and streaming at `playPath`.
    std::function<void(const std::string& playPath)> onResolved;
    /// The camera found before has gone; the watch goes on.
    std::function<void()> onOffline;

    /// Over a resolver with the app's messaging key, or with the options `makeOptions` gives
    /// for a client id (a stand-in service).
    static std::unique_ptr<WatchCodeWatch> standard(
        std::function<ably::ClientOptions(const std::string& clientId)> makeOptions = {});
};

} // namespace velmora
