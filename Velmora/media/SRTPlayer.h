// The playback chain of one received stream: an SRTReceiver reads the transport stream, an
// MPEGTSDemuxer splits it, a VideoAccessUnitParser turns each access unit into a compressed sample
// buffer, a VideoSampleDecoder turns those into pictures for the display, and an
// AudioDecoderOpus plays (or hands on) the Opus audio.
//
// Every access unit reaches the video decoders in stream order: pictures are decoded here,
// on the receiver thread, and only finished pictures go to onSampleBuffer, so a display that
// falls behind can drop pictures without damaging the ones after them. Pictures are decoded
// only while onSampleBuffer is set. A lost video unit (the demuxer's onVideoUnitLost), like
// the start of every stream, makes the video stage wait for the next key frame: the inter
// frames in between are dropped, for every consumer. Each new connection (a redial after the
// camera went) is read afresh, from its own program tables.
//
// A consumer that needs the pictures too (the virtual devices) takes them from
// onDecodedVideo rather than decoding the stream a second time: while a display listens,
// each compressed sample comes with the picture the player made of it (or the decoder's
// failure); while none does, it comes undecoded and the consumer decodes it itself.
//
// Threads: start(), stop(), refreshAudioTap() and the destructor run on the owner's thread
// (the main thread). The receiver thread feeds the demuxer and runs everything it calls:
// video decoding, the video callbacks (onDecodedFrame, onSampleBuffer, onDecodedVideo,
// onCompressedVideo),
// onAudioPacket and onConnectedChange. Opus decoding, onDecodedAudio, the PCM observers and
// onTimedPCM run on the audio decoder's queue. Owners hop to the main thread themselves. The
// callbacks may be set from any thread. They must not wait for the owner's thread; stop() may be called
// from the receiver-thread callbacks (never from the audio ones), start() only from the
// owner's thread.
//
// Stopping: stop() never waits for a delivery under way (a software decode of a 2160p
// picture takes tens of milliseconds). Every start and stop begins a new run (RunGeneration);
// a delivery carries the run of its connection, and each callback to the owner runs under a
// short lock of its own, after checking that its run is still the current one. stop() begins
// its run under that lock, so it waits at most for one owner callback already running (never
// for the demuxer or a decoder), and when it returns no callback of the stopped run reaches the
// owner. The stopped run's demuxer state and video decoders (whose worker threads their
// release joins) go off the owner's thread: at the end of the delivery under way, or on the
// player's own queue "io.velmora.srtplayer.reaper" when none is. The receiver's thread is
// joined on the receiver's own queue, and the audio decoder's stop is posted (the packets it
// still holds are cancelled). stop() never waits for a thread or the sound server.
#pragma once

