#include "Velmora/control/ScreenCaptureSourceContext.h"

#include "Velmora/capture/CameraCaptureCoordinator.h"
#include "Velmora/capture/ScreenCapture.h"
#include "base/Log.h"

namespace velmora {

ScreenCaptureSourceContext::ScreenCaptureSourceContext(std::shared_ptr<ScreenCapture> capture,
                                                       std::shared_ptr<CameraCaptureCoordinator> coordinator)
    : capture_(std::move(capture)), coordinator_(std::move(coordinator))
{
}

ScreenCaptureSourceContext::~ScreenCaptureSourceContext()
{
    capture_->onReady = nullptr;
    capture_->setOnVideo(nullptr);
    capture_->setOnAudio(nullptr);
    capture_->stop();
}

void ScreenCaptureSourceContext::route(std::function<void(bool ready, bool hdr)> onReady)
{
    std::weak_ptr<CameraCaptureCoordinator> weak = coordinator_;
    // A contribution that is not running ignores what it is handed, so the capture may feed
    // it before Start and after Stop alike.
    capture_->setOnVideo([weak](const SampleBufferRef& frame) {
        if (auto coordinator = weak.lock()) coordinator->srtContribution().appendVideo(frame);
    });
    capture_->setOnAudio([weak](const SampleBufferRef& sound) {
        if (auto coordinator = weak.lock())
            coordinator->srtContribution().appendAudio(sound, coordinator->outgoingAudioMuted());
    });
    // Said when a picked screen starts and when it ends, not at every idle stop.
    capture_->onReady = [onReady = std::move(onReady), sharing = false](bool ready, bool hdr) mutable {
        if (ready != sharing) log::line(std::string("[ScreenCapture] ") + (ready ? hdr ? "sharing (HDR)" : "sharing" : "stopped"));
        sharing = ready;
        if (onReady) onReady(ready, hdr);
    };
}

void ScreenCaptureSourceContext::stop() { capture_->stop(); }

} // namespace velmora
