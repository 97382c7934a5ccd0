#include "Velmora/media/display/PictureDisplayView.h"

#include "Velmora/media/display/NV12Drawing.h"
#include "base/MainQueue.h"

#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace velmora {
namespace {

// A full-screen picture is converted on a few slice threads, leaving cores to the decoder.
PixelBufferScaler::Options conversionOptions()
{
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    return {PixelBufferScaler::Filter::bilinear, int(std::clamp(cpus / 2, 1u, 4u))};
}

// The unscaled conversion is bound by memory writes rather than arithmetic: past two threads
// (measured at 1080p) more only add wake-ups.
int unscaledThreads() { return std::thread::hardware_concurrency() >= 4 ? 2 : 1; }

} // namespace

PictureDisplayView::PictureDisplayView(QWidget* parent)
    : QWidget(parent), scaler_(conversionOptions()), nv12Scaler_({unscaledThreads()})
{
    // The whole widget is painted each time: no background pass, no transparency.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PictureDisplayView::enqueue(const SampleBufferRef& sample)
{
    const bool hadPicture = displayLayer_.image() != nullptr;
    if (displayLayer_.status() == SampleBufferDisplayLayer::Status::failed) displayLayer_.flush();
    displayLayer_.enqueue(sample);
    if (!hadPicture && displayLayer_.image()) {
        // A picture after none: what the worker still finishes of a removed one is not shown.
        firstGeneration_ = displayLayer_.imageGeneration();
        shown_.reset();
    }
    // A picture on its way from the worker repaints when it arrives: painting now would only
    // draw the last one again.
    if (!requestScaled()) update();
    if (!hasReceivedFirstFrame_ && displayLayer_.status() != SampleBufferDisplayLayer::Status::failed) {
        hasReceivedFirstFrame_ = true;
        if (onFirstFrame) onFirstFrame();
    }
}

void PictureDisplayView::setVideoGravity(VideoGravity gravity)
{
    displayLayer_.videoGravity = gravity;
    requestScaled();
    update();
}

void PictureDisplayView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    requestScaled(); // meanwhile the last picture is drawn fitted to the new size
}

void PictureDisplayView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    requestScaled();
}

VideoRect PictureDisplayView::drawnRect() const
{
    const auto& image = displayLayer_.image();
    if (!image) return {};
    return videoRect(displayLayer_.videoGravity, image->width(), image->height(), width(), height());
}

bool PictureDisplayView::isCurrent(const ScaledPicture& picture, const VideoRect& rect) const
{
    return picture.generation == displayLayer_.imageGeneration() && picture.width == rect.width &&
           picture.height == rect.height;
}

bool PictureDisplayView::showsNewestPicture() const
{
    const auto& image = displayLayer_.image();
    const auto rect = drawnRect();
    if (!image || rect.width <= 0 || rect.height <= 0 || drawsUnscaled(*image, rect) || paintScales(*image)) return true;
    return shown_ && isCurrent(*shown_, rect);
}

bool PictureDisplayView::requestScaled()
{
    const auto& image = displayLayer_.image();
    const auto rect = drawnRect();
    if (!image || rect.width <= 0 || rect.height <= 0 || drawsUnscaled(*image, rect) || !isVisible() ||
        paintScales(*image))
        return false;
    const auto generation = displayLayer_.imageGeneration();
    if (shown_ && isCurrent(*shown_, rect)) return false;
    if (requestedGeneration_ == generation && requestedSize_ == QSize(rect.width, rect.height)) return true;
    if (!worker_) {
        worker_ = std::make_unique<ScaledPictureWorker>(
            [this, alive = std::weak_ptr<int>(alive_)](std::shared_ptr<const ScaledPicture> picture) {
                MainQueue::post([this, alive, picture = std::move(picture)]() mutable {
                    if (alive.lock()) accept(std::move(picture));
                });
            },
            conversionOptions());
    }
    worker_->request({image, rect.width, rect.height, ++requests_, generation});
    requestedGeneration_ = generation;
    requestedSize_ = QSize(rect.width, rect.height);
    return true;
}

void PictureDisplayView::accept(std::shared_ptr<const ScaledPicture> picture)
{
    // A removed picture's, or older than the one shown (the paint converted a newer one itself).
    if (!displayLayer_.image() || picture->generation < firstGeneration_) return;
    // Asked for before the paint found it could scale into the window itself.
    if (paintScales(*displayLayer_.image())) return;
    if (shown_ && shown_->request > picture->request) return;
    shown_ = std::move(picture);
    update();
}

