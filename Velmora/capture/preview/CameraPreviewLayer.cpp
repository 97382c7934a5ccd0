#include "Velmora/capture/preview/CameraPreviewLayer.h"

#include "Velmora/media/display/WindowMemory.h"
#include "Velmora/platform/ffmpeg/PixelBufferScaler.h"
#include "base/DispatchQueue.h"

#include <QCoreApplication>
#include <QImage>
#include <QMetaObject>
#include <QPaintEvent>
#include <QPainter>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace velmora {

// What the stream threads, the preview's queue and the widget share. `view` is cleared
// (under `mutex`) before the widget goes, so no repaint is asked of a widget that is gone.
struct CameraPreviewLayer::PreviewWidget::Shared : std::enable_shared_from_this<Shared> {
    std::mutex mutex; // guards the fields from `view` to `convertedFrames`
    PreviewWidget* view = nullptr;
    SampleBufferRef latest;      // the newest picture, not yet converted
    bool conversionQueued = false;
    bool repaintQueued = false;
    bool hidden = false;         // no conversions while the view is hidden (a screen source shows)
    QSize targetSize;            // the view's size in device pixels
    CaptureVideoOrientation orientation = CaptureVideoOrientation::landscapeLeft; // as the view wants it
    bool mirrored = false;
    QImage converted;            // the newest picture, ready to draw
    int convertedRotation = 0;   // how `converted` is turned and mirrored
    bool convertedMirrored = false;
    std::uint64_t convertedFrames = 0;

    PixelBufferScaler scaler; // on `queue` only
    DispatchQueue queue{"com.velmora.camera.preview", ThreadPriority::background};

    // Asks `queue` for a conversion unless one is already waiting; under `mutex`.
    void queueConversionLocked(const std::shared_ptr<Shared>& self);
    void convert();
};

namespace {

// The region of a `width` x `height` picture that fills `target` when scaled (the overflow
// cropped, centred). Even offsets, so 4:2:0 chroma stays aligned.
QRect fillingCrop(int width, int height, QSize target)
{
    if (target.isEmpty()) return {0, 0, width, height};
    const double scale = std::max(double(target.width()) / width, double(target.height()) / height);
    const int w = std::clamp(int(std::lround(target.width() / scale)), 1, width);
    const int h = std::clamp(int(std::lround(target.height() / scale)), 1, height);
    return {((width - w) / 2) & ~1, ((height - h) / 2) & ~1, w, h};
}

// Copies the parts of `image` (RGB32, the widget's size in device pixels) in `region` straight
// into the window's memory; false, having copied some parts or none, when a part cannot be
// written there (the caller then draws the image).
bool copyIntoWindow(QPainter& painter, const QImage& image, const QRegion& region)
{
    for (const QRect& part : region) {
        const auto into = windowMemory(painter, QRegion(part), part);
        if (!into.origin) return false;
        const auto rowBytes = std::size_t(part.width()) * 4;
        for (int y = 0; y < part.height(); ++y)
            std::memcpy(into.origin + std::size_t(y) * into.stride,
                        image.constScanLine(part.y() + y) + std::size_t(part.x()) * 4, rowBytes);
    }
    return true;
}

// `image` turned `degrees` clockwise (a multiple of 90: Qt moves the pixels exactly, without
// resampling), then mirrored left to right.
void turn(QImage& image, int degrees, bool mirror)
{
    if (degrees % 360 != 0) image = image.transformed(QTransform().rotate(degrees));
    if (mirror) image.mirror(true, false);
}

} // namespace

int CameraPreviewLayer::rotationDegrees(CaptureVideoOrientation orientation)
{
    switch (orientation) {
    case CaptureVideoOrientation::landscapeLeft: return 0;
    case CaptureVideoOrientation::portrait: return 90;
    case CaptureVideoOrientation::landscapeRight: return 180;
    case CaptureVideoOrientation::portraitUpsideDown: return 270;
    }
    return 0;
}

