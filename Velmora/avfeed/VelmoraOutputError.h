// The one error the virtual device outputs and look-ups fail with: its message is the text
// shown to the user.
#pragma once

#include "base/Error.h"

#include <string>

namespace velmora {

inline constexpr const char* velmoraOutputErrorDomain = "VelmoraOutputError";

inline Error VelmoraOutputError(std::string message) { return Error{velmoraOutputErrorDomain, 0, std::move(message)}; }

} // namespace velmora
