#include "Velmora/platform/hostname/PrettyHostName.h"

#include "Velmora/platform/dbus/BoundedBusCall.h"

namespace velmora {

std::optional<std::string> PrettyHostName::fromHostnamed(std::chrono::milliseconds timeout)
{
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return std::nullopt;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    std::optional<std::string> name;
    // Bounded as a whole, the bus's greeting included (sd-bus alone waits 90 s for a bus that
    // takes the connection and never answers): hostnamed is started on demand.
    int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.hostname1", "/org/freedesktop/hostname1",
                                           "org.freedesktop.DBus.Properties", "Get");
    if (r >= 0) r = sd_bus_message_append(call, "ss", "org.freedesktop.hostname1", "PrettyHostname");
    if (r >= 0) r = boundedBusCall(bus, call, timeout, -1, &error, &reply);
    const char* value = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "v", "s", &value);
    if (r >= 0 && value && *value) name = value;
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
    sd_bus_error_free(&error);
    closeBus(bus);
    return name;
}

} // namespace velmora
