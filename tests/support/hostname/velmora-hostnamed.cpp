// A stand-in for systemd-hostnamed: owns org.freedesktop.hostname1 on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS) and serves its PrettyHostname property.
//
//   velmora-hostnamed --pretty NAME --ready FILE [--stall yes]
//
// Creates FILE once it owns the name. With --stall it owns the name but never answers (a
// hung service). Runs until SIGTERM or SIGINT.
#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopRequested = 0;
std::string pretty;

int prettyHostname(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
{
    return sd_bus_message_append(reply, "s", pretty.c_str());
}

const sd_bus_vtable hostnameVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("PrettyHostname", "s", prettyHostname, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_VTABLE_END};

} // namespace

int main(int argc, char** argv)
{
    std::string ready;
    bool stall = false;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--pretty") == 0) pretty = argv[i + 1];
        else if (std::strcmp(argv[i], "--ready") == 0) ready = argv[i + 1];
        else if (std::strcmp(argv[i], "--stall") == 0) stall = std::strcmp(argv[i + 1], "yes") == 0;
    }
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::signal(SIGINT, [](int) { stopRequested = 1; });

    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0 ||
        sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/hostname1", "org.freedesktop.hostname1",
                                 hostnameVTable, nullptr) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.hostname1", 0) < 0) {
        std::fprintf(stderr, "velmora-hostnamed: cannot serve org.freedesktop.hostname1\n");
        return 1;
    }
    if (!ready.empty()) {
        if (std::FILE* f = std::fopen(ready.c_str(), "w")) std::fclose(f);
    }
    while (!stopRequested && stall) usleep(100000);
    while (!stopRequested) {
        const int r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r > 0) continue;
        sd_bus_wait(bus, 100000); // wakes now and then to see a stop request
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
