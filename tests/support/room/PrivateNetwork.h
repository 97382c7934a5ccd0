// A network of the test's own for WebRTC on one machine. The room client core gathers host
// candidates only on real interfaces (never on loopback), so a test that carries media through
// the room stand-in moves itself into a fresh network namespace with its loopback up and one
// veth pair, `address` on one end. Both peers and the stand-in then reach each other on that
// address, and no packet can leave the namespace.
//
// Call enter() first thing in a test, before any thread of the process exists that will open
// sockets (the namespace is the calling thread's, inherited by the threads and processes it
// starts later). One namespace per test process: later calls keep to the first.
#pragma once

#include <string>

namespace velmora::test {

class PrivateNetwork {
public:
    /// The address the namespace's veth end carries, and the prefix candidates must start with.
    static constexpr const char* address = "10.77.0.1";
    static constexpr const char* prefix = "10.77.0.";

    /// Moves the calling thread into a new namespace and sets it up (once per process). Empty on
    /// success, else why not (no privilege to make a namespace, no `ip`): the test skips with it.
    static std::string enter();
};

} // namespace velmora::test
