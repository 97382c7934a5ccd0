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

void ReturnVideoReceiver::setTrack(std::shared_ptr<RoomRemoteTrack> track)
{
    if (track == track_) return;
    if (track_) track_->setFrameHandler({});
    track_ = std::move(track);
    if (track_) {
        std::weak_ptr<ReturnVideoReceiver> weak = weak_from_this();
        track_->setFrameHandler([weak](const RoomVideoFrame& frame) {
            auto self = weak.lock();
            if (!self) return;
            self->width_ = frame.width;
            self->height_ = frame.height;
            self->timestamp_ = frame.timestampMicros;
            ++self->frames_;
        });
    }
    if (onChange) onChange();
}

} // namespace velmora
