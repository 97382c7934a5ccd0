/*
 * Records compressed pictures and PCM sound into a fragmented MP4 or QuickTime movie, then
 * rewrites it as an ordinary one. appendVideo() holds each picture until the next one gives its
 * duration; the first picture triggers the header, and sound that comes earlier waits in memory.
 * appendAudio() places blocks by their time, and feedAudio() cuts them into chunks for the AAC
 * encoder. finish() flushes both tracks, closes the file and remuxes it into a temporary that
 * takes its place. status_ gates the appends and finish(); fail() ends the writing state and keeps
 * the first error.
 */
#include "Velmora/platform/ffmpeg/LibavMovieWriter.h"

#include "Velmora/platform/AnnexB.h"
#include "Velmora/platform/MP4TrackSetup.h"
#include "Velmora/platform/ffmpeg/AACAudioConverter.h"
#include "Velmora/platform/ffmpeg/Libav.h"
#include "Velmora/platform/ffmpeg/PCMFormatConverter.h"
#include "base/Log.h"
#include "base/PrivateFiles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

using mp4::aacFrame;
using mp4::aacPriming;
using mp4::audioSpecificConfig;
using mp4::carriesParameterSets;
using mp4::parameterSetsAnnexB;
using mp4::videoTimescale;

constexpr const char* domain = "MovieWriter";
// Timestamps of captured audio jitter a little: closer than this to where the track stands
// counts as contiguous. Beyond `maximumHole` a jump is taken as a new time base, not silence.
constexpr double audioToleranceSeconds = 0.010;
constexpr double maximumHoleSeconds = 10.0;

Error libavError(int code, const std::string& what) { return Error{domain, code, what + ": " + libav::errorText(code)}; }

// Converts a time to whole units of the timescale, so 2.5 s at 48000 is 120000. An invalid time
// counts as 0; an invalid fragment interval, for example, becomes 0 here and is raised to one tick
// by appendVideo().
std::int64_t ticks(MediaTime t, std::int32_t timescale)
{
    if (!t.isValid()) return 0;
    return t.convertScale(timescale).value;
}

