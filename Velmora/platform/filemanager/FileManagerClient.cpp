#include "Velmora/platform/filemanager/FileManagerClient.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <poll.h>

namespace velmora {

std::string FileManagerClient::fileURI(const std::filesystem::path& path)
{
    std::string uri = "file://";
    for (const char ch : std::filesystem::absolute(path).lexically_normal().string()) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~' || c == '/') {
            uri.push_back(ch);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

namespace {

std::uint64_t monotonicMicroseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000000u + std::uint64_t(now.tv_nsec) / 1000u;
}

struct Answer {
    bool done = false;
    std::string error; // empty: answered without an error
};

int answered(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    auto* answer = static_cast<Answer*>(userdata);
    answer->done = true;
    if (const sd_bus_error* error = sd_bus_message_get_error(message))
        answer->error = error->message ? error->message : (error->name ? error->name : "the file manager refused");
    return 0;
}

} // namespace

Result<void> FileManagerClient::showItems(const std::vector<std::filesystem::path>& files,
                                          std::chrono::milliseconds timeout, int cancel)
{
    auto fail = [](int code, const std::string& text) { return Error{"FileManager1", code, text}; };
    sd_bus* bus = nullptr;
    int status = sd_bus_open_user(&bus);
    if (status < 0) return fail(status, "no session bus");
    sd_bus_message* call = nullptr;
    sd_bus_slot* slot = nullptr;
    // Closed without a flush: a flush waits for a bus that never took the connection.
    auto finish = [&](Result<void> result) {
        sd_bus_slot_unref(slot);
        sd_bus_message_unref(call);
        sd_bus_close_unref(bus);
        return result;
    };
    status = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                            "org.freedesktop.FileManager1", "ShowItems");
    if (status >= 0) status = sd_bus_message_open_container(call, 'a', "s");
    for (const auto& file : files) {
        if (status < 0) break;
        status = sd_bus_message_append_basic(call, 's', fileURI(file).c_str());
    }
    if (status >= 0) status = sd_bus_message_close_container(call);
    if (status >= 0) status = sd_bus_message_append(call, "s", "");
    if (status < 0) return finish(fail(status, "cannot build the call"));
    // Bounded as a whole: sd_bus_call bounds only the call and waits out a bus that takes the
    // connection and never finishes its greeting (sd-bus's own 90 s); and a quit must not wait
    // at all. The bus is driven here, until the answer, the deadline or the cancel.
    const std::uint64_t budget = std::uint64_t(std::max<std::int64_t>(timeout.count(), 0)) * 1000u;
    const std::uint64_t deadline = monotonicMicroseconds() + budget;
    Answer answer;
    status = sd_bus_call_async(bus, &slot, call, answered, &answer, budget);
    if (status < 0) return finish(fail(status, "cannot send the call"));
    while (!answer.done) {
        status = sd_bus_process(bus, nullptr);
        if (status < 0) return finish(fail(status, "the session bus failed"));
        if (status > 0) continue;
        const std::uint64_t now = monotonicMicroseconds();
        if (now >= deadline) return finish(fail(-ETIMEDOUT, "the file manager did not answer"));
        std::uint64_t wake = deadline;
        std::uint64_t busWake = 0;
        if (sd_bus_get_timeout(bus, &busWake) >= 0) wake = std::min(wake, busWake);
        const int events = sd_bus_get_events(bus);
        if (events < 0) return finish(fail(events, "the session bus failed"));
        pollfd waits[2] = {{sd_bus_get_fd(bus), short(events), 0}, {cancel, POLLIN, 0}};
        const int wait = wake <= now ? 0 : int(std::min<std::uint64_t>((wake - now + 999) / 1000, 60000));
        if (::poll(waits, cancel >= 0 ? 2 : 1, wait) < 0 && errno != EINTR)
            return finish(fail(-errno, "the session bus failed"));
        if (cancel >= 0 && waits[1].revents != 0) return finish(fail(-ECANCELED, "cancelled"));
    }
    if (!answer.error.empty()) return finish(fail(-EIO, answer.error));
    return finish({});
}

} // namespace velmora
