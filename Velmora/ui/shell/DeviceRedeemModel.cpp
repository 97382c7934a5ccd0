/*
 * Runs a share creation or a code join as one task at a time and reports through onChange.
 * startShare() and submitCode() raise the busy flag, store a fresh task and call out;
 * createShareEnded() and joinEnded() lower the flag again. Cancelling marks the task but leaves
 * the flag up until its completion arrives. Completions first test a weak pointer to alive_, since
 * they can come after the model is destroyed.
 */
#include "Velmora/ui/shell/DeviceRedeemModel.h"

#include "Velmora/sessions/DeviceSession.h"
#include "base/Log.h"
#include "base/UserDefaults.h"

namespace velmora {

// showCodeEntry_ and code_ read the member, not the moved-from parameter, so initialCode_ has to
// stay declared before them.
DeviceRedeemModel::DeviceRedeemModel(Dependencies dependencies, std::optional<std::string> initialCode)
    : deps_(std::move(dependencies)), initialCode_(std::move(initialCode)), showCodeEntry_(initialCode_.has_value()),
      code_(initialCode_.value_or(""))
{
}

DeviceRedeemModel::~DeviceRedeemModel()
{
    *alive_ = false;
    cancelRedeemTask();
}

std::optional<std::string> DeviceRedeemModel::shownNotice() const
{
    // A new attempt clears the error alone, so the notice kept here shows again then.
    if (error_) return std::nullopt;
    return notice_;
}

bool DeviceRedeemModel::hasSeenQualityIntro() const { return deps_.defaults->boolForKey(qualityIntroKey); }

bool DeviceRedeemModel::connectReady() const
{
    return code_.size() == static_cast<std::size_t>(codeLength) && !isRedeeming_;
}

StreamingQualityPreset DeviceRedeemModel::quality() const
{
    return deps_.quality.current ? deps_.quality.current() : StreamingQualityPreset::wifi;
}

bool DeviceRedeemModel::qualitySwitchEnabled() const
{
    return !isRedeeming_ && !(deps_.quality.isStreaming && deps_.quality.isStreaming());
}

std::optional<int> DeviceRedeemModel::activeCell() const
{
    // With "123" typed, the next digit goes to cell 3, counted from 0.
    const int count = static_cast<int>(code_.size());
    if (count >= codeLength || !fieldFocused_ || isRedeeming_) return std::nullopt;
    return count;
}

void DeviceRedeemModel::openCodeEntry()
{
    showCodeEntry_ = true;
    fieldFocused_ = true;
    changed();
}

void DeviceRedeemModel::goBack()
{
    // A screen opened with a code has no choice mode to return to, so it asks to be dismissed.
    if (initialCode_) {
        if (deps_.dismiss) deps_.dismiss();
        return;
    }
    fieldFocused_ = false;
    showCodeEntry_ = false;
    changed();
}

StreamingQualityPreset DeviceRedeemModel::nextQuality(StreamingQualityPreset after)
{
    switch (after) {
    case StreamingQualityPreset::wifi: return StreamingQualityPreset::mobile;
    case StreamingQualityPreset::mobile: return StreamingQualityPreset::studio;
    case StreamingQualityPreset::studio: return StreamingQualityPreset::wifi;
    }
    return StreamingQualityPreset::mobile;
}

void DeviceRedeemModel::nextQuality()
{
    if (!qualitySwitchEnabled() || !deps_.quality.set) return;
    deps_.quality.set(nextQuality(quality()));
    changed();
}

void DeviceRedeemModel::continueAfterQualityIntro()
{
    // Stored before startShare(), which would otherwise open the introduction again instead of
    // sharing.
    deps_.defaults->set(qualityIntroKey, true);
    showQualityIntro_ = false;
    changed();
    startShare(pendingShareScreen_);
}

void DeviceRedeemModel::closeQualityIntro()
{
    // The seen flag is not set here, so the next share asks again.
    showQualityIntro_ = false;
    changed();
}

void DeviceRedeemModel::setShowInputSettings(bool shown)
{
    // Closing is accepted even while a task runs.
    if (shown && isRedeeming_) return;
    showInputSettings_ = shown;
    changed();
}

std::string DeviceRedeemModel::noticeText(RedeemNotice notice)
{
    switch (notice) {
    case RedeemNotice::deviceRevoked: return "This device’s access was removed — enter a new code.";
    case RedeemNotice::codeRevoked: return "This code is no longer active — enter a new code.";
    case RedeemNotice::authFailed: return "This device is no longer authorized — enter a new code.";
    }
    return {};
}

void DeviceRedeemModel::showPendingNotice()
{
    DeviceSession& session = *deps_.session;
    if (initialCode_ && session.pendingShareLink()) submitCode();
    if (session.notice()) {
        notice_ = noticeText(*session.notice());
        // Cleared once its text is taken, so the same notice is not picked up on the next
        // appearance.
        session.clearNotice();
        changed();
    }
}

void DeviceRedeemModel::leftScreen() { cancelRedeemTask(); }

void DeviceRedeemModel::startShare(bool screen)
{
    if (isRedeeming_) return;
    if (!hasSeenQualityIntro()) {
        pendingShareScreen_ = screen;
        showQualityIntro_ = true;
        changed();
        return;
    }
    isRedeeming_ = true;
    error_.reset();
    // Remembered to spot a link arriving meanwhile: none now and "123456" at the end means the
    // share is not adopted.
    const std::optional<std::string> expectedJoinCode = deps_.session->pendingJoinCode();
    auto task = std::make_shared<Task>();
    redeemTask_ = task;
    changed();
    // Captured by itself because the callback may run after this model is gone; the session has to
    // outlive the call.
    DeviceSession* session = deps_.session;
    std::weak_ptr<bool> alive = alive_;
    deps_.createShare(session->shareRequestID(), [this, alive, session, task, screen,
                                                   expectedJoinCode](ShareResult<RedeemedDeviceRecord> result) {
        if (alive.expired()) {
            // The screen is gone, but the share exists on the service: close it.
            if (auto* record = std::get_if<RedeemedDeviceRecord>(&result)) session->closeCall(*record, {}, false);
            return;
        }
        createShareEnded(task, screen, expectedJoinCode, std::move(result));
    });
}

void DeviceRedeemModel::createShareEnded(const std::shared_ptr<Task>& task, bool screen,
                                         const std::optional<std::string>& expectedJoinCode,
                                         ShareResult<RedeemedDeviceRecord> result)
{
    DeviceSession& session = *deps_.session;
    if (auto* record = std::get_if<RedeemedDeviceRecord>(&result)) {
        if (task->cancelled || session.pendingJoinCode() != expectedJoinCode) {
            // Not adopted: close it on the service rather than leave it open there, and leave
            // the screen usable again.
            log::line("[Entry] a created share was not adopted; closing it");
            session.closeCall(*record, {}, false);
            if (redeemTask_ == task) redeemTask_.reset();
            isRedeeming_ = false;
            changed();
            return;
        }
        session.setShareScreen(screen);
        session.adoptShareRecord(*record);
        isRedeeming_ = false;
        changed();
        return;
    }
    if (task->cancelled) {
        // The screen left meanwhile; should it come back, it is not left busy.
        isRedeeming_ = false;
        changed();
        return;
    }
    const auto& failure = std::get<ShareCallError>(result);
    // A redeem failure shows its own error when it carries one; the rest get the general text.
    error_ = failure.kind == ShareCallError::Kind::redeem && failure.redeem ? *failure.redeem
                                                                            : RedeemError::network(shareFailureText);
    isRedeeming_ = false;
    changed();
}

void DeviceRedeemModel::submitCode()
{
    // codeChanged() and showPendingNotice() also land here, so length and busy state are tested
    // here.
    if (code_.size() != static_cast<std::size_t>(codeLength) || isRedeeming_) return;
    isRedeeming_ = true;
    error_.reset();
    fieldFocused_ = false;
    auto task = std::make_shared<Task>();
    redeemTask_ = task;
    changed();
    // A join carries a token that cancelRedeemTask() can fire; a share creation has none and is
    // sorted out when its result comes.
    task->cancellation = std::make_shared<ShareCancellation>();
    std::weak_ptr<bool> alive = alive_;
    deps_.session->resolvePendingJoinCode(
        code_,
        [this, alive, task](std::optional<ShareCallError> error) {
            if (!alive.expired()) joinEnded(task, std::move(error));
        },
        task->cancellation);
}

void DeviceRedeemModel::joinEnded(const std::shared_ptr<Task>& task, std::optional<ShareCallError> error)
{
    // Success needs no screen change here, and a cancelled join is no error to show: both just end
    // the busy state.
    if (!error || error->isCancellation()) {
        isRedeeming_ = false;
        changed();
        return;
    }
    isRedeeming_ = false;
    if (task->cancelled) {
        // The screen left meanwhile: no message, but not left busy should it come back.
        changed();
        return;
    }
    error_ = error->kind == ShareCallError::Kind::redeem && error->redeem
                 ? *error->redeem
                 : RedeemError::of(RedeemError::Kind::malformedResponse);
    // Emptied and focused so that a new code can be typed at once.
    code_.clear();
    fieldFocused_ = true;
    changed();
}

void DeviceRedeemModel::codeChanged(const std::string& text)
{
    std::string digits;
    // Keeps the first six digits: "12a 34-567" becomes "123456" and the 7 is dropped.
    for (char c : text)
        if (c >= '0' && c <= '9' && digits.size() < static_cast<std::size_t>(codeLength)) digits.push_back(c);
    const bool differs = digits != code_;
    if (differs) code_ = digits;
    // Input without digits leaves the error up: joinEnded() empties the code itself, and its
    // message has to outlast that.
    if (!digits.empty()) {
        error_.reset();
        notice_.reset();
    }
    // The same digits again still notify, because an error or notice may just have been cleared.
    if (differs || !digits.empty()) changed();
    if (code_.size() == static_cast<std::size_t>(codeLength)) submitCode();
}

void DeviceRedeemModel::focusCodeField()
{
    fieldFocused_ = true;
    changed();
}

void DeviceRedeemModel::cancelRedeemTask()
{
    // The completion holds its own reference to the task, so the mark stays readable after the
    // slot is emptied. isRedeeming_ is left alone: clearing it here would let a second task start
    // while the first still runs.
    if (redeemTask_) {
        redeemTask_->cancelled = true;
        if (redeemTask_->cancellation) redeemTask_->cancellation->cancel();
    }
    redeemTask_.reset();
}

void DeviceRedeemModel::changed()
{
    if (onChange) onChange();
}

} // namespace velmora
