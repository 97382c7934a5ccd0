// Decode and send of the watched program: while the user has switched the virtual devices
// on, every video sample and every block of decoded PCM the viewer's player receives goes
// to the camera and microphone of the destination `compatibility`. Compressed pictures are
// decoded here, converted to one of the camera's sizes (HDR tone-mapped to SDR unless the
// user wants HDR and the camera offers HDR at exactly that size), and handed to the camera
// output; an SDR picture is drawn straight into an NV12 buffer the camera lends while its
// readers read NV12 (the service then converts nothing), else in BGRA; PCM goes to the
// microphone output. The player, which decodes the sound for the speakers anyway, hands its
// blocks over with their packets' stream times (sendDecodedAudio): the sound is decoded once,
// and each picture then leaves the camera when the sound of its stream time leaves the
// microphone (AudioStreamClock). Blocks whose packets arrived together with contiguous stream
// times (ffmpeg puts five 20 ms Opus packets in each PES) are one unit for the microphone
// ring's latency limit.
// Switching off sends six black frames first.
//
// Compressed samples wait for the send queue in a bounded intake: when decoding falls behind
// the stream (the waiting samples span more than a second of stream time), they are dropped
// and the intake takes nothing until the next key frame, so latency and memory stay bounded;
// drops are counted and logged at most once a second. A stream that cannot be decoded (a run
// of samples that all fail) shows its problem; sending stays on and the next picture clears it.
//
// While the watched stream is on screen, its player decodes it anyway: the player hands over
// its pictures (sendPicture) and its decoder's failures (sendDecodeFailure) instead, and
// nothing is decoded here. The handed-over pictures wait in a small queue that never blocks
// the player: when the devices fall behind, the oldest waiting picture goes (the player's
// decoder needs its pictures back). A compressed sample after them (nothing on screen any
// more) is decoded here again, from the next key frame.
//
// Published state (main thread): `active`, `problem` (the last user-facing problem) and
// `hdr`; onChange runs on the main thread after any of them changed. `active` is atomic as
// well, since the player's threads read it for every sample.
//
// Threads: start(), stop(), setHDR() and the getters on the main thread; sendVideo() and
// sendAudio() on any thread. Decoding, conversion and hand-over run on one serial queue.
#pragma once

#include "Velmora/avfeed/AudioStreamClock.h"
#include "Velmora/avfeed/VelmoraAudioOutput.h"
#include "Velmora/avfeed/VelmoraCameraOutput.h"
#include "Velmora/avfeed/VelmoraPictureConverter.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/Log.h"
#include "mediatypes/SampleBuffer.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class UserDefaults;
class VideoPictureDecoder;

class VelmoraAVSend : public std::enable_shared_from_this<VelmoraAVSend> {
public:
    using Size = VelmoraPictureConverter::Size;

    struct Environment {
        Clock* clock = nullptr;        // the system clock
        UserDefaults* settings = nullptr; // the user's settings
        std::function<std::shared_ptr<VelmoraCameraOutput>()> makeCameraOutput;
        std::function<std::shared_ptr<VelmoraAudioOutput>()> makeAudioOutput;
        /// The formats the virtual camera offers (the camera's fixed list by default).
        std::shared_ptr<const CameraFormatList> cameraFormats;
        /// How long the send queue waits after the black frames (0.25 s).
        Clock::Duration blackFrameWait = std::chrono::milliseconds(250);
        /// How long after a failed camera connection the next frame tries again (1 s).
        Clock::Duration reconnectInterval = std::chrono::seconds(1);
    };

    static constexpr const char* missingDevicesText = "Install Velmora Camera and Audio first.";
    static constexpr const char* preparePictureFailedText = "Couldn't prepare the picture for Velmora AV.";
    /// The problem of a stream that cannot be decoded, with the decoder's status.
    static std::string decodeFailedText(int status);
    /// Stream time the compressed samples waiting for the send queue may span.
    static constexpr double maxQueuedSeconds = 1.0;
    /// Samples that may wait when they carry no stream times.
    static constexpr std::size_t maxQueuedSamples = 90;
    /// Handed-over pictures that may wait for the send queue; a newer one replaces the oldest.
    static constexpr std::size_t maxQueuedPictures = 3;
    /// Failed samples in a row, with no picture between, that make a stream undecodable.
    static constexpr int undecodableRun = 10;

    /// The process's instance, on the user's devices and settings.
    static VelmoraAVSend& shared();
    static std::shared_ptr<VelmoraAVSend> make(Environment environment);
    ~VelmoraAVSend();

    bool active() const { return active_.load(); }
    const std::optional<std::string>& problem() const { return problem_; }
    bool hdr() const { return hdr_; }
    /// Main thread, after active, problem or hdr changed.
    std::function<void()> onChange;

    /// Switches sending on. `devicesPresent`: the answer of a device look-up the caller just
    /// made off the GUI thread; none: the devices are looked up here (a connection to the
    /// sound server per look-up, so not from the GUI thread).
    void start(std::optional<bool> devicesPresent = std::nullopt);
    void stop();
    void setHDR(bool hdr);

    /// Any thread: one video sample from the player (a picture or a compressed access unit).
    void sendVideo(const SampleBufferRef& sample);
    /// Any thread: one block of 16-bit interleaved PCM at 48 kHz. Sound given this way has no
    /// stream time: the pictures wait by the audio ring's level alone.
    void sendAudio(const std::vector<std::int16_t>& samples, int channels);
    /// Any thread: one block of 16-bit interleaved PCM at 48 kHz that the player decoded of the
    /// stream (the same decoder as the speakers'), with the stream time and arrival of its
    /// packet. Each picture then leaves the camera when the sound of its stream time leaves the
    /// microphone, however much later than the pictures the sound arrives.
    void sendDecodedAudio(const std::vector<std::int16_t>& samples, int channels, MediaTime presentationTime,
                          Clock::TimePoint arrival);

