#include "VelmoraRecording/CMAFRecorder.h"

#include "Velmora/media/codec/VideoEncoder.h"
#include "VelmoraRecording/CMAFLocalAssembler.h"
#include "VelmoraRecording/CMAFRecoveryItem.h"
#include "VelmoraRecording/CMAFSegmentWriter.h"
#include "VelmoraRecording/CMAFStagingLayout.h"
#include "VelmoraRecording/FragmentUploader.h"
#include "VelmoraRecording/RecordingCMAFConfig.h"
#include "VelmoraRecording/RecordingDiskSpace.h"
#include "VelmoraRecording/RecordingStorage.h"
#include "base/Log.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <utility>

namespace velmora {

Result<std::shared_ptr<CMAFRecorder>> CMAFRecorder::create(Options options)
{
    const auto takeFolder = RecordingStorage::directory(options.slug, options.participantId);
    if (!takeFolder) return Error{"CMAFRecorder", 1, "The take's studio or participant name is not a plain name."};
    auto encoder = VideoEncoder::create(options.profile, false, false, false, options.sessionFactory);
    if (!encoder) return encoder.error();
    std::shared_ptr<CMAFRecorder> recorder(new CMAFRecorder(std::move(options)));
    recorder->encoder_ = std::move(*encoder);
    recorder->stagingDir_ = *takeFolder / std::string(cmaf::cameraStagingFolder);
    cmaf::makeStagingFolder(recorder->stagingDir_);
    const auto apiBase = RecordingCMAFConfig::apiBase();
    // The recovery record lets a later run finish this take's upload after a crash. Written
    // (and synced) on the recorder's queue, ahead of every fragment: a take starts from the
    // GUI thread, which must not wait for the disk.
    CMAFRecoveryItem item{recorder->options_.slug, recorder->options_.participantId, apiBase,
                          CMAFRecoveryItem::Staging::camera, recorder->options_.keepLocalCopy};
    recorder->io_.async([folder = recorder->stagingDir_, record = item.encode()] {
        cmaf::writeAtomically(folder, cmaf::recoveryName, record);
    });
    recorder->uploader_ = FragmentUploader::make(
        recorder->options_.slug, recorder->options_.participantId, recorder->stagingDir_,
        FragmentUploader::Endpoint::studio(apiBase, recorder->options_.slug, recorder->options_.participantId), false,
        recorder->options_.transport, recorder->options_.clock ? *recorder->options_.clock : Clock::system());
    recorder->wire();
    return recorder;
}

CMAFRecorder::CMAFRecorder(Options options)
    : options_(std::move(options)),
      localCopyDirectory_(options_.localCopyDirectory.value_or(RecordingCMAFConfig::localCopyDirectory()))
{
    const double segment = RecordingCMAFConfig::segmentDuration();
    videoWriter_ = CMAFSegmentWriter::video(segment);
    if (options_.includeAudio) audioWriter_ = CMAFSegmentWriter::audio(RecordingCMAFConfig::audioBitrate(), segment);
}

CMAFRecorder::~CMAFRecorder()
{
    if (encoder_) {
        encoder_->stop();
        encoder_->onEncodedSample = nullptr;
    }
}

void CMAFRecorder::wire()
{
    std::weak_ptr<CMAFRecorder> weak = weak_from_this();
    std::weak_ptr<CMAFSegmentWriter> video = videoWriter_;
    encoder_->onEncodedSample = [video](const SampleBufferRef& sample, std::int64_t) {
        if (auto writer = video.lock()) writer->append(sample);
    };
    videoWriter_->onInitSegment = [weak](std::vector<std::uint8_t> bytes) {
        if (auto self = weak.lock()) self->stage(std::string(cmaf::videoInitName), std::move(bytes), true, std::nullopt);
    };
    videoWriter_->onMediaSegment = [weak](std::int64_t index, double duration, std::vector<std::uint8_t> bytes) {
        auto self = weak.lock();
        if (!self) return;
        if (!self->firstSegmentSeen_.exchange(true) && self->onFirstSegment) self->onFirstSegment();
        self->stage(fragmentName("video", index, duration), std::move(bytes), false, index, true);
    };
    videoWriter_->onError = [weak](const std::string& text) {
        if (auto self = weak.lock(); self && self->onError) self->onError(text);
    };
    if (audioWriter_) {
        audioWriter_->onInitSegment = [weak](std::vector<std::uint8_t> bytes) {
            if (auto self = weak.lock()) self->stage(std::string(cmaf::audioInitName), std::move(bytes), true, std::nullopt);
        };
        audioWriter_->onMediaSegment = [weak](std::int64_t index, double duration, std::vector<std::uint8_t> bytes) {
            if (auto self = weak.lock()) self->stage(fragmentName("audio", index, duration), std::move(bytes), false, index);
        };
        // The take's sound is gone from here on: the take is told so and is not whole.
        audioWriter_->onError = [weak](const std::string& text) {
            log::line("[CMAFRecorder] audio writer error: " + text);
            if (auto self = weak.lock()) self->markIncomplete("Audio recording failed: " + text);
        };
    }
    uploader_->onHealth = [weak](const RecordingHealth& health) {
        if (auto self = weak.lock()) self->passHealth(health);
    };
    uploader_->onConfirmed = [weak](const std::string& name) {
        if (auto self = weak.lock()) self->confirmed(name);
    };
}

void CMAFRecorder::passHealth(RecordingHealth health)
{
    if (incomplete_.load()) {
        health.incomplete = true;
        health.status = RecordingHealth::Status::degraded;
    }
    if (onHealth) onHealth(health);
}

void CMAFRecorder::markIncomplete(const std::string& text)
{
    const bool first = !incomplete_.exchange(true);
    if (onError) onError(text);
    if (first && uploader_) uploader_->reportOwnerFailure(text);
}

std::string CMAFRecorder::fragmentName(std::string_view kind, std::int64_t index, double duration)
{
    return cmaf::fragmentName(kind, index, duration);
}

void CMAFRecorder::stage(std::string name, std::vector<std::uint8_t> bytes, bool isInit, std::optional<std::int64_t> index,
                         bool opensTake)
{
    // On io_ with `this` (see io_): a fragment cut before the owner let go is still staged.
    io_.async([this, name = std::move(name), bytes = std::move(bytes), isInit, index, opensTake] {
        const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        const auto failure = cmaf::writeAtomically(stagingDir_, name, view);
        // A picture fragment makes the take real, even one that cannot be staged (the take is
        // then incomplete, not empty). Uploads start only once it is on disk: a process killed
        // while writing it has journaled nothing, so the take is swept as one that never began,
        // instead of recovered and sealed with its sound and no picture.
        if (opensTake) startUploads();
        if (failure) {
            markIncomplete("Failed to stage fragment " + name + ": " + *failure);
            return;
        }
        if (!uploading_) {
            held_.push_back(Held{name, isInit, index});
            return;
        }
        uploader_->enqueue(name, stagingDir_ / name, isInit, index);
    });
}

void CMAFRecorder::startUploads()
{
    if (uploading_) return;
    uploading_ = true;
    for (Held& file : std::exchange(held_, {}))
        uploader_->enqueue(file.name, stagingDir_ / file.name, file.isInit, file.index);
}

void CMAFRecorder::appendVideo(const SampleBufferRef& sample)
{
    if (stopped_.load() || !sample || !sample->imageBuffer()) return;
    encoder_->encode(sample->imageBuffer(), sample->presentationTimeStamp());
}

void CMAFRecorder::appendVideo(PixelBufferRef pixelBuffer, MediaTime pts)
{
    if (stopped_.load() || !pixelBuffer) return;
    encoder_->encode(std::move(pixelBuffer), pts);
}

void CMAFRecorder::appendAudio(const SampleBufferRef& sample)
{
    if (stopped_.load() || !audioWriter_ || !sample) return;
    audioWriter_->append(sample);
}

void CMAFRecorder::appendAudio(const std::vector<std::uint8_t>& pcm, MediaTime pts, int channels, double sampleRate)
{
    if (stopped_.load() || !audioWriter_ || channels == 0) return;
    if (auto sample = makePCMSampleBuffer(pcm, pts, channels, sampleRate)) audioWriter_->append(std::move(sample));
}

SampleBufferRef CMAFRecorder::makePCMSampleBuffer(const std::vector<std::uint8_t>& pcm, MediaTime pts, int channels,
                                                  double sampleRate)
{
    if (channels <= 0 || channels > 64 || !std::isfinite(sampleRate) || sampleRate < 1 || sampleRate > 768000)
        return nullptr;
    const std::size_t frameBytes = 2 * std::size_t(channels);
    if (pcm.size() < frameBytes || pcm.size() % frameBytes != 0) return nullptr;
    PCMBuffer buffer;
    buffer.format = AudioFormat{SampleFormat::s16, true, channels, sampleRate};
    buffer.frameCount = std::int64_t(pcm.size() / frameBytes);
    buffer.data = pcm;
    SampleTiming timing;
    timing.duration = MediaTime(1, std::int32_t(std::lround(sampleRate)));
    timing.presentationTimeStamp = pts;
    return SampleBuffer::makeAudio(std::move(buffer), timing);
}

void CMAFRecorder::stop()
{
    if (stopped_.exchange(true)) return;
    // The encoder hands out what it holds; the writers then cut their last fragments, which
    // are staged (on io_) ahead of the end marker below.
    encoder_->stop();
    videoWriter_->finish();
    if (audioWriter_) audioWriter_->finish();
    encoder_->onEncodedSample = nullptr;
    io_.async([this] { seal(); });
}

void CMAFRecorder::seal()
{
    if (!uploading_) return endEmpty();
    if (auto failure = cmaf::writeAtomically(stagingDir_, cmaf::endMarkerName, {})) {
        // Without the marker the take can never be sealed: said at once, not retried for ever.
        markIncomplete("Could not seal the take: " + *failure);
        return;
    }
    uploader_->enqueue(std::string(cmaf::endMarkerName), stagingDir_ / std::string(cmaf::endMarkerName), false,
                       std::nullopt);
    uploader_->markEmissionComplete();
    // The staging is whole now: the user's copy is made from it at once, not once the studio
    // confirmed its own (an app closed meanwhile would owe the copy to a later run).
    if (options_.keepLocalCopy) startLocalAssembly();
}

void CMAFRecorder::endEmpty()
{
    // Nothing was handed to the uploader, so nothing of the take is on the studio, in the
    // journal or being sent: the staging folder (and the take's folder, when that leaves it
    // empty) can go, and with it the recovery record, so no later run takes it up either.
    held_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(stagingDir_, ignored);
    std::filesystem::remove(stagingDir_.parent_path(), ignored);
    log::line("[CMAFRecorder] take ended before its first picture fragment, nothing kept: " + stagingDir_.string());
    RecordingHealth health;
    health.emissionComplete = true;
    health.endedEmpty = true;
    // After whatever the uploader reported before (an owner's failure, say), as its reports go.
    uploader_->async([weak = weak_from_this(), health] {
        if (auto self = weak.lock(); self && self->onHealth) self->onHealth(health);
    });
}

void CMAFRecorder::confirmed(const std::string& name)
{
    // The health report that follows this confirmation may tell the owner the take is sealed,
    // and the owner may let the recorder go before io_ gets here: the work holds `this`, not a
    // weak reference that would then be gone, so the local copy still starts and reports.
    io_.async([this, name] {
        // A take keeping a local copy keeps its files until its copy (made at the seal) is written.
        std::error_code e;
        if (!options_.keepLocalCopy || std::filesystem::exists(stagingDir_ / std::string(cmaf::localCopyWrittenName), e)) {
            if (auto file = cmaf::stagedFile(stagingDir_, name)) {
                std::error_code ignored;
                std::filesystem::remove(*file, ignored);
            }
        }
    });
}

void CMAFRecorder::startLocalAssembly()
{
    if (localAssemblyStarted_) return;
    localAssemblyStarted_ = true;
    // The callbacks are taken now: the owner may let the recorder go once its upload is
    // confirmed, while the copy is still being written (the recorder's end then waits for it),
    // and the copy's outcome must reach the owner all the same. The end marker was just handed
    // to the uploader: the upload is pending whatever its journal says yet.
    localCopy_.async([ready = onLocalCopyReady, failed = onLocalCopyFailed, staging = stagingDir_,
                      output = localCopyDirectory_, base = options_.participantId] {
        CMAFLocalAssembler::makeLocalCopy(staging, output, base, {}, CMAFLocalAssembler::Upload::pending, ready,
                                          failed);
    });
}

void CMAFRecorder::drain()
{
    io_.sync([] {});
    uploader_->drain();
}

void CMAFRecorder::waitForLocalCopy() { localCopy_.sync([] {}); }

std::int64_t CMAFRecorder::sweepOrphanedStaging(double ageSeconds)
{
    const auto cutoff = std::filesystem::file_time_type::clock::now() -
                        std::chrono::duration_cast<std::filesystem::file_time_type::duration>(
                            std::chrono::duration<double>(ageSeconds));
    const auto root = RecordingStorage::root();
    std::int64_t reclaimed = 0;
    std::error_code error;
    // Links are never followed on the way down: a linked session or take folder would lead the
    // sweep out of the root, to delete whatever lies there.
    const auto realFolder = [](const std::filesystem::directory_entry& entry) {
        std::error_code e;
        return !entry.is_symlink(e) && entry.is_directory(e);
    };
    for (const auto& a : std::filesystem::directory_iterator(root, error)) {
        if (!realFolder(a)) continue;
        std::error_code inner;
        for (const auto& b : std::filesystem::directory_iterator(a.path(), inner)) {
            if (!realFolder(b)) continue;
            const auto candidate = b.path() / std::string(cmaf::cameraStagingFolder);
            std::error_code e;
            if (!std::filesystem::is_directory(candidate, e) || std::filesystem::is_symlink(candidate, e)) continue;
            std::optional<std::filesystem::file_time_type> newest;
            if (auto t = std::filesystem::last_write_time(candidate, e); !e) newest = t;
            for (const auto& entry : std::filesystem::directory_iterator(candidate, e)) {
                std::error_code te;
                const auto t = std::filesystem::last_write_time(entry.path(), te);
                if (!te && (!newest || t > *newest)) newest = t;
            }
            if (!newest || *newest >= cutoff) continue;
            // A take with anything left to send is kept for CMAFUploadRecovery; one that ended
            // before its first picture fragment has nothing to send.
            if (!CMAFRecoveryItem::uploadCompleted(candidate) && !CMAFRecoveryItem::endedBeforeItsFirstPicture(candidate))
                continue;
            // A take whose local copy is still owed keeps what the copy is made from: the copy
            // is the user's, whatever the studio already has.
            if (CMAFRecoveryItem::owesLocalCopy(candidate)) continue;
            const std::int64_t size = RecordingDiskSpace::directorySize(candidate);
            std::error_code removed;
            std::filesystem::remove_all(candidate, removed);
            if (!removed) reclaimed += size;
        }
    }
    if (reclaimed >= 1)
        log::line("[CMAFRecorder] swept orphaned staging, reclaimed " + RecordingDiskSpace::formatBytes(reclaimed));
    return reclaimed;
}

} // namespace velmora
