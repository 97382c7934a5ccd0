/*
 * Keeps the reduce-motion wish as a dynamic property on a widget, looks it up through the parents,
 * and jumps running animations to their end when it is turned on.
 */
#include "Velmora/ui/midnight/MidnightMotion.h"

#include <QAbstractAnimation>
#include <QPointer>
#include <QVariant>
#include <QWidget>

#include <vector>

namespace velmora {

void finishRunningMotion(QObject* root)
{
    // Held weakly: an animation's end may remove others (a piece and its fade).
    std::vector<QPointer<QAbstractAnimation>> running;
    // An endless animation reports a total duration of -1 and has no last step to jump to.
    for (QAbstractAnimation* animation : root->findChildren<QAbstractAnimation*>())
        if (animation->state() != QAbstractAnimation::Stopped && animation->totalDuration() >= 0) running.emplace_back(animation);
    for (const QPointer<QAbstractAnimation>& animation : running)
        if (animation && animation->state() != QAbstractAnimation::Stopped) animation->setCurrentTime(animation->totalDuration());
}

namespace {
constexpr const char* reduceMotionProperty = "velmoraReduceMotion";
} // namespace

void setMidnightReduceMotion(QWidget& root, bool on)
{
    // Set before the animations end, so that code run by their finishing already reads the new
    // wish.
    root.setProperty(reduceMotionProperty, on);
    if (on) finishRunningMotion(&root);
}

bool midnightReducesMotion(const QWidget* widget)
{
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant wish = w->property(reduceMotionProperty);
        if (wish.isValid()) return wish.toBool();
    }
    return false;
}

} // namespace velmora
