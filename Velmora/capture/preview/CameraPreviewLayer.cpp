#include "Velmora/capture/preview/CameraPreviewLayer.h"

#include "Velmora/platform/PixelBufferScaler.h"
#include "base/DispatchQueue.h"

#include <QImage>
#include <QMetaObject>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <mutex>

namespace velmora {

// What the stream threads, the preview's queue and the widget share. `view` is cleared
// (under `mutex`) before the widget goes, so no repaint is asked of a widget that is gone.
struct CameraPreviewLayer::PreviewNSView::Shared {
    std::mutex mutex; // guards the fields from `view` to `convertedFrames`
    PreviewNSView* view = nullptr;
    SampleBufferRef latest;      // the newest picture, not yet converted
    bool conversionQueued = false;
    bool repaintQueued = false;
    bool hidden = false;         // no conversions while the view is hidden (a screen source shows)
    QSize targetSize;            // the view's size in device pixels
    QImage converted;            // the newest picture, ready to draw
    std::uint64_t convertedFrames = 0;

    PixelBufferScaler scaler; // on `queue` only
    DispatchQueue queue{"com.velmora.camera.preview"};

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

} // namespace

void CameraPreviewLayer::PreviewNSView::Shared::queueConversionLocked(const std::shared_ptr<Shared>& self)
{
    if (conversionQueued || hidden || !latest) return;
    conversionQueued = true;
    queue.async([weak = std::weak_ptr<Shared>(self)] {
        if (auto shared = weak.lock()) shared->convert();
    });
}

void CameraPreviewLayer::PreviewNSView::Shared::convert()
{
    SampleBufferRef frame;
    QSize target;
    {
        std::lock_guard lock(mutex);
        frame = std::move(latest);
        conversionQueued = false;
        target = targetSize;
    }
    if (!frame || !frame->imageBuffer()) return;
    const PixelBuffer& picture = *frame->imageBuffer();
    if (picture.width() <= 0 || picture.height() <= 0) return;
    const QRect crop = fillingCrop(picture.width(), picture.height(), target);
    const QSize size = target.isEmpty() ? crop.size() : target;
    QImage image(size, QImage::Format_RGB32); // B, G, R, X bytes in memory
    const PixelBuffer::Plane plane{image.bits(), std::size_t(image.bytesPerLine()), size.width(), size.height()};
    auto destination = PixelBuffer::wrap(size.width(), size.height(), PixelFormat::bgra, &plane, {});
    if (!destination ||
        !scaler.scale(PixelBufferScaler::planes(picture, crop.x(), crop.y(), crop.width(), crop.height()), *destination))
        return; // a format the converter does not take: the last good picture stays
    std::lock_guard lock(mutex);
    converted = std::move(image);
    ++convertedFrames;
    if (!view || repaintQueued) return;
    repaintQueued = true;
    QMetaObject::invokeMethod(view, [v = view] { v->update(); }, Qt::QueuedConnection);
}

CameraPreviewLayer::PreviewNSView* CameraPreviewLayer::makeView(QWidget* parent) const
{
    auto* view = new PreviewNSView(parent);
    view->setSession(session);
    return view;
}

void CameraPreviewLayer::updateView(PreviewNSView& view) const
{
    view.setSession(session);
    view.setCameraID(cameraID);
}

CameraPreviewLayer::PreviewNSView::PreviewNSView(QWidget* parent) : QWidget(parent), shared_(std::make_shared<Shared>())
{
    shared_->view = this;
    setAttribute(Qt::WA_OpaquePaintEvent);
}

CameraPreviewLayer::PreviewNSView::~PreviewNSView()
{
    {
        std::lock_guard lock(shared_->mutex);
        shared_->view = nullptr;
    }
    if (session_ && observer_) session_->removeVideoObserver(observer_);
}

std::uint64_t CameraPreviewLayer::PreviewNSView::convertedFrames() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->convertedFrames;
}

void CameraPreviewLayer::PreviewNSView::finishConversions()
{
    shared_->queue.sync([] {});
}

void CameraPreviewLayer::PreviewNSView::setSession(std::shared_ptr<CaptureSession> session)
{
    if (session == session_) return; // the same session keeps its observer
    if (session_ && observer_) session_->removeVideoObserver(observer_);
    observer_ = 0;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->latest.reset();
        shared_->converted = QImage();
    }
    session_ = std::move(session);
    if (session_) {
        std::weak_ptr<Shared> weak = shared_;
        observer_ = session_->addVideoObserver([weak](const SampleBufferRef& buffer) {
            auto shared = weak.lock();
            if (!shared) return;
            std::lock_guard lock(shared->mutex);
            shared->latest = buffer;
            shared->queueConversionLocked(shared);
        });
    }
    update();
}

void CameraPreviewLayer::PreviewNSView::resizeEvent(QResizeEvent*)
{
    // The next picture is converted at the new size; until then the last one is drawn scaled.
    const QSize target = (QSizeF(size()) * devicePixelRatioF()).toSize();
    std::lock_guard lock(shared_->mutex);
    shared_->targetSize = target;
}

void CameraPreviewLayer::PreviewNSView::showEvent(QShowEvent*)
{
    std::lock_guard lock(shared_->mutex);
    shared_->hidden = false;
    shared_->queueConversionLocked(shared_); // the newest picture that came while hidden
}

void CameraPreviewLayer::PreviewNSView::hideEvent(QHideEvent*)
{
    std::lock_guard lock(shared_->mutex);
    shared_->hidden = true;
}

void CameraPreviewLayer::PreviewNSView::paintEvent(QPaintEvent*)
{
    QImage image;
    {
        std::lock_guard lock(shared_->mutex);
        image = shared_->converted; // shares the pixels, copies nothing
        shared_->repaintQueued = false;
    }
    QPainter painter(this);
    if (image.isNull()) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    const QSizeF device = QSizeF(size()) * devicePixelRatioF();
    if (image.size() == device.toSize()) {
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
