/*
 * Estimates how much sound waits in an audio ring by reading both indices from the ring file's
 * header and smoothing their distance. sample() drives the work: it throttles itself, has
 * openIfNeeded() find the current file, checks the header, then updates the state kept between
 * calls. A failed read or a stalled reader sets the estimate to zero, while the throttle time and
 * the log state stay.
 */
#include "Velmora/avfeed/AudioRingLatencyTracker.h"

#include "audio-helper/AudioRingHeader.h"
#include "audio-helper/AudioRingMapping.h"
#include "base/Log.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace velmora {
namespace {

template <class T>
bool readField(int fd, std::size_t offset, T& value)
{
    // A short read counts as a failure, so a file that ends before the field is refused.
    return ::pread(fd, &value, sizeof(T), off_t(offset)) == ssize_t(sizeof(T));
}

} // namespace

AudioRingLatencyTracker::AudioRingLatencyTracker(std::function<std::optional<std::filesystem::path>()> ringPath,
                                                 std::string logTag)
    : ringPath_(std::move(ringPath)), logTag_(std::move(logTag))
{
}

AudioRingLatencyTracker::~AudioRingLatencyTracker() { reset(); }

void AudioRingLatencyTracker::reset()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    lastSampleAt_ = 0;
    lastReadFrame_.reset();
    lastReadAdvanceAt_ = 0;
    smoothedLatency_ = 0;
    lastLoggedLatency_ = -1;
    lastLogAt_ = 0;
}

bool AudioRingLatencyTracker::openIfNeeded()
{
    auto path = ringPath_();
    // Without a path an earlier descriptor stays open, but the caller gets false and reads
    // nothing.
    if (!path) return false;
    if (fd_ >= 0 && AudioRingMapping::isPublishedAt(fd_, *path)) return true;
    // Not yet open, or the ring's creator has gone and the path leads to a new ring.
    if (fd_ >= 0) ::close(fd_);
    fd_ = AudioRingMapping::openDescriptor(*path, O_RDONLY);
    return fd_ >= 0;
}

double AudioRingLatencyTracker::sample(double now)
{
    if (now - lastSampleAt_ < 0.02) return smoothedLatency_;
    lastSampleAt_ = now;

    std::uint32_t magic = 0, version = 0, capacity = 0;
    double rate = 0;
    std::uint64_t writeIndex = 0, readIndex = 0;
    // The chain stops at the first failure, so the descriptor is open before any read, and magic
    // and version match before the later offsets are relied on.
    const bool read = openIfNeeded() && readField(fd_, offsetof(AudioRingHeader, magic), magic) &&
                      magic == AudioRingHeader::magicValue &&
                      readField(fd_, offsetof(AudioRingHeader, version), version) &&
                      version == AudioRingHeader::currentVersion &&
                      readField(fd_, offsetof(AudioRingHeader, sampleRate), rate) &&
                      rate == AudioRingHeader::sampleRateValue &&
                      readField(fd_, offsetof(AudioRingHeader, capacityFrames), capacity) && capacity != 0 &&
                      readField(fd_, offsetof(AudioRingHeader, writeIndex), writeIndex) &&
                      readField(fd_, offsetof(AudioRingHeader, readIndex), readIndex);
    if (!read) {
        smoothedLatency_ = 0;
        return 0;
    }
    // The first index seen is only a baseline; a later sample must find a different one before the
    // reader counts as consuming.
    if (lastReadFrame_ && *lastReadFrame_ != readIndex) lastReadAdvanceAt_ = now;
    lastReadFrame_ = readIndex;
    if (lastReadAdvanceAt_ <= 0 || now - lastReadAdvanceAt_ > 0.25) {
        smoothedLatency_ = 0;
        return 0;
    }
    // The indices are read one after the other, so the read index can come out ahead; the unsigned
    // difference would then wrap to a huge count.
    const std::uint64_t frames = writeIndex < readIndex ? 0 : std::min<std::uint64_t>(writeIndex - readIndex, capacity);
    const double target = std::min(double(frames) / 48000.0, 0.5);
    // Rising from 0 towards 0.1 s gives 0.05, then 0.075; falling from 0.1 towards 0 gives only
    // 0.088 at first.
    const double factor = smoothedLatency_ <= target ? 0.5 : 0.12;
    smoothedLatency_ += (target - smoothedLatency_) * factor;

    // Both conditions must hold, which keeps a steady delay out of the log; the starting value of
    // -1 lets any first delay pass the second.
    if (now - lastLogAt_ >= 2.0 && std::fabs(smoothedLatency_ - lastLoggedLatency_) >= 0.002) {
        std::uint64_t underruns = 0, overruns = 0;
        if (!readField(fd_, offsetof(AudioRingHeader, underrunCount), underruns)) underruns = 0;
        if (!readField(fd_, offsetof(AudioRingHeader, overrunCount), overruns)) overruns = 0;
        char text[160];
        std::snprintf(text, sizeof(text), "A/V compensation %.1f ms (ring %llu frames, underruns %llu, overruns %llu)",
                      smoothedLatency_ * 1000.0, static_cast<unsigned long long>(frames),
                      static_cast<unsigned long long>(underruns), static_cast<unsigned long long>(overruns));
        log::line(logTag_ + " " + text);
        lastLoggedLatency_ = smoothedLatency_;
        lastLogAt_ = now;
    }
    return smoothedLatency_;
}

} // namespace velmora
