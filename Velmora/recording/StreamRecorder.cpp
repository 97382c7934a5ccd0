/*
 * Turns the compressed video and Opus packets of a stream into a series of movie files. Calls from
 * outside check a locked flag and post to the recording queue, where a key frame opens a writer
 * and later samples go to it. Closing a part clears the queue's state at once and hands the writer
 * to a second queue, which completes the file. Results travel back to the main thread through
 * publish(), which holds the recorder weakly. Errors from opening or writing all end in
 * failRecording(), which disarms the recorder and closes the part.
 */
#include "Velmora/recording/StreamRecorder.h"

#include "Velmora/platform/AnnexB.h"
#include "Velmora/recording/RecordingFolders.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/ProcessEnd.h"
#include "base/UserDefaults.h"
#include "bridge/opus_bridge.h"

#include <algorithm>
#include <ctime>
#include <system_error>

namespace velmora {
namespace {

constexpr int sampleRate = 48000;
constexpr int channels = 2;
// 120 ms at 48 kHz, the longest an Opus packet can last, so the one decode buffer holds any valid
// packet.
constexpr int maximumFrames = 5760;
constexpr std::int64_t rebaseSamples = 4800; // 0.1 s: a larger jump re-bases the audio clock

void recordLog(const std::string& message) { log::error("[record] " + message); }

std::string fourCC(const VideoFormatDescription& format)
{
    return format.codec == VideoFormatDescription::Codec::hevc ? "hevc" : "avc1";
}

} // namespace

std::shared_ptr<StreamRecorder> StreamRecorder::shared()
{
    static const std::shared_ptr<StreamRecorder> instance = [] {
        // The viewer's record key shows the folder on every redraw: the user's settings file
        // is read once, on the recorder's queue as it is made.
        auto videos = std::make_shared<FolderLookedUpOnce>([] { return userRecordingsFolder(); });
        auto made = create(Dependencies{MovieWriter::libavFactory(), &UserDefaults::standard(),
                                        [videos] { return videos->get(); }, {},
                                        [] { return std::chrono::system_clock::now(); }});
        // Queued before the instance is handed out, so the lookup runs ahead of any sample posted
        // to this queue.
        made->queue_.async([videos] { videos->lookUpAhead(); });
        // Its workers end with the process's: the recording queue first (it hands files to the
        // finishing one); what the destructor does later runs on the thread that runs it.
        processEnd::add(made->finishQueue_);
        processEnd::add(made->queue_);
        return made;
    }();
    return instance;
}

std::shared_ptr<StreamRecorder> StreamRecorder::create(Dependencies dependencies)
{
    // The constructor is private, so std::make_shared cannot reach it.
    return std::shared_ptr<StreamRecorder>(new StreamRecorder(std::move(dependencies)));
}

StreamRecorder::StreamRecorder(Dependencies dependencies)
    : deps_(std::move(dependencies)), selectInFileManager_(deps_.selectInFileManager),
      pcm_(std::size_t(maximumFrames) * channels, 0)
{
}

// Runs the cleanup behind whatever the recording queue still holds, then waits for the
// completions, whose blocks use this object through a plain pointer. A part still open here is
// cancelled, not finished; call stop() first to keep it as a completed movie.
StreamRecorder::~StreamRecorder()
{
    queue_.sync([this] {
        if (writer_) writer_->cancel();
        writer_.reset();
        if (opus_) opus_bridge_decoder_destroy(opus_);
        opus_ = nullptr;
    });
    finishQueue_.sync([] {});
}

std::filesystem::path StreamRecorder::folder() const
{
    // An empty setting counts as unset; otherwise the parts would be written relative to the
    // working directory.
    if (deps_.settings)
        if (auto chosen = deps_.settings->stringForKey("recordFolder"); chosen && !chosen->empty()) return *chosen;
    return deps_.defaultFolder ? deps_.defaultFolder() : userRecordingsFolder();
}

// The first part carries no number: label "Gig" gives "Velmora Gig <date> <time>.mov", and part 2
// gives "Velmora Gig <date> <time> part 2.mov". The time is written with dots, as in 18.30.05,
// which leaves colons out of the name.
std::string StreamRecorder::partFileName(const std::string& label, std::chrono::system_clock::time_point opened, int part)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(opened);
    std::tm local{};
    localtime_r(&t, &local);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%d %H.%M.%S", &local);
    std::string name = "Velmora";
    const auto safe = safeFileNamePiece(label);
    if (!safe.empty()) name += " " + safe;
    name += " ";
    name += date;
    if (part > 1) name += " part " + std::to_string(part);
    name += ".mov";
    return name;
}