#include "Velmora/media/GuardedCallback.h"
#include "Velmora/media/RunGeneration.h"
#include "Velmora/media/TransportPlayer.h"
#include "Velmora/media/codec/AudioDecoderOpus.h"
#include "Velmora/media/codec/VideoAccessUnitParser.h"
#include "Velmora/media/codec/VideoSampleDecoder.h"
#include "Velmora/media/mpegts/MPEGTSDemuxer.h"
#include "Velmora/media/srt/SRTReceiver.h"
#include "base/DispatchQueue.h"
#include "base/Mutex.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class SRTPlayer final : public TransportPlayer, public std::enable_shared_from_this<SRTPlayer> {
public:
    using PCMHandler = AudioDecoderOpus::PCMHandler;

    /// Builds the chain; nothing runs until start(). `externalOutput` takes the decoded PCM
    /// instead of the audio engine (none: the decoder plays through `engine`, by default the
    /// desktop's). The receiver reads `streamIDs` in order, with `latencyMicros`.
    static std::shared_ptr<SRTPlayer> create(std::string host, int port, std::vector<std::string> streamIDs,
                                             int latencyMicros, PCMHandler externalOutput = {},
                                             std::unique_ptr<AudioPlaybackEngine> engine = nullptr);
    /// Stops the chain.
    ~SRTPlayer() override;
    SRTPlayer(const SRTPlayer&) = delete;
    SRTPlayer& operator=(const SRTPlayer&) = delete;

    /// The "read:" stream ids tried for a stream path, in order: the path, its "/live"
    /// form, then both under "kivo-camera/". Blanks and slashes around the path are ignored.
    static std::vector<std::string> readStreamIDs(std::string_view path);

    /// Starts the receiver and the audio decoder; a start after a stop reads through a new
    /// receiver, an emptied demuxer and a new video decoder. No effect while started.
    void start() override VELMORA_EXCLUDES(pipelineMutex_);
    /// Stops the chain and reports the connection as lost; no effect while stopped.
    void stop() override;
    /// Installs audioObserver and onDecodedPCM, as they are set now, as the audio decoder's
    /// observer (none when neither is set). Owners call it after changing either.
    void refreshAudioTap();

    bool started() const { return started_; }
    /// Whether the receiver of the current run reports a connection: false once a start or a
    /// stop began another run, until that run's receiver connects. Any thread; never waits.
    bool isConnected() const { return connectedRun_.load() != notConnected && run_.isCurrent(connectedRun_.load()); }

    SampleBufferHandler onSampleBuffer() const override { return onSampleBuffer_.load(); }
    void setOnSampleBuffer(SampleBufferHandler handler) override { onSampleBuffer_ = std::move(handler); }
    ConnectedHandler onConnectedChange() const override { return onConnectedChange_.load(); }
    void setOnConnectedChange(ConnectedHandler handler) override { onConnectedChange_ = std::move(handler); }

    /// For every video sample buffer the video stage delivers, before the other video callbacks.
    GuardedCallback<void()> onDecodedFrame;
    /// For every Opus packet that decodes.
    GuardedCallback<void()> onDecodedAudio;
    /// Every compressed video sample buffer (a whole access unit), after onSampleBuffer got
    /// its picture: what a recorder or a decoder of its own takes.
    GuardedCallback<void(const SampleBufferRef&)> onCompressedVideo;
    /// What the player's picture decoder made of one compressed video sample.
    struct DecodedVideo {
        /// The player decoded the sample (a display listens); when false, nothing below applies.
        bool decoded = false;
        /// Its picture (the one the display got), when one came out.
        SampleBufferRef picture;
        /// The decoder's status while the stream fails to decode: from a sample that failed
        /// until the next picture, including the samples passed over meanwhile.
        std::optional<int> failure;
    };
    /// Every compressed video sample with what the player's decoder made of it, after
    /// onSampleBuffer and before onCompressedVideo. The picture is shared with the display:
    /// hold it briefly (the decoder has a small pool of pictures).
    GuardedCallback<void(const SampleBufferRef&, const DecodedVideo&)> onDecodedVideo;
    /// Second observer of decoded PCM (see refreshAudioTap()).
    GuardedCallback<void(const std::vector<std::int16_t>&, int)> onDecodedPCM;
    /// Each received Opus packet with its 90 kHz presentation time.
    GuardedCallback<void(std::span<const std::uint8_t>, std::int64_t)> onAudioPacket;
    /// First observer of decoded PCM (see refreshAudioTap()).
    GuardedCallback<void(const std::vector<std::int16_t>&, int)> audioObserver;
    /// Every decoded block of sound, muted or not, with its packet's stream time (90 kHz) and
    /// arrival: what the virtual microphone takes, from the same decoder as the speakers.
    GuardedCallback<void(const std::vector<std::int16_t>&, int, const AudioDecoderOpus::PacketTiming&)> onTimedPCM;

    /// Applied to the audio decoder at each start; owners that change it while playing also
    /// call the decoder's setMuted() themselves.
    bool audioMuted = false;
    AudioDecoderOpus& audioDecoder() { return audioDecoder_; }
    /// How a compressed sample becomes the display's picture, on the receiver thread (none:
    /// the player's decoder as it is). Set before start(); tests stand a slow decode in here.
    std::function<SampleBufferRef(VideoSampleDecoder&, const SampleBuffer&)> decodePicture;
    /// The stream reader. It belongs to the receiver thread: reach into it (tests raise its
    /// loss signal this way, or feed it a stream before any start) only while no receiver
    /// delivers. Once started, what it reads outside a delivery of the current run goes nowhere.
    MPEGTSDemuxer& demuxer() { return demuxer_; }
    /// Reads `bytes` as the receiver's next delivery of the current run: tests stand in for a
    /// receiver this way, while none delivers.
    void feedAsReceiver(std::span<const std::uint8_t> bytes) VELMORA_EXCLUDES(pipelineMutex_);
    /// Reports a connection change as the receiver of the current run would.
    void connectedAsReceiver(bool connected) VELMORA_EXCLUDES(pipelineMutex_);

