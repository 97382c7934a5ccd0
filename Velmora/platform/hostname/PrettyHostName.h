// The name the user gave the machine (spaces, apostrophes and all), as systemd-hostnamed
// serves it on the system bus.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velmora {

class PrettyHostName {
public:
    /// The PrettyHostname property of org.freedesktop.hostname1; none when there is no system
    /// bus (DBUS_SYSTEM_BUS_ADDRESS when set), no hostnamed on it, no answer within `timeout`,
    /// or the name is empty.
    static std::optional<std::string> fromHostnamed(std::chrono::milliseconds timeout = std::chrono::seconds(1));
};

} // namespace velmora
