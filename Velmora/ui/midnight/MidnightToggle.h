// An on/off switch in the Midnight look: a rounded track that fills with a tint when on and a
// round knob that slides to the trailing end. It stands where a platform switch would, so the
// settings panel never shows Qt's default light check box. Clicks and the space key toggle it
// (a checkable button); disabled it is drawn at 0.45.
#pragma once

#include "Velmora/ui/midnight/MidnightTone.h"

#include <QAbstractButton>

namespace velmora {

class MidnightToggle : public QAbstractButton {
public:
    /// `tint` fills the track while on.
    explicit MidnightToggle(const MidnightRGB& tint, QWidget* parent = nullptr);

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    MidnightRGB tint_;
};

} // namespace velmora
