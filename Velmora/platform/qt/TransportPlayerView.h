// Shows any TransportPlayer: a MacSampleBufferDisplayView filling this widget, fed with the
// player's decoded sample buffers on the main thread. Making the view starts the player;
// the player's owner stops it.
//
// Main thread only. A view shows one player for its life: a different player needs a new view.
#pragma once

#include "Velmora/media/TransportPlayer.h"
#include "Velmora/platform/SampleBufferHandoff.h"
#include "Velmora/platform/qt/MacSampleBufferDisplayView.h"

#include <QWidget>

#include <functional>
#include <memory>

namespace velmora {

class TransportPlayerView : public QWidget {
public:
    /// Sample buffers that may wait for the main thread: one second of 30 fps video.
    static constexpr std::size_t handoffCapacity = 30;

    /// Makes the display view, routes the player's sample buffers to it and starts the player.
    TransportPlayerView(std::shared_ptr<TransportPlayer> player, VideoGravity videoGravity,
                        std::function<void()> onFirstFrame, QWidget* parent = nullptr);
    /// Detaches from the player (which keeps running) and removes the picture.
    ~TransportPlayerView() override;

    /// Applies new settings without touching the player; the first-frame signal is not re-armed.
    void update(VideoGravity videoGravity, std::function<void()> onFirstFrame);

    const std::shared_ptr<TransportPlayer> player;
    VideoGravity videoGravity() const { return videoGravity_; }
    MacSampleBufferDisplayView* displayView() const { return view_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    VideoGravity videoGravity_;
    std::function<void()> onFirstFrame_;
    MacSampleBufferDisplayView* view_;
    std::shared_ptr<SampleBufferHandoff> handoff_;
};

} // namespace velmora
