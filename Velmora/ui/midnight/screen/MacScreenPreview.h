// The live preview of the shared screen: a display view fed with the capture's preview
// frames. Making one installs it as the capture's preview receiver (replacing any earlier
// one, which then gets no more frames); the receiver holds the view weakly, so frames that
// come after the preview is gone are dropped. Going away clears the picture at once.
//
// Main thread only, like the capture's preview callback.
#pragma once

#include <QWidget>

namespace velmora {

class MacSampleBufferDisplayView;
class MacScreenCapture;

class MacScreenPreview : public QWidget {
public:
    explicit MacScreenPreview(MacScreenCapture& capture, QWidget* parent = nullptr);
    ~MacScreenPreview() override;

    MacSampleBufferDisplayView* displayView() const { return view_; }
    /// Flushes the display layer and removes its picture, so the last frame disappears.
    void dismantle();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    MacSampleBufferDisplayView* view_;
};

} // namespace velmora