// Looks at the first byte of each NAL unit; one match is enough, so parameter sets ahead of the
// picture do no harm. In H.264 the low five bits are the type: 0x65 & 0x1F is 5, an IDR slice. In
// HEVC the type sits in bits 1 to 6, and the mask 0x70 keeps its upper three: type 19 is the byte
// 0x26, and 0x26 & 0x70 is 0x20, as for all of 16 to 23. Data that cannot be split into units is
// not a key frame.
bool StreamRecorder::isKeyframe(std::span<const std::uint8_t> data, VideoFormatDescription::Codec codec, int lengthSize)
{
    const auto units = annexb::sampleUnits(data, lengthSize);
    if (!units) return false;
    const bool hevc = codec == VideoFormatDescription::Codec::hevc;
    return std::any_of(units->begin(), units->end(),
                       [hevc](auto unit) { return hevc ? (unit[0] & 0x70) == 0x20 : (unit[0] & 0x1F) == 5; });
}

// Applies a change to the main-thread values and then calls onChange. On the main thread it runs
// before publish() returns, so the caller sees the new value at once; from elsewhere it is posted,
// and dropped if the recorder is gone by then.
void StreamRecorder::publish(std::function<void(StreamRecorder&)> change)
{
    std::weak_ptr<StreamRecorder> weak = weak_from_this();
    auto apply = [weak, change = std::move(change)] {
        if (auto self = weak.lock()) {
            change(*self);
            if (self->onChange) self->onChange();
        }
    };
    if (MainQueue::isMainThread() && !weak.expired()) apply();
    else MainQueue::post(std::move(apply));
}

// The locked flag changes before this returns, while the copy for views may follow later when
// called off the main thread.
void StreamRecorder::setRecording(bool recording)
{
    {
        MutexLock lock(recordingMutex_);
        recording_ = recording;
    }
    publish([recording](StreamRecorder& self) { self.recordingUI_ = recording; });
}

void StreamRecorder::start(const std::string& label)
{
    const auto where = folder();
    std::error_code error;
    std::filesystem::create_directories(where, error);
    // Also catches a path that exists but is no folder. The flag has not been raised yet, so a
    // failure here leaves nothing to undo.
    if (error || !std::filesystem::is_directory(where)) {
        publish([text = "Can't write to " + where.string()](StreamRecorder& self) { self.problem_ = text; });
        return;
    }
    setRecording(true);
    const auto now = deps_.now ? deps_.now() : std::chrono::system_clock::now();
    publish([now](StreamRecorder& self) {
        self.problem_.reset();
        self.startedAt_ = now;
    });
    // The part state belongs to the queue, so it is reset there. Arming comes last, and until it
    // is set writeVideo() opens no part.
    queue_.async([this, label] {
        label_ = label;
        part_ = 0;
        written_.clear();
        {
            MutexLock lock(completedMutex_);
            completed_.clear();
        }
        armed_ = true;
    });
}

bool StreamRecorder::isRecording() const
{
    MutexLock lock(recordingMutex_);
    return recording_;
}

void StreamRecorder::stop()
{
    {
        MutexLock lock(recordingMutex_);
        // A second stop(), or one after a failure has cleared the flag, does nothing, so the files
        // are not offered twice.
        if (!recording_) return;
    }
    setRecording(false);
    publish([](StreamRecorder& self) { self.startedAt_.reset(); });
    std::weak_ptr<StreamRecorder> weak = weak_from_this();
    // Samples queued before this block are still written to the part. Disarming keeps later ones
    // from opening another once the writer is gone.
    queue_.async([this, weak] {
        armed_ = false;
        finishPart([weak](std::vector<std::filesystem::path> parts) {
            if (parts.empty()) return;
            MainQueue::post([weak, parts = std::move(parts)] {
                auto self = weak.lock();
                if (self && self->selectInFileManager_) self->selectInFileManager_(parts);
            });
        });
    });
}

