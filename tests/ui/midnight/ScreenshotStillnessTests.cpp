// What a screenshot waits for before it is taken: every animation of the window that ends by
// itself has ended, and what its end does (a copy hidden, the next step started) is done;
// one looping for ever (a busy indicator) and one a test paused are left as they are; and
// something that never comes to rest is named rather than waited for without end.

#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QLabel>
#include <QVariantAnimation>

#include <gtest/gtest.h>

#include <memory>

namespace velmora {
namespace {

class ScreenshotStillnessTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureMidnightApplication(); }
};

// A cross-fade's pieces: the copy of what was there, hidden when the fade ends.
struct Fade {
    explicit Fade(QWidget* owner, int milliseconds = 120)
        : copy(new QLabel("before", owner)), animation(new QVariantAnimation(owner))
    {
        animation->setDuration(milliseconds);
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        QObject::connect(animation, &QAbstractAnimation::finished, copy, &QWidget::hide);
    }
    QLabel* copy;
    QVariantAnimation* animation;
};

TEST_F(ScreenshotStillnessTest, WaitsForWhatEndsByItselfAndLeavesTheRest)
{
    enum class Kind { running, chained, inAChild, paused, endless };
    const struct {
        const char* name;
        Kind kind;
    } cases[] = {
        {"a fade under way", Kind::running},
        {"a fade that starts the next at its end", Kind::chained},
        {"a fade owned by a piece inside the window", Kind::inAChild},
        {"a fade a test paused halfway", Kind::paused},
        {"a busy indicator turning for ever", Kind::endless},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QWidget window;
        window.setAttribute(Qt::WA_DontShowOnScreen);
        window.resize(200, 100);
        auto* piece = new QWidget(&window);
        Fade first(c.kind == Kind::inAChild ? piece : &window);
        Fade second(&window);
        window.show();
        if (c.kind == Kind::chained)
            QObject::connect(first.animation, &QAbstractAnimation::finished, second.animation, [&] { second.animation->start(); });
        if (c.kind == Kind::endless) first.animation->setLoopCount(-1);
        first.animation->start();
        if (c.kind == Kind::paused) {
            first.animation->pause();
            first.animation->setCurrentTime(60);
        }

        // Asked about a piece of the window, it looks at the whole window.
        ASSERT_TRUE(test::waitForStillness(*piece));

        switch (c.kind) {
        case Kind::running:
        case Kind::inAChild:
            EXPECT_EQ(first.animation->state(), QAbstractAnimation::Stopped);
            EXPECT_FALSE(first.copy->isVisible()) << "what the fade's end does is done";
            break;
        case Kind::chained:
            EXPECT_EQ(first.animation->state(), QAbstractAnimation::Stopped);
            EXPECT_EQ(second.animation->state(), QAbstractAnimation::Stopped);
            EXPECT_FALSE(second.copy->isVisible()) << "the step started by the first's end has ended too";
            break;
        case Kind::paused:
            EXPECT_EQ(first.animation->state(), QAbstractAnimation::Paused);
            EXPECT_EQ(first.animation->currentTime(), 60);
            EXPECT_TRUE(first.copy->isVisible());
            break;
        case Kind::endless:
            EXPECT_EQ(first.animation->state(), QAbstractAnimation::Running);
            break;
        }
        EXPECT_TRUE(test::motionUnderWay(window).isEmpty());
    }
}

// A fade that starts again each time it ends never comes to rest: the wait gives up at its
// bound and names what moves (the bound is reached whatever the machine's speed).
TEST_F(ScreenshotStillnessTest, NamesWhatNeverComesToRest)
{
    QWidget window;
    window.setAttribute(Qt::WA_DontShowOnScreen);
    Fade fade(&window, 30);
    QObject::connect(fade.animation, &QAbstractAnimation::finished, fade.animation, [&] { fade.animation->start(); });
    window.show();
    fade.animation->start();
    const ::testing::AssertionResult still = test::waitForStillness(window, std::chrono::milliseconds(200));
    EXPECT_FALSE(still);
    EXPECT_NE(std::string(still.message()).find("QVariantAnimation of QWidget"), std::string::npos) << still.message();
    fade.animation->stop();
}

} // namespace
} // namespace velmora
