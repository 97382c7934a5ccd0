#include "camera-extension/pipewire/PipeWireChainLoop.h"

#include <pipewire/pipewire.h>

#include <future>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace velmora {

class PipeWireChainLoop::FdWatch final : public SinkChainLoop::Watch {
public:
    FdWatch(std::shared_ptr<PipeWireChainLoop> chain, std::function<void()> readable, std::function<void()> afterWake)
        : chain(std::move(chain)), readable(std::move(readable)), afterWake(std::move(afterWake))
    {
    }
    ~FdWatch() override
    {
        {
            std::lock_guard lock(chain->mutex_);
            if (chain->closed_) return; // close() took the watches off the loop, which may be gone
        }
        chain->onLoop([this] { removeOnLoop(); });
    }
    // On the loop's thread.
    void removeOnLoop()
    {
        if (source) pw_loop_destroy_source(pw_data_loop_get_loop(chain->loop_), source);
        source = nullptr;
        chain->watches_.erase(this);
    }

    const std::shared_ptr<PipeWireChainLoop> chain; // the loop outlives its watches
    const std::function<void()> readable;
    const std::function<void()> afterWake;
    spa_source* source = nullptr; // on the loop's thread
};

std::shared_ptr<PipeWireChainLoop> PipeWireChainLoop::make(pw_data_loop* loop, std::function<void()> afterSteps,
                                                           pw_thread_loop* control)
{
    // CLOCK_MONOTONIC: the time line of the system clock's steady_clock.
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0) return nullptr;
    std::shared_ptr<PipeWireChainLoop> chain(new PipeWireChainLoop(loop, control, timer, std::move(afterSteps)));
    chain->onLoop([&] {
        chain->source_ = pw_loop_add_io(
            pw_data_loop_get_loop(loop), timer, SPA_IO_IN, false,
            [](void* data, int, std::uint32_t) { static_cast<PipeWireChainLoop*>(data)->onTimer(); }, chain.get());
    });
    if (!chain->source_) return nullptr;
    return chain;
}

PipeWireChainLoop::PipeWireChainLoop(pw_data_loop* loop, pw_thread_loop* control, int timer,
                                     std::function<void()> afterSteps)
    : loop_(loop), control_(control), timer_(timer), afterSteps_(std::move(afterSteps))
{
}

void PipeWireChainLoop::onLoop(const std::function<void()>& change) const
{
    if (pw_data_loop_in_thread(loop_)) {
        change();
        return;
    }
    // A blocking invoke: the loop runs it between two wakes, or the caller does when the
    // loop is not running. The thread loop's lock is recursive (a caller may hold it already),
    // and nothing on the data loop takes it, so waiting for the data loop with it held is safe.
    if (control_) pw_thread_loop_lock(control_);
    std::unique_lock writers(invokeMutex_); // after the thread loop's lock, always
    pw_data_loop_invoke(
        loop_,
        [](spa_loop*, bool, std::uint32_t, const void*, std::size_t, void* data) {
            (*static_cast<const std::function<void()>*>(data))();
            return 0;
        },
        0, nullptr, 0, true, const_cast<std::function<void()>*>(&change));
    writers.unlock();
    if (control_) pw_thread_loop_unlock(control_);
}

PipeWireChainLoop::~PipeWireChainLoop() { ::close(timer_); }

void PipeWireChainLoop::close()
{
    {
        std::lock_guard lock(mutex_);
        if (closed_) return; // the loop may be gone already
        closed_ = true;
        steps_.clear();
    }
    onLoop([this] {
        if (source_) pw_loop_destroy_source(pw_data_loop_get_loop(loop_), source_);
        source_ = nullptr;
        while (!watches_.empty()) (*watches_.begin())->removeOnLoop();
    });
}

