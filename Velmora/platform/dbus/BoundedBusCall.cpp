/*
 * Sends a D-Bus call without blocking and then turns the bus by hand until the reply, the deadline
 * or a cancel ends the wait. The reply callback leaves its result in an Answer on the caller's
 * stack, which the loop checks between rounds of processing and polling. The slot is released
 * before that Answer goes out of scope, so a late reply has nowhere to write.
 */
#include "Velmora/platform/dbus/BoundedBusCall.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>

namespace velmora {
namespace {

std::uint64_t monotonicMicroseconds()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return std::uint64_t(now.tv_sec) * 1000000u + std::uint64_t(now.tv_nsec) / 1000u;
}

struct Answer {
    bool done = false;
    sd_bus_message* reply = nullptr;
};

int answered(sd_bus_message* message, void* userdata, sd_bus_error*)
{
    auto* answer = static_cast<Answer*>(userdata);
    answer->done = true;
    // sd-bus drops its own reference after the callback, so this one keeps the reply alive for
    // boundedBusCall.
    answer->reply = sd_bus_message_ref(message);
    return 0;
}

} // namespace

int boundedBusCall(sd_bus* bus, sd_bus_message* call, std::chrono::milliseconds timeout, int cancel,
                   sd_bus_error* error, sd_bus_message** reply)
{
    if (reply) *reply = nullptr;
    // At least 1 ms, because sd-bus takes a timeout of 0 as its own default.
    const std::uint64_t budget = std::uint64_t(std::max<std::int64_t>(timeout.count(), 1)) * 1000u;
    const std::uint64_t deadline = monotonicMicroseconds() + budget;
    Answer answer;
    sd_bus_slot* slot = nullptr;
    int status = sd_bus_call_async(bus, &slot, call, answered, &answer, budget);
    if (status < 0) return sd_bus_error_set_errno(error, status);
    while (!answer.done) {
        status = sd_bus_process(bus, nullptr);
        if (status < 0) break;
        // More messages may be queued, so poll is reached only when nothing is left to process.
        if (status > 0) continue;
        const std::uint64_t now = monotonicMicroseconds();
        if (now >= deadline) {
            status = -ETIMEDOUT;
            break;
        }
        std::uint64_t wake = deadline;
        std::uint64_t busWake = 0;
        // sd-bus gives an absolute CLOCK_MONOTONIC time, so it compares directly with the
        // deadline.
        if (sd_bus_get_timeout(bus, &busWake) >= 0) wake = std::min(wake, busWake);
        const int events = sd_bus_get_events(bus);
        if (events < 0) {
            status = events;
            break;
        }
        pollfd waits[2] = {{sd_bus_get_fd(bus), short(events), 0}, {cancel, POLLIN, 0}};
        // Rounded up so that poll does not wake just short and spin: 1500 microseconds left give 2
        // ms.
        const int wait = wake <= now ? 0 : int(std::min<std::uint64_t>((wake - now + 999) / 1000, 60000));
        if (::poll(waits, cancel >= 0 ? 2 : 1, wait) < 0 && errno != EINTR) {
            status = -errno;
            break;
        }
        if (cancel >= 0 && waits[1].revents != 0) {
            status = -ECANCELED;
            break;
        }
    }
    sd_bus_slot_unref(slot);
    if (!answer.done) return sd_bus_error_set_errno(error, status);
    if (const sd_bus_error* failed = sd_bus_message_get_error(answer.reply)) {
        status = sd_bus_error_copy(error, failed);
        sd_bus_message_unref(answer.reply);
        return status < 0 ? status : -EIO;
    }
    if (reply) *reply = answer.reply;
    else sd_bus_message_unref(answer.reply);
    return 1;
}

void closeBus(sd_bus* bus)
{
    if (!bus) return;
    if (sd_bus_is_ready(bus) > 0) sd_bus_flush_close_unref(bus);
    else sd_bus_close_unref(bus);
}

} // namespace velmora
