// sendfile() without SIGPIPE.
#pragma once

#include <cstddef>
#include <sys/types.h>

namespace velmora {

/// sendfile(2) from `in` at `*offset` into the socket `out`, as the system call does, except
/// that a peer that has gone away gives -1 with errno EPIPE instead of SIGPIPE. send() has
/// MSG_NOSIGNAL for this; sendfile() has no flags, and SIGPIPE's default action ends the
/// process. A SIGPIPE that was already pending for the calling thread stays pending.
ssize_t quietSendFile(int out, int in, off_t* offset, std::size_t count);

} // namespace velmora
