/*
 * Paints a picture at the widget's current size, as a backdrop that ignores the mouse.
 */
#include "Velmora/ui/midnight/MidnightBackground.h"

#include <QPainter>
#include <QPointer>

namespace velmora {

MidnightBackground::MidnightBackground(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void MidnightBackground::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // The callback holds the widget weakly, so a late call does nothing.
    picture_.paint(painter, size(), [self = QPointer<MidnightBackground>(this)] {
        if (self) self->update();
    });
}

} // namespace velmora
