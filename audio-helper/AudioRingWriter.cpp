/*
 * Puts packets of stereo frames into the shared ring and keeps its header usable. writeIndex runs
 * on without wrapping and is reduced modulo the capacity only to find a slot, so its distance from
 * readIndex is the number of unread frames. write() does not check the header, so validateHeader()
 * has to come first.
 */
#include "audio-helper/AudioRingWriter.h"

#include <algorithm>
#include <cstring>

namespace velmora {

void AudioRingWriter::writeFormat(const AudioRingMapping& ring) {
    auto& header = ring.header();
    header.magic = AudioRingHeader::magicValue;
    header.version = AudioRingHeader::currentVersion;
    header.sampleRate = AudioRingHeader::sampleRateValue;
    header.channelCount = AudioRingHeader::channelCountValue;
    header.capacityFrames = AudioRingHeader::capacity;
}

bool AudioRingWriter::validateHeader(const AudioRingMapping& ring, OnInvalidHeader mode) {
    if (ring.header().isValid()) return false;
    if (mode == OnInvalidHeader::wipeFile) {
        std::memset(ring.bytes(), 0, AudioRingHeader::fileBytes);
    } else {
        resetCounters(ring);
    }
    // Needed after either branch: the wipe has just zeroed the magic and version too.
    writeFormat(ring);
    return true;
}

bool AudioRingWriter::write(const AudioRingMapping& ring, const std::byte* frames, std::uint32_t frameCount,
                            std::uint64_t fillLimit) {
    constexpr std::uint64_t capacity = AudioRingHeader::capacity;
    const std::uint64_t limit = std::min(fillLimit, capacity);
    auto& header = ring.header();
    const std::uint64_t count = std::min<std::uint64_t>(frameCount, capacity);
    if (count == 0) return false;
    const std::uint64_t w = ringLoad(header.writeIndex, std::memory_order_relaxed);
    // Acquire: the reader's frames before this index are consumed and may be overwritten.
    const std::uint64_t r = ringLoad(header.readIndex);
    if (w >= r) {
        const std::uint64_t fill = w - r;
        // The arithmetic is unsigned, so a fill above the limit must give 0 rather than a huge
        // difference. With a limit of 7200 and a fill of 7000, 200 frames fit and a packet of 480
        // is dropped.
        const std::uint64_t space = fill > limit ? 0 : limit - fill;
        if (space < count) {
            ringAdd(header.overrunCount, 1);
            return false;
        }
    }
    std::uint64_t copied = 0;
    // At most two rounds: 480 frames at index 23900 copy 100 up to the end, then 380 from slot 0.
    while (copied < count) {
        const std::uint64_t slot = (w + copied) % capacity;
        const std::uint64_t piece = std::min(capacity - slot, count - copied);
        std::memcpy(ring.slot(slot), frames + copied * AudioRingHeader::frameBytes, piece * AudioRingHeader::frameBytes);
        copied += piece;
    }
    ringStore(header.writeIndex, w + count);
    // Counts samples, not frames: 480 stereo frames add 960.
    ringStore(header.writtenSamples, ringLoad(header.writtenSamples, std::memory_order_relaxed) + count * 2);
    return true;
}

void AudioRingWriter::resetCounters(const AudioRingMapping& ring) {
    auto& header = ring.header();
    for (auto* word : {&header.writeIndex, &header.readIndex, &header.writtenSamples, &header.underrunCount,
                       &header.overrunCount, &header.skippedFrames, &header.lateFrames}) {
        ringStore(*word, 0);
    }
}

} // namespace velmora
