/*
 * Joins a player to a child display view: the player's callback pushes samples into a bounded
 * hand-off, whose delivery enqueues them on the view. Construction connects everything before
 * starting the player; destruction detaches the player first, then closes the hand-off, then
 * clears the picture. Later updates change only the view's settings.
 */
#include "Velmora/media/display/TransportPlayerView.h"

#include <QResizeEvent>

namespace velmora {

TransportPlayerView::TransportPlayerView(std::shared_ptr<TransportPlayer> p, VideoGravity videoGravity,
                                         std::function<void()> onFirstFrame, QWidget* parent)
    : QWidget(parent), player(std::move(p)), videoGravity_(videoGravity), onFirstFrame_(std::move(onFirstFrame)),
      view_(new PictureDisplayView(this))
{
    view_->setGeometry(rect());
    view_->player = player;
    view_->onFirstFrame = onFirstFrame_;
    view_->setVideoGravity(videoGravity_);

    // The view is a child of this widget and the hand-off is closed before either goes, so
    // the delivery never finds a dead view.
    handoff_ = SampleBufferHandoff::make("[TransportPlayerView]", handoffCapacity,
                                         [view = view_](const SampleBufferRef& sample) { view->enqueue(sample); });
    if (player) {
        player->setOnSampleBuffer(
            [weak = std::weak_ptr<SampleBufferHandoff>(handoff_)](const SampleBufferRef& sample) {
                // The player may outlive this widget; the weak reference makes a sample arriving
                // after the hand-off is gone a no-op.
                if (auto handoff = weak.lock()) handoff->push(sample);
            });
        // Started last, so the first sample already finds its callback.
        player->start();
    }
}

TransportPlayerView::~TransportPlayerView()
{
    // Cleared first, so no step of the teardown can signal the owner through it.
    view_->onFirstFrame = nullptr;
    if (auto shown = view_->player.lock()) shown->setOnSampleBuffer(nullptr);
    view_->player.reset();
    handoff_->close();
    view_->displayLayer().flushAndRemoveImage();
}

void TransportPlayerView::update(VideoGravity videoGravity, std::function<void()> onFirstFrame)
{
    videoGravity_ = videoGravity;
    onFirstFrame_ = std::move(onFirstFrame);
    view_->setVideoGravity(videoGravity_);
    view_->onFirstFrame = onFirstFrame_;
}

void TransportPlayerView::resizeEvent(QResizeEvent* event)
{
    view_->setGeometry(0, 0, event->size().width(), event->size().height());
}

} // namespace velmora
