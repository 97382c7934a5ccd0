// The pointer leaving a window as the desktop reports it: the window system's own "left"
// (spontaneous, delivered as a real one would be), which QTest has no call for.
#pragma once

#include <QApplication>
#include <QWidget>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

namespace velmora::test {

inline void pointerLeavesWindow(QWidget& widget)
{
    QWindow* window = widget.window()->windowHandle();
    if (!window) return;
    QWindowSystemInterface::handleLeaveEvent<QWindowSystemInterface::SynchronousDelivery>(window);
    QApplication::processEvents();
}

} // namespace velmora::test
