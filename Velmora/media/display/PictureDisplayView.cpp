#include "Velmora/media/display/PictureDisplayView.h"

#include <QPaintEvent>
#include <QPainter>

namespace velmora {

PictureDisplayView::PictureDisplayView(QWidget* parent) : QWidget(parent)
{
    // The whole widget is painted each time: no background pass, no transparency.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void PictureDisplayView::enqueue(const SampleBufferRef& sample)
{
    if (displayLayer_.status() == SampleBufferDisplayLayer::Status::failed) displayLayer_.flush();
    displayLayer_.enqueue(sample);
    update();
    if (!hasReceivedFirstFrame_ && displayLayer_.status() != SampleBufferDisplayLayer::Status::failed) {
        hasReceivedFirstFrame_ = true;
        if (onFirstFrame) onFirstFrame();
    }
}

void PictureDisplayView::setVideoGravity(VideoGravity gravity)
{
    displayLayer_.videoGravity = gravity;
    update();
}

const QImage& PictureDisplayView::scaledImage(const VideoRect& rect)
{
    const auto generation = displayLayer_.imageGeneration();
    if (scaled_.width() == rect.width && scaled_.height() == rect.height && scaledGeneration_ == generation)
        return scaled_;
    if (scaled_.width() != rect.width || scaled_.height() != rect.height)
        scaled_ = QImage(rect.width, rect.height, QImage::Format_RGB32); // B, G, R, X bytes in memory
    // Convert straight into the image's memory, at the size it is drawn: one pass per picture.
    const PixelBuffer::Plane plane{scaled_.bits(), std::size_t(scaled_.bytesPerLine()), rect.width, rect.height};
    auto target = PixelBuffer::wrap(rect.width, rect.height, PixelFormat::bgra, &plane, {});
    if (!target || !scaler_.scale(*displayLayer_.image(), *target)) {
        scaled_.fill(Qt::black);
    }
    scaledGeneration_ = generation;
    return scaled_;
}

void PictureDisplayView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.fillRect(event->rect(), Qt::black);
    const auto& image = displayLayer_.image();
    if (!image) return;
    const auto rect =
        videoRect(displayLayer_.videoGravity, image->width(), image->height(), width(), height());
    if (rect.width <= 0 || rect.height <= 0) return;
    painter.drawImage(rect.x, rect.y, scaledImage(rect));
}

} // namespace velmora
