/*
 * Keeps a short history of host-minus-stream offsets and answers with their median. note() adds
 * and trims; offset() is const, so it skips expired notes instead of removing them.
 */
#include "Velmora/avfeed/AudioStreamClock.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora {

void AudioStreamClock::note(double streamSeconds, double leavesAt, double now)
{
    MutexLock lock(mutex_);
    // A stream that jumps (a new program, a seek) starts the median afresh.
    if (!notes_.empty() && std::abs(leavesAt - streamSeconds - notes_.back().offset) > window) notes_.clear();
    notes_.push_back({leavesAt - streamSeconds, now});
    while (!notes_.empty() && now - notes_.front().at > window) notes_.pop_front();
}

std::optional<double> AudioStreamClock::offset(double now) const
{
    MutexLock lock(mutex_);
    if (notes_.empty() || now - notes_.back().at > freshness) return std::nullopt;
    std::vector<double> offsets;
    offsets.reserve(notes_.size());
    for (const auto& note : notes_) {
        if (now - note.at <= window) offsets.push_back(note.offset);
    }
    // The list cannot be empty here, as the newest note passed the freshness limit, which is
    // shorter than the window. An even count takes the upper middle: of four offsets, the third
    // smallest.
    const auto middle = offsets.begin() + std::ptrdiff_t(offsets.size() / 2);
    std::nth_element(offsets.begin(), middle, offsets.end());
    return *middle;
}

void AudioStreamClock::reset()
{
    MutexLock lock(mutex_);
    notes_.clear();
}

} // namespace velmora
