/*
 * Runs a camera on a serial queue and passes its frames to a local video track made by the room
 * client. Starts and stops take a new run number on the caller's thread before their work is
 * queued, and queued work compares its number to learn whether it is still wanted. The camera sits
 * in a Worker shared with the queued tasks, so it can outlive the sender until the last task has
 * stopped it.
 */
#include "Velmora/calls/ReturnVideoSender.h"

#include "Velmora/calls/TalkbackError.h"
#include "base/DispatchQueue.h"
#include "base/Log.h"
#include "base/MainQueue.h"

namespace velmora {

struct ReturnVideoSender::Worker {
    explicit Worker(std::unique_ptr<ReturnCamera> c) : camera(std::move(c)) {}

    void stop()
    {
        // Makes a repeated stop harmless: stopCapture() followed by the destructor queues two
        // stops, and the second finds nothing running.
        if (!capturing) return;
        camera->stop();
        capturing = false;
        log::system("[OpenVoice] camera off");
    }

    std::unique_ptr<ReturnCamera> camera;
    bool capturing = false; // on queue
    // Declared last, so destroyed first: when the last queued task lets the worker go, the
    // queue closes from its own thread before the camera goes.
    DispatchQueue queue{"velmora.voice.video"};
};

std::shared_ptr<ReturnVideoSender> ReturnVideoSender::create(RoomClient& room, std::unique_ptr<ReturnCamera> camera)
{
    auto track = room.makeVideoTrack(trackName, RoomTrackSource::camera, width, height, framesPerSecond);
    return std::shared_ptr<ReturnVideoSender>(new ReturnVideoSender(std::move(track), std::move(camera)));
}

ReturnVideoSender::ReturnVideoSender(std::shared_ptr<RoomLocalVideoTrack> track, std::unique_ptr<ReturnCamera> camera)
    : track_(std::move(track)), worker_(camera ? std::make_shared<Worker>(std::move(camera)) : nullptr)
{
}

ReturnVideoSender::~ReturnVideoSender()
{
    // The reference is taken first because the capture below empties worker_; the task then owns
    // the Worker and with it the queue it runs on.
    if (!worker_) return;
    // The last task holds the worker: the camera stops, and the worker goes, on the queue.
    auto& queue = worker_->queue;
    queue.async([worker = std::move(worker_)] { worker->stop(); });
}

void ReturnVideoSender::startCapture(std::function<void(Result<void>)> done)
{
    if (!worker_ || !track_) {
        MainQueue::post([done = std::move(done)] { done(makeError(TalkbackError::audioUnavailable)); });
        return;
    }
    const auto ticket = run_.advance();
    std::weak_ptr<ReturnVideoSender> weak = weak_from_this();
    worker_->queue.async([worker = worker_, weak, ticket, done = std::move(done)]() mutable {
        {
            // The strong reference ends with this block, so a slow camera start does not keep the
            // sender alive.
            auto self = weak.lock();
            if (!self || !self->run_.isCurrent(ticket)) return; // overtaken before it ran
        }
        Result<void> started;
        // A camera that already runs is not started again; the newer start reports the session in
        // use.
        if (!worker->capturing) {
            started = worker->camera->start([weak](const RoomVideoFrame& frame) {
                if (auto self = weak.lock()) self->captureOutput(frame);
            });
            worker->capturing = started.ok();
            if (started) log::system("[return] LiveKit camera on");
        }
        auto session = started ? worker->camera->session() : nullptr;
        MainQueue::post([weak, ticket, started = std::move(started), session = std::move(session),
                         done = std::move(done)]() mutable {
            auto self = weak.lock();
            // Checked again on the main thread, since the run may have advanced while the camera
            // was starting.
            if (!self || !self->run_.isCurrent(ticket)) return; // a stop or a newer start came
            self->session_ = std::move(session);
            done(std::move(started));
        });
    });
}

void ReturnVideoSender::stopCapture()
{
    if (!worker_) return;
    // Advancing first makes queued starts and unreported results stale at once, before the queue
    // reaches the stop.
    run_.advance();
    session_.reset();
    worker_->queue.async([worker = worker_] { worker->stop(); });
}

void ReturnVideoSender::captureOutput(const RoomVideoFrame& frame)
{
    if (track_) track_->captureFrame(frame);
}

} // namespace velmora
