/*
 * Routes the capture's preview samples into a child display view that fills the widget.
 */
#include "Velmora/ui/camera/screen/ScreenPreview.h"

#include "Velmora/capture/ScreenCapture.h"
#include "Velmora/media/display/PictureDisplayView.h"

#include <QPointer>

namespace velmora {

ScreenPreview::ScreenPreview(ScreenCapture& capture, QWidget* parent)
    : QWidget(parent), view_(new PictureDisplayView(this))
{
    capture.onPreview = [view = QPointer<PictureDisplayView>(view_)](const SampleBufferRef& sample) {
        if (view)
            view->enqueue(sample);
    };
}

// Runs before QWidget's destructor deletes the children, so view_ is still valid inside dismantle.
ScreenPreview::~ScreenPreview() { dismantle(); }

void ScreenPreview::dismantle()
{
    view_->displayLayer().flushAndRemoveImage();
    view_->update();
}

void ScreenPreview::resizeEvent(QResizeEvent*) { view_->setGeometry(rect()); }

} // namespace velmora
