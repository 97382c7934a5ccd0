/*
 * Two segment writers, one for picture and one for sound, turn appended samples into init segments
 * and fragments, which stage() writes to disk on io_ before the uploader hears of them.
 * Confirmations come back through confirmed() to the same queue, which removes the staged file.
 * Because io_ is serial, stop() can finish both writers first and then queue the seal, so the end
 * marker follows the last fragments.
 */
#include "VelmoraRecording/CMAFProgramDelivery.h"

#include "VelmoraRecording/CMAFRecorder.h"
#include "VelmoraRecording/CMAFRecoveryItem.h"
#include "VelmoraRecording/CMAFSegmentWriter.h"
#include "VelmoraRecording/CMAFStagingLayout.h"
#include "VelmoraRecording/FragmentUploader.h"
#include "VelmoraRecording/RecordingCMAFConfig.h"
#include "VelmoraRecording/RecordingStorage.h"

namespace velmora {

Result<std::shared_ptr<CMAFProgramDelivery>> CMAFProgramDelivery::create(std::string apiBase, std::string slug,
                                                                         std::string participantId,
                                                                         std::int64_t audioBitrate, double segmentDuration,
                                                                         std::shared_ptr<FragmentTransport> transport)
{
    const auto folder = RecordingStorage::directory(slug, participantId);
    if (!folder) return Error{"CMAFProgramDelivery", 1, "The take's studio or participant name is not a plain name."};
    // The three strings are moved from here on, so the lines below read the members instead of the
    // parameters.
    std::shared_ptr<CMAFProgramDelivery> d(new CMAFProgramDelivery(std::move(apiBase), std::move(slug), std::move(participantId)));
    d->videoWriter_ = CMAFSegmentWriter::video(segmentDuration);
    d->audioWriter_ = CMAFSegmentWriter::audio(audioBitrate, segmentDuration);
    d->stagingDirectory_ = *folder / std::string(cmaf::programStagingFolder);
    cmaf::makeStagingFolder(d->stagingDirectory_);
    d->uploader_ = FragmentUploader::make(d->slug_, d->participantId_, d->stagingDirectory_,
                                          FragmentUploader::Endpoint::studio(d->apiBase_, d->slug_, d->participantId_),
                                          false, std::move(transport));
    // Wiring waits until a shared_ptr owns the object, since weak_from_this() gives an empty
    // pointer inside the constructor, and until both writers and the uploader exist.
    d->wire();
    CMAFRecoveryItem item{d->slug_, d->participantId_, d->apiBase_, CMAFRecoveryItem::Staging::program};
    // This runs before the caller holds the delivery, so no sample can arrive and no fragment can
    // be staged ahead of the record.
    cmaf::writeAtomically(d->stagingDirectory_, cmaf::recoveryName, item.encode());
    return d;
}

CMAFProgramDelivery::CMAFProgramDelivery(std::string apiBase, std::string slug, std::string participantId)
    : apiBase_(std::move(apiBase)), slug_(std::move(slug)), participantId_(std::move(participantId))
{
}

CMAFProgramDelivery::~CMAFProgramDelivery() = default;

std::string CMAFProgramDelivery::downloadURL() const
{
    return RecordingCMAFConfig::appendPath(apiBase_, {"recording", slug_, "cmaf", participantId_, "download.mp4"});
}

void CMAFProgramDelivery::wire()
{
    // The delivery owns the writers and the uploader, so a strong reference in their callbacks
    // would form a cycle and keep all of them alive.
    std::weak_ptr<CMAFProgramDelivery> weak = weak_from_this();
    for (bool video : {true, false}) {
        auto& writer = video ? videoWriter_ : audioWriter_;
        const std::string kind = video ? "video" : "audio";
        writer->onInitSegment = [weak, kind](std::vector<std::uint8_t> bytes) {
            if (auto self = weak.lock()) self->stage(kind + "_init.mp4", std::move(bytes), true, std::nullopt);
        };
        writer->onMediaSegment = [weak, kind, video](std::int64_t index, double duration, std::vector<std::uint8_t> bytes) {
            auto self = weak.lock();
            if (!self) return;
            // Only a picture fragment counts as the first segment, and the owner hears of it when
            // it is cut, before it is on disk.
            if (video && !self->firstSegmentSeen_) {
                self->firstSegmentSeen_ = true;
                if (self->onFirstSegment) self->onFirstSegment();
            }
            self->stage(cmaf::fragmentName(kind, index, duration), std::move(bytes), false, index);
        };
        writer->onError = [weak, video](const std::string& text) {
            if (auto self = weak.lock(); self && self->onError) self->onError(video ? text : "Synced audio: " + text);
        };
    }
    uploader_->onHealth = [weak](const RecordingHealth& h) {
        if (auto self = weak.lock(); self && self->onHealth) self->onHealth(h);
    };
    uploader_->onConfirmed = [weak](const std::string& name) {
        if (auto self = weak.lock()) self->confirmed(name);
    };
}

void CMAFProgramDelivery::stage(std::string name, std::vector<std::uint8_t> bytes, bool isInit,
                                std::optional<std::int64_t> index)
{
    // On io_ with `this` (see io_): a fragment cut before the owner let go is still staged.
    io_.async([this, name = std::move(name), bytes = std::move(bytes), isInit, index] {
        const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // A file that could not be written is never enqueued; the owner and the uploader are both
        // told, and later fragments are still staged.
        if (auto failure = cmaf::writeAtomically(stagingDirectory_, name, view)) {
            if (onError) onError("Could not stage " + name + ": " + *failure);
            uploader_->reportOwnerFailure("Could not stage " + name + ": " + *failure);
            return;
        }
        uploader_->enqueue(name, stagingDirectory_ / name, isInit, index);
    });
}

void CMAFProgramDelivery::confirmed(const std::string& name)
{
    // The owner may let the delivery go once its end marker is confirmed, before io_ gets
    // here: the work holds `this`, so the confirmed file still goes and completion is told.
    io_.async([this, name] {
        if (auto file = cmaf::stagedFile(stagingDirectory_, name)) {
            std::error_code ignored;
            std::filesystem::remove(*file, ignored);
        }
        // Completion is told on io_, after the marker's own removal was tried, and even when no
        // staged file was found under that name.
        if (name == cmaf::endMarkerName && onComplete) onComplete();
    });
}

void CMAFProgramDelivery::appendVideo(SampleBufferRef sample)
{
    {
        std::lock_guard lock(stateLock_);
        if (stopped_) return;
    }
    videoWriter_->append(std::move(sample));
}

void CMAFProgramDelivery::appendAudio(const std::vector<std::uint8_t>& pcm, MediaTime pts, double sampleRate, int channels)
{
    {
        std::lock_guard lock(stateLock_);
        if (stopped_) return;
    }
    // PCM that is not a whole number of 16-bit frames yields no sample and is dropped: in stereo a
    // frame is 4 bytes, so 4096 bytes give 1024 frames while 4098 are refused.
    if (auto sample = CMAFRecorder::makePCMSampleBuffer(pcm, pts, channels, sampleRate)) audioWriter_->append(std::move(sample));
}

void CMAFProgramDelivery::stop()
{
    {
        std::lock_guard lock(stateLock_);
        // A second call returns at once, without waiting for the first to finish the writers.
        if (stopped_) return;
        stopped_ = true;
    }
    videoWriter_->finish();
    audioWriter_->finish();
    // Queued only after both finish() calls, whose last fragments are already on io_; queued
    // earlier, the marker could overtake them.
    io_.async([this] { seal(); });
}

void CMAFProgramDelivery::seal()
{
    // The marker is an empty file. If it cannot be written, it is not enqueued and emission is not
    // marked complete.
    if (auto failure = cmaf::writeAtomically(stagingDirectory_, cmaf::endMarkerName, {})) {
        const std::string text = "Could not seal the synced recording: " + *failure;
        if (onError) onError(text);
        uploader_->reportOwnerFailure(text);
        return;
    }
    uploader_->enqueue(std::string(cmaf::endMarkerName), stagingDirectory_ / std::string(cmaf::endMarkerName), false,
                       std::nullopt);
    uploader_->markEmissionComplete();
}

void CMAFProgramDelivery::drain()
{
    // The empty task returns once earlier staging has reached the uploader, so the next wait
    // covers those files too. Removals queued by confirmations during that second wait are not
    // waited for.
    io_.sync([] {});
    uploader_->drain();
}

} // namespace velmora
