// CMAFTrackMuxer over libavformat's MP4 muxer writing into memory (an AVIO context whose write
// callback gathers bytes): "cmaf" fragmented output with fragments cut by hand (frag_custom),
// no sidx and no trailer, so that every flush yields one self-contained media segment.
#include "Velmora/platform/AnnexB.h"
#include "Velmora/platform/CMAFTrackMuxer.h"

#include "Velmora/platform/MP4TrackSetup.h"
#include "Velmora/platform/ffmpeg/AACAudioConverter.h"
#include "Velmora/platform/ffmpeg/Libav.h"
#include "Velmora/platform/ffmpeg/PCMFormatConverter.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstring>

namespace velmora {
namespace {

using mp4::aacFrame;
using mp4::aacPriming;
using mp4::videoTimescale;

constexpr const char* muxerDomain = "CMAFTrackMuxer";

Error muxerLibavError(int code, const std::string& what) { return Error{muxerDomain, code, what + ": " + libav::errorText(code)}; }

// Video and audio take different paths to the same write() and cut(). A video sample waits in
// pending_ until the next one tells its duration; audio gathers in fifo_ until an AAC frame is
// full. write() hands a packet to the muxer, whose output reaches bytes_ through gather(), and
// cut() flushes the fragment and passes those bytes on as a segment. Times inside are track ticks
// counted from the timeline's zero.
class LibavCMAFTrackMuxer final : public CMAFTrackMuxer {
public:
    LibavCMAFTrackMuxer(Settings settings, Output output) : settings_(std::move(settings)), output_(std::move(output)) {}
    ~LibavCMAFTrackMuxer() override { close(); }

    Result<void> openMuxer();
    Result<void> appendVideo(const SampleBuffer& sample) override;
    Result<void> appendAudio(const PCMBuffer& pcm) override;
    Result<void> finish() override;
    MediaTime trackStart() const override;

private:
    std::int64_t startDecodeTime() const;
    // AVIO's write callback. It can run several times for one segment, whenever the AVIO buffer
    // fills, so it appends; returning the full size reports that everything was taken.
    static int gather(void* opaque, std::uint8_t* data, int size)
    {
        auto* self = static_cast<LibavCMAFTrackMuxer*>(opaque);
        self->bytes_.insert(self->bytes_.end(), data, data + size);
        return size;
    }
    // Keeps the first failure, which later appends and finish() return without touching the muxer
    // again. Errors for unsuitable input are returned directly and leave failed_ unset.
    Result<void> fail(int code, const std::string& what)
    {
        if (!failed_) {
            failed_ = true;
            error_ = muxerLibavError(code, what);
        }
        return error_;
    }
    Result<void> write(AVPacket* packet);
    Result<void> cut(std::int64_t until);
    Result<void> encodeChunk(const std::int16_t* chunk);
    void close();
    bool isVideo() const { return std::holds_alternative<VideoTrack>(settings_.track); }
    // For audio one tick is one sample, so an AAC unit lasts exactly aacFrame ticks.
    int timescale() const { return isVideo() ? videoTimescale : std::get<AudioTrack>(settings_.track).sampleRate; }

    const Settings settings_;
    const Output output_;
    AVFormatContext* context_ = nullptr;
    AVStream* stream_ = nullptr;
    std::vector<std::uint8_t> bytes_; // what the muxer wrote since the last segment
    bool failed_ = false;
    bool finished_ = false;
    Error error_;

    AVPacket* pending_ = nullptr; // video: the last sample, written once its duration is known
    // Stays -1 until the first sample is held; accepted times are not negative, so this also tells
    // whether pending_ is filled.
    std::int64_t lastPts_ = -1;   // track timescale
    // Where the current segment begins, in track ticks.
    std::int64_t lastCut_ = 0;
    std::int64_t written_ = 0;    // samples in the current segment
    // The latest gap between two samples, which finish() gives the last one as its duration. The
    // initial value is used only when the track has a single sample.
    std::int64_t frameInterval_ = 3000;

