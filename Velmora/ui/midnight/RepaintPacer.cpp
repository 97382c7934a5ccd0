#include "Velmora/ui/midnight/RepaintPacer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QScreen>

#include <algorithm>
#include <chrono>

namespace velmora {

RepaintPacer::RepaintPacer(QWidget& window, Clock& clock) : window_(&window), clock_(clock)
{
    release_.setSingleShot(true);
    release_.setTimerType(Qt::PreciseTimer);
    QObject::connect(&release_, &QTimer::timeout, [this] {
        // As Qt posts its own: after the input and timers waiting, so they join this pass.
        if (window_) QCoreApplication::postEvent(window_, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
    });
}

Clock::Duration RepaintPacer::interval() const
{
    const QScreen* screen = window_ ? window_->screen() : nullptr;
    const double hertz = screen && screen->refreshRate() >= 24 ? screen->refreshRate() : 60.0;
    return std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(1.0 / hertz));
}

bool RepaintPacer::hold()
{
    const Clock::TimePoint now = clock_.now();
    const Clock::Duration since = now - last_;
    // A little early counts as on time: a held pass's timer fires to the millisecond.
    const Clock::Duration due = interval() - std::chrono::milliseconds(1);
    if (!painted_ || since >= due) {
        painted_ = true;
        last_ = now;
        release_.stop(); // a pass of its own (repaint()) took the held one's place
        holding_ = false;
        return false;
    }
    ++held_;
    holding_ = true;
    if (!release_.isActive())
        release_.start(std::chrono::ceil<std::chrono::milliseconds>(due - since));
    return true;
}

} // namespace velmora
