// The desktop's settings without a desktop: a stand-in for the settings backend
// (org.freedesktop.impl.portal.Settings) that the real xdg-desktop-portal reads from.
//
//   velmora-portal-settings --name BUS_NAME --animations true|false|none
//
// Holds one setting, org.gnome.desktop.interface enable-animations ("none": the desktop has
// no such setting). Prints "ready" once it owns BUS_NAME. Reads commands on standard input:
// "set true" or "set false" changes the value and sends SettingChanged, then prints "changed".
// Runs until SIGTERM, SIGINT or the end of its input.
#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace {

constexpr const char* objectPath = "/org/freedesktop/portal/desktop";
constexpr const char* implInterface = "org.freedesktop.impl.portal.Settings";
constexpr const char* settingNamespace = "org.gnome.desktop.interface";
constexpr const char* settingKey = "enable-animations";

volatile std::sig_atomic_t stopRequested = 0;
// Otherwise 0 or 1, passed as it stands to sd-bus as the D-Bus boolean.
int animations = -1; // -1: no such setting

// Consumes the pattern array of a ReadAll call. "org.gnome.*" matches by the prefix "org.gnome.",
// and "*" alone leaves an empty prefix that matches everything, while "org.gnome" without the star
// matches nothing here because the names must then be equal.
bool namespaceWanted(sd_bus_message* m)
{
    // An empty list asks for everything; an entry may end in "*" to match a prefix.
    int r = sd_bus_message_enter_container(m, 'a', "s");
    if (r < 0) return false;
    bool any = false, wanted = false;
    const char* pattern = nullptr;
    // Runs to the end even after a match, because a container can only be left once all of it has
    // been read.
    while (sd_bus_message_read_basic(m, 's', &pattern) > 0) {
        any = true;
        std::string p(pattern);
        if (!p.empty() && p.back() == '*') wanted |= std::string(settingNamespace).starts_with(p.substr(0, p.size() - 1));
        else wanted |= p == settingNamespace;
    }
    sd_bus_message_exit_container(m);
    return !any || wanted;
}

// Builds the reply by hand, as the nested array may have no entry. Each step runs only if the one
// before succeeded, so r keeps the first error. When the namespace is not asked for, or there is
// no setting, the caller gets an empty array and not an error.
int readAll(sd_bus_message* m, void*, sd_bus_error*)
{
    const bool wanted = namespaceWanted(m) && animations >= 0;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_open_container(reply, 'a', "{sa{sv}}");
    if (r >= 0 && wanted) {
        r = sd_bus_message_open_container(reply, 'e', "sa{sv}");
        if (r >= 0) r = sd_bus_message_append(reply, "s", settingNamespace);
        // The 1 is the number of dictionary entries; the key, the variant's type and its value
        // follow.
        if (r >= 0) r = sd_bus_message_append(reply, "a{sv}", 1, settingKey, "b", animations);
        if (r >= 0) r = sd_bus_message_close_container(reply);
    }
    if (r >= 0) r = sd_bus_message_close_container(reply);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    // Drops this function's own reference, whether or not the message was sent.
    sd_bus_message_unref(reply);
    // A positive result tells sd-bus the call is handled, the reply having been sent above.
    return r < 0 ? r : 1;
}

int read(sd_bus_message* m, void*, sd_bus_error* error)
{
    const char *ns = nullptr, *key = nullptr;
    if (const int r = sd_bus_message_read(m, "ss", &ns, &key); r < 0) return r;
    // Names are compared whole here, without the wildcards ReadAll accepts. With animations at -1
    // even the right pair is not found.
    if (animations < 0 || std::strcmp(ns, settingNamespace) != 0 || std::strcmp(key, settingKey) != 0) {
        // Fills in the error and returns a negative code, from which sd-bus makes the error reply.
        return sd_bus_error_set(error, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
    }
    return sd_bus_reply_method_return(m, "v", "b", animations);
}

int version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*)
{
    return sd_bus_message_append(reply, "u", std::uint32_t(1));
}

const sd_bus_vtable settingsVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("ReadAll", "as", "a{sa{sv}}", readAll, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Read", "ss", "v", read, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("SettingChanged", "ssv", 0),
    SD_BUS_PROPERTY("version", "u", version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END,
};

// Carries out one input line, given without its newline. The signal goes out even if the value
// stays the same, and after a start with "none" the first set brings the setting into being.
void command(sd_bus* bus, const std::string& line)
{
    if (line != "set true" && line != "set false") {
        std::printf("unknown %s\n", line.c_str());
        std::fflush(stdout);
        return;
    }
    // Stored before the signal is sent, so a Read made in answer to it returns the new value.
    animations = line == "set true" ? 1 : 0;
    sd_bus_emit_signal(bus, objectPath, implInterface, "SettingChanged", "ssv", settingNamespace, settingKey, "b",
                       animations);
    // Written out before "changed" is printed, so a test that sees the line knows the signal has
    // left this process.
    sd_bus_flush(bus);
    std::printf("changed\n");
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    std::string name, value = "true";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--name") == 0) name = argv[i + 1];
        else if (std::strcmp(argv[i], "--animations") == 0) value = argv[i + 1];
    }
    if (name.empty() || (value != "true" && value != "false" && value != "none")) {
        std::fprintf(stderr, "usage: %s --name BUS_NAME --animations true|false|none\n", argv[0]);
        return 2;
    }
    // Settled before the name is requested, so the first call already gets the value from the
    // command line.
    animations = value == "none" ? -1 : value == "true" ? 1 : 0;
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::signal(SIGINT, [](int) { stopRequested = 1; });

    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, objectPath, implInterface, settingsVTable, nullptr);
    // Requested last, once the object can answer; a name already owned elsewhere is an error, as
    // no flag asks to queue.
    if (r >= 0) r = sd_bus_request_name(bus, name.c_str(), 0);
    if (r < 0) {
        std::fprintf(stderr, "velmora-portal-settings: %s\n", std::strerror(-r));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::string pending;
    bool inputOpen = true;
    while (!stopRequested && inputOpen) {
        // Handles everything sd-bus has queued before sleeping, since messages already read from
        // the socket would not wake poll.
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) break;
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0}};
        if (poll(fds, 2, 200) < 0) continue; // wakes at least every 200 ms to see a stop
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[256];
            // The leading colons pick the POSIX call, as read is also the name of the bus handler
            // above.
            const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (n <= 0) {
                // Text still waiting for its newline is dropped here, not run as a command.
                inputOpen = false;
                break;
            }
            // A read can end in the middle of a line or bring several, so the bytes gather here
            // until a newline completes a command.
            pending.append(buffer, std::size_t(n));
            // With "set true\nset" pending, end is 8: the command gets those 8 characters, 9 are
            // erased with the newline, and "set" waits for the next read.
            for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
                command(bus, pending.substr(0, end));
        }
    }
    sd_bus_flush_close_unref(bus);
    return 0;
}
