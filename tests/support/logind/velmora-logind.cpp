// A stand-in for logind's inhibitors: owns org.freedesktop.login1 on the system bus
// (DBUS_SYSTEM_BUS_ADDRESS) and serves Manager.Inhibit, handing out the write end of a pipe
// as the inhibitor's file descriptor, as logind hands out a FIFO's.
//
//   velmora-logind
//
// Prints "ready" once it owns the name, then one line per event:
//   "inhibit what=W who=O why=Y mode=M"  for each Inhibit
//   "released"                           when the holder closes its descriptor
// Runs until SIGTERM, SIGINT or the end of its input.
#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stopRequested = 0;
std::vector<int> held; // our read ends; a hang-up there is a release

void report(const std::string& line)
{
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

int inhibit(sd_bus_message* m, void*, sd_bus_error*)
{
    const char *what = nullptr, *who = nullptr, *why = nullptr, *mode = nullptr;
    int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
    if (r < 0) return r;
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) < 0) return -errno;
    r = sd_bus_reply_method_return(m, "h", ends[1]); // sends a copy of the descriptor
    ::close(ends[1]);
    if (r < 0) {
        ::close(ends[0]);
        return r;
    }
    held.push_back(ends[0]);
    report(std::string("inhibit what=") + what + " who=" + who + " why=" + why + " mode=" + mode);
    return 1;
}

const sd_bus_vtable managerVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

int main()
{
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::signal(SIGINT, [](int) { stopRequested = 1; });

    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r >= 0)
        r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                     managerVTable, nullptr);
    if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
    if (r < 0) {
        std::fprintf(stderr, "velmora-logind: %s\n", std::strerror(-r));
        return 1;
    }
    report("ready");
    while (!stopRequested) {
        while ((r = sd_bus_process(bus, nullptr)) > 0) {
        }
        if (r < 0) break;
        std::vector<pollfd> fds = {{STDIN_FILENO, POLLIN, 0}, {sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0}};
        for (int fd : held) fds.push_back({fd, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 200) < 0) continue; // wakes at least every 200 ms to see a stop
        if (fds[0].revents & (POLLIN | POLLHUP)) {
            char buffer[64];
            if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0) break;
        }
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLHUP | POLLERR))) continue;
            ::close(fds[i].fd);
            std::erase(held, fds[i].fd);
            report("released");
        }
    }
    for (int fd : held) ::close(fd);
    sd_bus_flush_close_unref(bus);
    return 0;
}
