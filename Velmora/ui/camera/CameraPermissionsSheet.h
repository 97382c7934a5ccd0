// The camera screen's permissions sheet: the screen dimmed, and over it, centred, the
// permissions view the app lends the screen (580 x 620, less where the window is smaller).
// The view's own "Continue" and Escape both end it through `done` (the model's done action).
// It takes every click, so nothing under it reacts while it is up.
//
// Threads: GUI thread only.
#pragma once

#include <QWidget>

#include <functional>

namespace velmora {

class CameraPermissionsSheet : public QWidget {
public:
    static constexpr int contentWidth = 580;
    static constexpr int contentHeight = 620;

    /// Takes `content` (the permissions view) as a child.
    CameraPermissionsSheet(QWidget* content, std::function<void()> done, QWidget* parent = nullptr);
    QWidget* content() const { return content_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    QWidget* content_;
    std::function<void()> done_;
};

} // namespace velmora
