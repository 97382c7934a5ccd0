// The one talkback error a camera shows when a turn's audio cannot play.
#pragma once

#include "base/Error.h"

namespace velmora {

enum class TalkbackError { audioUnavailable };

/// "Talkback audio is unavailable on this route."
Error makeError(TalkbackError error);

} // namespace velmora
