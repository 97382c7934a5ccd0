/*
 * Keeps a preview child in step with the capture: the constructor and the capture's observer both
 * go through refresh(), which compares ready() with whether a preview exists and acts on a
 * difference.
 */
#include "Velmora/ui/midnight/screen/MacScreenSourceView.h"

#include "Velmora/capture/MacScreenCapture.h"
#include "Velmora/ui/midnight/MidnightBackground.h"
#include "Velmora/ui/midnight/screen/MacScreenPreview.h"

namespace velmora {

MacScreenSourceView::MacScreenSourceView(std::shared_ptr<MacScreenCapture> capture, PreviewFactory makePreview,
                                         QWidget* parent)
    : QWidget(parent), capture_(std::move(capture)), makePreview_(std::move(makePreview)),
      background_(new MidnightBackground(this))
{
    if (!makePreview_)
        makePreview_ = [](MacScreenCapture& c, QWidget* owner) -> QWidget* { return new MacScreenPreview(c, owner); };
    observer_ = capture_->addObserver([this] { refresh(); });
    // Covers a capture that is ready already.
    refresh();
}

// The observer holds a bare `this`, so it has to go before the view does.
MacScreenSourceView::~MacScreenSourceView() { capture_->removeObserver(observer_); }

void MacScreenSourceView::refresh()
{
    if (capture_->ready() && !preview_ && makePreview_) {
        preview_ = makePreview_(*capture_, this);
        // A factory may return null; the next refresh while ready then tries again.
        if (preview_) {
            preview_->setGeometry(rect());
            preview_->show();
        }
    } else if (!capture_->ready() && preview_) {
        delete preview_;
        preview_ = nullptr;
    }
}

void MacScreenSourceView::resizeEvent(QResizeEvent*)
{
    background_->setGeometry(rect());
    if (preview_)
        preview_->setGeometry(rect());
}

} // namespace velmora
