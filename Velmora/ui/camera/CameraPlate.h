// The dark rounded plate behind the camera screen's cards and questions (the settings card,
// the alert box, the message sheet): a near-black fill with a hairline edge.
#pragma once

#include <QColor>
#include <QWidget>

namespace velmora {

class CameraPlate : public QWidget {
public:
    CameraPlate(double radius, QColor fill, QColor edge, double edgeWidth, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    double radius_;
    QColor fill_;
    QColor edge_;
    double edgeWidth_;
};

} // namespace velmora
