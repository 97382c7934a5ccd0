// A D-Bus method call whose whole wait is bounded, for every sd-bus client of the app.
//
// sd_bus_call bounds only the call: on a connection whose greeting has not finished, it first
// waits for the bus to take the connection, for sd-bus's own 90 s whatever timeout it was
// given. A bus that accepts the connection and never answers (a hung session bus) then held the
// asking thread that long, and whatever joined that thread at the app's end held the quit.
// boundedBusCall sends the call and drives the bus itself until the reply, the deadline or a
// cancel.
//
// Threads: the bus's own thread, as for sd_bus_call; never from inside one of the bus's
// callbacks (the bus is processed here).
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>

namespace velmora {

/// Calls `call` on `bus` and waits for its reply at most `timeout` in all (the bus's greeting
/// included), and no longer once `cancel` (a file descriptor; -1 for none) is readable. As
/// sd_bus_call: 1 with the reply in `*reply` (when not null; the caller unrefs it), or a
/// negative errno with `error` set when the bus answered with an error; -ETIMEDOUT when the
/// time ran out, -ECANCELED on the cancel. Messages of other senders that arrive meanwhile
/// are dispatched to their handlers, as sd_bus_process does.
int boundedBusCall(sd_bus* bus, sd_bus_message* call, std::chrono::milliseconds timeout, int cancel,
                   sd_bus_error* error, sd_bus_message** reply);

/// Lets a connection go: flushed first only when the bus took it (a flush on a connection
/// whose greeting never finished waits for sd-bus's 90 s); null does nothing.
void closeBus(sd_bus* bus);

} // namespace velmora
