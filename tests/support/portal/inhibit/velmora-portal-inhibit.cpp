// A stand-in for the desktop's inhibit backend (org.freedesktop.impl.portal.Inhibit) that the
// real xdg-desktop-portal hands its Inhibit calls to.
//
//   velmora-portal-inhibit --name BUS_NAME
//
// Prints "ready" once it owns BUS_NAME, then one line per event:
//   "inhibit flags=F reason=R"  for each Inhibit (its request object exported)
//   "closed"                    when the portal closes that request
// Runs until SIGTERM, SIGINT or the end of its input.
#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace {

constexpr const char* objectPath = "/org/freedesktop/portal/desktop";

// The signal handlers do nothing but set this flag, and the main loop tests it between polls, so
// no bus or stdio call ever runs inside a handler.
volatile std::sig_atomic_t stopRequested = 0;
std::map<std::string, sd_bus_slot*> requests; // request object -> its vtable

// Flushed line by line: stdout into a pipe is block buffered, and a test waiting for an event
// would otherwise not see it until exit.
void report(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// One handler serves every request object, so the object path of the call tells which request is
// closing. Dropping the slot takes the object off the bus. A path missing from the map still gets
// its empty reply but prints nothing.
int closeRequest(sd_bus_message* m, void*, sd_bus_error*)
{
    const std::string path = sd_bus_message_get_path(m);
    if (auto it = requests.find(path); it != requests.end()) {
        sd_bus_slot_unref(it->second);
        requests.erase(it);
        report("closed");
    }
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable requestVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", closeRequest, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

int inhibit(sd_bus_message* m, void*, sd_bus_error*)
{
    const char *handle = nullptr, *appId = nullptr, *window = nullptr;
    std::uint32_t flags = 0;
    // Reads only the first four arguments of "ossua{sv}", which leaves the read position at the
    // options array entered below.
    int r = sd_bus_message_read(m, "ossu", &handle, &appId, &window, &flags);
    if (r < 0) return r;
    std::string reason = "<none>";
    if ((r = sd_bus_message_enter_container(m, 'a', "{sv}")) < 0) return r;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
        const char* key = nullptr;
        if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
        if (std::strcmp(key, "reason") == 0) {
            const char* text = nullptr;
            if ((r = sd_bus_message_read(m, "v", "s", &text)) < 0) return r;
            reason = text;
        } else if ((r = sd_bus_message_skip(m, "v")) < 0) {
            // An unread variant has to be skipped, or the entry could not be left and the loop
            // would not reach the next one.
            return r;
        }
        sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    sd_bus_slot* slot = nullptr;
    // Exported before the line is printed and the reply sent, so whoever acts on either finds
    // Close already in place.
    r = sd_bus_add_object_vtable(sd_bus_message_get_bus(m), &slot, handle, "org.freedesktop.impl.portal.Request",
                                 requestVTable, nullptr);
    if (r < 0) return r;
    requests[handle] = slot;
    report("inhibit flags=" + std::to_string(flags) + " reason=" + reason);
    return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable inhibitVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ossua{sv}", "", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

int main(int argc, char** argv)
{
    std::string name;
    // Arguments are taken in pairs, and a repeated --name keeps the last value. A trailing --name
    // without a value is not looked at and ends in the usage message.
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::strcmp(argv[i], "--name") == 0) name = argv[i + 1];
    if (name.empty()) {
        std::fprintf(stderr, "usage: %s --name BUS_NAME\n", argv[0]);
        return 2;
    }
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::signal(SIGINT, [](int) { stopRequested = 1; });

    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus, nullptr, objectPath, "org.freedesktop.impl.portal.Inhibit", inhibitVTable,
                                     nullptr);
    // With no flags the request does not queue: a name that already has an owner is an error, and
    // the program exits with 1.
    if (r >= 0) r = sd_bus_request_name(bus, name.c_str(), 0);
    if (r < 0) {
        std::fprintf(stderr, "velmora-portal-inhibit: %s\n", std::strerror(-r));
        return 1;
    }
    report("ready");
    while (!stopRequested) {
        // Emptied before polling, since messages sd-bus has already read from the socket would not
        // wake poll.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) break;
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0}};
        if (poll(fds, 2, 200) < 0) continue; // wakes at least every 200 ms to see a stop
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[64];
            // What arrives is thrown away; only end of input or a read error matters, and either
            // ends the program.
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
    }
    // Each slot holds a reference to the bus, so they go before the bus itself is released.
    for (auto& [path, slot] : requests) sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus);
    return 0;
}
