// The desktop's settings through the portal's Settings interface
// (org.freedesktop.portal.Settings): a value read on request, and a watch on its changes
// (the SettingChanged signal). Portals of interface version 2 and later answer ReadOne; older
// ones only the deprecated Read, whose answer comes wrapped once more; both read the same.
//
// Threads: read() may be called from any thread and waits for the answer; `changed` runs on
// the portal connection's thread. The watch ends with the object: once the destructor has
// returned, no `changed` is running or will run.
#pragma once

#include "Velmora/platform/portal/DesktopPortalConnection.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace velmora {

class PortalSettings {
public:
    static constexpr const char* interface = "org.freedesktop.portal.Settings";
    static constexpr const char* gnomeInterfaceNamespace = "org.gnome.desktop.interface";
    static constexpr const char* enableAnimationsKey = "enable-animations";

    /// Watches `settingNamespace key` and runs `changed` with each new value; no watch when
    /// `changed` is empty. `portal` must outlive this object.
    PortalSettings(DesktopPortalConnection& portal, std::string settingNamespace, std::string key,
                   std::function<void(const PortalValue& value)> changed);
    ~PortalSettings();
    PortalSettings(const PortalSettings&) = delete;
    PortalSettings& operator=(const PortalSettings&) = delete;

    /// The setting's value; none when no portal answers within `timeout` or the desktop has
    /// no such setting.
    std::optional<PortalValue> read(std::chrono::milliseconds timeout = std::chrono::seconds(2)) const;

private:
    DesktopPortalConnection& portal_;
    std::string namespace_;
    std::string key_;
    std::optional<std::uint64_t> watch_;
};

} // namespace velmora
