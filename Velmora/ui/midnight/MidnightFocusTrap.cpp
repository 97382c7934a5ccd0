/*
 * Moves the focus to the next or previous usable key inside an overlay, wrapping at the ends. It
 * returns true even with no key to focus, so a caller can treat the step as handled.
 */
#include "Velmora/ui/midnight/MidnightFocusTrap.h"

#include <QApplication>
#include <QWidget>

#include <algorithm>
#include <vector>

namespace velmora {

bool midnightFocusWithin(QWidget& overlay, bool next)
{
    std::vector<QWidget*> keys;
    for (QWidget* w = overlay.nextInFocusChain(); w && w != &overlay; w = w->nextInFocusChain())
        if (overlay.isAncestorOf(w) && w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus))
            keys.push_back(w);
    if (keys.empty()) return true;
    const auto at = std::find(keys.begin(), keys.end(), QApplication::focusWidget());
    std::size_t index = 0;
    // Focus outside the overlay enters at the near end. With three keys, next from 2 gives 3 % 3 =
    // 0, and back from 0 gives 2.
    if (at == keys.end()) index = next ? 0 : keys.size() - 1;
    else if (next) index = (static_cast<std::size_t>(at - keys.begin()) + 1) % keys.size();
    else index = (static_cast<std::size_t>(at - keys.begin()) + keys.size() - 1) % keys.size();
    keys[index]->setFocus(next ? Qt::TabFocusReason : Qt::BacktabFocusReason);
    return true;
}

} // namespace velmora
