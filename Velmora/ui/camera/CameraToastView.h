// One short line over the camera picture: an operator toast, the muted notice or a status
// line, as white text on a dark rounded plate. A click runs the owner's dismissal (status
// lines ignore clicks).
#pragma once

#include <QAbstractButton>

namespace velmora {

class CameraToastView : public QAbstractButton {
public:
    explicit CameraToastView(QWidget* parent = nullptr);
    /// The line shown, drawn as it is: an "&" in it (a peer's name) makes no shortcut.
    /// Hides QAbstractButton::setText, which would.
    void setText(const QString& text);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

} // namespace velmora
