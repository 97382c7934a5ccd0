// The full-window screen source: the Midnight backdrop, with the live preview (MacScreenPreview)
// laid over it while the capture is ready. The preview is made when the capture becomes ready
// and dropped when it stops, so the last frame goes with it.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

namespace velmora {

class MacScreenCapture;

class MacScreenSourceView : public QWidget {
public:
    using PreviewFactory = std::function<QWidget*(MacScreenCapture& capture, QWidget* parent)>;

    /// `makePreview` empty: the preview is a MacScreenPreview over the capture.
    MacScreenSourceView(std::shared_ptr<MacScreenCapture> capture, PreviewFactory makePreview = {},
                        QWidget* parent = nullptr);
    ~MacScreenSourceView() override;

    QWidget* preview() const { return preview_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();

    std::shared_ptr<MacScreenCapture> capture_;
    PreviewFactory makePreview_;
    QWidget* background_;
    QWidget* preview_ = nullptr;
    int observer_;
};

} // namespace velmora
