// What CameraAblyController needs of the capture pipeline to run the live stream: whether it
// streams, start with a configuration, stop. The app's is the capture coordinator; tests use
// a fake.
#pragma once

#include "base/Error.h"

#include <optional>

namespace velmora {

struct SRTConfig;

class LiveContribution {
public:
    virtual ~LiveContribution() = default;
    /// The camera (or screen) delivers pictures.
    virtual bool isCaptureReady() const = 0;
    /// The pipeline's own streaming flag.
    virtual bool isStreaming() const = 0;
    /// Starts the contribution; an error when it cannot.
    virtual std::optional<Error> start(const SRTConfig& config) = 0;
    virtual void stop() = 0;
};

} // namespace velmora
