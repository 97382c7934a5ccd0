/*
 * Writes one log line naming whepURL, and returns without opening a connection.
 */
#include "Velmora/media/WHEPPlayer.h"

#include "base/Log.h"

namespace velmora {

void WHEPPlayer::start()
{
    log::line("[WHEPPlayer] not implemented in v1 (SRT-only). URL=" + whepURL);
}

} // namespace velmora
