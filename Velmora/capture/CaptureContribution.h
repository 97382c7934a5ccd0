// What the capture fan-out needs of the live SRT contribution (SRTContribution): the
// life-cycle calls its owner makes and the two buffer entry points it feeds.
//
// start/reconfigure/stop/updateVideoState are called from the owner's thread; the appends
// on the capture queue, for every buffer, whether or not a stream runs (a contribution
// that is not running ignores them). onStopped is called on the main queue when the
// contribution gives up on a stream by itself.
#pragma once

#include "Velmora/media/SRTConfig.h"
#include "Velmora/platform/CaptureDevice.h"
#include "base/Error.h"
#include "mediatypes/CaptureVideoOrientation.h"
#include "mediatypes/SampleBuffer.h"

#include <functional>
#include <optional>
#include <string>

namespace velmora {

class CaptureContribution {
public:
    virtual ~CaptureContribution() = default;

    virtual Result<void> start(const SRTConfig& config, CaptureVideoOrientation orientation,
                               CaptureDevicePosition position) = 0;
    /// start() without holding the caller: `done` gets its outcome on the main queue. The
    /// default starts at once and reports at once (contributions whose start is quick).
    virtual void startAsync(const SRTConfig& config, CaptureVideoOrientation orientation,
                            CaptureDevicePosition position, std::function<void(Result<void>)> done)
    {
        done(start(config, orientation, position));
    }
    /// Applies a new quality to the running stream; `captureChange` switches the capture to
    /// the new format when the size or rate changes.
    virtual Result<void> reconfigure(const SRTConfig& config, std::function<Result<void>()> captureChange) = 0;
    virtual void stop() = 0;
    virtual void updateVideoState(CaptureVideoOrientation orientation, CaptureDevicePosition position,
                                  std::optional<std::string> cameraID) = 0;
    virtual void appendVideo(const SampleBufferRef& buffer) = 0;
    virtual void appendAudio(const SampleBufferRef& buffer, bool muted) = 0;
    virtual void setOnStopped(std::function<void()> onStopped) = 0;
    /// Whether the running stream has put its first pictures or sound on the wire (tables
    /// alone do not count); a contribution that
    /// cannot tell answers true. Read on the main thread, never waits.
    virtual bool hasSentFirstPacket() { return true; }
};

} // namespace velmora
