/*
 * Moves samples from a writer to a reader through a fixed ring described by head_ and count_. One
 * time stamp, firstTime_, belongs to the sample at head_: write() sets it when the ring is empty
 * and read() moves it on by the frames it takes. The counters and summary() wait for the lock, and
 * a write() or read() that meets it held gives up.
 */
#include "Velmora/calls/CallPCMBuffer.h"

#include "base/Format.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora {

CallPCMBuffer::CallPCMBuffer(int capacity, int prebuffer) : capacity_(capacity), prebufferFrames_(prebuffer)
{
    if (capacity < 1 || prebuffer < 0 || capacity < prebuffer) {
        std::fprintf(stderr, "CallPCMBuffer: invalid capacity %d / prebuffer %d\n", capacity, prebuffer);
        std::abort();
    }
    MutexLock lock(lock_);
    samples_.assign(std::size_t(capacity), 0.0f);
}

void CallPCMBuffer::write(const float* samples, int frames, double time)
{
    if (frames < 1 || !samples) return;
    if (!lock_.try_lock()) return;
    const int n = std::min(capacity_, frames);
    const int skip = frames - n;
    // With a capacity of 4800 and 4000 queued, a block of 960 empties the ring, which then holds
    // just those 960.
    if (count_ + n > capacity_) {
        head_ = 0;
        count_ = 0;
        primed_ = false;
        ++overflows_;
    }
    // Skipped frames move the stamp on: 480 of them add 0.01 s. Blocks queued behind others leave
    // it alone.
    if (count_ == 0) firstTime_ = time + skip / sampleRate;
    const int start = (head_ + count_) % capacity_;
    // Splits the copy at the ring's end: capacity 4800, start 4700 and 480 samples give 100 there
    // and 380 at the front.
    const int first = std::min(n, capacity_ - start);
    std::memcpy(&samples_[std::size_t(start)], samples + skip, std::size_t(first) * sizeof(float));
    if (n > first) std::memcpy(samples_.data(), samples + skip + first, std::size_t(n - first) * sizeof(float));
    count_ += n;
    total_ += n;
    lock_.unlock();
}

CallPCMBuffer::ReadResult CallPCMBuffer::read(float* destination, int frames)
{
    if (frames < 1 || !destination) return {};
    // Filled before the lock is tried, so each early return below leaves silence.
    std::fill(destination, destination + frames, 0.0f);
    if (!lock_.try_lock()) return {};
    if (prebufferFrames_ >= 1 && !primed_) {
        // Waiting for `frames` as well keeps the first read after priming from coming up short.
        if (count_ < std::max(frames, prebufferFrames_)) {
            lock_.unlock();
            return {};
        }
        primed_ = true;
    }
    const int n = std::min(count_, frames);
    // Taken before firstTime_ moves on. Without a prebuffer an empty ring returns it too, beside 0
    // frames.
    const double t = firstTime_;
    const int first = std::min(n, capacity_ - head_);
    std::memcpy(destination, &samples_[std::size_t(head_)], std::size_t(first) * sizeof(float));
    if (n > first) std::memcpy(destination + first, samples_.data(), std::size_t(n - first) * sizeof(float));
    if (prebufferFrames_ >= 1 && count_ < frames) {
        primed_ = false;
        ++underruns_;
    }
    head_ = (head_ + n) % capacity_;
    count_ -= n;
    firstTime_ += n / sampleRate;
    lock_.unlock();
    return {n, t};
}

std::optional<double> CallPCMBuffer::headTime()
{
    if (!lock_.try_lock()) return std::nullopt;
    std::optional<double> time;
    if (count_ > 0) time = firstTime_;
    lock_.unlock();
    return time;
}

std::string CallPCMBuffer::summary()
{
    MutexLock lock(lock_);
    return strprintf("queued=%d underruns=%d overflows=%d", count_, underruns_, overflows_);
}

std::int64_t CallPCMBuffer::total()
{
    MutexLock lock(lock_);
    return total_;
}

int CallPCMBuffer::queued()
{
    MutexLock lock(lock_);
    return count_;
}

int CallPCMBuffer::underruns()
{
    MutexLock lock(lock_);
    return underruns_;
}

int CallPCMBuffer::overflows()
{
    MutexLock lock(lock_);
    return overflows_;
}

bool CallPCMBuffer::primed()
{
    MutexLock lock(lock_);
    return primed_;
}

} // namespace velmora
