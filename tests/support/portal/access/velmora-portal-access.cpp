// The desktop's access prompt, answered without a user: a stand-in for the dialog backend
// (org.freedesktop.impl.portal.Access) that the real xdg-desktop-portal calls when an
// application asks for the camera.
//
//   velmora-portal-access --name BUS_NAME --answer grant|deny|other|never
//
// Prints "ready" once it owns BUS_NAME, then "asked <title>" for every prompt it answers
// (so a test can count prompts). "never" leaves every prompt unanswered, like a user who
// walks away. Runs until SIGTERM or SIGINT.
#include <systemd/sd-bus.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopRequested = 0;
int answerCode = 0; // -1: never answer
std::vector<sd_bus_message*> unanswered;

int accessDialog(sd_bus_message* m, void*, sd_bus_error*)
{
    const char *handle = nullptr, *appID = nullptr, *parent = nullptr, *title = nullptr, *subtitle = nullptr,
               *body = nullptr;
    if (const int r = sd_bus_message_read(m, "osssss", &handle, &appID, &parent, &title, &subtitle, &body); r < 0) {
        return r;
    }
    std::printf("asked %s\n", title ? title : "");
    std::fflush(stdout);
    if (answerCode < 0) {
        unanswered.push_back(sd_bus_message_ref(m));
        return 1;
    }
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_return(m, &reply);
    if (r >= 0) r = sd_bus_message_append(reply, "u", std::uint32_t(answerCode));
    if (r >= 0) r = sd_bus_message_append(reply, "a{sv}", 0);
    if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 1;
}

const sd_bus_vtable accessVTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("AccessDialog", "osssssa{sv}", "ua{sv}", accessDialog, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

} // namespace

int main(int argc, char** argv)
{
    std::string name, answer = "grant";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--name") == 0) name = argv[i + 1];
        else if (std::strcmp(argv[i], "--answer") == 0) answer = argv[i + 1];
    }
    if (name.empty()) {
        std::fprintf(stderr, "usage: %s --name BUS_NAME --answer grant|deny|other|never\n", argv[0]);
        return 2;
    }
    if (answer == "grant") answerCode = 0;
    else if (answer == "deny") answerCode = 1;
    else if (answer == "other") answerCode = 2;
    else if (answer == "never") answerCode = -1;
    else {
        std::fprintf(stderr, "unknown answer %s\n", answer.c_str());
        return 2;
    }
    std::signal(SIGTERM, [](int) { stopRequested = 1; });
    std::signal(SIGINT, [](int) { stopRequested = 1; });

    sd_bus* bus = nullptr;
    int r = sd_bus_open_user(&bus);
    if (r >= 0) {
        r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/portal/desktop",
                                     "org.freedesktop.impl.portal.Access", accessVTable, nullptr);
    }
    if (r >= 0) r = sd_bus_request_name(bus, name.c_str(), 0);
    if (r < 0) {
        std::fprintf(stderr, "velmora-portal-access: %s\n", std::strerror(-r));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    while (!stopRequested) {
        r = sd_bus_process(bus, nullptr);
        if (r < 0) break;
        if (r == 0) sd_bus_wait(bus, 200'000); // wakes at least every 200 ms to see a stop
    }
    for (auto* m : unanswered) sd_bus_message_unref(m);
    sd_bus_flush_close_unref(bus);
    return 0;
}