void PipeWireChainLoop::runAt(Clock::TimePoint when, std::function<void()> step)
{
    // Due (within dueWindow) and posted from a watch's callback: it runs right after the callback, in the
    // same wake, so arming the timer would only cost a second one.
    const bool onLoop = pw_data_loop_in_thread(loop_);
    const bool afterWatch = onLoop && inWatch_;
    // Posted by a step: the timer is set once, after the wake's steps, for what is left.
    const bool fromStep = onLoop && stepRunning_;
    std::lock_guard lock(mutex_);
    if (closed_) return;
    steps_.emplace(when, std::move(step));
    if (fromStep || (afterWatch && when <= Clock::system().now() + dueWindow)) return;
    if (when < armed_) armLocked(when);
}

std::unique_ptr<SinkChainLoop::Watch> PipeWireChainLoop::watchReadable(int fd, std::function<void()> readable,
                                                                       std::function<void()> afterWake)
{
    auto watch = std::make_unique<FdWatch>(shared_from_this(), std::move(readable), std::move(afterWake));
    onLoop([&] {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
        }
        watch->source = pw_loop_add_io(
            pw_data_loop_get_loop(loop_), fd, SPA_IO_IN | SPA_IO_HUP | SPA_IO_ERR, false,
            [](void* data, int, std::uint32_t) {
                auto* w = static_cast<FdWatch*>(data);
                w->chain->onReadable(*w);
            },
            watch.get());
        if (watch->source) watches_.insert(watch.get());
    });
    if (!watch->source) return nullptr;
    return watch;
}

void PipeWireChainLoop::onReadable(FdWatch& watch)
{
    // Copies: the callback may end its own watch (a producer that hung up is let go).
    const auto readable = watch.readable;
    const auto afterWake = watch.afterWake;
    const auto self = watch.chain;
    inWatch_ = true;
    readable();
    inWatch_ = false;
    runDueSteps();
    if (afterWake) afterWake();
}

void PipeWireChainLoop::armLocked(Clock::TimePoint when)
{
    itimerspec spec{}; // all zero: disarmed
    if (when != Clock::TimePoint::max()) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
        if (ns <= 0) ns = 1; // a zero time would disarm the timer; any past time fires at once
        spec.it_value.tv_sec = time_t(ns / 1'000'000'000);
        spec.it_value.tv_nsec = long(ns % 1'000'000'000);
    }
    ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
    armed_ = when;
}

void PipeWireChainLoop::onTimer()
{
    std::uint64_t expirations = 0;
    if (::read(timer_, &expirations, sizeof(expirations)) == sizeof(expirations)) {
        std::lock_guard lock(mutex_);
        armed_ = Clock::TimePoint::max(); // a fired timer is disarmed
    }
    // Else a watch's steps re-armed it between its firing and this call: it stays as it is.
    runDueSteps();
}

void PipeWireChainLoop::runDueSteps()
{
    const auto now = Clock::system().now() + dueWindow;
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(mutex_);
        while (!steps_.empty() && steps_.begin()->first <= now) {
            due.push_back(std::move(steps_.begin()->second));
            steps_.erase(steps_.begin());
        }
    }
    if (!due.empty()) {
        stepRunning_ = true;
        for (auto& step : due) step();
        stepRunning_ = false;
        if (afterSteps_) afterSteps_();
    }
    // The timer follows the earliest step left, the ones the steps posted included; it is left
    // alone when it already does, the usual case after a frame went out on its arrival's wake.
    std::lock_guard lock(mutex_);
    if (closed_) return;
    const auto next = steps_.empty() ? Clock::TimePoint::max() : steps_.begin()->first;
    if (next != armed_) armLocked(next);
}

bool PipeWireChainLoop::inStep() const { return pw_data_loop_in_thread(loop_) && stepRunning_; }

void PipeWireChainLoop::drain()
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return; // it runs nothing more: nothing to wait for
        // Due now: after every step due before it.
        const auto now = Clock::system().now();
        steps_.emplace(now, [done] { done->set_value(); });
        if (now < armed_) armLocked(now);
    }
    finished.wait();
}

} // namespace velmora
