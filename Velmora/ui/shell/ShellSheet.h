// A sheet over a screen: it dims the whole screen, takes every click and key, and holds its
// content centred. Escape and dismiss() close it the same way, except that its content can
// keep Escape from closing it while something runs (a join).
//
// Content made inside the sheet (with contentParent() as its parent) is styled once, where it
// stays. A widget tree made alone and moved in is styled twice: the window's style sheet
// reaches it only on the move, so every widget it polished while it was built is polished
// again, and every other one recomputes its rules for a style change that its first polish then
// throws away (a whole entry screen costs tens of milliseconds on the GUI thread).
//
// Main thread only.
#pragma once

#include <QWidget>

#include <functional>

class QScrollArea;

namespace velmora {

class ShellSheet : public QWidget {
public:
    /// Covers `parent` (and follows its size); it shows once setContent() gives it its content,
    /// made inside contentParent().
    explicit ShellSheet(QWidget* parent);
    /// Covers `parent` with `content` centred on top, at once. For content made elsewhere:
    /// a few widgets; a screen's worth is made inside the sheet instead (see above).
    ShellSheet(QWidget* content, QWidget* parent);

    /// The parent to make the content with.
    QWidget* contentParent() const;
    /// Places `content` (made inside contentParent(), or elsewhere), shows the sheet and gives
    /// it the focus. Once only.
    void setContent(QWidget* content);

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

    QWidget* content_ = nullptr;
    QScrollArea* scroll_;
    bool dismissed_ = false;
    bool interactiveDismissDisabled_ = false;
};

} // namespace velmora
