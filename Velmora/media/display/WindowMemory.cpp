#include "Velmora/media/display/WindowMemory.h"

#include <QImage>
#include <QPaintEngine>
#include <QPainter>
#include <QTransform>

#include <cmath>

namespace velmora {

WindowMemory windowMemory(QPainter& painter, const QRegion& repainted, const QRect& drawn)
{
    // Only where the painter draws on a raster image of 32-bit pixels (a window's backing store,
    // an image being rendered to) with no scaling, and only when the picture lies wholly inside
    // both the repainted region and the painter's clip: what is drawn over the view (a sibling, a
    // child) lies outside that clip and must stay as it is.
    WindowMemory memory;
    QPaintEngine* engine = painter.paintEngine();
    if (!engine || engine->type() != QPaintEngine::Raster) return memory;
    QPaintDevice* device = engine->paintDevice();
    if (!device || device->devType() != QInternal::Image) return memory;
    auto* target = static_cast<QImage*>(device);
    if ((target->format() != QImage::Format_RGB32 && target->format() != QImage::Format_ARGB32_Premultiplied) ||
        !target->isDetached() || target->devicePixelRatio() != 1.0)
        return memory;
    const QTransform transform = painter.deviceTransform();
    if (transform.type() > QTransform::TxTranslate || transform.dx() != std::floor(transform.dx()) ||
        transform.dy() != std::floor(transform.dy()))
        return memory;
    memory.writable = true;
    if (painter.hasClipping() || !(QRegion(drawn) - repainted).isEmpty()) return memory;
    const QRect onDevice = drawn.translated(int(transform.dx()), int(transform.dy()));
    if (!target->rect().contains(onDevice)) return memory;
    const QRegion clip = engine->systemClip();
    if (!clip.isEmpty() && !(QRegion(onDevice) - clip).isEmpty()) return memory;
    memory.stride = std::size_t(target->bytesPerLine());
    memory.origin = target->bits() + std::size_t(onDevice.y()) * memory.stride + std::size_t(onDevice.x()) * 4;
    return memory;
}

} // namespace velmora
