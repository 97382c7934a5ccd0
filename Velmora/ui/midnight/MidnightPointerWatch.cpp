#include "Velmora/ui/midnight/MidnightPointerWatch.h"

#include <QCoreApplication>
#include <QEvent>
#include <QMouseEvent>
#include <QWindow>

namespace velmora {

MidnightPointerWatch::MidnightPointerWatch(QWidget* area, std::function<void(QWidget*)> moved)
    : QObject(area), area_(area), moved_(std::move(moved))
{
    QCoreApplication::instance()->installEventFilter(this);
}

MidnightPointerWatch::~MidnightPointerWatch()
{
    if (QCoreApplication::instance()) QCoreApplication::instance()->removeEventFilter(this);
}

bool MidnightPointerWatch::eventFilter(QObject* watched, QEvent* event)
{
    // Only the user's own moves: Qt also says "enter" and moves the pointer by itself when a
    // widget appears or goes under a pointer at rest, which is no sign of a hand on the mouse.
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseMove && type != QEvent::Leave) return false;
    if (!area_ || !event->spontaneous()) return false;
    if (type == QEvent::Leave) {
        // Only the window system's own leave, which comes to the window's handle: Qt passes it
        // on to the widgets as leaves of its own making, and moving between widgets inside the
        // window leaves them one by one too.
        if (watched == area_->window()->windowHandle()) moved_(nullptr);
        return false;
    }
    if (!watched->isWidgetType()) return false;
    if (static_cast<QMouseEvent*>(event)->buttons() != Qt::NoButton) return false;
    auto* widget = static_cast<QWidget*>(watched);
    if (widget == area_ || area_->isAncestorOf(widget)) moved_(widget);
    return false;
}

} // namespace velmora
