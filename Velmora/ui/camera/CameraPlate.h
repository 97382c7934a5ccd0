// The dark rounded plate behind the camera screen's cards and questions (the settings card,
// the alert box, the message sheet): a near-black fill with a hairline edge.
#pragma once

#include <QColor>
#include <QWidget>

namespace velmora {

class CameraPlate : public QWidget {
public:
    CameraPlate(double radius, QColor fill, QColor edge, double edgeWidth, QWidget* parent = nullptr);
    /// How many bands of rows the plate has drawn so far (for tests).
    int bandsPainted() const { return bandsPainted_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
    QColor fill_;
    QColor edge_;
    double edgeWidth_;
    int bandsPainted_ = 0;
};

} // namespace velmora
