// The Midnight views' display settings kept in step with the desktop: reduce motion follows
// the desktop's "enable-animations" (org.gnome.desktop.interface) through the settings
// portal, read once at start and again whenever the desktop reports a change; without a
// portal answer it stays off. Reduce transparency has no desktop setting here and stays off.
//
// The first read is asked on the portal connection's thread (a portal started on demand or a
// stuck one would hold up the window): until it answers, within `timeout`, reduce motion is
// off, and the answer reaches the observers like any change.
//
// Main thread: construction (which returns at once), current() and the observers, which are
// told on the main thread after a change.
#pragma once

#include "Velmora/ui/midnight/MidnightDisplaySettings.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>

namespace velmora {

class DesktopPortalConnection;
class PortalSettings;

class DesktopDisplaySettings {
public:
    /// `portal` must outlive this object.
    explicit DesktopDisplaySettings(DesktopPortalConnection& portal,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(2));
    ~DesktopDisplaySettings();

    const MidnightDisplaySettings& current() const { return current_; }
    /// Calls `changed` on the main thread after the settings have changed. Returns a token.
    int addObserver(std::function<void()> changed);
    void removeObserver(int token);

private:
    void apply(std::optional<bool> enableAnimations);

    MidnightDisplaySettings current_;
    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 1;
    // Outlives nothing it posts to: posts hold a weak reference to this flag.
    std::shared_ptr<DesktopDisplaySettings*> self_;
    std::shared_ptr<PortalSettings> animations_; // shared with the first read while it runs
};

} // namespace velmora