// An owner-only file is written through the descriptor that created it: libavformat's own
// file protocol would open it again by name, with the umask's mode.
int writeToFile(void* opaque, std::uint8_t* data, int size)
{
    // The descriptor itself travels in the opaque pointer, so there is no separate object to
    // allocate or free.
    const int fd = int(reinterpret_cast<std::intptr_t>(opaque));
    for (int done = 0; done < size;) {
        // One write may take only part of the data, so the loop goes on from what was done. An
        // interrupted call is repeated, and a result of 0 becomes EIO so that the loop cannot spin
        // forever.
        const ssize_t n = ::write(fd, data + done, std::size_t(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return AVERROR(n < 0 ? errno : EIO);
        done += int(n);
    }
    return size;
}

std::int64_t seekInFile(void* opaque, std::int64_t offset, int whence)
{
    const int fd = int(reinterpret_cast<std::intptr_t>(opaque));
    // AVSEEK_SIZE asks for the file's size, not for a move; fstat() answers without disturbing the
    // position.
    if (whence & AVSEEK_SIZE) {
        struct stat info{};
        return ::fstat(fd, &info) == 0 ? std::int64_t(info.st_size) : AVERROR(errno);
    }
    // AVSEEK_FORCE is a libavformat flag that lseek() does not know, so it is masked out of the
    // origin.
    const off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
    return at < 0 ? AVERROR(errno) : std::int64_t(at);
}

// Opens `path` for a muxer, replacing what is there (see Settings::ownerOnly).
int openOutput(AVIOContext** pb, const std::filesystem::path& path, bool ownerOnly)
{
    if (!ownerOnly) return avio_open(pb, path.c_str(), AVIO_FLAG_WRITE);
    // A link in the file's place is removed, never followed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return AVERROR(errno);
    const int fd = createPrivateFile(path);
    if (fd < 0) return AVERROR(errno);
    constexpr int bufferSize = 64 * 1024;
    // The buffer must come from av_malloc(), since libavformat may free it and put another in its
    // place.
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    *pb = buffer ? avio_alloc_context(buffer, bufferSize, 1, reinterpret_cast<void*>(std::intptr_t(fd)), nullptr,
                                      writeToFile, seekInFile)
                 : nullptr;
    // Nothing owns the buffer and the descriptor yet, so both are released here. When the buffer
    // itself is what failed, av_free() gets null, which it accepts.
    if (!*pb) {
        av_free(buffer);
        ::close(fd);
        return AVERROR(ENOMEM);
    }
    return 0;
}

// Flushes and closes what openOutput() opened.
void closeOutput(AVIOContext** pb)
{
    if (!*pb) return;
    // The write callback tells the two kinds apart: only a context made by openOutput() for an
    // owner-only file has writeToFile. Any other came from avio_open() and is closed by its
    // counterpart.
    if ((*pb)->write_packet != writeToFile) {
        avio_closep(pb);
        return;
    }
    // The order matters: buffered bytes go out while the descriptor is open, and the descriptor is
    // read from the context before that is freed.
    avio_flush(*pb);
    const int fd = int(reinterpret_cast<std::intptr_t>((*pb)->opaque));
    // The context's present buffer is freed, not the one first allocated, because libavformat may
    // have exchanged it; avio_context_free() does not free it.
    av_freep(&(*pb)->buffer);
    avio_context_free(pb);
    ::close(fd);
}

} // namespace

MovieWriter::Factory MovieWriter::libavFactory()
{
    return [](const std::filesystem::path& path, const Settings& settings) {
        return LibavMovieWriter::open(path, settings);
    };
}

Result<std::unique_ptr<MovieWriter>> LibavMovieWriter::open(const std::filesystem::path& path, const Settings& settings)
{
    // The parameter sets become the track's extradata in openFile(), so they are required up
    // front.
    if (!settings.videoFormat || settings.videoFormat->parameterSets.empty())
        return Error{domain, AVERROR(EINVAL), "The video format has no parameter sets."};
    if (!settings.sessionStart.isValid()) return Error{domain, AVERROR(EINVAL), "The session start is not a valid time."};
    // Held by a unique_ptr before the file is opened, so a failure in openFile() still runs the
    // destructor, which releases the half-built muxer.
    std::unique_ptr<LibavMovieWriter> writer(new LibavMovieWriter(path, settings));
    if (auto opened = writer->openFile(); !opened) return opened.error();
    return std::unique_ptr<MovieWriter>(std::move(writer));
}

LibavMovieWriter::LibavMovieWriter(std::filesystem::path path, Settings settings)
    : path_(std::move(path)), settings_(std::move(settings)), pending_(av_packet_alloc())
{
}

LibavMovieWriter::~LibavMovieWriter()
{
    close();
    av_packet_free(&pending_);
}

// Releases the output and the muxer; a second call does nothing, so finish(), cancel() and the
// destructor can each call it. The stream pointers belong to the context and are cleared with it.
void LibavMovieWriter::close()
{
    if (!context_) return;
    closeOutput(&context_->pb);
    avformat_free_context(context_);
    context_ = nullptr;
    video_ = audio_ = nullptr;
}

// Records a failure and returns it. Only the first one counts: once the writer has left the
// writing state, later calls hand back the stored error unchanged.
Result<void> LibavMovieWriter::fail(int code, const std::string& what)
{
    if (status_ == Status::writing) {
        status_ = Status::failed;
        error_ = libavError(code, what);
    }
    return error_;
}

Result<void> LibavMovieWriter::openFile()
{
    libav::quietLogging();
    // The container is named outright, so the path's extension does not decide it.
    const char* format = settings_.fileType == FileType::quickTimeMovie ? "mov" : "mp4";
    int status = avformat_alloc_output_context2(&context_, nullptr, format, path_.c_str());
    if (status < 0 || !context_) return fail(status < 0 ? status : AVERROR(ENOMEM), "cannot make the muxer");

    const auto& format_ = *settings_.videoFormat;
    const bool hevc = format_.codec == VideoFormatDescription::Codec::hevc;
    video_ = avformat_new_stream(context_, nullptr);
    if (!video_) return fail(AVERROR(ENOMEM), "cannot add the video track");
    auto* par = video_->codecpar;
    par->codec_type = AVMEDIA_TYPE_VIDEO;
    par->codec_id = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
    const auto sets = parameterSetsAnnexB(format_);
    // libavformat frees this block with the stream, so it comes from its own allocator. The zeroed
    // padding lets parsers read a little past the end, and extradata_size leaves it out.
    par->extradata = static_cast<std::uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!par->extradata) return fail(AVERROR(ENOMEM), "cannot add the video track");
    std::memcpy(par->extradata, sets.data(), sets.size());
    par->extradata_size = int(sets.size());
    // The size may still be 0 or less here; appendVideo() then takes it from the first sample,
    // before the header is written.
    par->width = format_.width;
    par->height = format_.height;
    // Only a request: the muxer may choose another time base when the header is written, which is
    // why packets are rescaled before writing.
    video_->time_base = AVRational{1, videoTimescale};
    if (settings_.rotationDegrees % 360 != 0) {
        auto* matrix = reinterpret_cast<std::int32_t*>(
            av_stream_new_side_data(video_, AV_PKT_DATA_DISPLAYMATRIX, 9 * sizeof(std::int32_t)));
        // The track header takes this matrix as it stands; for a clockwise turn by θ it must
        // hold (cos θ, sin θ, -sin θ, cos θ), the form players (and the platform's own
        // recordings) use, which is av_display_rotation_set()'s matrix for the angle θ.
        if (matrix) av_display_rotation_set(matrix, double(settings_.rotationDegrees));
    }

    if (settings_.audio) {
        const auto& a = *settings_.audio;
        auto aac = AACAudioConverter::create(a.channels, a.bitrate, a.sampleRate);
        if (!aac) return fail(int(aac.error().code), "cannot open the AAC encoder");
        aac_ = std::move(*aac);
        audio_ = avformat_new_stream(context_, nullptr);
        if (!audio_) return fail(AVERROR(ENOMEM), "cannot add the audio track");
        auto* ap = audio_->codecpar;
        ap->codec_type = AVMEDIA_TYPE_AUDIO;
        ap->codec_id = AV_CODEC_ID_AAC;
        ap->sample_rate = a.sampleRate;
        av_channel_layout_default(&ap->ch_layout, a.channels);
        ap->frame_size = aacFrame;
        // Agrees with encodeChunk(), which starts the first unit this many frames before zero.
        ap->initial_padding = aacPriming;
        ap->bit_rate = a.bitrate;
        const auto asc = audioSpecificConfig(a.sampleRate, a.channels);
        ap->extradata = static_cast<std::uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!ap->extradata) return fail(AVERROR(ENOMEM), "cannot add the audio track");
        std::memcpy(ap->extradata, asc.data(), asc.size());
        ap->extradata_size = int(asc.size());
        audio_->time_base = AVRational{1, a.sampleRate};
    }

    // Opened last, so a failure to set up the tracks or the encoder leaves an existing file at
    // this path untouched.
    status = openOutput(&context_->pb, path_, settings_.ownerOnly);
    if (status < 0) return fail(status, "cannot open " + path_.string());
    return {};
}

