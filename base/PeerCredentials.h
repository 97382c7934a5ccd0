// Who is at the other end of a connected Unix socket, as the kernel says (SO_PEERCRED): the
// local services serve only their own user, whatever the socket's file modes allow.
#pragma once

#include <optional>
#include <sys/types.h>

namespace velmora {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

/// The peer of connected Unix socket `fd`; none when the kernel cannot tell.
std::optional<PeerCredentials> peerCredentials(int fd);

/// Whether the peer of `fd` runs as this process's effective user.
bool peerIsSameUser(int fd);

} // namespace velmora
