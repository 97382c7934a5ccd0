// Taking a widget off the viewer screen when a model change replaces it. The change may come
// from a click on that very widget (or on a key inside it): deleting it there would pull the
// object out from under the click still being delivered. It is hidden now, so it neither
// draws nor takes input, and goes once control is back in the event loop.
#pragma once

#include <QPointer>
#include <QWidget>

#include <vector>

namespace velmora::viewerdiscard {

/// Hides `widget`, closes its popups and deletes it on the event loop's next turn; clears the holder's pointer.
template <typename T>
void later(T*& widget)
{
    if (!widget) return;
    widget->hide();
    // Its popups (a key's menu) are windows of their own that hiding leaves open: they close
    // now, not when their owner goes.
    for (QWidget* child : widget->template findChildren<QWidget*>())
        if (child->isWindow() && child->isVisible()) child->close();
    widget->deleteLater();
    widget = nullptr;
}

/// As later(), for widgets whose owner must still delete them itself should it go first
/// (they read the owner's model in their destructors): the owner deletes what `pending` holds.
template <typename T>
void later(T*& widget, std::vector<QPointer<QWidget>>& pending)
{
    if (!widget) return;
    std::erase_if(pending, [](const QPointer<QWidget>& p) { return p.isNull(); });
    pending.emplace_back(widget);
    later(widget);
}

} // namespace velmora::viewerdiscard