QRect PictureDisplayView::drawScaled(QPainter& painter, const VideoRect& rect)
{
    if (!shown_ || !isCurrent(*shown_, rect)) {
        // On screen the worker's picture repaints when it comes; meanwhile the last one is drawn,
        // or the base colour before the first (converting here would hold the GUI thread for a
        // frame or more). With no screen to show a late picture on, the paint converts it itself.
        if (requestScaled()) {
            if (!shown_) return {}; // the caller fills what the picture does not cover
        } else {
            if (!paintPicture_) paintPicture_ = std::make_shared<ScaledPicture>(); // never the worker's
            ScaledPictureWorker::convert(scaler_, nv12Scaler_, *displayLayer_.image(), rect.width, rect.height, *paintPicture_);
            paintPicture_->generation = displayLayer_.imageGeneration();
            paintPicture_->request = requests_; // as new as every request made so far
            shown_ = paintPicture_;
            ++conversionsOnPaint_;
        }
    }
    const auto& picture = *shown_;
    // The last picture until the newest arrives: fitted to the view as it is now, by its own shape.
    const auto fitted = isCurrent(picture, rect) ? rect
                                                 : videoRect(displayLayer_.videoGravity, picture.sourceWidth,
                                                             picture.sourceHeight, width(), height());
    const QRect target(fitted.x, fitted.y, fitted.width, fitted.height);
    if (picture.width <= 0) {
        painter.fillRect(target, Qt::black);
        return target;
    }
    const QImage image(picture.pixels.get(), picture.width, picture.height, qsizetype(picture.stride),
                       QImage::Format_RGB32);
    if (target.size() == image.size()) {
        painter.drawImage(target.topLeft(), image);
    } else {
        painter.drawImage(target, image);
    }
    return target;
}

const QImage& PictureDisplayView::ownSizeImage(const VideoRect& rect)
{
    const auto generation = displayLayer_.imageGeneration();
    if (ownSizeSize_ == QSize(rect.width, rect.height) && ownSizeGeneration_ == generation) return ownSize_;
    if (ownSizeSize_ != QSize(rect.width, rect.height)) {
        ownSize_ = QImage(rect.width, rect.height, QImage::Format_RGB32); // B, G, R, X in memory
        ownSizeSize_ = QSize(rect.width, rect.height);
    }
    convertUnscaled(*displayLayer_.image(), ownSize_.bits(), std::size_t(ownSize_.bytesPerLine()));
    ownSizeGeneration_ = generation;
    ++ownSizeConversions_;
    return ownSize_;
}

void PictureDisplayView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    // Black goes only where the picture leaves the view uncovered: filling the whole view
    // under a picture that covers it doubles the writes of every frame.
    QRegion uncovered = event->region();
    const auto rect = drawnRect();
    if (rect.width > 0 && rect.height > 0) {
        const QRect drawn(rect.x, rect.y, rect.width, rect.height);
        if (!drawsUnscaled(*displayLayer_.image(), rect)) {
            if (scaleDirectly(painter, event->region(), drawn)) {
                uncovered -= drawn;
            } else {
                uncovered -= drawScaled(painter, rect);
            }
        } else {
            shown_.reset(); // a scaled picture kept from before would be stale when the size changes back
            const bool cached = ownSizeSize_ == drawn.size() && ownSizeGeneration_ == displayLayer_.imageGeneration();
            if (cached ||
                (!drawDirectly(painter, event->region(), drawn) && !drawPartsDirectly(painter, event->region(), drawn)))
                painter.drawImage(drawn.topLeft(), ownSizeImage(rect));
            // else converted into the window's own memory: no copy of the picture to blit.
            uncovered -= drawn;
        }
    } else if (!displayLayer_.image()) {
        shown_.reset(); // the picture has gone: its memory goes too
        paintScaled_ = QImage();
    }
    for (const QRect& bar : uncovered) painter.fillRect(bar, Qt::black);
}

bool PictureDisplayView::drawsUnscaled(const PixelBuffer& picture, const VideoRect& rect)
{
    return picture.width() == rect.width && picture.height() == rect.height && NV12Drawing::canConvert(picture);
}

bool PictureDisplayView::drawDirectly(QPainter& painter, const QRegion& repainted, const QRect& drawn)
{
    // Converted in one pass by NV12Drawing.
    const auto memory = deviceMemory(painter, repainted, drawn);
    if (!memory.origin) return false;
    convertUnscaled(*displayLayer_.image(), memory.origin, memory.stride);
    return true;
}

