// The helper's rings: slot numbers mapped to ring files. One slot exists today, slot 0, the
// ring file in the user's runtime folder. Each ring is opened and mapped once, when the
// registry is made, and stays mapped (or, after a failure, unusable) until the process ends.
//
// Threads: calls for one ring may come from several connections at once; each Ring holds its
// lock around every operation, validation included.
#pragma once

#include "audio-helper/AudioRingMapping.h"
#include "audio-helper/VelmoraAVAudioHelperProtocol.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

namespace velmora {

class AudioRingRegistry {
public:
    using Stats = VelmoraAVAudioHelperProtocol::Stats;

    /// One ring file as the helper writes it.
    class Ring {
    public:
        /// Opens, sizes, maps and validates the file at `path`; a failure leaves it unmapped for good.
        explicit Ring(const std::filesystem::path& path);

        bool isMapped() const { return mapping_.isMapped(); }
        /// True only for 48000.0 Hz and 2 channels on a mapped ring: rewrites the format fields
        /// (indices stay). Anything else is refused without touching the file.
        bool configure(double sampleRate, std::int64_t channelCount);
        /// The write rule; a packet shorter than frameCount frames, or of 0 frames, is ignored.
        void writePacket(std::span<const std::byte> packet, std::uint32_t frameCount);
        /// Zeroes the indices and counters; the data area stays.
        void resetCounters();
        /// writtenSamples, underrunCount and overrunCount; zeros when unmapped.
        Stats readStats();
        /// Makes the header valid and the file owner-only again (and its folder private);
        /// false when unmapped or a mode could not be set.
        bool repairPermissions();

    private:
        void validateHeader(); // with lock_ held

        std::filesystem::path path_;
        std::mutex lock_;         // guards every access to the mapping's contents
        AudioRingMapping mapping_; // set once by the constructor
    };

    /// The ring files, in slot order.
    explicit AudioRingRegistry(const std::vector<std::filesystem::path>& paths);
    /// The fixed list: the ring file in the runtime folder (an unusable ring when there is none).
    static std::vector<std::filesystem::path> defaultPaths();

    /// The ring of `slot`, or null for an invalid slot.
    Ring* ring(std::int64_t slot);
    std::size_t size() const { return rings_.size(); }

private:
    std::vector<std::unique_ptr<Ring>> rings_;
};

} // namespace velmora
