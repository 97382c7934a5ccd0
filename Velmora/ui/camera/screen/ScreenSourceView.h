// The full-window screen source: the Midnight backdrop, with the live preview (ScreenPreview)
// laid over it while the capture is ready. The preview is made when the capture becomes ready
// and dropped when it stops, so the last frame goes with it.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

namespace velmora {

class ScreenCapture;

class ScreenSourceView : public QWidget {
public:
    using PreviewFactory = std::function<QWidget*(ScreenCapture& capture, QWidget* parent)>;

    /// `makePreview` empty: the preview is a ScreenPreview over the capture.
    ScreenSourceView(std::shared_ptr<ScreenCapture> capture, PreviewFactory makePreview = {},
                        QWidget* parent = nullptr);
    ~ScreenSourceView() override;

    QWidget* preview() const { return preview_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();

    std::shared_ptr<ScreenCapture> capture_;
    PreviewFactory makePreview_;
    QWidget* background_;
    QWidget* preview_ = nullptr;
    int observer_;
};

} // namespace velmora
