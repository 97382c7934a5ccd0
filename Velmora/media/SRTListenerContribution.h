// The local-network counterpart of SRTContribution: the same chain of video encoder, audio
// encoder and MPEG-TS muxer, ending in an SRT listener that any number of LAN viewers call
// into. Every viewer receives the same encoded stream.
//
// Owned by the LAN output coordinator, which reads its viewer count and receives its sending
// rate. The capture fan-out offers it every picture and sound buffer on the capture queue;
// while it is idle those are dropped.
//
// Threads: the appends run on the capture queue; start(), stop(), clientCount() and
// setOnKbpsUpdate() on the owner's threads. The chain is guarded by chainMutex_, the sound
// path's converter by audioMutex_ (taken before chainMutex_, never after). Muxer packets go
// to the listener from the muxer's queue, seven to a message.
#pragma once

#include "Velmora/media/ContributionAudioConverter.h"
#include "Velmora/media/SRTAudioCodec.h"
#include "Velmora/media/TransportProfile.h"
#include "Velmora/media/mpegts/TransportPacket.h"
#include "Velmora/platform/VideoCompressionSession.h"
#include "base/Error.h"
#include "mediatypes/SampleBuffer.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace velmora {

class AudioEncoder;
class MessageBatcher;
class MPEGTSMuxer;
class SRTListener;
class VideoEncoder;

class SRTListenerContribution final {
public:
    static constexpr double targetSampleRate = 48000;
    static constexpr std::uint32_t targetChannelCount = 2;

    /// What a LAN stream is made of.
    struct Configuration {
        std::uint16_t port = 0;              // 0: a free port
        std::int64_t latencyMicros = 120000; // SRT latency offered to the viewers
        TransportProfile::Video video;
        SRTAudioCodec audioCodec = SRTAudioCodec::opus;
        VideoCompressionSession::Factory sessionFactory; // empty: libavcodec
        /// Pictures that wait too long for a busy encoder give way to newer ones (a live
        /// source); false: every picture is encoded however late (a feed faster than real time).
        bool dropsLatePictures = true;
    };

    SRTListenerContribution() = default;
    ~SRTListenerContribution();
    SRTListenerContribution(const SRTListenerContribution&) = delete;
    SRTListenerContribution& operator=(const SRTListenerContribution&) = delete;

    /// Builds the chain and opens the listener; nothing while running. On failure whatever
    /// was built is torn down and the error (domain "io.velmora.transport.lan" for the
    /// listener, the component's own otherwise) is returned.
    Result<void> start(const Configuration& configuration);
    /// Sends what the chain still holds, closes the listener and drops the chain; each viewer's
    /// connection closes in the background once it has had the stream's tail. Nothing while idle.
    void stop();

    /// Stores the per-second rate callback, also on the listener when there is one.
    void setOnKbpsUpdate(std::function<void(int)> onKbpsUpdate);
    /// Viewers connected now; 0 without a listener.
    int clientCount();
    /// The listening port once started, else 0.
    std::uint16_t port();
    bool isRunning() const { return isRunning_.load(); }

    void appendVideo(const PixelBufferRef& pixelBuffer, MediaTime presentationTime);
    void appendAudio(const SampleBufferRef& sampleBuffer, bool muted);

private:
    void stopLocked();

    // The chain; guarded by chainMutex_.
    std::mutex chainMutex_;
    std::shared_ptr<VideoEncoder> videoEncoder_;
    std::shared_ptr<AudioEncoder> audioEncoder_;
    std::shared_ptr<MPEGTSMuxer> muxer_;
    std::shared_ptr<MessageBatcher> batcher_; // fed on the muxer's queue while the muxer runs
    std::shared_ptr<SRTListener> listener_;
    std::function<void(int)> onKbpsUpdate_;
    bool loggedFirstVideo_ = false;
    std::atomic<bool> isRunning_{false};

    // Names this contribution in its log lines (":" and the bound port); written by start()
    // under both locks, read under either.
    std::string logID_;

    // The sound path; guarded by audioMutex_.
    std::mutex audioMutex_;
    ContributionAudioConverter audioConverter_;
    bool loggedFirstAudio_ = false;
};

} // namespace velmora
