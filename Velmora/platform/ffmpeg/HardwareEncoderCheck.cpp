/*
 * Runs a yes-or-no probe once on its own thread and keeps the answer for whoever asks. The answer
 * and the list of waiting callbacks share one mutex, under which a caller either finds the answer
 * or joins the list, so no callback is missed or told twice.
 */
#include "Velmora/platform/ffmpeg/HardwareEncoderCheck.h"

#include <utility>

namespace velmora {

HardwareEncoderCheck::HardwareEncoderCheck(std::function<bool()> probe) : probe_(std::move(probe)) {}

HardwareEncoderCheck::~HardwareEncoderCheck()
{
    if (thread_.joinable()) thread_.join();
}

void HardwareEncoderCheck::start()
{
    MutexLock lock(mutex_);
    if (started_) return;
    started_ = true;
    thread_ = std::thread([this] { run(); });
}

void HardwareEncoderCheck::run()
{
    const bool answer = probe_();
    std::vector<std::function<void(bool)>> waiting;
    {
        MutexLock lock(mutex_);
        answer_ = answer;
        waiting.swap(waiting_);
    }
    answered_.notify_all();
    // Called without the lock, so a callback may itself call known() or whenKnown() without a
    // deadlock.
    for (auto& tell : waiting) tell(answer);
}

std::optional<bool> HardwareEncoderCheck::known() const
{
    MutexLock lock(mutex_);
    return answer_;
}

void HardwareEncoderCheck::whenKnown(std::function<void(bool)> answer)
{
    std::optional<bool> known;
    {
        MutexLock lock(mutex_);
        known = answer_;
        if (!known) waiting_.push_back(std::move(answer));
    }
    if (known) answer(*known);
    else start();
}

bool HardwareEncoderCheck::wait()
{
    start();
    MutexLock lock(mutex_);
    // The analysis cannot follow the lock through the wait; the mutex is held on both sides.
    answered_.wait(mutex_, [this]() VELMORA_NO_THREAD_SAFETY_ANALYSIS { return answer_.has_value(); });
    return *answer_;
}

} // namespace velmora
