#include "Velmora/media/display/PictureDisplayView.h"

#include <QPaintEvent>
#include <QPainter>
#include <QRegion>

#include <algorithm>
#include <thread>

namespace velmora {
namespace {

// A full-screen picture is converted on a few slice threads, leaving cores to the decoder.
PixelBufferScaler::Options conversionOptions()
{
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    return {PixelBufferScaler::Filter::bilinear, int(std::clamp(cpus / 2, 1u, 4u))};
}

} // namespace

PictureDisplayView::PictureDisplayView(QWidget* parent) : QWidget(parent), scaler_(conversionOptions())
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
    if (scaledSize_ == QSize(rect.width, rect.height) && scaledGeneration_ == generation) return scaled_;
    if (scaledSize_ != QSize(rect.width, rect.height)) {
        // Rows padded to whole blocks of 32 pixels: the converter writes whole blocks, and
        // its slice threads then keep to their own rows (and to the image's memory).
        scaled_ = QImage((rect.width + 31) / 32 * 32, rect.height, QImage::Format_RGB32); // B, G, R, X in memory
        scaledSize_ = QSize(rect.width, rect.height);
    }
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
    // Black goes only where the picture leaves the view uncovered: filling the whole view
    // under a picture that covers it doubles the writes of every frame.
    QRegion uncovered = event->region();
    if (const auto& image = displayLayer_.image()) {
        const auto rect = videoRect(displayLayer_.videoGravity, image->width(), image->height(), width(), height());
        if (rect.width > 0 && rect.height > 0) {
            painter.drawImage(QPoint(rect.x, rect.y), scaledImage(rect), QRect(0, 0, rect.width, rect.height));
            uncovered -= QRect(rect.x, rect.y, rect.width, rect.height);
        }
    }
    for (const QRect& bar : uncovered) painter.fillRect(bar, Qt::black);
}

} // namespace velmora