bool PictureDisplayView::drawPartsDirectly(QPainter& painter, const QRegion& repainted, const QRect& drawn)
{
    // A part repainted alone (something drawn over the picture changed): each of its rectangles
    // is converted into the window by itself, so a small change costs a small part of a picture.
    const PixelBuffer& picture = *displayLayer_.image();
    const NV12Drawing drawing(picture);
    for (const QRect& part : repainted & drawn) {
        const auto into = deviceMemory(painter, QRegion(part), part);
        if (!into.origin) return false; // the whole picture is converted and drawn instead
        drawing.convertPart(picture, into.origin, into.stride, part.x() - drawn.x(), part.y() - drawn.y(), part.width(),
                            part.height());
    }
    return true;
}

bool PictureDisplayView::paintScales(const PixelBuffer& picture) const
{
    return scalesIntoDevice_ && NV12Scaler::canScale(picture);
}

bool PictureDisplayView::scaleDirectly(QPainter& painter, const QRegion& repainted, const QRect& drawn)
{
    const PixelBuffer& picture = *displayLayer_.image();
    // A picture filling the view by its shape is cropped: only what shows is scaled.
    const QRect visible = drawn & rect();
    if (!NV12Scaler::canScale(picture) || visible.isEmpty()) return false;
    const auto memory = deviceMemory(painter, repainted, visible);
    // A device it cannot write (a scaled screen, another pixel format) leaves the scaling to the
    // worker from the next picture on, until a paint finds one it can.
    scalesIntoDevice_ = memory.writable;
    if (!memory.writable) return false;
    // Scaled once per picture and drawn size: the repaints between two pictures (the window's
    // passes, a control over the picture) copy it rather than scale it again.
    const auto generation = displayLayer_.imageGeneration();
    if (paintScaled_.isNull() || paintScaledGeneration_ != generation || paintScaledDrawn_ != drawn ||
        paintScaled_.size() != visible.size()) {
        if (paintScaled_.size() != visible.size()) paintScaled_ = QImage(visible.size(), QImage::Format_RGB32);
        paintScaledGeneration_ = 0; // until it holds this picture
        // A paint of the whole of it takes each row into the window as it is made.
        if (!nv12Scaler_.scale(picture, paintScaled_.bits(), std::size_t(paintScaled_.bytesPerLine()), drawn.width(),
                               drawn.height(),
                               {visible.x() - drawn.x(), visible.y() - drawn.y(), visible.width(), visible.height()},
                               memory.origin, memory.stride))
            return false;
        paintScaledGeneration_ = generation;
        paintScaledDrawn_ = drawn;
        ++paintScales_;
        if (memory.origin) return true;
    }
    // Row copies straight into the window's memory where the paint may write it (no QPainter
    // blending and thread pool); else the painter's blit.
    const auto copy = [&](const QRect& part) {
        const QRect from = part.translated(-visible.topLeft());
        const auto into = part == visible && memory.origin ? memory : deviceMemory(painter, QRegion(part), part);
        if (!into.origin) return painter.drawImage(part.topLeft(), paintScaled_, from);
        const std::size_t bytes = std::size_t(part.width()) * 4, stride = std::size_t(paintScaled_.bytesPerLine());
        const std::uint8_t* row = paintScaled_.constBits() + std::size_t(from.y()) * stride + std::size_t(from.x()) * 4;
        for (int r = 0; r < part.height(); ++r) std::memcpy(into.origin + std::size_t(r) * into.stride, row + r * stride, bytes);
    };
    if (memory.origin) {
        copy(visible);
    } else {
        for (const QRect& part : repainted & visible) copy(part);
    }
    return true;
}

void PictureDisplayView::convertUnscaled(const PixelBuffer& picture, std::uint8_t* target, std::size_t stride)
{
    // Bands of whole row pairs, one per thread; a small picture is not worth waking threads for.
    const NV12Drawing drawing(picture);
    const int height = picture.height();
    if (std::int64_t(picture.width()) * height < 640 * 360) return drawing.convertRows(picture, target, stride, 0, height);
    if (!bands_) bands_ = std::make_unique<ParallelRows>(unscaledThreads());
    const int bands = bands_->threads();
    bands_->run(bands, [&](int band) { drawing.convertBand(picture, target, stride, band, bands); });
}

} // namespace velmora
