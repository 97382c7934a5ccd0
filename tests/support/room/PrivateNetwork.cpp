#include "tests/support/room/PrivateNetwork.h"

#include "tests/support/ChildProcess.h"

#include <cerrno>
#include <cstring>

#include <sched.h>
#include <unistd.h>

namespace velmora::test {

std::string PrivateNetwork::enter()
{
    // Once per process: the client core's threads stay in the namespace they were started in,
    // so later tests of the same process keep to the first one.
    static bool entered = false;
    if (entered) return {};
    if (!ChildProcess::available("ip")) return "ip is not installed (iproute2)";
    // As root a network namespace is enough; elsewhere a user namespace makes it possible.
    int flags = CLONE_NEWNET;
    if (geteuid() != 0) flags |= CLONE_NEWUSER;
    if (unshare(flags) != 0) return std::string("cannot make a network namespace here (unshare: ") + std::strerror(errno) + ")";
    const std::string setup = std::string("ip link set lo up && ip link add vm0 type veth peer name vm1 && ") +
                              "ip addr add " + address + "/24 dev vm0 && ip link set vm0 up && ip link set vm1 up";
    const auto status = ChildProcess::run({"sh", "-c", setup}, {}, std::chrono::seconds(20));
    if (!status || *status != 0) return "cannot set up the namespace's interfaces (" + setup + ")";
    entered = true;
    return {};
}

} // namespace velmora::test
