// QPainter renderers of the Midnight look, shared by its widgets and the benchmark. Each draws
// into the rectangle it is given; none holds state beyond the background's kept pictures.
#pragma once

#include "Velmora/ui/midnight/MidnightKeyLook.h"
#include "Velmora/ui/midnight/MidnightTone.h"

#include <QBrush>
#include <QColor>
#include <QFont>
#include <QImage>
#include <QRectF>
#include <QSize>
#include <QString>

#include <functional>
#include <vector>

class QPainter;
class QAbstractScrollArea;
class QScrollArea;

namespace velmora {

QColor qColor(const MidnightRGB& rgb, double opacity = 1.0);

/// Runs `paint` once per band of `rows` rows of `area` (logical coordinates), clipped to the
/// band: the pixels are those of one run. Qt 6.4's raster engine hands a blend of 96 spans or
/// more (a translucent or gradient fill taller than that, an antialiased outline with many edge
/// pixels) to its global thread pool and waits for it on the painting thread, which stalls the
/// GUI thread when a pool thread must be started or the machine is busy; a band stays below that
/// and is drawn on the painting thread.
void paintInBands(QPainter& painter, const QRectF& area, int rows, const std::function<void()>& paint);
/// `painter.fillRect(rect, brush)`, in bands of 16 rows (see paintInBands): for the
/// translucent dims and shades laid over a whole window.
void fillInBands(QPainter& painter, const QRectF& rect, const QBrush& brush);

/// A translucent rounded plate under a line or a card over the picture (a toast, the live code
/// card, a status key): `fill` inside the rounded `rect`, then a one-pixel `outline` when it is
/// not transparent, antialiased. Drawn eight rows at a time (see paintInBands): the plates are
/// drawn again with each frame of the picture beneath, and their rounded edges make many spans
/// a row.
void paintMidnightPlate(QPainter& painter, const QRectF& rect, double radius, const QColor& fill,
                        const QColor& outline = Qt::transparent);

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
/// lit layers in, for a key that is lighting up or fading out. Drawn `bandRows` rows at a time
/// (see paintInBands): the rounded edges make many spans per row.
void paintMidnightKeySurface(QPainter& painter, const QRectF& rect, const MidnightKeySurfaceState& surface,
                             double lightAmount = 1.0, int bandRows = 8);

/// The frosted panel: the picture behind it blurred (when given), a dark tint at 0.72 and a
/// hairline. `behind` is what lies under `rect`, at the same size.
void paintMidnightGlass(QPainter& painter, const QRectF& rect, const QImage* behind = nullptr);

/// A scroll area for Midnight content: no frame, see-through (the backdrop shows behind it)
/// and a slim pale scroll bar (painted by paintMidnightScrollBars).
void styleMidnightScrollArea(QScrollArea& area);
/// Paints the handles of `area`'s scroll bars, laid out by midnightScrollBarStyleSheet's rules,
/// a few rows at a time (see paintInBands) instead of by the style sheet, whose one translucent
/// fill of a tall handle waits for Qt's thread pool on the GUI thread.
void paintMidnightScrollBars(QAbstractScrollArea& area);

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
/// of milliseconds of arithmetic per pixel, so it is made on a worker: the window asks for its
/// size ahead (prepare()), and a paint that finds no picture of its size draws the backdrop's
/// base colour and asks for it, to be drawn again when the worker hands it over.
///
/// The process's end (the application's, or exit without it) stops the picture under way at
/// its next band and waits for the worker, and no picture starts on it from then on.
///
/// Threads: GUI thread only (the worker hands its pictures over on the main queue).
class MidnightBackgroundPicture {
public:
    /// Draws the picture at `size` and returns true. Without a picture of that size yet, fills
    /// with the base colour, asks the worker for it and returns false; `whenReady` then runs on
    /// the GUI thread once the picture is kept (the caller repaints).
    bool paint(QPainter& painter, const QSize& size, std::function<void()> whenReady = {});
    /// The picture at `size` without the cache (for tests of the rule).
    static QImage render(const QSize& size);
    /// Makes the picture at `size` on a worker unless it is kept already; returns at once.
    /// When a newer size is asked for before the worker starts on this one, this one is
    /// skipped (a window being dragged wants only where it ends); a size a backdrop is showing
    /// its base colour for is never skipped.
    static void prepare(const QSize& size);
    /// Makes and keeps the picture at `size` on the calling thread (for screenshots and
    /// benchmarks that draw a size once and want the finished look at once).
    static void keep(const QSize& size);
    /// Whether the picture at `size` is kept.
    static bool isKept(const QSize& size);
    /// How many pictures were made and kept in this process, by the worker or keep().
    static int made();
    /// For tests: `hook` runs on the worker between two bands of each picture it makes (an
    /// empty one removes it).
    static void setBetweenBands(std::function<void()> hook);

private:
    QImage cached_;
};

} // namespace velmora
