// Writing a whole buffer to a file descriptor.
#pragma once

#include <string_view>

namespace velmora {

/// Writes all of `data` to `fd`, retrying short and interrupted writes. False with errno set
/// on failure.
bool writeAll(int fd, std::string_view data);

} // namespace velmora
