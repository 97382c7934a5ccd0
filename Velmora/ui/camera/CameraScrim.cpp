#include "Velmora/ui/camera/CameraScrim.h"

#include "Velmora/ui/midnight/MidnightPainting.h"

#include <QLinearGradient>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>

namespace velmora {
namespace {

// Wide enough that a tile covers a run of pixels per blend, narrow enough to shade at once.
constexpr int stripWidth = 64;

int shadeCount = 0;

struct Strips {
    int height = -1;
    qreal ratio = 0;
    QPixmap top;
    QPixmap bottom;
};

Strips& strips()
{
    static Strips kept; // GUI thread only
    return kept;
}

} // namespace

CameraScrim::CameraScrim(QWidget* parent) : QWidget(parent) { setAttribute(Qt::WA_TransparentForMouseEvents); }

QImage CameraScrim::band(QSize size, qreal ratio, int darkEnd)
{
    QImage image(size * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter p(&image);
    QLinearGradient gradient(0, 0, 0, size.height());
    gradient.setColorAt(darkEnd, QColor(0, 0, 0, 140));
    gradient.setColorAt(1 - darkEnd, QColor(0, 0, 0, 0));
    p.fillRect(QRect(QPoint(), size), gradient);
    return image;
}

int CameraScrim::shades() { return shadeCount; }

void CameraScrim::paintEvent(QPaintEvent* event)
{
    const qreal ratio = devicePixelRatioF();
    // Only the top and bottom thirds: the middle third is clear, and blending it would cost a
    // third of the scrim on every picture frame.
    const int bandHeight = height() / 3;
    if (bandHeight <= 0) return;
    Strips& kept = strips();
    if (kept.height != bandHeight || kept.ratio != ratio) {
        kept.top = QPixmap::fromImage(band(QSize(stripWidth, bandHeight), ratio, 0));
        kept.bottom = QPixmap::fromImage(band(QSize(stripWidth, bandHeight), ratio, 1));
        kept.height = bandHeight;
        kept.ratio = ratio;
        shadeCount += 2;
    }
    QPainter painter(this);
    painter.setClipRegion(event->region());
    // Drawn with every picture frame: in bands, so that Qt does not hand the blend of each
    // third to its thread pool and wait for it (see paintInBands).
    const QRect top(0, 0, width(), bandHeight);
    const QRect bottom(0, height() - bandHeight, width(), bandHeight);
    paintInBands(painter, top, 16, [&] { painter.drawTiledPixmap(top, kept.top); });
    paintInBands(painter, bottom, 16, [&] { painter.drawTiledPixmap(bottom, kept.bottom); });
}

} // namespace velmora
