// The small progress indicator of work under way (the entry screen's share creation or join,
// the viewer's lookup, its wait for a code or for the camera's picture): an arc turning once a
// second, in one tint.
//
// Main thread only.
#pragma once

#include <QColor>
#include <QWidget>

class QPainter;
class QTimer;

namespace velmora {

class MidnightBusyIndicator : public QWidget {
public:
    static constexpr int diameter = 18;

    explicit MidnightBusyIndicator(QColor tint, QWidget* parent = nullptr);
    /// Shown and turning, or hidden and still.
    void setBusy(bool busy);
    bool busy() const { return busy_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void paintRing(QPainter& p) const;

    QColor tint_;
    QTimer* frames_;
    int angle_ = 0; // degrees, advanced each frame
    bool busy_ = false;
};

} // namespace velmora
