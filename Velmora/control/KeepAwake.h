// Keeps the computer from idling into sleep while the camera streams. The platform's holds an
// inhibitor of idle sleep (the desktop portal's, or logind's where there is no portal); tests
// use a fake.
//
// Threads: main thread only.
#pragma once

#include <string>

namespace velmora {

class KeepAwake {
public:
    virtual ~KeepAwake() = default;
    /// Starts holding the computer awake, giving `reason` to the desktop.
    virtual void begin(const std::string& reason) = 0;
    /// Lets it sleep again.
    virtual void end() = 0;
};

} // namespace velmora
