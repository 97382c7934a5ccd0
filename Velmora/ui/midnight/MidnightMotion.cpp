#include "Velmora/ui/midnight/MidnightMotion.h"

#include <QAbstractAnimation>
#include <QPointer>

#include <vector>

namespace velmora {

void finishRunningMotion(QObject* root)
{
    // Held weakly: an animation's end may remove others (a piece and its fade).
    std::vector<QPointer<QAbstractAnimation>> running;
    for (QAbstractAnimation* animation : root->findChildren<QAbstractAnimation*>())
        if (animation->state() != QAbstractAnimation::Stopped && animation->totalDuration() >= 0) running.emplace_back(animation);
    for (const QPointer<QAbstractAnimation>& animation : running)
        if (animation && animation->state() != QAbstractAnimation::Stopped) animation->setCurrentTime(animation->totalDuration());
}

} // namespace velmora
