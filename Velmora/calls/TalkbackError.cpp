/*
 * Turns a TalkbackError into an Error that always carries the same fixed text.
 */
#include "Velmora/calls/TalkbackError.h"

namespace velmora {

Error makeError(TalkbackError error)
{
    switch (error) {
    case TalkbackError::audioUnavailable:
        break;
    }
    return Error{"TalkbackError", 0, "Talkback audio is unavailable on this route."};
}

} // namespace velmora
