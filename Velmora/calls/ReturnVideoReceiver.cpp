/*
 * Holds one remote video track and counts the frames it delivers. setTrack() moves the frame
 * handler from the old track to the new one; the handler writes count, size and time under the
 * mutex. arrived() copies them out under the same lock, and the totals carry over when the track
 * is replaced.
 */
#include "Velmora/calls/ReturnVideoReceiver.h"

namespace velmora {

std::shared_ptr<ReturnVideoReceiver> ReturnVideoReceiver::create()
{
    return std::shared_ptr<ReturnVideoReceiver>(new ReturnVideoReceiver());
}

ReturnVideoReceiver::~ReturnVideoReceiver()
{
    if (track_) track_->setFrameHandler({});
}

ReturnVideoReceiver::Arrived ReturnVideoReceiver::arrived() const
{
    MutexLock lock(mutex_);
    return arrived_;
}

void ReturnVideoReceiver::setTrack(std::shared_ptr<RoomRemoteTrack> track)
{
    if (track == track_) return;
    if (track_) track_->setFrameHandler({});
    track_ = std::move(track);
    if (track_) {
        // A weak reference, so the handler stored in the track does not keep this receiver alive.
        std::weak_ptr<ReturnVideoReceiver> weak = weak_from_this();
        track_->setFrameHandler([weak](const RoomVideoFrame& frame) {
            auto self = weak.lock();
            if (!self) return;
            MutexLock lock(self->mutex_);
            self->arrived_.width = frame.width;
            self->arrived_.height = frame.height;
            self->arrived_.timestampMicros = frame.timestampMicros;
            ++self->arrived_.frames;
        });
    }
    if (onChange) onChange();
}

} // namespace velmora