Result<void> LibavMovieWriter::writeHeader()
{
    AVDictionary* options = nullptr;
    // Fragments cut by hand (frag_custom), the movie header written with the first one so its
    // edit lists know where each track starts (delay_moov).
    av_dict_set(&options, "movflags", "frag_custom+delay_moov", 0);
    const int status = avformat_write_header(context_, &options);
    av_dict_free(&options);
    if (status < 0) return fail(status, "cannot write the movie header");
    // Set before the replay below: with it still false, appendAudio() would queue the blocks again
    // instead of encoding them.
    headerWritten_ = true;
    // Sound that came ahead of the first picture.
    auto early = std::move(earlyAudio_);
    earlyAudio_.clear();
    // Each block goes back with its own time, so holes and overlaps are settled as for live sound.
    // A block that is merely refused is passed over; only an error that ended the writing state
    // stops the replay.
    for (const auto& [pcm, time] : early)
        if (auto appended = appendAudio(pcm, time); !appended && status_ != Status::writing) return appended;
    return {};
}

Result<void> LibavMovieWriter::write(AVPacket* packet)
{
    // Packets go out in call order, without a queue, and remain the caller's to free.
    const int status = av_write_frame(context_, packet);
    if (status < 0) return fail(status, "cannot write a sample");
    if (context_->pb->error < 0) return fail(context_->pb->error, "cannot write to " + path_.string());
    return {};
}

