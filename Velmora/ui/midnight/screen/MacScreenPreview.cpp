/*
 * Passes the capture's preview samples to one child display view that fills the widget, and
 * empties that view's layer on the way out.
 */
#include "Velmora/ui/midnight/screen/MacScreenPreview.h"

#include "Velmora/capture/MacScreenCapture.h"
#include "Velmora/media/display/MacSampleBufferDisplayView.h"

#include <QPointer>

namespace velmora {

MacScreenPreview::MacScreenPreview(MacScreenCapture& capture, QWidget* parent)
    : QWidget(parent), view_(new MacSampleBufferDisplayView(this))
{
    capture.onPreview = [view = QPointer<MacSampleBufferDisplayView>(view_)](const SampleBufferRef& sample) {
        if (view)
            view->enqueue(sample);
    };
}

// The view still exists here: QWidget's destructor, which deletes the children, runs after this
// body.
MacScreenPreview::~MacScreenPreview() { dismantle(); }

void MacScreenPreview::dismantle()
{
    view_->displayLayer().flushAndRemoveImage();
    view_->update();
}

void MacScreenPreview::resizeEvent(QResizeEvent*) { view_->setGeometry(rect()); }

} // namespace velmora
