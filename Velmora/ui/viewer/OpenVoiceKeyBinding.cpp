/*
 * Copies the controller's state into one member on each read, and passes the player on without
 * owning it.
 */
#include "Velmora/ui/viewer/OpenVoiceKeyBinding.h"

#include "Velmora/media/SRTPlayer.h"

namespace velmora {

const OpenVoiceState& OpenVoiceKeyBinding::state() const
{
    // Values are positional, so their order must match OpenVoiceState. The next call overwrites
    // what an earlier reference shows.
    state_ = OpenVoiceState{voice_->status(),  voice_->joined(),   voice_->available(),       voice_->connecting(),
                            voice_->muted(),   voice_->cameraOn(), voice_->cameraAvailable(), voice_->processing()};
    return state_;
}

void OpenVoiceKeyBinding::join(const std::string& name, SRTPlayer* player)
{
    voice_->join(name, player ? player->weak_from_this() : std::weak_ptr<SRTPlayer>());
}

} // namespace velmora
