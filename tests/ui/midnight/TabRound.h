// Tab and Shift+Tab pressed round an overlay that holds the keyboard: the widgets the focus
// reached, or none when it left the overlay (a key behind it was reached).
#pragma once

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <optional>
#include <set>

namespace velmora::test {

/// Presses `key` (Tab or Backtab) `presses` times on the focus widget; none as soon as the
/// focus is outside `overlay`.
inline std::optional<std::set<QWidget*>> tabRound(QWidget& overlay, Qt::Key key, int presses)
{
    std::set<QWidget*> reached;
    for (int i = 0; i < presses; ++i) {
        QTest::keyClick(QApplication::focusWidget(), key);
        QWidget* now = QApplication::focusWidget();
        if (!now || (now != &overlay && !overlay.isAncestorOf(now))) return std::nullopt;
        reached.insert(now);
    }
    return reached;
}

} // namespace velmora::test
