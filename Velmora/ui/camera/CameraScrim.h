// The scrim over the camera's picture: dark at the top and bottom edges, clear between.
//
// Every column of a band is the same, so a band is shaded once per height and device pixel
// ratio as a strip a few pixels wide, kept for every scrim of the process, and laid over each
// new picture as tiles: a new screen or a wider window shades nothing, and a taller one
// shades a strip, not a window-wide image. The tiles come out exactly as one band-wide image
// would.
//
// Threads: GUI thread only.
#pragma once

#include <QImage>
#include <QWidget>

namespace velmora {

class CameraScrim : public QWidget {
public:
    explicit CameraScrim(QWidget* parent = nullptr);

    /// The band of one edge at `size` and `ratio`, as one band-wide image (the look the strips
    /// tile; for tests). `darkEnd` 0 is the top band, 1 the bottom.
    static QImage band(QSize size, qreal ratio, int darkEnd);
    /// Times a band strip was shaded, in this process (for tests).
    static int shades();

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace velmora
