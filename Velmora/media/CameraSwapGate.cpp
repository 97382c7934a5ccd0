/*
 * The flag and the stored time together encode the gate's state: flag set means waiting for a
 * picture, a stored time means waiting for sound, neither means open. Calling close() again in any
 * state restarts the wait.
 */
#include "Velmora/media/CameraSwapGate.h"

namespace velmora {

void CameraSwapGate::close()
{
    std::lock_guard lock(mutex_);
    awaitingFirstPostSwapVideo_ = true;
    postSwapVideoPTS_.reset();
}

void CameraSwapGate::open()
{
    std::lock_guard lock(mutex_);
    awaitingFirstPostSwapVideo_ = false;
    postSwapVideoPTS_.reset();
}

std::optional<MediaTime> CameraSwapGate::notePicture(MediaTime presentationTime)
{
    std::lock_guard lock(mutex_);
    if (!awaitingFirstPostSwapVideo_) return std::nullopt;
    awaitingFirstPostSwapVideo_ = false;
    postSwapVideoPTS_ = presentationTime;
    return presentationTime;
}

bool CameraSwapGate::admitsAudio(MediaTime presentationTime)
{
    std::lock_guard lock(mutex_);
    if (awaitingFirstPostSwapVideo_) return false;
    if (postSwapVideoPTS_) {
        if (presentationTime < *postSwapVideoPTS_) return false;
        // The limit goes with the first buffer that reaches it, so a later buffer with an earlier
        // time would pass.
        postSwapVideoPTS_.reset();
    }
    return true;
}

bool CameraSwapGate::awaitingFirstPostSwapVideo() const
{
    std::lock_guard lock(mutex_);
    return awaitingFirstPostSwapVideo_;
}

std::optional<MediaTime> CameraSwapGate::postSwapVideoPTS() const
{
    std::lock_guard lock(mutex_);
    return postSwapVideoPTS_;
}

} // namespace velmora
