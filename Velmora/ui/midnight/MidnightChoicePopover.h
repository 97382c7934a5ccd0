// The choice menu's list: one lit-when-chosen key per option, with a check mark on the chosen
// ones, on the Midnight backdrop in a scroll area 300 wide and min(n × 56 + 40, 400) high. It
// is a popup window: a click outside it or Escape dismisses it. Up and Down move between the
// rows, Return, Enter or Space picks the focused one.
#pragma once

#include <QWidget>

#include <functional>
#include <vector>

class QScrollArea;

namespace velmora {

class MidnightKeyButton;

class MidnightChoicePopover : public QWidget {
public:
    /// `pick` runs for the row the user picks; `dismissed` once the list has closed, for a
    /// pick as for a dismissal.
    MidnightChoicePopover(const std::vector<QString>& labels, const std::vector<bool>& chosen,
                          std::function<void(int index)> pick, std::function<void()> dismissed,
                          QWidget* parent = nullptr);

    void setChosen(const std::vector<bool>& chosen);
    /// Places the list under `anchor` (a rectangle in global coordinates), centred on it, or
    /// above it when the screen has no room below.
    void placeAt(const QRect& anchor);

    const std::vector<MidnightKeyButton*>& rows() const { return rows_; }
    QScrollArea* scrollArea() const { return scroll_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void moveFocus(int step);
    void fitContent();
    bool handleKey(QKeyEvent* event);

    std::vector<MidnightKeyButton*> rows_;
    QWidget* background_;
    QScrollArea* scroll_;
    std::function<void()> dismissed_;
};

} // namespace velmora
