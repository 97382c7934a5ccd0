// AudioRouteMonitor on PipeWire: the default sink, its device's active output route and form
// factor, read from the owner's cache (no round trip; the answer is the graph as the owner
// last heard it).
//
// Threads: current() from any thread. start() and stop() from one thread at a time; onChange
// runs on the owner's loop thread after each settled change of the graph; no onChange runs
// after stop() returns.
#pragma once

#include "Velmora/platform/AudioRoute.h"

#include <cstdint>
#include <memory>

namespace velmora {

class PipeWireOwner;
struct PipeWireGraph;

class PipeWireAudioRoute final : public AudioRouteMonitor {
public:
    explicit PipeWireAudioRoute(std::shared_ptr<PipeWireOwner> owner);
    ~PipeWireAudioRoute() override;

    std::optional<AudioRouteFacts> current() override;
    bool start() override;
    void stop() override;

    /// The facts of the default output in `graph`.
    static AudioRouteFacts facts(const PipeWireGraph& graph);

private:
    std::shared_ptr<PipeWireOwner> owner_;
    std::uint64_t observer_ = 0;
    AudioRouteFacts last_; // on the owner's loop thread, while observing
};

} // namespace velmora
