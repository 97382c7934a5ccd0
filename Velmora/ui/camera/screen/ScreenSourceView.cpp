/*
 * Keeps the preview child in step with the capture's ready state. Each observer call runs refresh,
 * which creates or deletes the child only when the two disagree, so repeated notifications change
 * nothing.
 */
#include "Velmora/ui/camera/screen/ScreenSourceView.h"

#include "Velmora/capture/ScreenCapture.h"
#include "Velmora/ui/camera/screen/ScreenPreview.h"
#include "Velmora/ui/midnight/MidnightBackground.h"

namespace velmora {

ScreenSourceView::ScreenSourceView(std::shared_ptr<ScreenCapture> capture, PreviewFactory makePreview,
                                         QWidget* parent)
    : QWidget(parent), capture_(std::move(capture)), makePreview_(std::move(makePreview)),
      background_(new MidnightBackground(this))
{
    if (!makePreview_)
        makePreview_ = [](ScreenCapture& c, QWidget* owner) -> QWidget* { return new ScreenPreview(c, owner); };
    observer_ = capture_->addObserver([this] { refresh(); });
    refresh();
}

ScreenSourceView::~ScreenSourceView() { capture_->removeObserver(observer_); }

void ScreenSourceView::refresh()
{
    // A factory that returns null leaves preview_ null, and the next refresh while ready tries
    // again.
    if (capture_->ready() && !preview_ && makePreview_) {
        preview_ = makePreview_(*capture_, this);
        if (preview_) {
            preview_->setGeometry(rect());
            // A child added to a parent that is already visible stays hidden until shown.
            preview_->show();
        }
    } else if (!capture_->ready() && preview_) {
        delete preview_;
        preview_ = nullptr;
    }
}

void ScreenSourceView::resizeEvent(QResizeEvent*)
{
    background_->setGeometry(rect());
    if (preview_)
        preview_->setGeometry(rect());
}

} // namespace velmora
