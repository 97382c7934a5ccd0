#include "Velmora/capture/preview/CameraPreviewLayer.h"

#include <QImage>
#include <QMetaObject>
#include <QPainter>

#include <algorithm>
#include <mutex>

namespace velmora {
namespace {

std::uint8_t clamp8(int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); }

// BT.709 video-range 4:2:0 to RGB, for display only.
QImage toImage(const PixelBuffer& p)
{
    if (!isBiPlanarYCbCr(p.format()) || isTenBit(p.format())) return {};
    QImage image(p.width(), p.height(), QImage::Format_RGB32);
    const auto& yp = p.plane(0);
    const auto& cp = p.plane(1);
    bool full = isFullRange(p.format());
    for (int r = 0; r < p.height(); ++r) {
        auto* out = reinterpret_cast<QRgb*>(image.scanLine(r));
        const std::uint8_t* y = yp.data + r * yp.stride;
        const std::uint8_t* c = cp.data + (r / 2) * cp.stride;
        for (int x = 0; x < p.width(); ++x) {
            int yy = full ? y[x] * 256 : (y[x] - 16) * 298;
            int cb = c[(x / 2) * 2] - 128, cr = c[(x / 2) * 2 + 1] - 128;
            int red = (yy + (full ? 403 : 459) * cr + 128) >> 8;
            int green = (yy - (full ? 48 : 55) * cb - (full ? 120 : 136) * cr + 128) >> 8;
            int blue = (yy + (full ? 475 : 541) * cb + 128) >> 8;
            out[x] = qRgb(clamp8(red), clamp8(green), clamp8(blue));
        }
    }
    return image;
}

} // namespace

// What the stream threads share with the widget. `view` is cleared (under `mutex`) before
// the widget goes, so no repaint is asked of a widget that is gone.
struct CameraPreviewLayer::PreviewNSView::Shared {
    std::mutex mutex; // guards the fields below
    PreviewNSView* view = nullptr;
    SampleBufferRef latest;
    bool repaintQueued = false;
};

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

void CameraPreviewLayer::PreviewNSView::setSession(std::shared_ptr<CaptureSession> session)
{
    if (session == session_) return; // the same session keeps its observer
    if (session_ && observer_) session_->removeVideoObserver(observer_);
    observer_ = 0;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->latest.reset();
    }
    session_ = std::move(session);
    if (session_) {
        std::weak_ptr<Shared> weak = shared_;
        observer_ = session_->addVideoObserver([weak](const SampleBufferRef& buffer) {
            auto shared = weak.lock();
            if (!shared) return;
            std::lock_guard lock(shared->mutex);
            shared->latest = buffer;
            if (!shared->view || shared->repaintQueued) return;
            shared->repaintQueued = true;
            QMetaObject::invokeMethod(shared->view, [view = shared->view] { view->update(); }, Qt::QueuedConnection);
        });
    }
    update();
}

void CameraPreviewLayer::PreviewNSView::paintEvent(QPaintEvent*)
{
    SampleBufferRef frame;
    {
        std::lock_guard lock(shared_->mutex);
        frame = shared_->latest;
        shared_->repaintQueued = false;
    }
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    if (!frame || !frame->imageBuffer()) return;
    QImage image = toImage(*frame->imageBuffer());
    if (image.isNull()) return;
    // Fill the bounds and crop the overflow, centred.
    QSizeF scaled = QSizeF(image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
    QRectF target(QPointF((width() - scaled.width()) / 2, (height() - scaled.height()) / 2), scaled);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(target, image);
    ++paintedFrames_;
}

} // namespace velmora
