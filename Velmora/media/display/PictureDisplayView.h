// A widget that shows video sample buffers, fitted by its display layer's video gravity on
// a black background. Used by the player view and by the screen source previews.
//
// A picture drawn at its own size (8-bit NV12) is converted by the paint, straight into the
// window where it can. An NV12 (or P010) picture drawn at any other size is scaled and converted
// by the paint with NV12Scaler in bands, once per picture and drawn size, into an image of the
// view's own (each row also into the window's memory as it is made), whose rows later paints
// copy into the window's memory: the repaints between two
// pictures (the window's passes, a control over the picture that changed) copy the repainted
// part instead of scaling the picture again. Only what shows is scaled (a picture filling the
// view by its shape). Where the window cannot be written directly (a scaled screen, another pixel
// format) and for other formats, the picture is converted and scaled on a worker of the view's
// own (ScaledPictureWorker) while the view is on screen, for the size it is drawn at, and the
// paint copies the newest finished picture; until a new picture's or a new size's arrives, the
// last one is shown, fitted to the view as it is now (never black meanwhile; black only before the
// worker's first picture of a stream). A view not on screen (rendered into an image by its caller)
// has no screen to show a late picture on: its paint converts the picture itself.
//
// Main thread only: pictures from other threads arrive through a main-queue hand-off (see
// TransportPlayerView); the worker's pictures come back on the main queue. Compressed samples are
// decoded by the display layer, on this thread: that suits a caller that gives every sample in
// order, never a lossy hand-off.
#pragma once

#include "Velmora/media/TransportPlayer.h"
#include "Velmora/media/codec/ParallelRows.h"
#include "Velmora/media/display/ScaledPictureWorker.h"
#include "Velmora/media/display/WindowMemory.h"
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

    /// True when a paint now draws the layer's current picture at the view's current size (false
    /// while the worker's picture for it is on its way).
    bool showsNewestPicture() const;
    /// Scaled pictures converted by a paint on this thread rather than by the worker.
    std::uint64_t conversionsOnPaint() const { return conversionsOnPaint_; }
    /// Pictures scaled by the paint (NV12Scaler, into the window's size): one for each new picture
    /// and each new drawn size, however often the view is repainted meanwhile.
    std::uint64_t paintScales() const { return paintScales_; }
    /// Whole pictures at their own size converted into the view's own image (a target the paint
    /// could not write, or the same picture drawn again) rather than straight into the target.
    std::uint64_t ownSizeConversions() const { return ownSizeConversions_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    using ScaledPicture = ScaledPictureWorker::Picture;

    // Where the layer's picture goes in the view now; empty without a picture.
    VideoRect drawnRect() const;
    // Asks the worker for the layer's picture at the drawn size, once, when the view is on screen
    // and draws it scaled. True when the worker has it (its arrival repaints).
    bool requestScaled();
    // Main thread: a picture from the worker, kept unless something newer is shown.
    void accept(std::shared_ptr<const ScaledPicture> picture);
    bool isCurrent(const ScaledPicture& picture, const VideoRect& rect) const;
    // Draws the newest finished scaled picture; returns where it went (nowhere while the worker's
    // first picture of a stream is on its way).
    QRect drawScaled(QPainter& painter, const VideoRect& rect);
    const QImage& ownSizeImage(const VideoRect& rect);
    bool drawPartsDirectly(QPainter& painter, const QRegion& repainted, const QRect& drawn);
    // A picture drawn at its own size in a format NV12Drawing converts.
    static bool drawsUnscaled(const PixelBuffer& picture, const VideoRect& rect);
    // Converts the picture (drawn at its own size) straight into the painter's device at `drawn`,
    // when that is safe.
    bool drawDirectly(QPainter& painter, const QRegion& repainted, const QRect& drawn);
    // Scales the picture (NV12, drawn at another size) straight into the painter's device at
    // `drawn`, when that is safe.
    bool scaleDirectly(QPainter& painter, const QRegion& repainted, const QRect& drawn);
    // True while paints scale `picture` themselves, so the worker is not asked for it.
    bool paintScales(const PixelBuffer& picture) const;
    using DeviceMemory = WindowMemory;
    static DeviceMemory deviceMemory(QPainter& painter, const QRegion& repainted, const QRect& drawn)
    {
        return windowMemory(painter, repainted, drawn);
    }
    // NV12Drawing's conversion of the whole picture into `target`, in bands on a few threads.
    void convertUnscaled(const PixelBuffer& picture, std::uint8_t* target, std::size_t stride);

    SampleBufferDisplayLayer displayLayer_;
    bool hasReceivedFirstFrame_ = false;
    // The picture drawn at its own size through an image of the view's (a part repainted, the
    // same picture drawn again), kept while the picture and the size stay.
    QImage ownSize_;
    QSize ownSizeSize_;
    std::uint64_t ownSizeGeneration_ = 0;
    std::unique_ptr<ParallelRows> bands_; // made with the first picture drawn at its own size

    // Scaled pictures: the worker's, and the paint's own when it converts.
    std::unique_ptr<ScaledPictureWorker> worker_; // made with the first request
    std::shared_ptr<int> alive_ = std::make_shared<int>(); // the worker's posts check it
    std::shared_ptr<const ScaledPicture> shown_;   // the newest finished, drawn by the paint
    std::shared_ptr<ScaledPicture> paintPicture_;  // the paint's own; never handed to the worker
    PixelBufferScaler scaler_;                     // the paint's own
    NV12Scaler nv12Scaler_;                        // the paint's own, for NV12
    // The part of the picture that shows, scaled by the paint, kept until the picture or the drawn
    // rectangle changes (see paintScales()).
    QImage paintScaled_;
    std::uint64_t paintScaledGeneration_ = 0;
    QRect paintScaledDrawn_;
    std::uint64_t requests_ = 0;
    std::uint64_t requestedGeneration_ = 0;
    QSize requestedSize_;
    std::uint64_t firstGeneration_ = 0; // pictures of a stream removed before it are not shown
    std::uint64_t conversionsOnPaint_ = 0;
    std::uint64_t ownSizeConversions_ = 0;
    std::uint64_t paintScales_ = 0;
    bool scalesIntoDevice_ = true; // the last paint's device could take a scaled picture directly
};

} // namespace velmora
