/*
 * Carries a finished clip from the recorder to its answer in the save panel, and holds window
 * closes back until that is over. `offering_` counts the unanswered offers and `recorder_` tells
 * whether a recording is live; settle() lets the waiting closes go once both are quiet. After the
 * stop that endForClose() starts, saveClip() or recordingFailed() has to be called, as they lead
 * to settle(). Leftovers of earlier runs are searched for on `queue_`, offered from the main
 * thread and not counted in `offering_`.
 */
#include "Velmora/recording/CameraClipKeeper.h"

#include "Velmora/recording/CameraClipRecovery.h"
#include "Velmora/recording/LocalVideoRecorder.h"
#include "Velmora/recording/MediaLibrarySaver.h"
#include "base/Log.h"
#include "base/MainQueue.h"

#include <system_error>

namespace velmora {

CameraClipKeeper::CameraClipKeeper(std::shared_ptr<MediaLibrarySaver> saver) : saver_(std::move(saver)) {}

CameraClipKeeper::~CameraClipKeeper() { queue_.sync([] {}); }

std::shared_ptr<CaptureRecorder> CameraClipKeeper::makeRecorder(const CaptureRecorder::Configuration& configuration)
{
    auto recorder = LocalVideoRecorder::create(configuration);
    std::weak_ptr<CameraClipKeeper> weak = weak_from_this();
    // `onInterrupted` is looked up when the interruption comes, so it may be set after the
    // recorder was made.
    recorder->setOnInterrupted([weak](const std::string& why) {
        auto self = weak.lock();
        if (self && self->onInterrupted) self->onInterrupted(why);
    });
    // Held weakly: the caller owns the recorder, and once it is gone recording() is false.
    recorder_ = recorder;
    return recorder;
}

void CameraClipKeeper::saveClip(const std::filesystem::path& clip, std::function<void(bool)> done)
{
    // The choice to discard holds for one clip, so reading it clears it.
    if (std::exchange(discardNext_, false)) {
        std::error_code ignored;
        std::filesystem::remove(clip, ignored);
        log::line("[CameraClipKeeper] the recording was discarded on closing");
        if (done) done(false);
        settle();
        return;
    }
    // Raised before the offer, so that an answer given during the call finds it counted.
    ++offering_;
    std::weak_ptr<CameraClipKeeper> weak = weak_from_this();
    saver_->offer(clip, {}, [weak, clip, done = std::move(done)](MediaLibrarySaver::Answer answer) {
        // Declined: the user saw it and let it go. A failed save keeps it, for the next start.
        if (answer == MediaLibrarySaver::Answer::declined) CameraClipRecovery::remove(clip);
        // Runs before the count falls, so the clip's own handler comes ahead of the closes
        // released by settle().
        if (done) done(answer == MediaLibrarySaver::Answer::saved);
        if (auto self = weak.lock()) {
            --self->offering_;
            self->settle();
        }
    });
}

void CameraClipKeeper::recordingFailed()
{
    // No clip will come to use up the discard choice; left set, it would delete the next
    // recording's clip.
    discardNext_ = false;
    settle();
}

bool CameraClipKeeper::recording() const
{
    auto recorder = recorder_.lock();
    return recorder && recorder->state() != CaptureRecorder::RecorderState::idle;
}

void CameraClipKeeper::endForClose(bool keep, const std::function<void()>& stop, std::function<void()> done)
{
    if (!recording() && offering_ == 0) {
        if (done) done();
        return;
    }
    // Queued before `stop` runs, so that a stop that settles at once finds it.
    if (done) answered_.push_back(std::move(done));
    if (!recording()) return; // the clip's panel is up: its answer ends the wait
    discardNext_ = !keep;
    if (stop) stop();
}

void CameraClipKeeper::settle()
{
    if (offering_ > 0 || recording()) return;
    // Taken out first: a `done` that calls endForClose() again adds to a fresh list, not to the
    // one being walked.
    auto waiting = std::move(answered_);
    answered_.clear();
    for (auto& done : waiting) done();
}

void CameraClipKeeper::offerLeftovers(const std::filesystem::path& root, std::function<void(const std::string&)> notice)
{
    if (root.empty()) return;
    std::weak_ptr<CameraClipKeeper> weak = weak_from_this();
    queue_.async([weak, root, notice = std::move(notice)] {
        auto found = CameraClipRecovery::find(root);
        if (found.clips.empty() && found.unreadable.empty()) return;
        MainQueue::post([weak, found = std::move(found), notice] {
            auto self = weak.lock();
            if (!self) return; // the app is ending: the leftovers stay for the next start
            // Said on the window too: the save panel has no line of its own for it.
            std::string told;
            if (!found.clips.empty()) told = CameraClipRecovery::recoveredMessage;
            if (!found.unreadable.empty())
                told += (told.empty() ? "" : " ") + CameraClipRecovery::unreadableNotice(found.unreadable.size());
            if (notice) notice(told);
            // Only after the notice, so that no recording vanishes unannounced.
            for (const auto& clip : found.unreadable) CameraClipRecovery::remove(clip);
            for (const auto& clip : found.clips) {
                self->saver_->offer(clip, CameraClipRecovery::recoveredMessage, [clip](MediaLibrarySaver::Answer answer) {
                    if (answer == MediaLibrarySaver::Answer::failed) return; // kept: offered again at the next start
                    CameraClipRecovery::remove(clip);
                });
            }
        });
    });
}

} // namespace velmora
