#include "camera-extension/pipewire/PipeWireChainLoop.h"

#include <pipewire/pipewire.h>

#include <future>
#include <sys/timerfd.h>
#include <unistd.h>
#include <vector>

namespace velmora {
namespace {

Clock::TimePoint monotonicNow()
{
    return Clock::TimePoint(
        std::chrono::duration_cast<Clock::Duration>(std::chrono::steady_clock::now().time_since_epoch()));
}

} // namespace

std::shared_ptr<PipeWireChainLoop> PipeWireChainLoop::make(pw_thread_loop* loop, std::function<void()> afterSteps)
{
    // CLOCK_MONOTONIC: the time line of the system clock's steady_clock.
    const int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer < 0) return nullptr;
    std::shared_ptr<PipeWireChainLoop> chain(new PipeWireChainLoop(loop, timer, std::move(afterSteps)));
    chain->source_ = pw_loop_add_io(
        pw_thread_loop_get_loop(loop), timer, SPA_IO_IN, false,
        [](void* data, int, std::uint32_t) { static_cast<PipeWireChainLoop*>(data)->onTimer(); }, chain.get());
    if (!chain->source_) return nullptr;
    return chain;
}

PipeWireChainLoop::PipeWireChainLoop(pw_thread_loop* loop, int timer, std::function<void()> afterSteps)
    : loop_(loop), timer_(timer), afterSteps_(std::move(afterSteps))
{
}

PipeWireChainLoop::~PipeWireChainLoop() { ::close(timer_); }

void PipeWireChainLoop::close()
{
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        steps_.clear();
    }
    if (source_) pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), source_);
    source_ = nullptr;
}

void PipeWireChainLoop::runAt(Clock::TimePoint when, std::function<void()> step)
{
    std::lock_guard lock(mutex_);
    if (closed_) return;
    steps_.emplace(when, std::move(step));
    if (when < armed_) armLocked(when);
}

void PipeWireChainLoop::armLocked(Clock::TimePoint when)
{
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    if (ns <= 0) ns = 1; // a zero time would disarm the timer; any past time fires at once
    itimerspec spec{};
    spec.it_value.tv_sec = time_t(ns / 1'000'000'000);
    spec.it_value.tv_nsec = long(ns % 1'000'000'000);
    ::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &spec, nullptr);
    armed_ = when;
}

void PipeWireChainLoop::onTimer()
{
    std::uint64_t expirations = 0;
    [[maybe_unused]] auto ignored = ::read(timer_, &expirations, sizeof(expirations));
    const auto now = monotonicNow();
    std::vector<std::function<void()>> due;
    {
        std::lock_guard lock(mutex_);
        while (!steps_.empty() && steps_.begin()->first <= now) {
            due.push_back(std::move(steps_.begin()->second));
            steps_.erase(steps_.begin());
        }
        armed_ = Clock::TimePoint::max();
        if (!steps_.empty()) armLocked(steps_.begin()->first);
    }
    stepRunning_ = true;
    for (auto& step : due) step();
    stepRunning_ = false;
    if (afterSteps_) afterSteps_();
}

bool PipeWireChainLoop::inStep() const { return pw_thread_loop_in_thread(loop_) && stepRunning_; }

void PipeWireChainLoop::drain()
{
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    {
        std::lock_guard lock(mutex_);
        if (closed_) return; // it runs nothing more: nothing to wait for
        // Due now: after every step due before it.
        const auto now = monotonicNow();
        steps_.emplace(now, [done] { done->set_value(); });
        if (now < armed_) armLocked(now);
    }
    finished.wait();
}

} // namespace velmora
