/*
 * Cycles messages through one timer slot: task_ holds either the display timer or the gap timer,
 * and showNext does nothing while it is set. Adding a message tries to show it at once; when its
 * time ends, dismiss clears it and starts the gap, whose handler calls showNext again.
 */
#include "Velmora/ui/camera/model/OperatorToastQueue.h"

#include "Velmora/calls/CallIDs.h"

#include <algorithm>

namespace velmora {

OperatorToastQueue::OperatorToastQueue(Clock& clock, Timer::Executor executor) : clock_(clock), executor_(std::move(executor)) {}

void OperatorToastQueue::enqueue(const CameraViewerMessage& message)
{
    if (shown_ && shown_->id == message.id) return;
    if (std::any_of(queue_.begin(), queue_.end(), [&](const CameraViewerMessage& m) { return m.id == message.id; })) return;
    queue_.push_back(message);
    // The shown message is not counted: with one shown and eight waiting, a ninth pushes out the
    // front.
    while (queue_.size() > queueLimit) {
        queue_.pop_front();
        ++dropped_;
        if (const std::uint64_t folded = dropLog_.tick(clock_.now().time_since_epoch()))
            log::line("[KIVO UI] operator toasts: dropped " + std::to_string(folded) + " older message(s), " +
                      std::to_string(dropped_) + " in all");
    }
    changed();
    showNext();
}

void OperatorToastQueue::enqueueNotice(const std::string& text)
{
    CameraViewerMessage notice;
    notice.id = newUUIDString();
    notice.message = text;
    notice.timestamp = clock_.wallNow();
    notice.isPresenceNotice = true;
    enqueue(notice);
}

void OperatorToastQueue::showNext()
{
    if (shown_ || task_ || queue_.empty()) return;
    shown_ = queue_.front();
    queue_.pop_front();
    const std::string id = shown_->id;
    task_ = std::make_unique<Timer>(clock_, executor_, seconds(showSeconds), false, [this, id] {
        // The id check keeps an expiry meant for an earlier message from dismissing a later one.
        if (shown_ && shown_->id == id) dismiss();
    });
    changed();
}

void OperatorToastQueue::dismiss()
{
    if (!shown_) return;
    task_.reset();
    shown_.reset();
    task_ = std::make_unique<Timer>(clock_, executor_, seconds(gapSeconds), false, [this] {
        // Frees the slot first, since showNext returns while task_ is set.
        task_.reset();
        showNext();
        changed();
    });
    changed();
}

void OperatorToastQueue::clear()
{
    task_.reset();
    queue_.clear();
    shown_.reset();
    changed();
}

void OperatorToastQueue::changed()
{
    if (onChange) onChange();
}

} // namespace velmora
