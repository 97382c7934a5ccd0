// AudioRouteMonitor on PipeWire: follows the "default.audio.sink" metadata, the sinks and
// their devices' active routes through one registry connection.
//
// Threads: current(), start() and stop() from any one thread at a time; onChange runs on the
// monitor's PipeWire thread. stop() joins that thread.
#pragma once

#include "Velmora/platform/AudioRoute.h"

#include <memory>

namespace velmora {

class PipeWireAudioRoute final : public AudioRouteMonitor {
public:
    PipeWireAudioRoute();
    ~PipeWireAudioRoute() override;

    std::optional<AudioRouteFacts> current() override;
    bool start() override;
    void stop() override;

    struct State;

private:
    bool connect();
    std::unique_ptr<State> state_;
};

} // namespace velmora