// Writes the previous picture and holds this one. A sample refused for its kind, order or content
// leaves status_ as it was, so the caller may go on with the next; failures of the muxer or of
// memory go through fail() and end the recording.
Result<void> LibavMovieWriter::appendVideo(const SampleBuffer& sample, MediaTime time, bool keyFrame)
{
    if (status_ != Status::writing) return error_.message.empty() ? Error{domain, AVERROR(EINVAL), "The writer is not writing."} : error_;
    if (sample.kind() != SampleBuffer::Kind::compressedVideo || sample.data().empty())
        return Error{domain, AVERROR(EINVAL), "Not a compressed video sample."};
    const std::int64_t pts = ticks(time - settings_.sessionStart, videoTimescale);
    // Times must rise strictly and may not lie before the session start. lastVideoPts_ is negative
    // until the first sample is held, so a first sample at 0 passes.
    if (pts < 0 || pts <= lastVideoPts_) return Error{domain, AVERROR(EINVAL), "The sample is out of order."};

    const auto& format = *settings_.videoFormat;
    std::vector<std::uint8_t> annexB;
    annexB.reserve(sample.data().size() + 16);
    annexb::appendSample(annexB, sample.data(), format.nalUnitHeaderLength);
    if (annexB.empty()) return Error{domain, AVERROR_INVALIDDATA, "The sample holds no NAL unit."};

    if (lastVideoPts_ < 0) {
        // The first sample settles what the format description leaves open.
        auto* par = video_->codecpar;
        const bool hevc = format.codec == VideoFormatDescription::Codec::hevc;
        if (par->width <= 0 || par->height <= 0) {
            // The parameter sets go ahead of the picture, so that the parser knows the sequence
            // before it meets a slice.
            auto probe = parameterSetsAnnexB(format);
            probe.insert(probe.end(), annexB.begin(), annexB.end());
            const auto [w, h] = libav::parsedPictureSize(par->codec_id, probe);
            par->width = w;
            par->height = h;
        }
        // Parameter sets inside the samples make an HEVC track "hev1"; without, "hvc1".
        if (hevc)
            par->codec_tag = carriesParameterSets(sample, format.codec, format.nalUnitHeaderLength)
                                 ? MKTAG('h', 'e', 'v', '1')
                                 : MKTAG('h', 'v', 'c', '1');
        // The header waits for this sample: the track's tag and size are fixed with it.
        if (auto written = writeHeader(); !written) return written;
    }

    if (hasPending_) {
        // With the held picture at 3000 and this one at 6000, the held one lasts 3000. The
        // interval is kept because finish() uses it for the last picture when no end time is
        // given.
        frameInterval_ = pts - lastVideoPts_;
        if (auto written = writePending(pts); !written) return written;
    }
    // A fragment is cut ahead of the first sample past the interval.
    const std::int64_t interval = std::max<std::int64_t>(ticks(settings_.fragmentInterval, videoTimescale), 1);
    // The held picture has just been written and the new one has not, so the new one opens the
    // next fragment, key frame or not. With an interval of 1000 and the last cut at 0, a sample at
    // 900 cuts nothing; one at 1000 does, and the next interval counts from there.
    if (lastVideoPts_ >= 0 && pts - lastCut_ >= interval) {
        // The first flush writes only the movie header; a second one writes the samples.
        for (int flush = firstCutDone_ ? 1 : 2; flush > 0; --flush) {
            // A null packet asks the muxer to write out what it has gathered.
            const int status = av_write_frame(context_, nullptr);
            if (status < 0) return fail(status, "cannot write a movie fragment");
        }
        firstCutDone_ = true;
        // Pushes the fragment through the I/O buffer into the file, and makes a failed write show
        // in the check that follows.
        avio_flush(context_->pb);
        if (context_->pb->error < 0) return fail(context_->pb->error, "cannot write to " + path_.string());
        lastCut_ = pts;
    }

    if (!libav::holdSample(pending_, annexB.data(), annexB.size(), pts, video_->index, keyFrame))
        return fail(AVERROR(ENOMEM), "cannot hold a sample");
    hasPending_ = true;
    lastVideoPts_ = pts;
    return {};
}

