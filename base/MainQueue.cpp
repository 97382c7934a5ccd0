#include "base/MainQueue.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

struct MainState {
    // Guards every member.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> pump;
    MainQueue::Executor executor;
    std::thread::id mainThread = std::this_thread::get_id();
};

MainState& mainState()
{
    static auto* state = new MainState(); // never destroyed: posts may come from exiting threads
    return *state;
}

// Records the process's first thread as the main thread during static initialisation.
[[maybe_unused]] const bool mainThreadRecorded = (mainState(), true);

} // namespace

void MainQueue::post(std::function<void()> work)
{
    auto& s = mainState();
    std::unique_lock lock(s.mutex);
    if (s.executor) {
        auto executor = s.executor;
        lock.unlock();
        executor(std::move(work));
        return;
    }
    s.pump.push_back(std::move(work));
    s.wake.notify_all();
}

void MainQueue::postAfter(Clock::Duration delay, std::function<void()> work, Clock& clock)
{
    clock.schedule(clock.now() + delay, [work = std::move(work)]() mutable { post(std::move(work)); });
}

bool MainQueue::isMainThread()
{
    auto& s = mainState();
    std::lock_guard lock(s.mutex);
    return std::this_thread::get_id() == s.mainThread;
}

void MainQueue::setExecutor(Executor executor)
{
    auto& s = mainState();
    {
        std::lock_guard lock(s.mutex);
        s.mainThread = std::this_thread::get_id();
        if (!executor) {
            s.executor = nullptr;
            return;
        }
    }
    // Posts keep going to the pump until it is empty, and only then to the executor, so work
    // posted by other threads during the handover cannot overtake work that was waiting.
    for (;;) {
        std::deque<std::function<void()>> waiting;
        {
            std::lock_guard lock(s.mutex);
            if (s.pump.empty()) {
                s.executor = std::move(executor);
                return;
            }
            waiting.swap(s.pump);
        }
        for (auto& work : waiting) executor(std::move(work));
    }
}

std::size_t MainQueue::drain()
{
    auto& s = mainState();
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(s.mutex);
            if (s.pump.empty()) return ran;
            work = std::move(s.pump.front());
            s.pump.pop_front();
        }
        work();
        ++ran;
    }
}

bool MainQueue::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
{
    auto& s = mainState();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // done() may come true without a post (another thread sets a flag), so it is checked
    // again at least this often.
    constexpr auto recheck = std::chrono::milliseconds(5);
    for (;;) {
        drain();
        if (done()) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        std::unique_lock lock(s.mutex);
        s.wake.wait_until(lock, std::min(deadline, now + recheck), [&s] { return !s.pump.empty(); });
    }
}

} // namespace velmora
