/*
 * Passes each capture-side call straight to the held SRTContribution, adding no state, locking or
 * thread change of its own. Results come back as the contribution gives them, and callbacks are
 * handed over to it, so when and on which thread they run is decided there.
 */
#include "Velmora/capture/SRTCaptureContribution.h"

namespace velmora {

// Takes a share in the contribution. The pointer must not be null, since the forwarding methods
// dereference it without a check.
SRTCaptureContribution::SRTCaptureContribution(std::shared_ptr<SRTContribution> contribution)
    : contribution_(std::move(contribution))
{
}

Result<void> SRTCaptureContribution::start(const SRTConfig& config, CaptureVideoOrientation orientation,
                                           CaptureDevicePosition position)
{
    return contribution_->start(config, orientation, position);
}

void SRTCaptureContribution::startAsync(const SRTConfig& config, CaptureVideoOrientation orientation,
                                        CaptureDevicePosition position, std::function<void(Result<void>)> done)
{
    contribution_->startAsync(config, orientation, position, std::move(done));
}

// captureChange is not run here: whether and when it runs is up to the contribution, whose result
// is returned unchanged.
Result<void> SRTCaptureContribution::reconfigure(const SRTConfig& config, std::function<Result<void>()> captureChange)
{
    return contribution_->reconfigure(config, captureChange);
}

void SRTCaptureContribution::stop() { contribution_->stop(); }

void SRTCaptureContribution::updateVideoState(CaptureVideoOrientation orientation, CaptureDevicePosition position,
                                              std::optional<std::string> cameraID)
{
    contribution_->updateVideoState(orientation, position, std::move(cameraID));
}

void SRTCaptureContribution::appendVideo(const SampleBufferRef& buffer) { contribution_->appendVideo(buffer); }

void SRTCaptureContribution::appendAudio(const SampleBufferRef& buffer, bool muted)
{
    contribution_->appendAudio(buffer, muted);
}

void SRTCaptureContribution::setOnStopped(std::function<void()> onStopped)
{
    contribution_->setOnStopped(std::move(onStopped));
}

} // namespace velmora
