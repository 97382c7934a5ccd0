// Random ids for talkback turns, call requests and chat lines.
#pragma once

#include <string>

namespace velmora {

/// A new random (version 4) UUID string in lower case.
std::string newUUIDString();

} // namespace velmora
