// The capture side's offer of the running camera to viewers on the local network: an SRT
// listener contribution that the capture coordinator feeds while `running`, a LAN feed
// discovery object, and the state of the offer, reported to the owner on the main thread.
// Nothing in the app starts the offer yet, so the state stays idle; stop() tears down
// whatever runs and publishes the idle state once.
//
// Threads: `running` and the state are guarded by one mutex (the capture queue reads
// `running` for every buffer; the contribution reports the bitrate on its own thread).
// onStateChange runs on the main thread.
#pragma once

#include "Velmora/avfeed/VelmoraLANFeedDiscovery.h"
#include "Velmora/capture/CaptureLANOutput.h"
#include "Velmora/capture/VelmoraAVState.h"
#include "base/Mutex.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

class SRTListenerContribution;

/// "srt://<host>:<port>?streamid=<path>&latency=80000", or none unless all three are known.
std::optional<std::string> srtURL(const VelmoraAVState& state);

class LANFeedCoordinator final : public CaptureLANOutput, public std::enable_shared_from_this<LANFeedCoordinator> {
public:
    static std::shared_ptr<LANFeedCoordinator> make(
        std::shared_ptr<SRTListenerContribution> contribution = nullptr,
        std::unique_ptr<VelmoraLANFeedDiscovery> discovery = nullptr);
    ~LANFeedCoordinator();

    /// Main thread, with each new state.
    std::function<void(const VelmoraAVState&)> onStateChange;

    bool running() const;
    VelmoraAVState currentState() const;
    SRTListenerContribution& contribution() { return *contribution_; }

    // What the capture fan-out sees: buffers reach the contribution only while the offer runs.
    bool isRunning() const override { return running(); }
    VelmoraAVState state() const override { return currentState(); }
    void setOnStateChange(std::function<void(VelmoraAVState)> callback) override;
    void appendVideo(const PixelBufferRef& image, MediaTime presentationTime) override;
    void appendAudio(const SampleBufferRef& buffer, bool muted) override;

    /// Safe at any time; a second stop does nothing.
    void stop() override;
    /// The contribution's bitrate report, once a second while it serves viewers.
    void handleKbps(int kbps);

private:
    LANFeedCoordinator(std::shared_ptr<SRTListenerContribution> contribution,
                            std::unique_ptr<VelmoraLANFeedDiscovery> discovery);
    void publish(const VelmoraAVState& state);

    std::shared_ptr<SRTListenerContribution> contribution_;
    std::unique_ptr<VelmoraLANFeedDiscovery> discovery_;
    mutable Mutex mutex_;
    bool running_ VELMORA_GUARDED_BY(mutex_) = false;
    VelmoraAVState currentState_ VELMORA_GUARDED_BY(mutex_);
};

} // namespace velmora
