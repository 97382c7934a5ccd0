/*
 * Calls write until nothing is left, so empty data succeeds without a call.
 */
#include "base/WriteAll.h"

#include <cerrno>

#include <unistd.h>

namespace velmora {

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // After 3 of 10 bytes, 7 remain.
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

} // namespace velmora
