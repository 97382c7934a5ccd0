// Shows any TransportPlayer: a PictureDisplayView filling this widget, fed with the
// player's decoded pictures on the main thread. Making the view starts the player; the
// player's owner stops it.
//
// The player decodes on its own thread; the main thread only shows pictures. When the main
// thread falls behind, the hand-off keeps the newest pictures and drops older ones (counted
// in droppedPictures()); the pictures after a drop are whole.
//
// Main thread only. A view shows one player for its life: a different player needs a new view.
#pragma once

#include "Velmora/media/TransportPlayer.h"
#include "Velmora/media/display/PictureDisplayView.h"
#include "Velmora/platform/SampleBufferHandoff.h"

#include <QWidget>

#include <functional>
#include <memory>

namespace velmora {

class TransportPlayerView : public QWidget {
public:
    /// Pictures that may wait for the main thread. One drain shows only the last picture it
    /// delivers, so a deeper queue would hold pictures nobody sees, and pooled buffers with them.
    static constexpr std::size_t handoffCapacity = 2;

    /// Makes the display view, routes the player's sample buffers to it and starts the player.
    TransportPlayerView(std::shared_ptr<TransportPlayer> player, VideoGravity videoGravity,
                        std::function<void()> onFirstFrame, QWidget* parent = nullptr);
    /// Detaches from the player (which keeps running) and removes the picture.
    ~TransportPlayerView() override;

    /// Applies new settings without touching the player; the first-frame signal is not re-armed.
    void update(VideoGravity videoGravity, std::function<void()> onFirstFrame);

    const std::shared_ptr<TransportPlayer> player;
    VideoGravity videoGravity() const { return videoGravity_; }
    PictureDisplayView* displayView() const { return view_; }
    /// Pictures dropped because the main thread fell behind, since the view was made.
    std::uint64_t droppedPictures() const { return handoff_->dropped(); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    VideoGravity videoGravity_;
    std::function<void()> onFirstFrame_;
    PictureDisplayView* view_;
    std::shared_ptr<SampleBufferHandoff> handoff_;
};

} // namespace velmora
