// A plain full-width button for an action that ends something ("Stop streaming"): its label in
// a tone's text colour, semibold, on a rounded fill of the tone's glow at 0.16, 52 high. The
// whole rounded shape takes the click. Disabled it is drawn at 0.45.
#pragma once

#include "Velmora/ui/midnight/MidnightTone.h"

#include <QAbstractButton>

namespace velmora {

class MidnightToneButton : public QAbstractButton {
public:
    MidnightToneButton(const QString& text, const QString& systemSymbol, MidnightTone tone, QWidget* parent = nullptr);

    MidnightTone tone() const { return tone_; }
    /// The label's colour and the fill's colour (with its opacity), as drawn.
    QColor labelColor() const;
    QColor fillColor() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override;

private:
    QString symbol_;
    MidnightTone tone_;
};

} // namespace velmora
