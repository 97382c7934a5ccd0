// The desktop's default output as far as talkback cares: is it headphones?
//
// The facts come from the sound server (PipeWire: the default sink, its device's active
// output route and form factor); the decision is a plain function so it can be checked
// without one.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

struct AudioRouteFacts {
    bool hasDefaultOutput = false;
    /// The active output route's port type ("headphones", "speaker", "hdmi", ...), when the
    /// device reports routes.
    std::optional<std::string> routePortType;
    /// The active output route's name ("analog-output-headphones", ...), when known.
    std::optional<std::string> routeName;
    /// "device.form-factor" of the sink's device, or of the sink itself when it has no device.
    std::optional<std::string> formFactor;
    bool operator==(const AudioRouteFacts&) const = default;
};

/// Headphones: the active route's port type is "headphones" or "headset" (or its name says
/// headphones/headset when no type is given); with no route, the form factor "headphone" or
/// "headset". No default output: false.
bool isHeadphoneRoute(const AudioRouteFacts& facts);

/// Reads the facts of the default output and reports when they change.
class AudioRouteMonitor {
public:
    virtual ~AudioRouteMonitor() = default;
    /// The facts now; none when the sound server cannot be reached.
    virtual std::optional<AudioRouteFacts> current() = 0;
    /// Called (on the monitor's own thread) each time the default output or its active
    /// route changes. Set before start().
    std::function<void()> onChange;
    virtual bool start() = 0;
    /// No onChange runs after stop() returns.
    virtual void stop() = 0;

    /// PipeWire's registry and metadata.
    static std::unique_ptr<AudioRouteMonitor> makeDefault();
};

} // namespace velmora
