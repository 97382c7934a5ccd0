// A row of keys for one value among a few labelled options; the chosen one is lit. The
// segments stack vertically, each as wide as the control, when their labels do not fit side
// by side. The caller owns the value: a pick calls `pick` with the option's index.
#pragma once

#include <QWidget>

#include <functional>
#include <vector>

class QBoxLayout;

namespace velmora {

class MidnightKeyButton;

class MidnightSegments : public QWidget {
public:
    /// `labels` in display order; `chosen[i]` tells whether option i equals the caller's value.
    MidnightSegments(const QString& title, std::vector<QString> labels, std::function<void(int index)> pick,
                     QWidget* parent = nullptr);

    /// Redraws the lit keys for the caller's current value.
    void setChosen(const std::vector<bool>& chosen);
    /// Keys light without animation (the desktop's reduce-motion setting), for segments with no
    /// screen around them; inside a screen they follow the screen's.
    void setReduceMotion(bool on);
    bool stacked() const { return stacked_; }
    const std::vector<MidnightKeyButton*>& keys() const { return keys_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrange();

    std::vector<MidnightKeyButton*> keys_;
    QBoxLayout* row_;
    bool stacked_ = false;
};

} // namespace velmora
