// Whether a server listens on a Unix socket yet.
#pragma once

#include <cstring>
#include <filesystem>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora::test {

/// True once a connection to `path` is accepted. A daemon's socket file appears when it is
/// bound, a moment before it listens: a client that comes in between is refused, so waiting
/// for the file alone races with the daemon on a busy machine.
inline bool unixSocketListens(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof(address.sun_path)) return false;
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return accepted;
}

} // namespace velmora::test
