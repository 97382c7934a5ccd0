// Plays one talkback turn on the camera: reads the speaker's stream from the media server
// over SRT ("read:" + the stream path), takes the Opus audio out of the transport stream,
// decodes it to 48 kHz mono and plays it on the default output after a 30 ms cushion, with
// at most 250 ms waiting (newer audio beyond that is dropped and counted: a talkback turn
// should stay close to live).
//
// The talkback controller creates one per granted turn, starts it, and stops and drops it
// when the turn ends; a receiver is never restarted (a second start reports an error).
//
// Threads: the SRT reader's thread delivers bytes and only hops to the serial queue
// "velmora.talkback.receive", which owns the demuxer, the decoder and the counters and does
// all decoding and scheduling. The player node's real-time thread touches nothing here (it
// only advances its consumed count). onAudio and onLevel run on that queue; onRouteChange on
// the main queue. start() and stop() return at once: the output's start and stop, the
// reader's and the route monitor's run on that queue, in the order
// asked, and start()'s outcome comes back on the main queue. A stop() made before a start has
// reported wins: the start ends, and reports an error. stop() is safe from any thread, also
// from the queue itself and more than once; the receiver's last release then happens on the
// queue, so the owner never waits for its thread.
#pragma once

#include "Velmora/calls/TalkbackError.h"
#include "Velmora/platform/AudioPlayerNode.h"
#include "Velmora/platform/AudioRoute.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace velmora {

class MPEGTSDemuxer;
class SRTReceiver;

/// Whether the desktop's default output is headphones (PipeWire's default sink: its active
/// route's port type, or its form factor where there is no route). False when unknown.
bool isHeadphoneRoute();

/// What the talkback controller drives of a turn's audio: a start, a stop and two signals.
/// TalkbackReceiver below is the one the app uses; tests and the fuzz target of the controller's
/// messages hand it light stand-ins (no SRT reader, no threads) that keep the same contract.
class TalkbackTurnAudio {
public:
    virtual ~TalkbackTurnAudio() = default;
    /// Starts the turn's audio; `done` gets the outcome on the main queue. Called once.
    virtual void start(std::function<void(Result<void>)> done) = 0;
    /// Ends it: safe from any thread and more than once; a start not yet reported then fails.
    virtual void stop() = 0;

    /// After each scheduled buffer, on the receiver's own thread.
    std::function<void()> onAudio;
    /// The default output or its route changed, on the main queue.
    std::function<void()> onRouteChange;
};

class TalkbackReceiver final : public TalkbackTurnAudio, public std::enable_shared_from_this<TalkbackReceiver> {
public:
    static constexpr int port = 8890;
    static constexpr int latencyMicros = 120000;
    static constexpr int decodeBufferFrames = 5760; // 120 ms, the longest Opus frame
    static constexpr int pendingCap = 12000;        // 250 ms
    static constexpr int startCushion = 1440;       // 30 ms

    struct Parts {
        /// The media server's host and SRT port.
        std::string host;
        int port = TalkbackReceiver::port;
        /// Null: the desktop's default output.
        std::unique_ptr<AudioPlayerNode> node;
        /// Null: the desktop's route monitor.
        std::unique_ptr<AudioRouteMonitor> route;
    };

    /// An idle receiver for `streamPath` ("talkback/" + turn id).
    static std::shared_ptr<TalkbackReceiver> create(std::string streamPath, Parts parts);
    ~TalkbackReceiver();
    TalkbackReceiver(const TalkbackReceiver&) = delete;
    TalkbackReceiver& operator=(const TalkbackReceiver&) = delete;

    /// Opens the decoder and the output and starts reading, on the queue; `done` gets the
    /// outcome on the main queue: audioUnavailable when the decoder cannot be made, the output's
    /// own error, or an error when stop() came first. A receiver is started once: a second
    /// start() (also after a stop()) reports an error and changes nothing.
    void start(std::function<void(Result<void>)> done) override;
    void stop() override;

    /// A chunk of the transport stream (the SRT reader's data callback).
    void receive(std::vector<std::uint8_t> chunk);

    /// The peak of each decoded packet (0..1), on the queue (onAudio follows each scheduled
    /// buffer there too).
    std::function<void(float)> onLevel;

    const std::string& streamID() const { return streamID_; }
    /// Read on the queue (waits for work posted before).
    std::int64_t overflowCount();
    std::int64_t pendingFrames();
    bool playbackStarted();

private:
    TalkbackReceiver(std::string streamPath, Parts parts);
    void audioPacket(std::span<const std::uint8_t> packet);
    Result<void> startOnQueue();
    void stopOnQueue();

    const std::string streamID_;
    DispatchQueue queue_{"velmora.talkback.receive"};
    std::shared_ptr<SRTReceiver> reader_;
    std::unique_ptr<AudioRouteMonitor> route_;

    // On queue_.
    std::unique_ptr<MPEGTSDemuxer> demuxer_;
    std::unique_ptr<AudioPlayerNode> node_;
    void* decoder_ = nullptr;
    bool running_ = false;
    std::int64_t scheduledFrames_ = 0; // ever scheduled; pending = scheduled - consumed
    bool playbackStarted_ = false;
    std::int64_t overflowCount_ = 0;
    std::vector<std::int16_t> decoded_ = std::vector<std::int16_t>(decodeBufferFrames);
    std::vector<float> converted_ = std::vector<float>(decodeBufferFrames);

    std::atomic<bool> startAsked_{false};
    std::atomic<bool> stopped_{false};
};

} // namespace velmora
