// Records one take of a program feed as CMAF fragments and delivers them to the studio web
// API while the take runs: compressed video passes through, 16-bit PCM is encoded to AAC,
// each fragment is staged in the take's "program-cmaf-staging" folder and handed to a
// FragmentUploader; the stop finishes both writers (their tail is staged) and seals the take
// with the end marker "_ended". A recovery record written at creation lets
// CMAFUploadRecovery finish an interrupted upload.
//
// Threads: samples may come from any thread (a flag under a lock, then the writers' queues).
// The delivery owns the serial queue "io.velmora.program-recording.cmaf" for staging, the seal
// and removals. onError for staging and sealing runs there; writer errors on the writers'
// queues; onHealth and onComplete on the uploader's queue. stop() blocks until both writers
// have finished; never call it from those queues.
#pragma once

#include "VelmoraRecording/FragmentTransport.h"
#include "VelmoraRecording/RecordingHealth.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"
#include "mediatypes/MediaTime.h"
#include "mediatypes/SampleBuffer.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class CMAFSegmentWriter;
class FragmentUploader;

class CMAFProgramDelivery : public std::enable_shared_from_this<CMAFProgramDelivery> {
public:
    /// Error "CMAFProgramDelivery" 1 when the slug or participant id is not a plain name.
    static Result<std::shared_ptr<CMAFProgramDelivery>> create(std::string apiBase, std::string slug,
                                                               std::string participantId, std::int64_t audioBitrate,
                                                               double segmentDuration,
                                                               std::shared_ptr<FragmentTransport> transport = nullptr);
    ~CMAFProgramDelivery();

    std::function<void(const RecordingHealth&)> onHealth;
    std::function<void()> onFirstSegment;
    std::function<void()> onComplete;
    std::function<void(const std::string&)> onError;

    void appendVideo(SampleBufferRef sample);
    void appendAudio(const std::vector<std::uint8_t>& pcm, MediaTime pts, double sampleRate, int channels);
    void stop();

    /// {apiBase}/recording/{slug}/cmaf/{participantId}/download.mp4
    std::string downloadURL() const;
    const std::filesystem::path& stagingDirectory() const { return stagingDirectory_; }
    /// Waits for staging and the uploader's queue (tests).
    void drain();

private:
    CMAFProgramDelivery(std::string apiBase, std::string slug, std::string participantId);
    void wire();
    void stage(std::string name, std::vector<std::uint8_t> bytes, bool isInit, std::optional<std::int64_t> index);
    void confirmed(const std::string& name);
    void seal();

    const std::string apiBase_;
    const std::string slug_;
    const std::string participantId_;
    std::filesystem::path stagingDirectory_;
    std::shared_ptr<CMAFSegmentWriter> videoWriter_;
    std::shared_ptr<CMAFSegmentWriter> audioWriter_;
    std::shared_ptr<FragmentUploader> uploader_;
    std::mutex stateLock_; // guards stopped_
    bool stopped_ = false;
    bool firstSegmentSeen_ = false; // video writer's queue only
    // Last member: destroyed first, and a queue runs what is still queued before its destructor
    // returns. So work on io_ may use `this` (every other member is still there when it runs),
    // and work queued while the delivery was alive is done even when the owner lets it go at once.
    DispatchQueue io_{"io.velmora.program-recording.cmaf"};
};

} // namespace velmora
