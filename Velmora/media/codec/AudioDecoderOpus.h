// The sound end of the stream player: decodes raw Opus packets to 48 kHz stereo 16-bit PCM
// and plays them, or hands them to an external output instead.
//
// Runs on its own serial queue "io.velmora.audiodecoder". Every entry point but isStarted()
// posts and returns at once (the queue may be inside the sound server's start, and the caller
// is often the GUI thread); what is posted after one of them runs after it. stop() also
// cancels the packets handed over before it: once it returns, none of them reaches a callback
// and no callback is under way (it waits only for one already running, never for the queue).
// The destructor does the same for everything handed over and leaves the rest (the engine's
// stop, the queue's drain and end, the callbacks' release) to the queue itself, which the
// process's end waits for. Every callback runs on the queue, and none of them calls stop() or
// the destructor. No timing is kept: packets play back to back in arrival order.
#pragma once

#include "Velmora/platform/AudioPlaybackEngine.h"
#include "base/Clock.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class AudioDecoderOpus {
public:
    /// Interleaved left/right samples of one packet and the channel count (2).
    using PCMHandler = std::function<void(const std::vector<std::int16_t>& samples, int channels)>;
    /// Where a packet belongs: its presentation time in 90 kHz ticks and when it came in.
    struct PacketTiming {
        std::int64_t pts = 0;
        Clock::TimePoint arrival{};
    };
    /// A decoded block with its packet's timing (none for a packet decoded without).
    using TimedPCMHandler =
        std::function<void(const std::vector<std::int16_t>& samples, int channels, const std::optional<PacketTiming>&)>;

    static constexpr double sampleRate = 48000.0;
    static constexpr int channels = 2;
    static constexpr int maxSamplesPerChannel = 5760; // 120 ms at 48 kHz

    /// `engine` plays the sound when no external output is installed; none: the desktop's
    /// default engine. `streamID`, the stream played (when known), ends the decoder's log lines.
    explicit AudioDecoderOpus(PCMHandler externalOutput = {}, std::unique_ptr<AudioPlaybackEngine> engine = nullptr,
                              std::string streamID = {});
    ~AudioDecoderOpus();
    AudioDecoderOpus(const AudioDecoderOpus&) = delete;
    AudioDecoderOpus& operator=(const AudioDecoderOpus&) = delete;

    /// Posts the creation of the libopus decoder and, without an external output, the engine's
    /// start; returns at once. isStarted() answers after it has run.
    void start();
    /// Posts the engine's stop and the libopus decoder's release; returns at once. The packets
    /// handed over before it are dropped: no callback of theirs starts after it returns.
    void stop();
    /// Copies one Opus packet and decodes it on the queue; dropped while not started. `timing`
    /// goes with its block to the timed observer.
    void decode(std::vector<std::uint8_t> packet, std::optional<PacketTiming> timing = std::nullopt);
    /// Silences (or restores) both outputs for the packets queued after it.
    void setMuted(bool muted);
    /// Posts a stop, the switch to `output` (none: play through the engine) and a start; returns
    /// at once. The packets handed over after it go to `output`, those before to the old one.
    void setExternalOutput(PCMHandler output);
    /// Tap that receives a copy of every decoded block, muted or not, from the first packet
    /// handed to decode() after this call on. Posted: returns at once.
    void setObserver(PCMHandler observer);
    /// Second tap, for a consumer that places the sound by its stream time (the virtual
    /// microphone): the same blocks as the other outputs, muted or not, with their timing, so
    /// the stream is decoded once for all of them. Posted like decode(), and never waited
    /// for: it applies to the packets decoded after it.
    void setTimedObserver(TimedPCMHandler observer);
    /// Called once for every packet that decodes, from the first packet handed to decode()
    /// after this call on. Posted: returns at once.
    void setOnDecodedPCM(std::function<void()> onDecodedPCM);

    /// Waits for the work posted before it (tests and tools; never the GUI thread).
    bool isStarted();

private:
    struct Core;
    // The decoder's state and its queue: the queue's last task lets it go, on the queue.
    std::unique_ptr<Core> core_;
};

} // namespace velmora
