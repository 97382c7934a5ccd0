#include "Velmora/calls/ReturnVideoSender.h"

#include "Velmora/calls/TalkbackError.h"
#include "base/Log.h"

namespace velmora {

std::shared_ptr<ReturnVideoSender> ReturnVideoSender::create(RoomClient& room, std::unique_ptr<ReturnCamera> camera)
{
    auto track = room.makeVideoTrack(trackName, RoomTrackSource::camera, width, height, framesPerSecond);
    return std::shared_ptr<ReturnVideoSender>(new ReturnVideoSender(std::move(track), std::move(camera)));
}

ReturnVideoSender::ReturnVideoSender(std::shared_ptr<RoomLocalVideoTrack> track, std::unique_ptr<ReturnCamera> camera)
    : track_(std::move(track)), camera_(std::move(camera))
{
}

ReturnVideoSender::~ReturnVideoSender() { stopCapture(); }

Result<void> ReturnVideoSender::startCapture()
{
    if (!camera_ || !track_) return makeError(TalkbackError::audioUnavailable);
    std::weak_ptr<ReturnVideoSender> weak = weak_from_this();
    auto started = queue_.sync([&]() -> Result<void> {
        if (capturing_) return {};
        auto result = camera_->start([weak](const RoomVideoFrame& frame) {
            if (auto self = weak.lock()) self->captureOutput(frame);
        });
        capturing_ = result.ok();
        return result;
    });
    if (started) log::system("[return] LiveKit camera on");
    return started;
}

void ReturnVideoSender::stopCapture()
{
    const bool stopped = queue_.sync([this] {
        if (!capturing_) return false;
        camera_->stop();
        capturing_ = false;
        return true;
    });
    if (stopped) log::system("[OpenVoice] camera off");
}

void ReturnVideoSender::captureOutput(const RoomVideoFrame& frame)
{
    if (track_) track_->captureFrame(frame);
}

} // namespace velmora
