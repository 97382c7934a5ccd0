// A widget that shows video sample buffers, fitted by its display layer's video gravity on
// a black background. Used by the player view and by the screen source previews.
//
// Main thread only: pictures from other threads arrive through a main-queue hand-off (see
// TransportPlayerView). Compressed samples are decoded by the display layer, on this thread:
// that suits a caller that gives every sample in order, never a lossy hand-off.
#pragma once

#include "Velmora/media/TransportPlayer.h"
#include "Velmora/media/codec/ParallelRows.h"
#include "Velmora/platform/SampleBufferDisplayLayer.h"
#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"

#include <QImage>
#include <QPainter>
#include <QRegion>
#include <QWidget>

#include <functional>
#include <memory>

namespace velmora {

class PictureDisplayView : public QWidget {
public:
    explicit PictureDisplayView(QWidget* parent = nullptr);

    SampleBufferDisplayLayer& displayLayer() { return displayLayer_; }
    const SampleBufferDisplayLayer& displayLayer() const { return displayLayer_; }

    /// The player whose pictures this view shows, held weakly.
    std::weak_ptr<TransportPlayer> player;
    /// Called once, when the first sample has been taken without a failure.
    std::function<void()> onFirstFrame;
    bool hasReceivedFirstFrame() const { return hasReceivedFirstFrame_; }

    /// Shows `sample`, first flushing a failed layer so that one bad sample does not stop
    /// the picture for good.
    void enqueue(const SampleBufferRef& sample);

    /// Sets the layer's gravity and redraws.
    void setVideoGravity(VideoGravity gravity);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    const QImage& scaledImage(const VideoRect& rect);
    // A picture drawn at its own size in a format NV12Drawing converts.
    static bool drawsUnscaled(const PixelBuffer& picture, const VideoRect& rect);
    // Converts (and scales) the picture straight into the painter's device at `drawn`, when that
    // is safe.
    bool drawDirectly(QPainter& painter, const QRegion& repainted, const QRect& drawn);
    // NV12Drawing's conversion of the whole picture into `target`, in bands on a few threads.
    void convertUnscaled(const PixelBuffer& picture, std::uint8_t* target, std::size_t stride);

    SampleBufferDisplayLayer displayLayer_;
    bool hasReceivedFirstFrame_ = false;
    // The picture converted for drawing, kept while the picture and the target size stay;
    // converted on slice threads.
    PixelBufferScaler scaler_;
    QImage scaled_;     // rows padded: the picture is its left scaledSize_.width() columns
    QSize scaledSize_;
    std::uint64_t scaledGeneration_ = 0;
    std::unique_ptr<ParallelRows> bands_; // made with the first picture drawn at its own size
};

} // namespace velmora
