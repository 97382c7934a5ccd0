/*
 * Wraps the sendmsg, sendmmsg and recvmsg calls so that one call moves whole messages, relying on
 * the socket to keep message boundaries instead of framing the bytes itself. The functions share
 * no state: each builds its headers on the stack, retries when a signal interrupts it and reports
 * failure through errno. Both senders pass MSG_NOSIGNAL, so a vanished peer shows as an error and
 * not as SIGPIPE. A sent descriptor stays open and owned by the caller; a received one becomes the
 * caller's to close.
 */
#include "camera-extension/client/SeqPacketSocket.h"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::camerasink {

bool sendMessage(int socket, const void* data, std::size_t size, int passFd)
{
    iovec io{const_cast<void*>(data), size};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (passFd >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(header), &passFd, sizeof(int));
    }
    for (;;) {
        const ssize_t sent = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (sent == ssize_t(size)) return true;
        if (sent < 0 && errno == EINTR) continue;
        // A short count is not a system error, so errno has to be set by hand.
        if (sent >= 0) errno = EMSGSIZE;
        return false;
    }
}

bool sendMessages(int socket, const char* bytes, const std::size_t* sizes, std::size_t count)
{
    // Headers live on the stack, so long runs are split: 40 messages go as 16, 16 and 8.
    constexpr std::size_t perCall = 16;
    std::size_t done = 0;
    while (done < count) {
        mmsghdr headers[perCall] = {};
        iovec io[perCall];
        const std::size_t batch = std::min(perCall, count - done);
        for (std::size_t i = 0; i < batch; ++i) {
            io[i] = {const_cast<char*>(bytes), sizes[done + i]};
            bytes += sizes[done + i];
            headers[i].msg_hdr.msg_iov = &io[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        std::size_t sent = 0;
        while (sent < batch) {
            // The kernel may accept only part of the batch; the next pass resumes at the first
            // unsent header.
            const int n = ::sendmmsg(socket, headers + sent, unsigned(batch - sent), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            // Messages accepted before the failure stay sent, and the caller is not told how many.
            if (n <= 0) return false;
            sent += std::size_t(n);
        }
        done += batch;
    }
    return true;
}

ssize_t receiveMessage(int socket, void* buffer, std::size_t size, int* receivedFd, int flags)
{
    *receivedFd = -1;
    iovec io{buffer, size};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    // Room for four descriptors although one is expected, so that surplus ones arrive and can be
    // closed below.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t received;
    do {
        received = ::recvmsg(socket, &message, MSG_CMSG_CLOEXEC | flags);
    } while (received < 0 && errno == EINTR);
    if (received < 0) return -1;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts the header too: with a 16-byte header, a length of 24 means two 4-byte
        // descriptors.
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            if (*receivedFd < 0) *receivedFd = fd;
            else ::close(fd); // one descriptor per message; more is a peer's mistake
        }
    }
    // Checked after the loop because descriptors from a truncated message are already open in this
    // process.
    if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) {
        // A message larger than any we send: not ours to read.
        if (*receivedFd >= 0) ::close(*receivedFd);
        *receivedFd = -1;
        // Set after the close, which could overwrite errno.
        errno = EMSGSIZE;
        return -1;
    }
    return received;
}

} // namespace velmora::camerasink