void CameraPreviewLayer::PreviewWidget::Shared::queueConversionLocked(const std::shared_ptr<Shared>& self)
{
    if (conversionQueued || hidden || !latest) return;
    conversionQueued = true;
    queue.async([weak = std::weak_ptr<Shared>(self)] {
        if (auto shared = weak.lock()) shared->convert();
    });
}

void CameraPreviewLayer::PreviewWidget::Shared::convert()
{
    SampleBufferRef frame;
    QSize target;
    int rotation = 0;
    bool mirror = false;
    {
        std::lock_guard lock(mutex);
        frame = std::move(latest);
        conversionQueued = false;
        target = targetSize;
        rotation = rotationDegrees(orientation);
        mirror = mirrored;
    }
    if (!frame || !frame->imageBuffer()) return;
    const PixelBuffer& picture = *frame->imageBuffer();
    if (picture.width() <= 0 || picture.height() <= 0) return;
    // Cropped and scaled in the camera's own orientation, for the view's size as the turn sees
    // it; then turned and mirrored. The camera's buffer is only read: the stream's picture stays.
    const QSize upright = rotation % 180 != 0 ? target.transposed() : target;
    const QRect crop = fillingCrop(picture.width(), picture.height(), upright);
    const QSize size = upright.isEmpty() ? crop.size() : upright;
    QImage image(size, QImage::Format_RGB32); // B, G, R, X bytes in memory
    const PixelBuffer::Plane plane{image.bits(), std::size_t(image.bytesPerLine()), size.width(), size.height()};
    auto destination = PixelBuffer::wrap(size.width(), size.height(), PixelFormat::bgra, &plane, {});
    if (!destination ||
        !scaler.scale(PixelBufferScaler::planes(picture, crop.x(), crop.y(), crop.width(), crop.height()), *destination))
        return; // a format the converter does not take: the last good picture stays
    turn(image, rotation, mirror);
    {
        std::lock_guard lock(mutex);
        // Swapped, not assigned: the picture before is freed below, outside the lock the paint
        // takes (freeing a picture this size returns its pages to the system).
        std::swap(converted, image);
        convertedRotation = rotation;
        convertedMirrored = mirror;
        ++convertedFrames;
        if (!view || repaintQueued) return;
        repaintQueued = true;
    }
    image = QImage();
    // Asked for outside the lock: this thread yields to the GUI thread, which the post wakes and
    // whose paint takes the lock; preempted while holding it, this thread would hold that paint.
    // The view is looked up again on the GUI thread, where it is destroyed.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak = weak_from_this()] {
            auto self = weak.lock();
            if (!self) return;
            QWidget* shown = nullptr;
            {
                std::lock_guard lock(self->mutex);
                shown = self->view;
            }
            if (shown) shown->update();
        },
        Qt::QueuedConnection);
}

CameraPreviewLayer::PreviewWidget* CameraPreviewLayer::makeView(QWidget* parent) const
{
    auto* view = new PreviewWidget(parent);
    view->setPictureTransform(orientation, isMirrored);
    view->setSession(session);
    return view;
}

void CameraPreviewLayer::updateView(PreviewWidget& view) const
{
    view.setPictureTransform(orientation, isMirrored);
    view.setSession(session);
    view.setCameraID(cameraID);
}

CameraPreviewLayer::PreviewWidget::PreviewWidget(QWidget* parent) : QWidget(parent), shared_(std::make_shared<Shared>())
{
    shared_->view = this;
    setAttribute(Qt::WA_OpaquePaintEvent);
}

CameraPreviewLayer::PreviewWidget::~PreviewWidget()
{
    {
        std::lock_guard lock(shared_->mutex);
        shared_->view = nullptr;
    }
    if (session_ && observer_) session_->removeVideoObserver(observer_);
}

std::uint64_t CameraPreviewLayer::PreviewWidget::convertedFrames() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->convertedFrames;
}

CaptureVideoOrientation CameraPreviewLayer::PreviewWidget::orientation() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->orientation;
}

bool CameraPreviewLayer::PreviewWidget::isMirrored() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->mirrored;
}