Result<void> LibavMovieWriter::writePending(std::int64_t nextPts)
{
    hasPending_ = false;
    // At least one tick, so that the sample's duration is never zero or negative.
    pending_->duration = std::max<std::int64_t>(nextPts - pending_->pts, 1);
    // Converts the times and the duration together, so the duration has to be set first.
    av_packet_rescale_ts(pending_, AVRational{1, videoTimescale}, video_->time_base);
    return write(pending_);
}

// Converts a block to 16-bit samples at the track's rate, sets it against the sound already fed,
// and passes on what is left. Before the header exists the block is only queued, and the call
// succeeds.
Result<void> LibavMovieWriter::appendAudio(const PCMBuffer& pcm, MediaTime time)
{
    if (status_ != Status::writing) return error_.message.empty() ? Error{domain, AVERROR(EINVAL), "The writer is not writing."} : error_;
    if (!aac_) return Error{domain, AVERROR(EINVAL), "The movie has no audio track."};
    if (!mp4::isWellFormed(pcm)) return Error{domain, AVERROR(EINVAL), "The audio buffer is malformed."};
    const auto& a = *settings_.audio;

    PCMFormatConverter::Output converted;
    auto s16 = mp4::s16Samples(pcm, a.sampleRate, a.channels, converter_, converted, domain);
    if (!s16) return s16.error();
    const std::int16_t* samples = s16->samples;
    std::int64_t frames = s16->frames;
    if (frames <= 0) return {};
    if (!headerWritten_) {
        // Kept (up to a bound) until the first picture fixes the header.
        if (earlyAudio_.size() < 512) {
            // Stored after conversion and with its original time. Past 512 blocks further sound is
            // dropped without an error; with blocks of 1024 frames at 48000 Hz that is about 10.9
            // s.
            PCMBuffer copy = PCMBuffer::make(AudioFormat{SampleFormat::s16, true, a.channels, double(a.sampleRate)}, frames);
            std::memcpy(copy.data.data(), samples, std::size_t(frames) * std::size_t(a.channels) * 2);
            earlyAudio_.emplace_back(std::move(copy), time);
        }
        return {};
    }

    // Line the block up with the track: fill a hole with silence, trim an overlap.
    const std::int64_t at = ticks(time - settings_.sessionStart, a.sampleRate);
    const auto tolerance = std::int64_t(audioToleranceSeconds * a.sampleRate);
    const auto maximumHole = std::int64_t(maximumHoleSeconds * a.sampleRate);
    // Measured against all frames fed so far, silence included, so small errors do not pile up:
    // once drift passes the tolerance, it is corrected. Positive means a hole, negative an
    // overlap.
    std::int64_t delta = at - audioFed_;
    if (!audioStarted_ && at + frames <= 0) return {}; // entirely before the session
    // At 48000 Hz the tolerance is 480 frames and the largest hole 480000. A block due at 52800
    // with 48000 fed leaves 4800 to fill, sent as 4096 and then 704 frames of silence. Past the
    // largest hole nothing is filled, and the block simply follows on.
    if (delta > tolerance && delta <= maximumHole) {
        std::vector<std::int16_t> silence(std::size_t(std::min<std::int64_t>(delta, 4096) * a.channels), 0);
        while (delta > 0) {
            const std::int64_t n = std::min<std::int64_t>(delta, 4096);
            if (auto fed = feedAudio(silence.data(), n); !fed) return fed;
            delta -= n;
        }
    } else if (delta < -tolerance) {
        // Drops the frames the track already has, at most the whole block. A block due at 47000
        // with 48000 fed loses its first 1000 frames. The same step cuts a first block that begins
        // well before the session start.
        const std::int64_t skip = std::min(-delta, frames);
        samples += skip * a.channels;
        frames -= skip;
    }
    audioStarted_ = true;
    return frames > 0 ? feedAudio(samples, frames) : Result<void>{};
}