    /// Any thread, never blocking: a picture the player decoded of the watched stream, in place
    /// of its compressed sample.
    void sendPicture(const SampleBufferRef& picture);
    /// Any thread: the player's decoder failed on a sample (`status`: the decoder's), in place
    /// of its picture; counted as a sample that failed to decode here.
    void sendDecodeFailure(int status);

    /// Compressed samples dropped because decoding fell behind (any thread).
    std::int64_t droppedSamples() const;
    /// Handed-over pictures dropped because the devices fell behind (any thread).
    std::int64_t droppedPictures() const;
    /// Decoders opened here for compressed samples (any thread).
    std::int64_t decodersOpened() const { return decodersOpened_.load(); }

    /// Waits until the work queued so far on the send queue, and the compressed samples
    /// waiting for it, have run (tests, shutdown).
    void waitForQueue();

private:
    explicit VelmoraAVSend(Environment environment);
    void beginSending();
    void endSending();
    void reportProblem(const std::optional<std::string>& text);
    void setProblemIfChanged(const std::optional<std::string>& text);
    void decodeNext();
    void decode(const SampleBufferRef& sample, bool restart);
    void noteDecodeFailure(int status);
    void pictureDecoded();
    void takeHandedOver();
    void postHandOver();
    void playerTakesOver(); // under intakeMutex_
    /// Sends `frames` frames of decoded PCM to the microphone; the picture of their stream time
    /// then leaves with them.
    void sendTimedPCM(std::vector<std::byte> bytes, std::int32_t frames, std::int32_t channels,
                      MediaTime presentationTime, double arrival);
    /// Whether a decoded packet belongs to the same unit of the stream as the one before it.
    bool continuesAudioUnit(MediaTime presentationTime, std::int32_t frames, double arrival);
    void enqueueFrame(PixelBufferRef buffer, MediaTime presentationTime);
    /// `borrowed`: the picture is the player's, to give back soon.
    void handleFrame(const PixelBufferRef& buffer, MediaTime presentationTime, double hostTime, bool borrowed = false);
    /// A buffer the running SDR camera of `size` lends in NV12 (its readers read NV12), or null.
    PixelBufferRef lentBuffer(Size size);
    /// `picture` converted into such a buffer, or null (the frame is then drawn in BGRA).
    PixelBufferRef drawLent(const PixelBuffer& picture, Size size);
    double hostNow() const;
    std::string stringSetting(const std::string& key, const std::string& fallback) const;
    bool offersHDR(int width, int height, TransferFunction transfer) const;

    Environment environment_;
    Clock& clock_;
    // Main thread.
    std::atomic<bool> active_{false};
    std::optional<std::string> problem_;
    bool hdr_ = false;

    DispatchQueue queue_{"io.velmora.av-send", ThreadPriority::background};
    // Owned by queue_.
    bool hdrOut_ = false;
    std::optional<TransferFunction> cameraHDR_;
    std::shared_ptr<VelmoraCameraOutput> camera_;
    std::shared_ptr<VelmoraAudioOutput> speaker_;
    bool running_ = false;
    std::optional<Size> size_;
    std::optional<double> lastPTS_;
    std::optional<double> cameraRetryAt_;
    VelmoraPictureConverter converter_;
    std::unique_ptr<VideoPictureDecoder> decoder_;
    std::shared_ptr<const VideoFormatDescription> decoderFormat_;
    int decodeFailures_ = 0;
    int failureRun_ = 0;        // failed samples since the last picture
    bool decodeProblem_ = false; // the decode problem is shown
    std::string decoderMode_;
    std::optional<double> lastAudioArrival_; // host seconds
    std::optional<double> lastAudioEnd_;     // stream seconds
    // The bounded intake of compressed samples, guarded by intakeMutex_.
    struct Pending {
        SampleBufferRef sample;
        bool restart; // the first sample after a drop: the decoder starts afresh
    };
    mutable std::mutex intakeMutex_;
    std::deque<Pending> pending_;
    bool drainPosted_ = false;
    bool awaitingKeyFrame_ = false;
    bool restartNext_ = false;
    std::int64_t dropped_ = 0;
    log::RateLimiter dropLog_;
    // The player's pictures and failures waiting for the send queue, guarded by intakeMutex_.
    struct HandedOver {
        SampleBufferRef picture; // none: `failures` samples failed with status `failure`
        int failure = 0;
        int failures = 0;
        double hostTime = 0;     // when the picture arrived
    };
    std::deque<HandedOver> handedOver_;
    std::size_t handedPictures_ = 0;
    bool handOverPosted_ = false;
    bool playerDecodes_ = false;  // the last video came decoded from the player
    bool resumeOwnDecode_ = false; // decoding here again: from the next key frame
    std::int64_t droppedPictures_ = 0;
    log::RateLimiter pictureDropLog_;
    std::atomic<std::int64_t> decodersOpened_{0};
    // Any thread (it locks itself): when the sound of a stream time leaves the microphone.
    const std::shared_ptr<AudioStreamClock> audioClock_ = std::make_shared<AudioStreamClock>();
};

} // namespace velmora
