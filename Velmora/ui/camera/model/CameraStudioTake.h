// The studio take the camera screen's record key starts and stops: a recording of the camera
// uploaded to the studio as it runs. The app hands the screen its recording controller (the
// screen adapts it); tests hand a fake.
//
// Threads: main thread only.
#pragma once

#include <optional>
#include <string>

namespace velmora {

class CameraStudioTake {
public:
    virtual ~CameraStudioTake() = default;
    virtual bool isRecording() const = 0;
    /// Starts a take; the reason when it cannot start.
    virtual std::optional<std::string> start() = 0;
    /// Ends the running take (its upload finishes in the background).
    virtual void stop() = 0;
};

} // namespace velmora