void StreamRecorder::appendVideo(const SampleBufferRef& sample, std::optional<std::int64_t> pts)
{
    {
        MutexLock lock(recordingMutex_);
        if (!recording_) return;
    }
    if (!sample || sample->kind() != SampleBuffer::Kind::compressedVideo || !sample->formatDescription() ||
        sample->data().empty())
        return;
    // With a pts of 180000 the sample is placed at 2 s.
    const MediaTime time = pts ? MediaTime(*pts, 90000) : sample->presentationTimeStamp();
    queue_.async([this, sample, time] { writeVideo(sample, time); });
}

void StreamRecorder::appendAudio(std::span<const std::uint8_t> packet, std::int64_t pts)
{
    {
        MutexLock lock(recordingMutex_);
        if (!recording_) return;
    }
    // The span only borrows the caller's bytes, so they are copied for the queue.
    queue_.async([this, bytes = std::vector<std::uint8_t>(packet.begin(), packet.end()), pts] { writeAudio(bytes, pts); });
}

// The order matters: blocks on the recording queue post completions to the finishing one, so
// waiting the other way round could miss them.
void StreamRecorder::drain()
{
    queue_.sync([] {});
    finishQueue_.sync([] {});
}

void StreamRecorder::writeVideo(const SampleBufferRef& sample, MediaTime time)
{
    const auto& format = sample->formatDescription();
    const bool key = isKeyframe(sample->data(), format->codec, format->nalUnitHeaderLength);
    // Compares the contents, not the pointers, so a new description object with equal values keeps
    // the part open.
    if (writer_ && !(*format == *format_)) {
        // Delta frames of the new format fit neither the open part nor the start of a new one, so
        // they are dropped until its key frame comes.
        if (!key) return;
        // The key frame of the new format closes this part and opens the next at once.
        finishPart([](std::vector<std::filesystem::path>) {});
        armed_ = true;
    }
    if (!writer_) {
        // A part has to begin with a key frame, since the frames before it refer to pictures the
        // file would not hold.
        if (!armed_ || !key) return;
        if (!openPart(format, time)) {
            armed_ = false;
            return;
        }
    }
    if (writer_->status() != MovieWriter::Status::writing) return;
    if (lastVideoPTS_) {
        // Video times within a part strictly increase; a repeated or earlier time is dropped.
        if (time <= *lastVideoPTS_) return;
        const auto gap = time - *lastVideoPTS_;
        // A gap above 100 ms is only logged; the frame is written all the same.
        if (gap > MediaTime(1, 10))
            recordLog("gap of " + std::to_string(gap.convertScale(1000).value) + " ms in what arrived (before the writer)");
    }
    if (auto appended = writer_->appendVideo(*sample, time, key); !appended) {
        failRecording(appended.error(), partPath_.filename().string() + " failed: " + appended.error().message);
        return;
    }
    lastVideoPTS_ = time;
}

void StreamRecorder::writeAudio(const std::vector<std::uint8_t>& packet, std::int64_t pts)
{
    // Audio waits for video: sessionStart_ is set when a key frame opens the part, and packets
    // before that are not even decoded.
    if (!writer_ || writer_->status() != MovieWriter::Status::writing || !sessionStart_) return;
    if (!opus_) {
        opus_ = opus_bridge_decoder_create(sampleRate, channels, nullptr);
        if (!opus_) return;
    }
    const int n = opus_bridge_decode(opus_, packet.data(), std::int32_t(packet.size()), pcm_.data(), maximumFrames);
    if (n < 1) return;
    // Converts 90 kHz ticks to samples: 1800 ticks, or 20 ms, become 960.
    const std::int64_t t48 = pts * sampleRate / 90000;
    // The audio clock counts decoded samples and follows the packet times only after a jump of
    // 4800 or more, so small rounding or jitter leaves no gaps or overlaps. If 48960 is expected
    // and a packet says 48976, it is placed at 48960; one that says 60000 moves the clock there.
    if (!audioNext_ || t48 - *audioNext_ >= rebaseSamples || *audioNext_ - t48 >= rebaseSamples) audioNext_ = t48;
    const MediaTime time(*audioNext_, sampleRate);
    *audioNext_ += n;
    // Sound from before the first picture is left out only here, after decoding, so that the
    // decoder and the clock have already moved past it.
    if (time < *sessionStart_) return;
    PCMBuffer buffer = PCMBuffer::make(AudioFormat{SampleFormat::s16, true, channels, double(sampleRate)}, n);
    std::memcpy(buffer.data.data(), pcm_.data(), std::size_t(n) * channels * sizeof(std::int16_t));
    // A refused buffer alone is skipped; the recording ends only if the writer has also left its
    // writing state.
    if (auto appended = writer_->appendAudio(buffer, time); !appended && writer_->status() != MovieWriter::Status::writing)
        failRecording(appended.error(), partPath_.filename().string() + " failed: " + appended.error().message);
}

