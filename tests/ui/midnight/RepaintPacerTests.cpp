// A window's repaint passes paced to its display's refresh: pieces asking for paints faster
// (a picture, keys typed, a fade) get one pass of everything a refresh.
#include "Velmora/ui/midnight/RepaintPacer.h"

#include "tests/support/clock/TestClock.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QPaintEvent>
#include <QScreen>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A piece of the window that counts its paints and the part of it each one covered.
class Piece : public QWidget {
public:
    using QWidget::QWidget;
    int paints = 0;
    QRegion painted;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        ++paints;
        painted += event->region();
    }
};

// The window as the app's asks its pacer before each pass.
class PacedWindow : public QWidget {
public:
    explicit PacedWindow(Clock& clock) : pacer(*this, clock)
    {
        resize(200, 100);
        left.setGeometry(0, 0, 100, 100);
        right.setGeometry(100, 0, 100, 100);
    }
    RepaintPacer pacer;
    Piece left{this}, right{this};
    int passes = 0;

protected:
    bool event(QEvent* event) override
    {
        if (event->type() == QEvent::UpdateRequest) {
            if (pacer.hold()) return true;
            ++passes;
        }
        return QWidget::event(event);
    }
};

bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count()) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// A pass asked for within a refresh of the last is held: the paints asked for meanwhile, of
// different pieces, come together in one pass once the refresh has passed, and none before.
TEST(RepaintPacer, PaintsAskedWithinARefreshComeInOnePassAfterIt)
{
    test::ensureMidnightApplication();
    TestClock clock;
    PacedWindow window(clock);
    window.show();
    ASSERT_TRUE(runUntil([&] { return window.passes >= 1 && window.left.paints >= 1; })) << "no first pass";
    const int passes = window.passes;
    window.left.paints = window.right.paints = 0;
    window.left.painted = window.right.painted = QRegion();

    window.left.update(0, 0, 10, 10);
    ASSERT_TRUE(runUntil([&] { return window.pacer.holding(); })) << "the pass was not held";
    window.right.update(0, 0, 10, 10);
    window.left.update(50, 50, 10, 10);
    // The held pass's timer fires and asks again on this clock: still too soon, held again.
    const long held = window.pacer.heldPasses();
    ASSERT_TRUE(runUntil([&] { return window.pacer.heldPasses() > held; }));
    EXPECT_EQ(window.passes, passes);
    EXPECT_EQ(window.left.paints + window.right.paints, 0);

    const double hertz = window.screen() && window.screen()->refreshRate() >= 24 ? window.screen()->refreshRate() : 60.0;
    clock.advance(std::chrono::duration_cast<Clock::Duration>(std::chrono::duration<double>(1.0 / hertz)));
    ASSERT_TRUE(runUntil([&] { return window.passes > passes; })) << "the held pass never came";
    EXPECT_EQ(window.passes, passes + 1);
    EXPECT_EQ(window.left.paints, 1);
    EXPECT_EQ(window.right.paints, 1);
    EXPECT_TRUE(window.left.painted.contains(QRect(0, 0, 10, 10)) && window.left.painted.contains(QRect(50, 50, 10, 10)));
    EXPECT_TRUE(window.right.painted.contains(QRect(0, 0, 10, 10)));
    EXPECT_FALSE(window.pacer.holding());
}

// A pass asked for a refresh or more after the last paints at once (typing after a pause is
// not delayed), and so does a synchronous repaint() then.
TEST(RepaintPacer, APassAfterARefreshPaintsAtOnce)
{
    test::ensureMidnightApplication();
    TestClock clock;
    PacedWindow window(clock);
    window.show();
    ASSERT_TRUE(runUntil([&] { return window.passes >= 1; })) << "no first pass";
    for (int i = 0; i < 3; ++i) {
        clock.advance(20ms);
        const int passes = window.passes;
        window.left.repaint();
        EXPECT_EQ(window.passes, passes + 1);
        clock.advance(20ms);
        window.right.update();
        ASSERT_TRUE(runUntil([&] { return window.passes == passes + 2; }));
        EXPECT_EQ(window.pacer.heldPasses(), 0);
    }
}

} // namespace
} // namespace velmora
