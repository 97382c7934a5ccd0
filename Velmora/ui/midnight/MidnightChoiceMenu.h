// A key that shows the current choice among a few labelled options and opens a list of all of
// them to pick another: a caption, then the key (the chosen option's label, at most two lines,
// or "Unavailable"; a chevron at the trailing edge), and while open the list under the key.
// The caller owns the value: a pick calls `pick` with the option's index (before the list
// closes), and the caller reports which options equal its value with setChosen().
#pragma once

#include <QWidget>

#include <functional>
#include <vector>

class QLabel;

namespace velmora {

class MidnightChoicePopover;
class MidnightKeyButton;

class MidnightChoiceMenu : public QWidget {
public:
    /// `labels` in display order; `warning` gives the key the warning tone (seen when pressed).
    MidnightChoiceMenu(const QString& title, std::vector<QString> labels, bool warning,
                       std::function<void(int index)> pick, QWidget* parent = nullptr);

    /// `chosen[i]` tells whether option i equals the caller's value; redraws the key's text
    /// and, while open, the list's lit rows and check marks.
    void setChosen(const std::vector<bool>& chosen);
    /// For a menu with no screen around it; inside a screen it follows the screen's wish (its
    /// list too: the list's window reads it from the menu).
    void setReduceMotion(bool on);
    /// The caption's text (upper-cased as shown).
    void setTitle(const QString& title);
    /// Other options in place of the ones shown (the same key stays). An open list whose
    /// options changed closes: its rows name options that may be gone, and a pick there would
    /// pick by a stale place.
    void setOptions(std::vector<QString> labels);

    /// The key's action: shows the list (the key never closes it).
    void open();
    bool isOpen() const { return popover_ != nullptr; }
    /// The list while open, else null.
    MidnightChoicePopover* popover() const { return popover_; }
    MidnightKeyButton* key() const { return key_; }
    QLabel* caption() const { return caption_; }

private:
    std::vector<QString> labels_;
    std::vector<bool> chosen_;
    std::function<void(int)> pick_;
    QLabel* caption_;
    MidnightKeyButton* key_;
    MidnightChoicePopover* popover_ = nullptr;
};

} // namespace velmora
