// The real live contribution behind the fan-out's CaptureContribution: forwards every call to
// an owned SRTContribution (the media library cannot know the capture interface).
#pragma once

#include "Velmora/capture/CaptureContribution.h"
#include "Velmora/media/SRTContribution.h"

#include <memory>

namespace velmora {

// Holds nothing but the pointer, so a call made here acts as if made on the contribution itself,
// and any order of calls that one needs applies here too.
class SRTCaptureContribution final : public CaptureContribution {
public:
    SRTCaptureContribution() : SRTCaptureContribution(SRTContribution::make()) {}
    // A caller that keeps its own copy of the pointer drives the same contribution as this object.
    explicit SRTCaptureContribution(std::shared_ptr<SRTContribution> contribution);

    void startAsync(const SRTConfig& config, CaptureVideoOrientation orientation, CaptureDevicePosition position,
                    std::function<void(Result<void>)> done) override;
    Result<void> start(const SRTConfig& config, CaptureVideoOrientation orientation,
                       CaptureDevicePosition position) override;
    Result<void> reconfigure(const SRTConfig& config, std::function<Result<void>()> captureChange) override;
    void stop() override;
    void updateVideoState(CaptureVideoOrientation orientation, CaptureDevicePosition position,
                          std::optional<std::string> cameraID) override;
    void appendVideo(const SampleBufferRef& buffer) override;
    void appendAudio(const SampleBufferRef& buffer, bool muted) override;
    void setOnStopped(std::function<void()> onStopped) override;
    bool hasSentFirstPacket() override { return contribution_->hasSentFirstPacket(); }

    // The reference carries no ownership: it stays valid only while this object or another holder
    // of the shared_ptr keeps the contribution alive.
    SRTContribution& contribution() { return *contribution_; }

private:
    // Set at construction and not replaced by any method, so the contribution lives at least as
    // long as this object.
    std::shared_ptr<SRTContribution> contribution_;
};

} // namespace velmora
