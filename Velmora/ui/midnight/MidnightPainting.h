// QPainter renderers of the Midnight look, shared by its widgets and the benchmark. Each draws
// into the rectangle it is given; none holds state beyond the background's kept pictures.
#pragma once

#include "Velmora/ui/midnight/MidnightKeyLook.h"
#include "Velmora/ui/midnight/MidnightTone.h"

#include <QColor>
#include <QFont>
#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>

#include <vector>

class QPainter;
class QScrollArea;

namespace velmora {

QColor qColor(const MidnightRGB& rgb, double opacity = 1.0);

/// The monospaced face of captions and key labels (JetBrains Mono, weight medium) at a pixel
/// size, with letter spacing `tracking` in pixels.
QFont midnightMonoFont(double pixelSize, double tracking = 0);
/// The system face (Inter) at a pixel size and weight.
QFont midnightTextFont(double pixelSize, int weight = QFont::Normal);

/// One point of the light view: x, y in 0..1 of the view, channel 1..5 (else neutral).
struct ProScopePoint {
    float x = 0;
    float y = 0;
    int channel = 0;
};

/// The light view's standard-range picture (the only one this desktop shows): points, a lit
/// area or a horizontal line, by mode.
void paintMidnightLightCanvas(QPainter& painter, const QRectF& rect, const std::vector<ProScopePoint>& points, int mode);

/// A key's or chip's background, clipped to its rounded shape. `lightAmount` (0..1) fades the
/// lit layers in, for a key that is lighting up or fading out.
void paintMidnightKeySurface(QPainter& painter, const QRectF& rect, const MidnightKeySurfaceState& surface,
                             double lightAmount = 1.0);

/// The frosted panel: the picture behind it blurred (when given), a dark tint at 0.72 and a
/// hairline. `behind` is what lies under `rect`, at the same size.
void paintMidnightGlass(QPainter& painter, const QRectF& rect, const QImage* behind = nullptr);

/// A scroll area for Midnight content: no frame, see-through (the backdrop shows behind it)
/// and a slim pale scroll bar.
void styleMidnightScrollArea(QScrollArea& area);

/// The style sheet rules of the slim pale scroll bars, both directions, for a scroll area whose
/// other rules are its own.
QString midnightScrollBarStyleSheet();

/// The Midnight look for the plain Qt widgets a screen may still hold (scroll bars, check
/// boxes, push buttons, text fields, pop-up menus): slim pale bars, dark boxes with a light
/// tick, glass buttons, dark menus. An application sets it once as its style sheet, so no default light widget shows
/// through a Midnight screen; a widget's own style sheet still wins over it.
QString midnightWidgetStyleSheet();

/// The full-window backdrop: near-black, a dithered radial glow from the top and the dot grid.
/// The picture depends on the size only, so it is made once per size and then copied. The
/// pictures made are shared by every backdrop of the process (the last few sizes are kept): a
/// new screen or sheet at the window's size finds its picture made. Making one is a few tens
/// of milliseconds of arithmetic per pixel, so the window asks for its size ahead, on a worker
/// (prepare()); a paint that finds no picture of its size makes it there and then.
///
/// Threads: GUI thread only (prepare()'s worker hands its picture over on the GUI thread).
class MidnightBackgroundPicture {
public:
    void paint(QPainter& painter, const QSize& size);
    /// The picture at `size` without the cache (for tests of the rule).
    static QImage render(const QSize& size);
    /// Makes the picture at `size` on a worker unless it is kept already; returns at once.
    /// When a newer size is asked for before the worker starts on this one, this one is
    /// skipped (a window being dragged wants only where it ends).
    static void prepare(const QSize& size);
    /// Whether the picture at `size` is kept, made by a paint or by prepare().
    static bool isKept(const QSize& size);
    /// How many pictures paints had to make on the GUI thread, in this process (for tests).
    static int madeWhilePainting();

private:
    QImage cached_;
};

} // namespace velmora
