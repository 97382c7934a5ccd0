// Carries a viewer's voice into the return-media room while it holds an open voice line.
// The way is chosen once, at start():
// - headphones: the microphone cannot hear the camera's stream, so it is captured plainly
//   and sent as it is;
// - echoCancelled: loudspeakers play the stream, so the stream's audio is taken from the
//   stream player and played through a DuplexCallAudio, whose echo-cancelled microphone is
//   what is sent.
// Either way the audio goes out as 16-bit mono at 48 kHz through `appAudio` (the room
// client's app-audio input); while muted, silence of the same length goes out instead, so
// the far end hears a steady stream rather than a gap.
//
// Threads: start() and stop() on one thread at a time, the owner's; startThenAnswer() and
// stopWithoutWaiting() from the main thread run them on the queue "velmora.voice.mic" (opening
// a device waits on PipeWire). In headphones mode the microphone's
// real-time callback only writes a ring; a 10 ms tick on the serial queue
// "velmora.voice.mic" drains it and sends. In echoCancelled mode the duplex object's work
// queue sends. `muted` is guarded by a lock and read for every block sent.
#pragma once

#include "Velmora/calls/CallPCMBuffer.h"
#include "Velmora/platform/DuplexAudioDevice.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"
#include "base/Mutex.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace velmora {

class DuplexCallAudio;
class Timer;

/// What the open-voice controller drives of a viewer's voice: a start, a stop, muting and the
/// way chosen. OpenVoiceTransmitter below is the one the app uses; the fuzz target of the
/// controller's messages hands it a light stand-in (no device, no queue thread, no echo
/// canceller) that keeps the same contract.
class VoiceSender {
public:
    enum class Mode { headphones, echoCancelled };
    using StreamPCMHandler = std::function<void(const std::vector<std::int16_t>& samples, int channels)>;

    virtual ~VoiceSender() = default;

    /// Where the voice goes: 16-bit mono at 48 kHz. Set before start().
    std::function<void(const std::int16_t* samples, int frames)> appAudio;
    /// Hands the stream player's decoded audio to `handler` (none: back to the player's own
    /// output); false when there is no player. Set before start().
    std::function<bool(StreamPCMHandler handler)> redirectStreamAudio;

    /// Opens the way chosen now and starts sending; no effect while started.
    virtual Result<void> start() = 0;
    /// Undoes start(), also after a failed one.
    virtual void stop() = 0;
    /// start() for a caller that must not wait for the devices (the GUI thread): `done` gets
    /// the result on the main queue. By default start() runs at once and answers at once.
    virtual void startThenAnswer(std::function<void(Result<void>)> done) { done(start()); }
    /// stop() for such a caller: ordered after a startThenAnswer() before it. By default at once.
    virtual void stopWithoutWaiting() { stop(); }
    virtual void setMuted(bool muted) = 0;
    /// The way chosen at the last start().
    virtual Mode mode() const = 0;
};

class OpenVoiceTransmitter final : public VoiceSender, public std::enable_shared_from_this<OpenVoiceTransmitter> {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int blockFrames = 480;

    struct Parts {
        /// Whether the default output is headphones (default: the desktop's route).
        std::function<bool()> isHeadphoneRoute;
        /// The microphone for headphones mode (default: the desktop's default devices).
        std::function<std::unique_ptr<DuplexAudioDevice>()> makeMicrophone;
        /// The echo-cancelling engine for loudspeakers (default: DuplexCallAudio on the desktop).
        std::function<std::shared_ptr<DuplexCallAudio>()> makeDuplex;
        Clock* clock = nullptr;
    };

    static std::shared_ptr<OpenVoiceTransmitter> create();
    static std::shared_ptr<OpenVoiceTransmitter> create(Parts parts);
    ~OpenVoiceTransmitter() override;

    Result<void> start() override;
    void stop() override;
    /// Both run on the queue "velmora.voice.mic", which holds the transmitter until they are
    /// done: the devices open and close there, and a transmitter let go meanwhile ends there.
    void startThenAnswer(std::function<void(Result<void>)> done) override;
    void stopWithoutWaiting() override;

    void setMuted(bool muted) override;
    bool muted() const;
    Mode mode() const override { return mode_; }

    /// Sends one block (also used by the tests of the send rule).
    void send(const std::int16_t* samples, int frames);

private:
    explicit OpenVoiceTransmitter(Parts parts);
    void drainMicrophone();

    Parts parts_;
    Clock& clock_;
    mutable Mutex lock_;
    bool muted_ VELMORA_GUARDED_BY(lock_) = false;
    Mode mode_ = Mode::headphones;

    // headphones mode
    std::unique_ptr<DuplexAudioDevice> microphone_;
    CallPCMBuffer captured_{12000, 0};
    DispatchQueue queue_{"velmora.voice.mic"};
    std::unique_ptr<Timer> timer_;
    std::vector<float> block_;      // on queue_
    std::vector<std::int16_t> pcm_; // on queue_ / the duplex queue

    // echoCancelled mode
    std::shared_ptr<DuplexCallAudio> duplex_;
    bool redirected_ = false;
};

} // namespace velmora
