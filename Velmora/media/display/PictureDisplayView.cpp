#include "Velmora/media/display/PictureDisplayView.h"

#include "Velmora/media/display/NV12Drawing.h"

#include <QPaintEngine>
#include <QPaintEvent>
#include <QPainter>
#include <QRegion>

#include <algorithm>
#include <cmath>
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
    : QWidget(parent), scaler_(conversionOptions())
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
    const auto& picture = *displayLayer_.image();
    if (drawsUnscaled(picture, rect)) {
        convertUnscaled(picture, scaled_.bits(), std::size_t(scaled_.bytesPerLine()));
    } else {
        const PixelBuffer::Plane plane{scaled_.bits(), std::size_t(scaled_.bytesPerLine()), rect.width, rect.height};
        auto target = PixelBuffer::wrap(rect.width, rect.height, PixelFormat::bgra, &plane, {});
        if (!target || !scaler_.scale(picture, *target)) scaled_.fill(Qt::black);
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
            const QRect drawn(rect.x, rect.y, rect.width, rect.height);
            const bool cached = scaledSize_ == drawn.size() && scaledGeneration_ == displayLayer_.imageGeneration();
            if (!cached && drawDirectly(painter, event->region(), drawn)) {
                // Converted (and scaled) into the window's own memory: no copy of the picture to blit.
            } else {
                painter.drawImage(drawn.topLeft(), scaledImage(rect), QRect(QPoint(0, 0), drawn.size()));
            }
            uncovered -= drawn;
        }
    }
    for (const QRect& bar : uncovered) painter.fillRect(bar, Qt::black);
}

bool PictureDisplayView::drawsUnscaled(const PixelBuffer& picture, const VideoRect& rect)
{
    return picture.width() == rect.width && picture.height() == rect.height && NV12Drawing::canConvert(picture);
}

bool PictureDisplayView::drawDirectly(QPainter& painter, const QRegion& repainted, const QRect& drawn)
{
    // Converted in one pass at the drawn size: by NV12Drawing at the picture's own size, by the
    // scaler at any other. Only where the painter draws on a raster image of 32-bit pixels (a
    // window's backing store, an image being rendered to) with no scaling, and only when the
    // picture lies wholly inside both the repainted region and the painter's clip: what is drawn
    // over the view (a sibling, a child) lies outside that clip and must stay as it is.
    QPaintEngine* engine = painter.paintEngine();
    if (!engine || engine->type() != QPaintEngine::Raster || painter.hasClipping()) return false;
    QPaintDevice* device = engine->paintDevice();
    if (!device || device->devType() != QInternal::Image) return false;
    auto* target = static_cast<QImage*>(device);
    if ((target->format() != QImage::Format_RGB32 && target->format() != QImage::Format_ARGB32_Premultiplied) ||
        !target->isDetached() || target->devicePixelRatio() != 1.0)
        return false;
    const QTransform transform = painter.deviceTransform();
    if (transform.type() > QTransform::TxTranslate || transform.dx() != std::floor(transform.dx()) ||
        transform.dy() != std::floor(transform.dy()))
        return false;
    if (!(QRegion(drawn) - repainted).isEmpty()) return false;
    const QRect onDevice = drawn.translated(int(transform.dx()), int(transform.dy()));
    if (!target->rect().contains(onDevice)) return false;
    const QRegion clip = engine->systemClip();
    if (!clip.isEmpty() && !(QRegion(onDevice) - clip).isEmpty()) return false;

    const auto& picture = *displayLayer_.image();
    const auto stride = std::size_t(target->bytesPerLine());
    std::uint8_t* origin = target->bits() + std::size_t(onDevice.y()) * stride + std::size_t(onDevice.x()) * 4;
    if (drawsUnscaled(picture, {drawn.x(), drawn.y(), drawn.width(), drawn.height()})) {
        convertUnscaled(picture, origin, stride);
        return true;
    }
    // The scaler's vector code writes rows in whole blocks of 32 pixels and puts back what it
    // wrote past a row's end; the blocks must stay inside the window's row (a row that ended at
    // the window's right edge would spill into the next one, or past the last).
    if (onDevice.x() + (drawn.width() + 31) / 32 * 32 > target->width()) return false;
    const PixelBuffer::Plane plane{origin, stride, drawn.width(), drawn.height()};
    const auto window = PixelBuffer::wrap(drawn.width(), drawn.height(), PixelFormat::bgra, &plane, {});
    return window && scaler_.scale(picture, *window);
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
