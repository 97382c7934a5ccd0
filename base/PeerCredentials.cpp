/*
 * The kernel's record of the peer is compared with this process's effective uid, and a failed
 * lookup counts as a different user.
 */
#include "base/PeerCredentials.h"

#include <sys/socket.h>
#include <unistd.h>

namespace velmora {

std::optional<PeerCredentials> peerCredentials(int fd) {
    struct ucred credentials{};
    socklen_t size = sizeof(credentials);
    // Another size would mean the struct was not filled as declared.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 || size != sizeof(credentials)) {
        return std::nullopt;
    }
    return PeerCredentials{credentials.pid, credentials.uid, credentials.gid};
}

bool peerIsSameUser(int fd) {
    const auto peer = peerCredentials(fd);
    return peer && peer->uid == ::geteuid();
}

} // namespace velmora