// Queues interleaved samples and encodes whole chunks, leaving a remainder shorter than one chunk.
// audioFed_ grows by every frame queued, encoded or not, because appendAudio() measures its
// position by it.
Result<void> LibavMovieWriter::feedAudio(const std::int16_t* samples, std::int64_t frames)
{
    const int channels = settings_.audio->channels;
    fifo_.insert(fifo_.end(), samples, samples + frames * channels);
    audioFed_ += frames;
    const std::size_t chunk = std::size_t(aacFrame) * channels;
    std::size_t used = 0;
    while (fifo_.size() - used >= chunk) {
        if (auto encoded = encodeChunk(fifo_.data() + used); !encoded) return encoded;
        used += chunk;
    }
    // Removed once after the loop, since erasing for each chunk would shift the remainder every
    // time.
    fifo_.erase(fifo_.begin(), fifo_.begin() + std::ptrdiff_t(used));
    return {};
}

// Encodes exactly aacFrame frames and writes the unit that comes out, if there is one. The encoder
// may keep early chunks back, so no unit is not an error; chunksEncoded_ counts the chunk all the
// same, which tells drainAudio() that there is something to bring out.
Result<void> LibavMovieWriter::encodeChunk(const std::int16_t* chunk)
{
    auto unit = aac_->encode(chunk);
    ++chunksEncoded_;
    if (!unit) return {};
    AVPacket* packet = av_packet_alloc();
    // Unit k begins k frames after the priming samples that open the track.
    const std::int64_t pts = audioPackets_ * aacFrame - aacPriming;
    if (!packet || !libav::holdSample(packet, unit->data(), unit->size(), pts, audio_->index, true)) {
        av_packet_free(&packet);
        return fail(AVERROR(ENOMEM), "cannot hold a sample");
    }
    packet->duration = aacFrame;
    av_packet_rescale_ts(packet, AVRational{1, settings_.audio->sampleRate}, audio_->time_base);
    // Counts units, not chunks, because the next unit's time is worked out from it.
    ++audioPackets_;
    auto written = write(packet);
    // Freed whether the write succeeded or not, since write() leaves the packet with its caller.
    av_packet_free(&packet);
    return written;
}

Result<void> LibavMovieWriter::drainAudio(std::optional<std::int64_t> endSamples)
{
    if (!aac_ || (chunksEncoded_ == 0 && fifo_.empty())) return {};
    const int channels = settings_.audio->channels;
    // Sound past the end of the picture is left out.
    if (endSamples && audioFed_ > *endSamples) {
        // Only frames still in the queue can be taken back. With 50000 fed, an end at 49000 and
        // 300 queued, 300 go and 49700 remain; remux() leaves out later units that start at or
        // past the end.
        const std::int64_t excess = std::min<std::int64_t>(audioFed_ - *endSamples, std::int64_t(fifo_.size()) / channels);
        fifo_.resize(fifo_.size() - std::size_t(excess * channels));
        audioFed_ -= excess;
    }
    // The encoder holds chunks back: the partial chunk padded with silence, then silent chunks
    // until the units out cover every real sample.
    std::vector<std::int16_t> chunk(std::size_t(aacFrame) * channels, 0);
    // feedAudio() leaves less than a full chunk, so the remainder fits and the rest of the chunk
    // stays silent.
    if (!fifo_.empty()) {
        std::copy(fifo_.begin(), fifo_.end(), chunk.begin());
        fifo_.clear();
        if (auto encoded = encodeChunk(chunk.data()); !encoded) return encoded;
        std::fill(chunk.begin(), chunk.end(), 0);
    }
    // The units out cover audioPackets_ * aacFrame - aacPriming real frames. If a unit held 1024
    // and the priming were 2112, 5000 frames would need 7 units: 6 reach 4032, 7 reach 5056. The
    // bound of 4 ends the loop even if the encoder gives nothing more.
    for (int extra = 0; extra < 4 && audioPackets_ * aacFrame - aacPriming < audioFed_; ++extra)
        if (auto encoded = encodeChunk(chunk.data()); !encoded) return encoded;
    return {};
}

