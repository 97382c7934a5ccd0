// The Midnight views' display settings kept in step with the desktop: reduce motion follows
// the desktop's "enable-animations" (org.gnome.desktop.interface) through the settings
// portal, read once at start and again whenever the desktop reports a change; without a
// portal answer it stays off. Reduce transparency has no desktop setting here and stays off.
//
// Main thread: construction (which waits up to `timeout` for the portal), current() and the
// observers, which are told on the main thread after a change.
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
    std::unique_ptr<PortalSettings> animations_;
};

} // namespace velmora