// Opens the writer for the next part, using a fresh time and folder lookup, and sets the part
// state only once that has worked. On failure it has already ended the recording through
// failRecording(), so the caller has only to return.
bool StreamRecorder::openPart(const std::shared_ptr<const VideoFormatDescription>& format, MediaTime time)
{
    ++part_;
    const auto now = deps_.now ? deps_.now() : std::chrono::system_clock::now();
    const auto path = folder() / partFileName(label_, now, part_);
    MovieWriter::Settings settings;
    settings.fileType = MovieWriter::FileType::quickTimeMovie;
    settings.videoFormat = format;
    settings.audio = MovieWriter::AudioSettings{sampleRate, channels, 256000};
    settings.fragmentInterval = MediaTime(6000, 600); // 10 s
    settings.sessionStart = time;
    auto made = deps_.makeWriter ? deps_.makeWriter(path, settings)
                                 : Result<std::unique_ptr<MovieWriter>>(Error{"MovieWriter", -1, "No movie writer."});
    if (!made) {
        failRecording(made.error(), "can't open " + path.string() + ": " + made.error().message);
        return false;
    }
    writer_ = std::move(*made);
    format_ = format;
    partPath_ = path;
    sessionStart_ = time;
    lastVideoPTS_.reset();
    audioNext_.reset();
    written_.push_back(path);
    recordLog(path.filename().string() + ": " + std::to_string(format->width) + "x" + std::to_string(format->height) +
              " " + fourCC(*format) + " passthrough");
    return true;
}

// Detaches the open part and completes it on the other queue. The state is cleared before this
// returns, so writeVideo() can open the next part straight away. `then` runs on the finishing
// queue, also when no part was open, and gets the completed parts of this recording in the order
// they were opened.
void StreamRecorder::finishPart(std::function<void(std::vector<std::filesystem::path>)> then)
{
    auto written = written_;
    std::shared_ptr<MovieWriter> writer(std::move(writer_));
    std::optional<MediaTime> end;
    // No later frame marks where the last one ends, so it is given 1/30 s; a last frame at 10 s
    // ends the movie at about 10.033 s.
    if (lastVideoPTS_) end = *lastVideoPTS_ + MediaTime(1, 30);
    const auto path = partPath_;
    writer_.reset();
    format_.reset();
    sessionStart_.reset();
    lastVideoPTS_.reset();
    audioNext_.reset();
    finishQueue_.async([this, writer, end, path, written = std::move(written), then = std::move(then)] {
        if (writer) {
            // A writer that has already failed is not finished, so its path never reaches
            // completed_.
            if (writer->status() == MovieWriter::Status::writing) {
                if (auto finished = writer->finish(end); finished) {
                    recordLog("saved " + path.filename().string());
                    MutexLock lock(completedMutex_);
                    completed_.push_back(path);
                } else {
                    recordLog(path.filename().string() + " failed: " + finished.error().message);
                }
            }
        }
        std::vector<std::filesystem::path> saved;
        {
            MutexLock lock(completedMutex_);
            // Keeps just the paths that completed, which leaves a failed part out of what is shown
            // to the user.
            for (const auto& p : written)
                if (std::find(completed_.begin(), completed_.end(), p) != completed_.end()) saved.push_back(p);
        }
        then(std::move(saved));
    });
}

// Runs on the recording queue. Disarming and clearing the flag stop new samples, and the reason is
// then published on the main thread before the part is closed.
void StreamRecorder::failRecording(const Error& error, const std::string& logLine)
{
    recordLog(logLine);
    armed_ = false;
    setRecording(false);
    publish([error](StreamRecorder& self) {
        self.problem_ = "Recording failed: " + error.localizedDescription();
        self.startedAt_.reset();
        if (self.onError) self.onError(error);
    });
    // The failed part is closed as far as it goes (its file keeps the fragments written before
    // the failure) and never counts as saved.
    finishPart([](std::vector<std::filesystem::path>) {});
}

} // namespace velmora
