// Plays one open-voice line on the camera: takes the PCM of one viewer's voice as the room
// client delivers it, converts it to 48 kHz mono float, reports each block's peak level and
// plays it on a player node of its own. Latency stays bounded: while a quarter of a second
// is already waiting, new audio is dropped; silencing flushes what waits at once.
//
// The open-voice controller creates one per granted line, starts it, silences it while the
// viewer is muted and stops it when the line ends; a stopped receiver is not restarted.
//
// Threads: receive() runs on the room client's thread and only hands the buffer on to the
// serial queue "velmora.return.audio", which owns the converter (made once per input
// format, never on the client's thread), the node and every counter. start(), stop() and
// setSilenced() return at once (the owner is the GUI thread, which never waits on the sound
// server): they run on that queue in the order asked, and start()'s outcome comes back on the
// main queue. stop()'s task holds the receiver, so an owner letting go of it right after
// leaves the output's close and the last release to the queue. onLevel runs on the queue.
// Pending frames are measured as scheduled minus consumed, so nothing from the output's
// real-time thread reaches back here.
#pragma once

#include "Velmora/platform/AudioPlayerNode.h"
#include "Velmora/platform/RoomClient.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace velmora {

class PCMFormatConverter;

/// What the open-voice controller drives of a line's audio on the camera: the room hands it
/// the viewer's PCM (RoomAudioRenderer), the controller starts, silences and stops it and
/// hears its levels. ReturnAudioReceiver below is the one the app uses; the fuzz target of
/// the controller's messages hands it a light stand-in (no queue thread, no output) that
/// keeps the same contract.
class VoiceLinePlayer : public RoomAudioRenderer {
public:
    /// Opens the output and starts playing; `done` gets the outcome on the main queue, the
    /// output's error when it cannot open. A stopped player is not started again.
    virtual void start(std::function<void(Result<void>)> done) = 0;
    /// Stops playing; buffers received later are dropped.
    virtual void stop() = 0;
    /// Silencing discards what is scheduled; silenced audio is dropped. Takes effect in the
    /// order asked, between the buffers received before and after it.
    virtual void setSilenced(bool silenced) = 0;

    /// The peak of each block played (0..1), on the player's own thread. Set before start().
    std::function<void(float)> onLevel;
};

class ReturnAudioReceiver final : public VoiceLinePlayer, public std::enable_shared_from_this<ReturnAudioReceiver> {
public:
    static constexpr int sampleRate = 48000;
    static constexpr int pendingLimit = 12000; // 250 ms

    /// `node` null: a PipeWire player named after the line.
    static std::shared_ptr<ReturnAudioReceiver> create(std::unique_ptr<AudioPlayerNode> node = nullptr);
    ~ReturnAudioReceiver() override;
    ReturnAudioReceiver(const ReturnAudioReceiver&) = delete;
    ReturnAudioReceiver& operator=(const ReturnAudioReceiver&) = delete;

    /// Opens the output on the queue and starts playing; the outcome on the main queue.
    void start(std::function<void(Result<void>)> done) override;
    /// Stops playing and closes the output on the queue; later buffers are dropped.
    void stop() override;
    /// Silencing a running receiver discards what is scheduled; silenced audio is dropped.
    void setSilenced(bool silenced) override;

    /// One buffer of any format and rate (the room client's thread).
    void receive(const PCMBuffer& buffer) override;

    // onLevel: the peak of each scheduled block, on the queue.

    /// Frames scheduled and not yet played (waits for the queue).
    std::int64_t pendingFrames();
    /// Blocks dropped for the latency bound (waits for the queue).
    std::int64_t droppedBlocks();
    /// Input formats a converter was built for so far (waits for the queue).
    int convertersBuilt();
    DispatchQueue& queue() { return queue_; }

private:
    explicit ReturnAudioReceiver(std::unique_ptr<AudioPlayerNode> node);
    void schedule(const PCMBuffer& buffer);
    // On queue_.
    Result<void> startOnQueue();
    void stopOnQueue();
    std::int64_t pending() const;

    DispatchQueue queue_{"velmora.return.audio"};
    // On queue_.
    std::unique_ptr<AudioPlayerNode> node_;
    std::unique_ptr<PCMFormatConverter> converter_;
    std::vector<float> block_;
    bool running_ = false;
    bool stopped_ = false;
    bool silenced_ = false;
    std::int64_t scheduled_ = 0; // since the node last started
    std::int64_t dropped_ = 0;
    int convertersBuilt_ = 0;
};

} // namespace velmora
