// The keys under a widget that still move under reduce motion: a press that does not light the
// key at once, a release that does not put it out at once, or a lit change that fades.
#pragma once

#include "Velmora/ui/midnight/MidnightKeyButton.h"

#include <QPointer>
#include <QWidget>

#include <string>
#include <vector>

namespace velmora::test {

/// Each key under `root` (its popups' too) pressed, released and lit and put back as a user's
/// press and a screen's refresh do; the names of those that moved rather than changing at once.
/// How many keys keysThatMove() looks at under `root`.
inline int keyCount(QWidget& root)
{
    int count = 0;
    for (QAbstractButton* button : root.findChildren<QAbstractButton*>()) count += dynamic_cast<MidnightKeyButton*>(button) != nullptr;
    return count;
}

inline std::vector<std::string> keysThatMove(QWidget& root)
{
    std::vector<std::string> moving;
    // Held weakly: a press may take keys away (its owner's refresh).
    std::vector<QPointer<MidnightKeyButton>> keys;
    // The key type has no meta-object of its own: findChildren<MidnightKeyButton*> would give
    // every button.
    for (QAbstractButton* button : root.findChildren<QAbstractButton*>())
        if (auto* key = dynamic_cast<MidnightKeyButton*>(button)) keys.emplace_back(key);
    for (const QPointer<MidnightKeyButton>& key : keys) {
        if (!key) continue;
        Q_EMIT key->pressed();
        if (!key) continue;
        const bool pressAtOnce = key->pressLevel() == 1;
        Q_EMIT key->released();
        if (!key) continue;
        const bool releaseAtOnce = key->pressLevel() == 0;
        const MidnightKeyStyle was = key->keyStyle();
        MidnightKeyStyle flipped = was;
        flipped.lit = !was.lit;
        key->setKeyStyle(flipped);
        const bool litAtOnce = key->litLevel() == (flipped.lit ? 1.0 : 0.0);
        key->setKeyStyle(was);
        if (!pressAtOnce || !releaseAtOnce || !litAtOnce)
            moving.push_back((key->accessibleName().isEmpty() ? key->text() : key->accessibleName()).toStdString());
    }
    return moving;
}

} // namespace velmora::test
