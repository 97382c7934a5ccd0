#include "audio-plugin/DeviceIOState.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velmora {

DeviceIOState::DeviceIOState(double hostTicksPerFrame)
    : hostTicksPerFrame_(hostTicksPerFrame), cache_(std::make_unique<Cache>()) {
    cache_->frames.fill(0);
    resetCache();
}

void DeviceIOState::attachRing(std::byte* ring) { ring_.store(ring, std::memory_order_release); }

void DeviceIOState::resetCache() {
    if (cacheDirty_) cache_->times.fill(INT64_MIN); // 256 KiB: skipped when nothing was cached since
    cacheDirty_ = false;
    highestServed_ = INT64_MIN;
}

void DeviceIOState::startIO(std::uint64_t hostTimeNow) {
    if (runningCount_.fetch_add(1, std::memory_order_acq_rel) != 0) return; // only the first start resets
    if (auto* ring = ring_.load(std::memory_order_acquire)) {
        skipBuffered(*reinterpret_cast<AudioRingHeader*>(ring)); // what was buffered before is skipped
        skipOnAttach_ = false;
    } else {
        skipOnAttach_ = true; // the first cycle with a ring skips what it holds
    }
    anchorHostTime_.store(hostTimeNow, std::memory_order_release);
    resetCache();
    lastWrittenSamples_ = 0;
    isPriming_ = true;
    timeStampSeed_.fetch_add(1, std::memory_order_acq_rel);
}

void DeviceIOState::skipBuffered(AudioRingHeader& header) {
    // A reset may land between the loads, or have left a racing cycle's older, higher index
    // behind: a read index ahead of the write index means the writer started again from zero,
    // so every frame it wrote since is passed over. The store only takes the place of the index
    // loaded: a reset that zeroed it meanwhile is not written over, the skip is done again.
    for (;;) {
        std::uint64_t r = ringLoad(header.readIndex);
        const std::uint64_t n = ringLoad(header.writeIndex);
        if (!std::atomic_ref<std::uint64_t>(header.readIndex)
                 .compare_exchange_strong(r, n, std::memory_order_acq_rel, std::memory_order_acquire))
            continue;
        const std::uint64_t passedOver = n >= r ? n - r : n;
        if (passedOver != 0) ringAdd(header.skippedFrames, passedOver);
        return;
    }
}

void DeviceIOState::stopIO() {
    auto count = runningCount_.load(std::memory_order_acquire);
    while (count != 0 && !runningCount_.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel)) {
    }
}

DeviceIOState::ZeroTimeStamp DeviceIOState::zeroTimeStamp(std::uint64_t hostTimeNow) const {
    const std::uint64_t anchor = anchorHostTime_.load(std::memory_order_acquire);
    std::uint64_t sampleTime = 0;
    if (anchor - 1 < hostTimeNow) { // the anchor is set and not in the future
        const double periodTicks = hostTicksPerFrame_ * static_cast<double>(zeroTimeStampPeriod);
        const auto periods = static_cast<std::uint64_t>(static_cast<double>(hostTimeNow - anchor) / periodTicks);
        sampleTime = periods * zeroTimeStampPeriod;
    }
    return {static_cast<double>(sampleTime),
            anchor + static_cast<std::uint64_t>(static_cast<double>(sampleTime) * hostTicksPerFrame_),
            timeStampSeed_.load(std::memory_order_acquire)};
}

void DeviceIOState::serveSilenceWhilePriming(std::byte* out, std::uint32_t frameCount, std::int64_t t0) {
    std::memset(out, 0, std::size_t{frameCount} * AudioRingHeader::frameBytes);
    for (std::uint32_t i = 0; i < frameCount; ++i) {
        remember(t0 + i, 0);
        highestServed_ = std::max(highestServed_, t0 + i + 1);
    }
}

void DeviceIOState::readInput(std::byte* out, std::uint32_t frameCount, std::optional<double> sampleTime) noexcept {
    const bool keyed = sampleTime && std::isfinite(*sampleTime);
    const std::int64_t t0 = keyed ? static_cast<std::int64_t>(*sampleTime) : 0;

    std::byte* ring = ring_.load(std::memory_order_acquire);
    AudioRingHeader* header = ring ? reinterpret_cast<AudioRingHeader*>(ring) : nullptr;
    std::uint64_t r = 0, n = 0;
    bool writerActive = false, priming = true, resynced = false;
    if (header == nullptr) {
        resetCache();
        isPriming_ = true;
        lastWrittenSamples_ = 0;
    } else {
        if (skipOnAttach_) {
            // IO started before the ring was attached (its check runs on another loop, at its
            // own pace): what the ring holds from before is skipped here, as the start would
            // have, rather than played as if it were new.
            skipBuffered(*header);
            skipOnAttach_ = false;
        }
        const std::uint64_t w = ringLoad(header->writtenSamples);
        if (w == 0 || w < lastWrittenSamples_) { // the writer restarted or reset the ring
            resetCache();
            isPriming_ = true;
        }
        priming = isPriming_;
        lastWrittenSamples_ = w;
        r = ringLoad(header->readIndex);
        n = ringLoad(header->writeIndex); // acquire: the frames before it are written
        writerActive = w != 0;
        if (r > n) {
            // A reset landed while a cycle was under way and that cycle stored its older, higher
            // index back: follow the writer from where it is now instead of waiting for it to
            // climb past the stale index. What the writer put in since its reset is passed over.
            r = n;
            resynced = true;
            if (n != 0) ringAdd(header->skippedFrames, n);
            resetCache();
            isPriming_ = priming = true;
        }
    }

    if (keyed && priming) {
        // The cushion is counted beyond this cycle's own frames: an audio server cycle (1024
        // frames by default) is longer than the cushion itself, and priming that ended with less
        // than a cycle buffered would run dry in the very next cycle.
        if (n - r < std::uint64_t{primingFrames} + frameCount) {
            serveSilenceWhilePriming(out, frameCount, t0);
            if (resynced) ringStore(header->readIndex, r);
            return;
        }
        isPriming_ = false;
    }

    bool underrun = false;
    std::uint64_t late = 0;
    const auto* slots = ring ? ring + AudioRingHeader::headerPageBytes : nullptr;
    for (std::uint32_t i = 0; i < frameCount; ++i) {
        const std::int64_t t = t0 + i;
        Frame frame = 0;
        const auto slot = static_cast<std::size_t>(t) & (cacheSlots - 1);
        if (keyed && cache_->times[slot] == t) {
            frame = cache_->frames[slot]; // a replay: the ring is not read again
        } else if (keyed && t < highestServed_) {
            frame = 0; // asked for late and no longer cached
            ++late;
        } else {
            if (header != nullptr && r < n) {
                std::memcpy(&frame, slots + (r % AudioRingHeader::capacity) * AudioRingHeader::frameBytes, sizeof(frame));
                ++r;
            } else {
                underrun = writerActive;
            }
            if (keyed) {
                remember(t, frame);
                highestServed_ = t + 1;
            }
        }
        std::memcpy(out + std::size_t{i} * AudioRingHeader::frameBytes, &frame, sizeof(frame));
    }
    if (header != nullptr) {
        ringStore(header->readIndex, r); // release: the slots before r are free for the writer
        if (underrun) ringAdd(header->underrunCount, 1);
        if (late != 0) ringAdd(header->lateFrames, late);
    }
}

} // namespace velmora
