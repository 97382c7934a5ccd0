// The helper's rings: slot numbers mapped to ring paths. One slot exists today, slot 0, the
// ring path in the user's runtime folder. Each ring is opened (or created) and mapped when the
// registry is made; before each use the helper checks that the path still leads to it, and
// joins the ring the path leads to now when its creator has gone.
//
// One writer per ring: the first caller (a writing process) to configure, write or reset a ring
// claims it, with an exclusive flock on the ring file that the app's own direct writer takes
// too; other callers' writes are refused until it releases the ring (its last connection ends).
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
#include <optional>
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

        /// Who writes: one number per peer process.
        using Caller = std::uint64_t;

        bool isMapped() const { return mapping_.isMapped(); }
        /// True only for 48000.0 Hz and 2 channels on a mapped ring `caller` holds or could
        /// claim: rewrites the format fields (indices stay). Anything else is refused without
        /// touching the file.
        bool configure(Caller caller, double sampleRate, std::int64_t channelCount);
        /// The write rule; a packet shorter than frameCount frames, or of 0 frames, or from a
        /// caller that does not hold the ring, is ignored.
        void writePacket(Caller caller, std::span<const std::byte> packet, std::uint32_t frameCount);
        /// Zeroes the indices and counters (the data area stays), for the ring's holder only.
        void resetCounters(Caller caller);
        /// `caller` no longer writes: the ring is free for another.
        void release(Caller caller);
        /// The header's counts; zeros when unmapped.
        Stats readStats();
        /// Makes the header valid and the file owner-only again (and its folder private);
        /// false when unmapped or a mode could not be set.
        bool repairPermissions();

    private:
        void validateHeader(); // with lock_ held; follows the path first
    void follow();         // with lock_ held
        bool claim(Caller caller); // with lock_ held

        std::filesystem::path path_;
        std::mutex lock_;         // guards every access to the mapping's contents, and holder_
        AudioRingMapping mapping_; // set once by the constructor
        std::optional<Caller> holder_;
    };

    /// The ring files, in slot order.
    explicit AudioRingRegistry(const std::vector<std::filesystem::path>& paths);
    /// The fixed list: the ring file in the runtime folder (an unusable ring when there is none).
    static std::vector<std::filesystem::path> defaultPaths();

    /// The ring of `slot`, or null for an invalid slot.
    Ring* ring(std::int64_t slot);
    std::size_t size() const { return rings_.size(); }
    /// Frees every ring `caller` holds.
    void releaseAll(Ring::Caller caller);

private:
    std::vector<std::unique_ptr<Ring>> rings_;
};

} // namespace velmora
