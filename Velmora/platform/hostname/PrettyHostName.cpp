#include "Velmora/platform/hostname/PrettyHostName.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace velmora {

std::optional<std::string> PrettyHostName::fromHostnamed(std::chrono::milliseconds timeout)
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return std::nullopt;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    char* value = nullptr;
    std::optional<std::string> name;
    // Bounded: hostnamed is started on demand and may never answer, and the thread that asks
    // must end soon so that it is not still running when the process exits.
    const auto micros = std::uint64_t(std::max<std::int64_t>(1, timeout.count())) * 1000;
    if (sd_bus_set_method_call_timeout(bus, micros) >= 0 &&
        sd_bus_get_property_string(bus, "org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                   "org.freedesktop.hostname1", "PrettyHostname", &error, &value) >= 0 &&
        value && *value)
        name = value;
    std::free(value);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return name;
}

} // namespace velmora
