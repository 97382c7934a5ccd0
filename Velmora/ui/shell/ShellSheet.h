// A sheet over a screen: it dims the whole screen, takes every click and key, and holds its
// content centred. Escape and dismiss() close it the same way, except that its content can
// keep Escape from closing it while something runs (a join). Main thread only.
#pragma once

#include <QWidget>

#include <functional>

class QScrollArea;

namespace velmora {

class ShellSheet : public QWidget {
public:
    /// Covers `parent` (and follows its size) with `content` centred on top.
    ShellSheet(QWidget* content, QWidget* parent);

    QWidget* content() const { return content_; }
    /// Runs when the sheet is dismissed (Escape or dismiss()), before it is deleted.
    std::function<void()> onDismiss;
    void dismiss();
    /// As dismiss(), but the sheet stays (hidden, taking nothing) for its owner to delete when
    /// a turn suits: a sheet of many widgets going in the middle of a transition.
    void dismissWithoutDeleting();
    /// While set, Escape does not close the sheet (dismiss() still does).
    void setInteractiveDismissDisabled(bool disabled) { interactiveDismissDisabled_ = disabled; }
    bool interactiveDismissDisabled() const { return interactiveDismissDisabled_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void place();

    QWidget* content_;
    QScrollArea* scroll_;
    bool dismissed_ = false;
    bool interactiveDismissDisabled_ = false;
};

} // namespace velmora