// Completes the movie in a fixed order: the held picture, the remaining sound, the trailer, then
// the rewrite. It needs at least one written header, and so at least one picture.
Result<void> LibavMovieWriter::finish(std::optional<MediaTime> endTime)
{
    if (status_ != Status::writing) return error_.message.empty() ? Error{domain, AVERROR(EINVAL), "The writer is not writing."} : error_;
    if (lastVideoPts_ < 0 || !headerWritten_) return fail(AVERROR(EINVAL), "no video sample was written");
    std::int64_t end = lastVideoPts_ + std::max<std::int64_t>(frameInterval_, 1);
    // A given end sets how long the last picture stays, but never less than one tick past its
    // start.
    if (endTime && endTime->isValid()) end = std::max(lastVideoPts_ + 1, ticks(*endTime - settings_.sessionStart, videoTimescale));
    if (hasPending_)
        if (auto written = writePending(end); !written) return written;
    std::optional<std::int64_t> endSamples;
    // The end in audio frames: an end at 1.5 s with sound at 48000 Hz gives 72000.
    if (settings_.audio) endSamples = end * settings_.audio->sampleRate / videoTimescale;
    if (auto drained = drainAudio(endSamples); !drained) return drained;
    int status = av_write_trailer(context_);
    if (status < 0) return fail(status, "cannot complete the movie");
    // The file must be flushed and closed before remux() opens it again by name. This leaves pb
    // null, so close() then only frees the muxer.
    closeOutput(&context_->pb);
    close();

    // The fragmented movie is complete; an ordinary one replaces it.
    auto temporary = path_;
    // Kept in the same directory so that the rename stays within one file system; clip.mp4 is
    // rewritten as .clip.mp4.finishing.
    temporary.replace_filename("." + path_.filename().string() + ".finishing");
    // A sound track that never received a unit is left out of the ordinary movie.
    if (auto copied = remux(path_, temporary, settings_.fileType, audioPackets_ > 0, double(end) / videoTimescale,
                            settings_.ownerOnly);
        !copied) {
        // A failed rewrite does not fail the recording: the partial copy is removed, the
        // fragmented file stays at path_, and the writer still ends as completed.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        log::line("[MovieWriter] " + path_.filename().string() + " stays fragmented: " + copied.error().message);
    } else {
        std::error_code renameError;
        std::filesystem::rename(temporary, path_, renameError);
        if (renameError) {
            std::filesystem::remove(temporary, renameError);
            log::line("[MovieWriter] " + path_.filename().string() + " stays fragmented: cannot rename");
        }
    }
    status_ = Status::completed;
    return {};
}

// Abandons the recording and deletes the file at path_. The deletion happens in any state, after
// finish() too, while status_ changes only if the writer was still writing.
void LibavMovieWriter::cancel()
{
    if (status_ == Status::writing) status_ = Status::cancelled;
    close();
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
}

