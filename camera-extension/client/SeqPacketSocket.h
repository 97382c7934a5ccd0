// Whole messages over a SOCK_SEQPACKET Unix socket, with at most one file descriptor riding
// along (SCM_RIGHTS). Shared by both ends of the camera sink.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace velmora::camerasink {

/// Sends one message, with `passFd` attached when it is not -1. False with errno set on failure.
bool sendMessage(int socket, const void* data, std::size_t size, int passFd = -1);
/// Sends the messages laid end to end in `bytes` (`sizes` says where each ends) in one call:
/// a reader blocked on the socket is woken once for all of them. No descriptors ride along.
/// False with errno set when one could not be sent.
bool sendMessages(int socket, const char* bytes, const std::size_t* sizes, std::size_t count);
/// Receives one message into `buffer`; a descriptor that came with it lands in `*receivedFd`
/// (else -1; close-on-exec). Returns the message's size, 0 at end of stream, -1 on error
/// (EAGAIN when `flags` holds MSG_DONTWAIT and nothing is there).
ssize_t receiveMessage(int socket, void* buffer, std::size_t size, int* receivedFd, int flags = 0);

} // namespace velmora::camerasink
