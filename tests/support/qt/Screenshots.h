// What the UI tests' screenshots wait for: the moment a picture names is the one at rest, with
// nothing in the window still on its way there (a cross-fade, a sheet coming in, a key's press).
// Header only: the programs that take pictures link Qt's widgets already.
//
// Threads: the GUI thread.
#pragma once

#include <QAbstractAnimation>
#include <QCoreApplication>
#include <QEventLoop>
#include <QImage>
#include <QList>
#include <QScreen>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace velmora::test {

/// The animations of `widget`'s window under way that end by themselves: one looping for ever
/// (a busy indicator turning) never ends, and one a test paused stays where the test put it.
inline QList<QAbstractAnimation*> motionUnderWay(QWidget& widget)
{
    QList<QAbstractAnimation*> moving;
    for (QAbstractAnimation* animation : widget.window()->findChildren<QAbstractAnimation*>())
        if (animation->state() == QAbstractAnimation::Running && animation->totalDuration() >= 0) moving.push_back(animation);
    return moving;
}

/// Runs the event loop until nothing in `widget`'s window moves (see motionUnderWay), each wait
/// ended by an animation's own stop, then lets what the ends left take effect (a copy deleted,
/// a layout redone). Fails, naming what still moves, when something does after `bound`.
inline ::testing::AssertionResult waitForStillness(QWidget& widget, std::chrono::milliseconds bound = std::chrono::seconds(10))
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (QList<QAbstractAnimation*> moving = motionUnderWay(widget); !moving.isEmpty(); moving = motionUnderWay(widget)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::testing::AssertionResult still = ::testing::AssertionFailure() << "still moving:";
            for (QAbstractAnimation* animation : moving)
                still << " " << animation->metaObject()->className() << " of "
                      << (animation->parent() ? animation->parent()->metaObject()->className() : "nothing");
            return still;
        }
        QEventLoop loop;
        for (QAbstractAnimation* animation : moving)
            QObject::connect(animation, &QAbstractAnimation::stateChanged, &loop, [&loop](QAbstractAnimation::State now) {
                if (now != QAbstractAnimation::Running) loop.quit();
            });
        QTimer::singleShot(left, &loop, &QEventLoop::quit);
        loop.exec();
    }
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
    return ::testing::AssertionSuccess();
}

/// What the display shows of `window` once it is still (see waitForStillness): the window is
/// drawn and handed to the X server now, and the server answers the grab after that drawing,
/// in the order the requests were sent.
inline QImage shownOnDisplay(QWidget& window)
{
    EXPECT_TRUE(waitForStillness(window));
    window.repaint();
    return window.screen()->grabWindow(window.winId()).toImage();
}

} // namespace velmora::test