void CameraPreviewLayer::PreviewWidget::setPictureTransform(CaptureVideoOrientation orientation, bool mirrored)
{
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->orientation == orientation && shared_->mirrored == mirrored) return;
        shared_->orientation = orientation;
        shared_->mirrored = mirrored;
    }
    update();
}

void CameraPreviewLayer::PreviewWidget::finishConversions()
{
    shared_->queue.sync([] {});
}

void CameraPreviewLayer::PreviewWidget::setSession(std::shared_ptr<CaptureSession> session)
{
    if (session == session_) return; // the same session keeps its observer
    if (session_ && observer_) session_->removeVideoObserver(observer_);
    observer_ = 0;
    SampleBufferRef latest;
    QImage converted;
    {
        // Taken out under the lock, freed after it.
        std::lock_guard lock(shared_->mutex);
        std::swap(shared_->latest, latest);
        std::swap(shared_->converted, converted);
    }
    session_ = std::move(session);
    if (session_) {
        std::weak_ptr<Shared> weak = shared_;
        observer_ = session_->addVideoObserver([weak](const SampleBufferRef& buffer) {
            auto shared = weak.lock();
            if (!shared) return;
            SampleBufferRef older = buffer; // the picture it replaces goes after the lock
            std::lock_guard lock(shared->mutex);
            std::swap(shared->latest, older);
            shared->queueConversionLocked(shared);
        });
    }
    update();
}

void CameraPreviewLayer::PreviewWidget::resizeEvent(QResizeEvent*)
{
    // The next picture is converted at the new size; until then the last one is drawn scaled.
    const QSize target = (QSizeF(size()) * devicePixelRatioF()).toSize();
    std::lock_guard lock(shared_->mutex);
    shared_->targetSize = target;
}

void CameraPreviewLayer::PreviewWidget::showEvent(QShowEvent*)
{
    std::lock_guard lock(shared_->mutex);
    shared_->hidden = false;
    shared_->queueConversionLocked(shared_); // the newest picture that came while hidden
}

void CameraPreviewLayer::PreviewWidget::hideEvent(QHideEvent*)
{
    std::lock_guard lock(shared_->mutex);
    shared_->hidden = true;
}

void CameraPreviewLayer::PreviewWidget::paintEvent(QPaintEvent* event)
{
    QImage image;
    {
        std::lock_guard lock(shared_->mutex);
        Shared& s = *shared_;
        const int rotation = rotationDegrees(s.orientation);
        if (!s.converted.isNull() && (s.convertedRotation != rotation || s.convertedMirrored != s.mirrored)) {
            // The turn or the mirror changed since this picture was converted: it is turned
            // anew once, here, rather than waiting for the camera's next picture.
            if (s.convertedMirrored) s.converted.mirror(true, false);
            turn(s.converted, (rotation - s.convertedRotation + 360) % 360, s.mirrored);
            s.convertedRotation = rotation;
            s.convertedMirrored = s.mirrored;
        }
        image = s.converted; // shares the pixels, copies nothing
        s.repaintQueued = false;
    }
    QPainter painter(this);
    if (image.isNull()) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    const QSizeF device = QSizeF(size()) * devicePixelRatioF();
    if (image.size() == device.toSize()) {
        // Copied row by row into the window where it may be: Qt's drawing of an image this
        // large into a clipped window (a button over the preview) hands parts to its thread pool
        // and waits for them, and this is the GUI thread. Opaque 32-bit pixels are the same bytes
        // in the window's formats.
        if (image.format() == QImage::Format_RGB32 && copyIntoWindow(painter, image, event->region() & rect())) {
            ++paintedFrames_;
            return;
        }
        image.setDevicePixelRatio(devicePixelRatioF());
        painter.drawImage(QPointF(0, 0), image);
    } else {
        // Converted for another size (the view was just resized): fill the bounds and crop the
        // overflow, centred, until the next picture arrives at the new size.
        painter.fillRect(rect(), Qt::black);
        QSizeF scaled = QSizeF(image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
        QRectF target(QPointF((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, image);
    }
    ++paintedFrames_;
}

} // namespace velmora