    std::unique_ptr<AACAudioConverter> aac_;
    std::unique_ptr<PCMFormatConverter> converter_;
    // Interleaved samples in the track's format; less than one AAC frame remains after a
    // successful append.
    std::vector<std::int16_t> fifo_;
    std::int64_t audioPackets_ = 0;
    std::int64_t firstDecodeTime_ = 0; // track timescale, from the timeline's zero
};

Result<void> LibavCMAFTrackMuxer::openMuxer()
{
    libav::quietLogging();
    int status = avformat_alloc_output_context2(&context_, nullptr, "mp4", nullptr);
    if (status < 0 || !context_) return fail(status < 0 ? status : AVERROR(ENOMEM), "cannot make the muxer");
    constexpr int bufferSize = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    if (!buffer) return fail(AVERROR(ENOMEM), "cannot make the muxer");
    // gather() gets `this` back, so the object must not move; open() keeps it behind a unique_ptr.
    // On success the AVIO context takes over the buffer and may replace it, which is why close()
    // frees pb->buffer and not this pointer.
    context_->pb = avio_alloc_context(buffer, bufferSize, 1, this, nullptr, &gather, nullptr);
    if (!context_->pb) {
        av_free(buffer);
        return fail(AVERROR(ENOMEM), "cannot make the muxer");
    }
    context_->flags |= AVFMT_FLAG_CUSTOM_IO;
    stream_ = avformat_new_stream(context_, nullptr);
    if (!stream_) return fail(AVERROR(ENOMEM), "cannot add the track");
    auto* par = stream_->codecpar;
    if (isVideo()) {
        const auto& format = std::get<VideoTrack>(settings_.track).format;
        // The header is written before any sample arrives, so the codec configuration has to come
        // from the format.
        if (!format || format->parameterSets.empty()) return fail(AVERROR(EINVAL), "the video format has no parameter sets");
        const bool hevc = format->codec == VideoFormatDescription::Codec::hevc;
        par->codec_type = AVMEDIA_TYPE_VIDEO;
        par->codec_id = hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264;
        // Left alone, the MP4 muxer would choose hev1; hvc1 says that the parameter sets stand in
        // the sample description.
        if (hevc) par->codec_tag = MKTAG('h', 'v', 'c', '1');
        const auto sets = mp4::parameterSetsAnnexB(*format);
        // The zeroed padding is for FFmpeg's readers, which may run past the end, and is not
        // counted in extradata_size.
        par->extradata = static_cast<std::uint8_t*>(av_mallocz(sets.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata) return fail(AVERROR(ENOMEM), "cannot add the track");
        std::memcpy(par->extradata, sets.data(), sets.size());
        par->extradata_size = int(sets.size());
        par->width = format->width;
        par->height = format->height;
        stream_->time_base = AVRational{1, videoTimescale};
        pending_ = av_packet_alloc();
        if (!pending_) return fail(AVERROR(ENOMEM), "cannot hold a sample");
    } else {
        const auto& a = std::get<AudioTrack>(settings_.track);
        auto aac = AACAudioConverter::create(a.channels, a.bitrate, a.sampleRate);
        if (!aac) return fail(int(aac.error().code), "cannot open the AAC encoder");
        aac_ = std::move(*aac);
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = AV_CODEC_ID_AAC;
        par->sample_rate = a.sampleRate;
        av_channel_layout_default(&par->ch_layout, a.channels);
        par->frame_size = aacFrame;
        par->bit_rate = a.bitrate;
        const auto asc = mp4::audioSpecificConfig(a.sampleRate, a.channels);
        par->extradata = static_cast<std::uint8_t*>(av_mallocz(asc.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!par->extradata) return fail(AVERROR(ENOMEM), "cannot add the track");
        std::memcpy(par->extradata, asc.data(), asc.size());
        par->extradata_size = int(asc.size());
        stream_->time_base = AVRational{1, a.sampleRate};
    }
    // The first fragment's decode time is the first sample's, not 0 ("frag_discont" without
    // an edit list), and nothing shifts the times we give (they are never negative).
    context_->avoid_negative_ts = AVFMT_AVOID_NEG_TS_MAKE_NON_NEGATIVE;
    firstDecodeTime_ = startDecodeTime();
    lastCut_ = firstDecodeTime_;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "cmaf+frag_custom+skip_sidx+skip_trailer+frag_discont", 0);
    av_dict_set(&options, "use_editlist", "0", 0);
    av_dict_set(&options, "brand", "cmfc", 0);
    status = avformat_write_header(context_, &options);
    av_dict_free(&options);
    if (status < 0) return fail(status, "cannot write the initialization segment");
    // Pushes the rest of the header into bytes_; otherwise its tail would come out with the first
    // media segment.
    avio_flush(context_->pb);
    if (output_.initSegment) output_.initSegment(std::exchange(bytes_, {}));
    // Without a handler the bytes were not moved out, and would lead the next segment if kept.
    bytes_.clear();
    return {};
}

MediaTime LibavCMAFTrackMuxer::trackStart() const
{
    return settings_.timelineZero + MediaTime(firstDecodeTime_, timescale());
}

// Audio begins aacPriming samples early, so that the first sound handed in lands on
// settings_.start after the encoder's delay. If the priming were 1024 samples, a start 3000
// samples after zero would give 1976, and one 500 samples after zero would give 0, as decode times
// cannot be negative. An invalid time gives 0 too.
std::int64_t LibavCMAFTrackMuxer::startDecodeTime() const
{
    MediaTime start = settings_.start - settings_.timelineZero;
    if (!isVideo()) start = start - MediaTime(aacPriming, std::get<AudioTrack>(settings_.track).sampleRate);
    const std::int64_t ticks = start.isValid() ? start.convertScale(timescale()).value : 0;
    return std::max<std::int64_t>(ticks, 0);
}

Result<void> LibavCMAFTrackMuxer::write(AVPacket* packet)
{
    const int status = av_write_frame(context_, packet);
    if (status < 0) return fail(status, "cannot write a sample");
    ++written_;
    return {};
}

// Ends the segment at `until`, which is also where the next one begins. The null packet makes the
// muxer write out the fragment it has gathered, and avio_flush() moves the last buffered bytes
// into bytes_. With no sample written since the last cut, nothing is sent and lastCut_ stays. At
// 48000 ticks a second, a cut at 192000 after one at 96000 reports 2 seconds.
Result<void> LibavCMAFTrackMuxer::cut(std::int64_t until)
{
    if (written_ == 0) return {};
    const int status = av_write_frame(context_, nullptr);
    if (status < 0) return fail(status, "cannot write a fragment");
    avio_flush(context_->pb);
    const double seconds = double(until - lastCut_) / timescale();
    lastCut_ = until;
    written_ = 0;
    if (output_.mediaSegment) output_.mediaSegment(std::exchange(bytes_, {}), seconds);
    bytes_.clear();
    return {};
}

// Each accepted sample first completes the one before it, whose duration is the gap between them.
// A cut, when due, falls after that write and before the new sample is held, so the new key frame
// opens the next segment. Changing this order would put a sample in the wrong segment.
Result<void> LibavCMAFTrackMuxer::appendVideo(const SampleBuffer& sample)
{
    if (failed_) return error_;
    if (finished_ || !isVideo()) return Error{muxerDomain, AVERROR(EINVAL), "the track takes no video"};
    if (sample.kind() != SampleBuffer::Kind::compressedVideo || sample.data().empty())
        return Error{muxerDomain, AVERROR(EINVAL), "not a compressed video sample"};
    const auto time = sample.presentationTimeStamp() - settings_.timelineZero;
    // An invalid time becomes -1, which the check below leaves out because firstDecodeTime_ is at
    // least 0.
    const std::int64_t pts = time.isValid() ? time.convertScale(videoTimescale).value : -1;
    // Late or repeated samples are left out: a track's times only go forward.
    if (pts < firstDecodeTime_ || pts <= lastPts_) return {};
    const auto& format = *std::get<VideoTrack>(settings_.track).format;
    // The parameter sets were given as Annex B, so libavformat's MP4 muxer expects the samples in
    // that form too and writes the length prefixes itself.
    std::vector<std::uint8_t> annexB;
    annexB.reserve(sample.data().size() + 16);
    annexb::appendSample(annexB, sample.data(), format.nalUnitHeaderLength);
    if (annexB.empty()) return {};
    const bool keyFrame = !sample.attachments().contains("NotSync");

    if (lastPts_ >= 0) {
        frameInterval_ = pts - lastPts_;
        pending_->duration = frameInterval_;
        if (auto written = write(pending_); !written) return written;
        // A target, not a limit, as only a key frame may cut. At 90000 ticks a second, 2 seconds
        // are 180000: a key frame 150000 ticks after the last cut passes, and one at 240000 cuts.
        // The minimum of 1 covers a zero or negative duration.
        const std::int64_t interval = std::max<std::int64_t>(std::int64_t(settings_.segmentDuration * videoTimescale), 1);
        if (keyFrame && pts - lastCut_ >= interval)
            if (auto done = cut(pts); !done) return done;
    }
    if (!libav::holdSample(pending_, annexB.data(), annexB.size(), pts, stream_->index, keyFrame))
        return fail(AVERROR(ENOMEM), "cannot hold a sample");
    lastPts_ = pts;
    return {};
}

// Takes one chunk of aacFrame frames and writes the unit that comes out, which belongs to earlier
// input because of the encoder's delay. No unit counts as success, as with the first chunk.
Result<void> LibavCMAFTrackMuxer::encodeChunk(const std::int16_t* chunk)
{
    auto unit = aac_->encode(chunk);
    if (!unit) return {};
    AVPacket* packet = av_packet_alloc();
    // The track's first decode time is the first priming sample (see trackStart()).
    const std::int64_t pts = firstDecodeTime_ + audioPackets_ * aacFrame;
    if (!packet || !libav::holdSample(packet, unit->data(), unit->size(), pts, stream_->index, true)) {
        av_packet_free(&packet);
        return fail(AVERROR(ENOMEM), "cannot hold a sample");
    }
    packet->duration = aacFrame;
    // Counts units and not chunks, so the first unit sits at firstDecodeTime_ however late it
    // comes out. With frames of 1024 samples the third begins 2048 ticks later.
    ++audioPackets_;
    auto written = write(packet);
    const std::int64_t end = packet->pts + aacFrame;
    av_packet_free(&packet);
    if (!written) return written;
    const auto rate = std::get<AudioTrack>(settings_.track).sampleRate;
    // Audio needs no key frame, so it cuts at the first unit that reaches the target. For 2
    // seconds at 48000 Hz and units of 1024 samples, that is after 94 units, or 96256 ticks.
    if (end - lastCut_ >= std::int64_t(settings_.segmentDuration * rate)) return cut(end);
    return {};
}

// No timestamp is read here: the units follow one another without gaps from firstDecodeTime_,
// whatever times the buffers carry.
Result<void> LibavCMAFTrackMuxer::appendAudio(const PCMBuffer& pcm)
{
    if (failed_) return error_;
    if (finished_ || isVideo()) return Error{muxerDomain, AVERROR(EINVAL), "the track takes no audio"};
    if (!mp4::isWellFormed(pcm)) return Error{muxerDomain, AVERROR(EINVAL), "the audio buffer is malformed"};
    const auto& a = std::get<AudioTrack>(settings_.track);
    PCMFormatConverter::Output converted;
    auto s16 = mp4::s16Samples(pcm, a.sampleRate, a.channels, converter_, converted, muxerDomain);
    if (!s16) return s16.error();
    const std::int16_t* samples = s16->samples;
    const std::int64_t frames = s16->frames;
    fifo_.insert(fifo_.end(), samples, samples + frames * a.channels);
    const std::size_t chunk = std::size_t(aacFrame) * a.channels;
    // Used chunks are erased together after the loop, so the rest moves only once. With frames of
    // 1024, a queue of 2500 encodes two chunks and keeps 452 frames.
    std::size_t used = 0;
    while (fifo_.size() - used >= chunk) {
        if (auto encoded = encodeChunk(fifo_.data() + used); !encoded) return encoded;
        used += chunk;
    }
    fifo_.erase(fifo_.begin(), fifo_.begin() + std::ptrdiff_t(used));
    return {};
}

// Writes what is still held and closes the last segment. finished_ is set before any writing, so
// later appends are refused and a second call writes nothing.
Result<void> LibavCMAFTrackMuxer::finish()
{
    if (failed_) return error_;
    if (finished_) return {};
    finished_ = true;
    if (isVideo()) {
        if (lastPts_ < 0) return {};
        pending_->duration = std::max<std::int64_t>(frameInterval_, 1);
        if (auto written = write(pending_); !written) return written;
        return cut(lastPts_ + pending_->duration);
    }
    // The encoder holds chunks back: the partial chunk padded with silence, then silent
    // chunks until every fed sample has come out.
    const int channels = std::get<AudioTrack>(settings_.track).channels;
    std::vector<std::int16_t> chunk(std::size_t(aacFrame) * channels, 0);
    const bool any = audioPackets_ > 0 || !fifo_.empty();
    if (!fifo_.empty()) {
        std::copy(fifo_.begin(), fifo_.end(), chunk.begin());
        fifo_.clear();
        if (auto encoded = encodeChunk(chunk.data()); !encoded) return encoded;
        // Cleared so that the samples just encoded are not heard again in the silent chunks.
        std::fill(chunk.begin(), chunk.end(), 0);
    }
    if (any)
        for (int extra = 0; extra < 2; ++extra)
            if (auto encoded = encodeChunk(chunk.data()); !encoded) return encoded;
    return cut(firstDecodeTime_ + audioPackets_ * aacFrame);
}

// Also runs after an openMuxer() that stopped halfway, hence the null checks. The AVIO buffer and
// context go first, because avformat_free_context() does not free a custom one and the pointer to
// it would be lost. Nothing is flushed: without finish(), samples still held are dropped.
void LibavCMAFTrackMuxer::close()
{
    if (context_) {
        if (context_->pb) {
            av_freep(&context_->pb->buffer);
            avio_context_free(&context_->pb);
        }
        avformat_free_context(context_);
        context_ = nullptr;
    }
    av_packet_free(&pending_);
}

} // namespace

// The initSegment handler runs inside this call, before the caller has the muxer. When opening
// fails, the destructor frees whatever had been made.
Result<std::unique_ptr<CMAFTrackMuxer>> CMAFTrackMuxer::open(const Settings& settings, Output output)
{
    auto muxer = std::make_unique<LibavCMAFTrackMuxer>(settings, std::move(output));
    if (auto opened = muxer->openMuxer(); !opened) return opened.error();
    return std::unique_ptr<CMAFTrackMuxer>(std::move(muxer));
}

} // namespace velmora