private:
    SRTPlayer(std::string host, int port, std::vector<std::string> streamIDs, int latencyMicros,
              PCMHandler externalOutput, std::unique_ptr<AudioPlaybackEngine> engine);
    void wire();
    // Hands every decoded block with its timing to onTimedPCM.
    void wireTimedPCM();
    void wireReceiver(RunGeneration::Ticket run);
    void feed(RunGeneration::Ticket run, const std::vector<std::uint8_t>& bytes) VELMORA_EXCLUDES(pipelineMutex_);
    void connectedChanged(RunGeneration::Ticket run, bool connected) VELMORA_EXCLUDES(pipelineMutex_);
    // Under the pipeline lock: one compressed sample from the video decoder to the callbacks.
    void deliverVideo(const SampleBufferRef& sample) VELMORA_REQUIRES(pipelineMutex_);
    // Calls an owner's callback for a delivery of `run`, under the callback lock, unless a
    // start or stop has begun another run since.
    template <class Signature, class... Args>
    void callOwner(RunGeneration::Ticket run, const GuardedCallback<Signature>& callback, Args&&... args)
        VELMORA_EXCLUDES(callbackMutex_);
    // Begins the next run under the callback lock (without it when called from one of this
    // player's owner callbacks, whose thread holds it); returns its ticket.
    RunGeneration::Ticket beginRun();
    // Whether the delivery under way belongs to the current run (an owner's callback may stop
    // the player halfway through a chunk: the rest of it goes nowhere).
    bool deliveryIsCurrent() const VELMORA_REQUIRES(pipelineMutex_) { return run_.isCurrent(deliveryRun_); }
    /// Empties the demuxer and drops the video decoders: the next bytes are read as a new stream.
    // Shows the pictures the decoder still holds back, at the end of the run's stream.
    void showHeldPictures(RunGeneration::Ticket run) VELMORA_REQUIRES(pipelineMutex_);
    void forgetStream() VELMORA_REQUIRES(pipelineMutex_);
    // Forgets the stream when it belongs to a run that has ended.
    void forgetStaleStream() VELMORA_REQUIRES(pipelineMutex_);
    // Has the reaper forget the stopped run's stream, once no delivery holds it.
    void reapStaleStream();

    // The first stream id tried: names this player's demuxer and audio decoder in their log lines.
    const std::string streamID_;
    GuardedCallback<void(const SampleBufferRef&)> onSampleBuffer_;
    GuardedCallback<void(bool)> onConnectedChange_;

    // Owner's thread (stop() may also come from a callback on the receiver thread).
    std::function<std::shared_ptr<SRTReceiver>()> makeReceiver_;
    std::shared_ptr<SRTReceiver> receiver_;
    std::atomic<bool> receiverNeedsRefresh_{false};
    std::atomic<bool> started_{false};

    // Every start and stop begins a run; deliveries carry their connection's run.
    RunGeneration run_;
    // The run whose receiver last reported itself connected (notConnected: none, or it lost it).
    static constexpr RunGeneration::Ticket notConnected = ~RunGeneration::Ticket(0);
    std::atomic<RunGeneration::Ticket> connectedRun_{notConnected};
    // Held by every owner callback of a delivery, and by start() and stop() as they begin a
    // run: so no callback of an ended run runs once stop() has returned.
    Mutex callbackMutex_;

    // Guards the pipeline: everything a receiver's delivery touches. Held for each delivery;
    // the owner's thread never takes it.
    Mutex pipelineMutex_;
    RunGeneration::Ticket streamRun_ VELMORA_GUARDED_BY(pipelineMutex_) = 0;   // the run the stream state below belongs to
    RunGeneration::Ticket deliveryRun_ VELMORA_GUARDED_BY(pipelineMutex_) = 0; // the run of the delivery under way
    MPEGTSDemuxer demuxer_ VELMORA_GUARDED_BY(pipelineMutex_);
    std::unique_ptr<VideoAccessUnitParser> unitParser_ VELMORA_GUARDED_BY(pipelineMutex_);
    std::unique_ptr<VideoSampleDecoder> pictureDecoder_ VELMORA_GUARDED_BY(pipelineMutex_); // made with unitParser_
    bool picturesSkipped_ VELMORA_GUARDED_BY(pipelineMutex_) = false; // a sample went by without a display: restart at a key frame
    std::optional<int> pictureFailure_ VELMORA_GUARDED_BY(pipelineMutex_); // the stream fails to decode since this status

    // Lets go of a stopped run's stream when no delivery did; its task holds the player.
    DispatchQueue reaper_{"io.velmora.srtplayer.reaper"};
    AudioDecoderOpus audioDecoder_; // last: its queue drains before the members above go
};

} // namespace velmora
