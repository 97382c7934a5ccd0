// The live preview of the shared screen: a display view fed with the capture's preview
// frames. Making one installs it as the capture's preview receiver (replacing any earlier
// one, which then gets no more frames); the receiver holds the view weakly, so frames that
// come after the preview is gone are dropped. Going away clears the picture at once.
//
// Main thread only, like the capture's preview callback.
#pragma once

#include <QWidget>

namespace velmora {

class PictureDisplayView;
class ScreenCapture;

class ScreenPreview : public QWidget {
public:
    explicit ScreenPreview(ScreenCapture& capture, QWidget* parent = nullptr);
    ~ScreenPreview() override;

    PictureDisplayView* displayView() const { return view_; }
    /// Flushes the display layer and removes its picture, so the last frame disappears.
    void dismantle();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    PictureDisplayView* view_;
};

} // namespace velmora
