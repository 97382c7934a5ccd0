// Echo-cancelled call audio for a viewer who talks while the camera's sound plays through
// loudspeakers: one device plays the far end and captures the microphone, and the far end is
// fed to the echo canceller exactly as it was played, so the microphone sent back to the
// camera no longer carries the camera's own sound.
//
// The open-voice transmitter creates one per talking session, sets onMicrophone, calls
// start(), and throws it away after stop(); it is never restarted. All audio is 48 kHz mono.
//
// Threads: the device's real-time thread runs the render and capture callbacks, which only
// copy into the rings (try-locks, no allocation). The serial queue "velmora.duplex.pcm"
// runs a 10 ms tick that cancels the echo and hands 16-bit blocks to onMicrophone.
// writeRemote() runs on the caller's thread (the stream's audio decoder). start() and stop()
// are called from the owner's thread; no tick runs after stop() returns.
#pragma once

#include "Velmora/calls/CallPCMBuffer.h"
#include "Velmora/platform/DuplexAudioDevice.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"
#include "mediatypes/SampleBuffer.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace velmora {

class EchoCanceller;
class Timer;

class DuplexCallAudio : public std::enable_shared_from_this<DuplexCallAudio> {
public:
    static constexpr int ringCapacity = 12000;    // 250 ms
    static constexpr int playbackPrebuffer = 2880; // 60 ms
    static constexpr int blockFrames = 480;        // 10 ms
    static constexpr int drainsPerTick = 25;       // 25 x 480 = the whole capture ring

    /// `device` null: the desktop's default output and input (PipeWire).
    static std::shared_ptr<DuplexCallAudio> create(std::unique_ptr<DuplexAudioDevice> device = nullptr,
                                                   Clock& clock = Clock::system());
    ~DuplexCallAudio();
    DuplexCallAudio(const DuplexCallAudio&) = delete;
    DuplexCallAudio& operator=(const DuplexCallAudio&) = delete;

    /// Sets up echo cancellation, opens the device and starts the 10 ms tick. Errors: the
    /// canceller's or the device's own, or DuplexAudio 1 "Voice processing could not start.".
    Result<void> start();
    /// Stops the device and the tick; safe after a failed start and more than once.
    void stop();

    /// Down-mixes interleaved 16-bit samples to mono and queues them on `target` (the owner
    /// passes playback()).
    static void writeRemote(const std::vector<std::int16_t>& samples, int channels, CallPCMBuffer& target);

    /// Echo-cancelled microphone audio: one 16-bit mono sample buffer per drained 10 ms block,
    /// on the work queue. Set before start().
    std::function<void(SampleBufferRef)> onMicrophone;

    CallPCMBuffer& capture() { return capture_; }
    CallPCMBuffer& playback() { return playback_; }

private:
    DuplexCallAudio(std::unique_ptr<DuplexAudioDevice> device, Clock& clock);

    void render(float* out, int frames, double time);
    void captured(const float* in, int frames, double time);
    void tick();
    bool drain();

    std::unique_ptr<DuplexAudioDevice> device_;
    Clock& clock_;
    CallPCMBuffer capture_{ringCapacity, 0};
    CallPCMBuffer playback_{ringCapacity, playbackPrebuffer};
    // What the render callback played, stamped with when it was asked for, for the canceller's
    // far end.
    CallPCMBuffer played_{ringCapacity, 0};
    DispatchQueue work_{"velmora.duplex.pcm"};
    // On work_ (created before the tick starts, released after it stops).
    std::unique_ptr<EchoCanceller> canceller_;
    std::unique_ptr<Timer> timer_;
    int diagnosticTicks_ = 0;
    int echoDelay_ = 0;
    bool started_ = false;
};

} // namespace velmora
