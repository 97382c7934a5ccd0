// Tells a screen where the pointer is over it. On a desktop the pointer is the user's hand on
// the screen: a screen whose controls hide on a timer brings them back when the pointer moves,
// and keeps them while it rests on them, so that a first click on a key is never spent
// revealing the bar. It watches every pointer move in the application (moves reach no widget
// that does not track them, but they pass the application's event filters) and reports those
// over its area. A move with a button held is a drag, a gesture of its own: not reported.
//
// Threads: GUI thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

namespace velmora {

class MidnightPointerWatch : public QObject {
public:
    /// Calls `moved` with the widget under the pointer (`area` or one inside it) whenever the
    /// user moves the pointer over `area`, and with null when it leaves `area` or its window.
    MidnightPointerWatch(QWidget* area, std::function<void(QWidget* under)> moved);
    ~MidnightPointerWatch() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QPointer<QWidget> area_;
    std::function<void(QWidget*)> moved_;
};

} // namespace velmora
