/*
 * Closes a share on the service and then moves the app on, whatever the outcome.
 * endSharedSession() copies the session's record, starts one Run and lets the reply decide:
 * success waits a second before finish(), failure hands the copy to BackgroundClose and finishes
 * at once. Late callbacks are told apart by comparing their Run with run_, so clearing or
 * replacing run_ is enough to silence them. BackgroundClose shares no state with the Run and is
 * therefore untouched by cancel().
 */
#include "Velmora/sessions/ShareEndFlow.h"

#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/sessions/SharingEndedMarker.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/Timer.h"

namespace velmora {
namespace {

Timer::Executor onMain()
{
    return [](std::function<void()> work) { MainQueue::post(std::move(work)); };
}

// The background attempts of one share: self-owned, independent of the flow and its screen.
struct BackgroundClose : std::enable_shared_from_this<BackgroundClose> {
    // A plain pointer that may be used only while sessionAlive has not expired; each timer
    // callback checks that first.
    DeviceSession* session;
    std::weak_ptr<bool> sessionAlive;
    Clock* clock;
    RedeemedDeviceRecord record;
    std::size_t step = 0;
    std::unique_ptr<Timer> wait;

    // The timer callback holds self and self holds the timer, a cycle that keeps this object alive
    // without an outside owner. Each final exit must reset wait to break it.
    void next()
    {
        auto self = shared_from_this();
        wait = std::make_unique<Timer>(*clock, onMain(), seconds(ShareEndFlow::backgroundSchedule[step]), false, [self] {
            if (self->sessionAlive.expired()) return self->wait.reset();
            // The share stays among the session's shares to close until the service confirms.
            self->session->closeCall(
                self->record,
                [self](std::optional<ShareCallError> error) {
                    if (!error) {
                        log::system("[ShareEnd] closed in background");
                        self->wait.reset();
                        return;
                    }
                    log::system("[ShareEnd] background close failed: " + error->description());
                    // Step counts failures: the first attempt waits 5 seconds, the next 15, 30 and
                    // 60 after the failure before it. The fourth failure makes step 4, the size of
                    // the schedule, and ends the series.
                    if (++self->step >= std::size(ShareEndFlow::backgroundSchedule)) {
                        self->wait.reset(); // tried again when the app next becomes active
                        return;
                    }
                    self->next();
                },
                /*flagFailure=*/false);
        });
    }
};

} // namespace

// Its address identifies one run. Callbacks hold it weakly, so run_ stays its lasting owner.
struct ShareEndFlow::Run {
    std::shared_ptr<ShareCancellation> cancellation = std::make_shared<ShareCancellation>();
    std::unique_ptr<Timer> finishWait;
};

ShareEndFlow::ShareEndFlow(Dependencies dependencies) : deps_(std::move(dependencies)) {}

ShareEndFlow::~ShareEndFlow() { cancel(); }

// run_ is emptied before the cancellation fires. A reply callback triggered by it then fails
// stillCurrent(), so a deliberate cancel does not set interruptedText.
void ShareEndFlow::cancel()
{
    if (!run_) return;
    auto run = std::move(run_);
    run->finishWait.reset();
    run->cancellation->cancel();
}

void ShareEndFlow::finish()
{
    // The handler replaces the reset: when one is set, resetting the session is left to it.
    if (onSharedSessionEnded) onSharedSessionEnded();
    else deps_.session->reset();
}

void ShareEndFlow::endSharedSession()
{
    // Comes before the guards, so an earlier run is stopped even when this call then does nothing.
    cancel();
    if (deps_.sharingState() != CameraSharingState::ending) return;
    if (!deps_.session->record()) return;
    // A copy, because the session's record can be reset or replaced while the call is under way.
    const RedeemedDeviceRecord captured = *deps_.session->record();
    shareEndError.reset();
    // With two-way started the app does not wait for the service: the close is handed to the
    // session and the flow finishes immediately.
    if (twoWayStarted) {
        deps_.session->closeCall(captured);
        finish();
        return;
    }
    auto run = std::make_shared<Run>();
    run_ = run;
    std::weak_ptr<Run> weakRun = run;
    auto stillCurrent = [this, weakRun, token = captured.deviceToken] {
        auto r = weakRun.lock();
        // The expired check must stay first: once the flow is destroyed its run is gone too, and
        // this line returns before touching any member.
        if (!r || r != run_ || r->cancellation->isCancelled()) return false;
        // A newer session has taken over.
        return deps_.session->record() && deps_.session->record()->deviceToken == token;
    };
    deps_.makeClient().endShare(
        captured,
        [this, weakRun, captured, stillCurrent](std::optional<ShareCallError> error) {
            if (!stillCurrent()) return;
            if (error && error->isCancellation()) {
                // Cut off by something other than the screen: sharing stays ending, and the
                // control bar offers to try again.
                run_.reset();
                shareEndError = interruptedText;
                return;
            }
            auto r = weakRun.lock();
            if (!error) {
                deps_.controller->markSharingEnded();
                // run_ stays set during this second, so cancel() can still drop the timer, and
                // finish() is then not called.
                r->finishWait = std::make_unique<Timer>(*deps_.clock, onMain(), seconds(1), false, [this, weakRun] {
                    auto current = weakRun.lock();
                    if (!current || current != run_) return;
                    run_.reset();
                    finish();
                });
                return;
            }
            log::system("[ShareEnd] closure failed, finishing locally and retrying in background: " + error->description());
            // The share is noted and its retries are started before finish(), which may reset the
            // session. run_ is cleared first as well, so a handler that calls back into this flow
            // finds no run in progress.
            deps_.session->keepUnclosedShare(captured);
            closeShareInBackground(captured);
            deps_.controller->markSharingEnded();
            run_.reset();
            finish();
        },
        run->cancellation);
}

void ShareEndFlow::closeShareInBackground(const RedeemedDeviceRecord& record)
{
    // next() needs an object owned by a shared_ptr and all four fields set. After it returns, the
    // pending timer keeps the object alive.
    auto close = std::make_shared<BackgroundClose>();
    close->session = deps_.session;
    close->sessionAlive = deps_.session->lifetime();
    close->clock = deps_.clock;
    close->record = record;
    close->next();
}

} // namespace velmora