// Copies the packets of one movie into a new one without encoding them again. Its errors are
// returned directly and not through fail(), so status_ is unaffected, and removing a partial
// output is left to finish().
Result<void> LibavMovieWriter::remux(const std::filesystem::path& from, const std::filesystem::path& to,
                                     FileType fileType, bool keepAudio, std::optional<double> endSeconds, bool ownerOnly)
{
    AVFormatContext* in = nullptr;
    AVFormatContext* out = nullptr;
    AVPacket* packet = av_packet_alloc();
    // For each input stream, its index in the output, or -1 if it is dropped.
    std::vector<int> map;
    std::vector<std::int64_t> lastDuration; // per input stream, in its time base
    auto finish = [&](int status, const std::string& what) -> Result<void> {
        if (out) closeOutput(&out->pb);
        avformat_free_context(out);
        avformat_close_input(&in);
        av_packet_free(&packet);
        if (status < 0) return libavError(status, what);
        return {};
    };
    if (!packet) return finish(AVERROR(ENOMEM), "cannot read the movie");
    int status = avformat_open_input(&in, from.c_str(), nullptr, nullptr);
    if (status < 0) return finish(status, "cannot read the movie");
    status = avformat_alloc_output_context2(&out, nullptr, fileType == FileType::quickTimeMovie ? "mov" : "mp4", to.c_str());
    if (status < 0) return finish(status, "cannot make the muxer");
    for (unsigned i = 0; i < in->nb_streams; ++i) {
        const AVStream* source = in->streams[i];
        const auto type = source->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_VIDEO && !(type == AVMEDIA_TYPE_AUDIO && keepAudio)) {
            map.push_back(-1);
            continue;
        }
        AVStream* stream = avformat_new_stream(out, nullptr);
        if (!stream) return finish(AVERROR(ENOMEM), "cannot add a track");
        status = avcodec_parameters_copy(stream->codecpar, source->codecpar);
        if (status < 0) return finish(status, "cannot add a track");
        if (type == AVMEDIA_TYPE_AUDIO && stream->codecpar->frame_size <= 0) stream->codecpar->frame_size = aacFrame;
        stream->time_base = source->time_base;
        for (int s = 0; s < source->nb_side_data; ++s) {
            const auto& side = source->side_data[s];
            if (auto* data = av_stream_new_side_data(stream, side.type, side.size)) std::memcpy(data, side.data, side.size);
        }
        map.push_back(stream->index);
    }
    status = openOutput(&out->pb, to, ownerOnly);
    if (status < 0) return finish(status, "cannot open " + to.string());
    // Without the fragment options the muxer writes an ordinary movie, whose sample tables are
    // completed by the trailer.
    status = avformat_write_header(out, nullptr);
    if (status < 0) return finish(status, "cannot write the movie header");
    lastDuration.assign(map.size(), 0);
    while ((status = av_read_frame(in, packet)) >= 0) {
        // A stream that turned up only while reading has no entry in the map, so its packets are
        // dropped as well.
        const int index = packet->stream_index < int(map.size()) ? map[std::size_t(packet->stream_index)] : -1;
        if (index < 0) {
            av_packet_unref(packet);
            continue;
        }
        // Sound that went on after the last picture (a stream whose pictures stopped
        // arriving) is left out, so the tracks end together.
        const AVStream* from_ = in->streams[packet->stream_index];
        // Compared in seconds by the unit's start: with an end of 3.0 and a 1/48000 time base, a
        // unit at 144000 is dropped and one at 143999 is kept whole.
        if (endSeconds && from_->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && packet->pts != AV_NOPTS_VALUE &&
            double(packet->pts) * av_q2d(from_->time_base) >= *endSeconds) {
            av_packet_unref(packet);
            continue;
        }
        // The reader leaves out the durations it cannot see from the next sample (the last
        // one, the priming unit); they are those of their neighbours.
        auto& known = lastDuration[std::size_t(packet->stream_index)];
        const AVStream* source = in->streams[packet->stream_index];
        // A positive duration is remembered for its stream, and a missing one takes the last
        // remembered. Sound with none before it gets one AAC frame, converted from samples to the
        // stream's time base.
        if (packet->duration > 0) known = packet->duration;
        else if (known > 0) packet->duration = known;
        else if (source->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
            packet->duration = av_rescale_q(aacFrame, AVRational{1, std::max(source->codecpar->sample_rate, 1)}, source->time_base);
        av_packet_rescale_ts(packet, in->streams[packet->stream_index]->time_base, out->streams[index]->time_base);
        packet->stream_index = index;
        packet->pos = -1;
        // This call takes over the packet's data and leaves the packet blank, so there is nothing
        // to release before the next read.
        status = av_interleaved_write_frame(out, packet);
        if (status < 0) return finish(status, "cannot write a sample");
    }
    // The loop ends on any negative status; only the end of the file means that everything was
    // copied.
    if (status != AVERROR_EOF) return finish(status, "cannot read the movie");
    status = av_write_trailer(out);
    if (status < 0) return finish(status, "cannot complete the movie");
    if (out->pb->error < 0) return finish(out->pb->error, "cannot write to " + to.string());
    return finish(0, {});
}

} // namespace velmora
