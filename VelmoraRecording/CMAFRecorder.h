// Records one camera take for the studio. Camera pictures are compressed by the take's own
// VideoEncoder and cut by a CMAFSegmentWriter into CMAF fragments; microphone sound, when
// wanted, goes to a second writer that encodes AAC. Every fragment is first written as a
// file into the take's staging folder and then handed to a FragmentUploader, which sends the
// staged files one by one. When the take stops, both writers are flushed (their last
// fragments are staged) before the end marker "_ended" is staged and uploaded last.
//
// A take is a take from its first picture fragment on: until then staged files (the
// initialization segments, early sound) wait on disk and the studio hears nothing of it. A
// take stopped before it has a picture fragment (a record key pressed twice in a row) ends
// quietly: nothing is uploaded, its staging folder goes, and its one last health report says
// `endedEmpty`, so the owner lets it go without an error.
// Optionally, as soon as the end marker is staged (the staging is whole), the staged fragments
// are joined into a local MP4 by CMAFLocalAssembler, whatever the studio confirmed yet: the
// copy is the user's, the upload the studio's.
//
// What survives a crash: every staged file stays until the server confirmed it; the staging
// folder also holds the uploader's journal and a recovery record, so CMAFUploadRecovery can
// finish the upload (and seal the take) in a later run.
//
// Failures travel as texts through onError. A fragment that could not be staged, an audio
// writer failure or an end marker that could not be written mark the take incomplete: its
// health then says so (`incomplete`) and it is never reported as finalised.
//
// Threads: appends come on the capture queue and return at once (video to the encoder's
// queue, audio to its writer's queue). The recorder owns the serial queue
// "io.velmora.transport.recording.cmaf" for staging and clean-up. stop() waits for the
// encoder and both writers; never call it from their queues or from a callback.
#pragma once

#include "Velmora/media/TransportProfile.h"
#include "Velmora/platform/VideoCompressionSession.h"
#include "VelmoraRecording/FragmentTransport.h"
#include "VelmoraRecording/RecordingHealth.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"
#include "mediatypes/MediaTime.h"
#include "mediatypes/SampleBuffer.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

class CMAFSegmentWriter;
class FragmentUploader;
class VideoEncoder;

class CMAFRecorder : public std::enable_shared_from_this<CMAFRecorder> {
public:
    struct Options {
        std::string slug;
        std::string participantId;
        TransportProfile::Video profile;
        bool includeAudio = true;
        bool keepLocalCopy = false;
        /// None: RecordingCMAFConfig::localCopyDirectory().
        std::optional<std::filesystem::path> localCopyDirectory;
        /// None: the process's Qt Network transport.
        std::shared_ptr<FragmentTransport> transport;
        /// Empty: libavcodec's encoders.
        VideoCompressionSession::Factory sessionFactory;
        /// None: the system clock. The uploader's journal times and retry delays run on it; it
        /// outlives the recorder.
        Clock* clock = nullptr;
    };

    /// Makes the take's folders, encoder, writers and uploader. Errors: the encoder's
    /// creation error, or "CMAFRecorder" 1 when the slug or participant id is not a plain
    /// name (it would leave the recordings root).
    static Result<std::shared_ptr<CMAFRecorder>> create(Options options);
    ~CMAFRecorder();
    CMAFRecorder(const CMAFRecorder&) = delete;
    CMAFRecorder& operator=(const CMAFRecorder&) = delete;

    std::function<void()> onInitConfirmed;
    /// Once, at the first video fragment.
    std::function<void()> onFirstSegment;
    std::function<void(const RecordingHealth&)> onHealth;
    std::function<void(const std::string&)> onError;
    std::function<void(const std::filesystem::path&)> onLocalCopyReady;
    std::function<void(const std::string&)> onLocalCopyFailed;

    /// A camera picture (an image sample); ignored once stopped.
    void appendVideo(const SampleBufferRef& sample);
    void appendVideo(PixelBufferRef pixelBuffer, MediaTime pts);
    /// Microphone PCM; ignored once stopped or without audio.
    void appendAudio(const SampleBufferRef& sample);
    /// 16-bit signed interleaved PCM bytes.
    void appendAudio(const std::vector<std::uint8_t>& pcm, MediaTime pts, int channels, double sampleRate);
    /// Ends the take: flushes the encoder and both writers (their tail is staged), then stages
    /// and queues the end marker. A second call does nothing.
    void stop();

    const std::filesystem::path& stagingDir() const { return stagingDir_; }
    bool isIncomplete() const { return incomplete_.load(); }
    /// Waits until staging and uploads queued so far have been handed on (tests, shutdown).
    void drain();
    /// Waits until the local copy started so far is written and said (its owner's end: the
    /// recorder's last reference may go on another of its threads, whose end nobody waits for).
    void waitForLocalCopy();

    /// 16-bit interleaved PCM as an audio sample: none unless the bytes are a whole, non-zero
    /// number of frames and the channel count and rate are usable.
    static SampleBufferRef makePCMSampleBuffer(const std::vector<std::uint8_t>& pcm, MediaTime pts, int channels,
                                               double sampleRate);
    static std::string fragmentName(std::string_view kind, std::int64_t index, double duration);
    /// Removes camera staging folders (two levels below the recordings root) untouched for
    /// `ageSeconds` whose upload is complete (the end marker confirmed) or whose take ended
    /// before its first picture fragment; folders with anything left to upload are kept for
    /// recovery. The bytes reclaimed.
    static std::int64_t sweepOrphanedStaging(double ageSeconds);

private:
    explicit CMAFRecorder(Options options);
    void wire();
    /// `opensTake`: a picture fragment, which makes the take one the studio hears of.
    void stage(std::string name, std::vector<std::uint8_t> bytes, bool isInit, std::optional<std::int64_t> index,
               bool opensTake = false);
    void startUploads();
    void seal();
    void endEmpty();
    void confirmed(const std::string& name);
    void startLocalAssembly();
    void markIncomplete(const std::string& text);
    void passHealth(RecordingHealth health);

    const Options options_;
    std::filesystem::path stagingDir_;
    std::filesystem::path localCopyDirectory_;
    std::unique_ptr<VideoEncoder> encoder_;
    std::shared_ptr<CMAFSegmentWriter> videoWriter_;
    std::shared_ptr<CMAFSegmentWriter> audioWriter_;
    std::shared_ptr<FragmentUploader> uploader_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> incomplete_{false};
    std::atomic<bool> firstSegmentSeen_{false};
    bool localAssemblyStarted_ = false; // on io_
    // On io_: whether the take has had its first picture fragment; until then what is staged
    // waits here, in the order it was staged, instead of going to the uploader.
    struct Held {
        std::string name;
        bool isInit = false;
        std::optional<std::int64_t> index;
    };
    bool uploading_ = false;
    std::vector<Held> held_;
    DispatchQueue localCopy_{"io.velmora.transport.recording.localcopy"};
    // Last member: destroyed first, and a queue runs what is still queued before its destructor
    // returns. So work on io_ may use `this` (every other member is still there when it runs),
    // and work queued while the recorder was alive is done even when the owner lets it go at once.
    DispatchQueue io_{"io.velmora.transport.recording.cmaf"};
};

} // namespace velmora
