// FragmentedMovieExport over libavformat: both inputs are read packet by packet and merged by
// decode time into the MP4 muxer ("faststart" moves the movie header to the front).
#include "Velmora/platform/FragmentedMovieExport.h"

#include "Velmora/platform/ffmpeg/Libav.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

namespace velmora::FragmentedMovieExport {
namespace {

constexpr const char* domain = "FragmentedMovieExport";

// Pairs an open file with its one chosen stream and the packet waiting to be written from it. It
// owns the context and the packet and frees both on destruction, so an instance must not be
// copied. source() and nextSeconds() need stream to be at least 0, and nextSeconds() also needs an
// advance() that succeeded without setting ended.
struct Input {
    AVFormatContext* context = nullptr;
    int stream = -1;       // the input's chosen stream
    int outStream = -1;    // its stream in the output
    std::int64_t offset = 0; // in the input stream's time base
    AVPacket* next = nullptr;
    bool ended = false;
    // The last positive packet duration, in the input stream's time base, lent to later packets
    // that carry none.
    std::int64_t lastDuration = 0;

    ~Input()
    {
        // Both calls accept a null pointer, so an input that was never opened, or whose
        // openInput() failed halfway, is destroyed the same way.
        av_packet_free(&next);
        avformat_close_input(&context);
    }
    AVStream* source() const { return context->streams[stream]; }
    // The next packet of the chosen stream, or ended.
    int advance()
    {
        while (true) {
            // The previous sample, or one just skipped from another stream, is released before the
            // packet is filled again; otherwise its data would leak.
            av_packet_unref(next);
            const int status = av_read_frame(context, next);
            if (status == AVERROR_EOF) {
                ended = true;
                return 0;
            }
            if (status < 0) return status;
            if (next->stream_index == stream) return 0;
        }
    }
    double nextSeconds() const
    {
        // Decode time orders the merge; the presentation time stands in where the reader gives no
        // decode time.
        const std::int64_t t = next->dts != AV_NOPTS_VALUE ? next->dts : next->pts;
        return double(t + offset) * av_q2d(source()->time_base);
    }
};

Error failure(int code, const std::string& what) { return Error{domain, exportError, what + ": " + libav::errorText(code)}; }

// Opens the file and chooses its first stream of the given type. A file without one is no failure
// here: the result is 0 and stream stays -1. After a failure, whatever was opened stays with the
// Input, whose destructor releases it.
int openInput(Input& input, const std::filesystem::path& file, AVMediaType type)
{
    int status = avformat_open_input(&input.context, file.c_str(), nullptr, nullptr);
    if (status < 0) return status;
    status = avformat_find_stream_info(input.context, nullptr);
    if (status < 0) return status;
    for (unsigned i = 0; i < input.context->nb_streams; ++i)
        if (input.context->streams[i]->codecpar->codec_type == type) {
            input.stream = int(i);
            break;
        }
    input.next = av_packet_alloc();
    return input.next ? 0 : AVERROR(ENOMEM);
}

} // namespace

Result<void> exportMovie(const Track& video, const std::optional<Track>& audio, const std::filesystem::path& output)
{
    libav::quietLogging();
    Input inputs[2];
    if (int status = openInput(inputs[0], video.file, AVMEDIA_TYPE_VIDEO); status < 0)
        return failure(status, "cannot read " + video.file.filename().string());
    if (inputs[0].stream < 0) return Error{domain, noVideoTrack, "no video track in " + video.file.filename().string()};
    int count = 1;
    if (audio) {
        if (int status = openInput(inputs[1], audio->file, AVMEDIA_TYPE_AUDIO); status < 0)
            return failure(status, "cannot read " + audio->file.filename().string());
        // An audio file without an audio stream leaves count at 1, and the movie is exported with
        // its picture alone.
        if (inputs[1].stream >= 0) count = 2;
    }

    AVFormatContext* out = nullptr;
    int status = avformat_alloc_output_context2(&out, nullptr, "mp4", output.c_str());
    if (status < 0 || !out) return failure(status < 0 ? status : AVERROR(ENOMEM), "cannot make the muxer");
    // The way out once the muxer exists: success and failure alike close the file, if it was
    // opened, and free the muxer. The inputs need nothing here, since their destructors run on
    // return.
    auto finish = [&](int code, const std::string& what) -> Result<void> {
        if (out->pb) avio_closep(&out->pb);
        avformat_free_context(out);
        if (code < 0) return failure(code, what);
        return {};
    };
    const double offsets[2] = {video.offsetSeconds, audio ? audio->offsetSeconds : 0.0};
    for (int i = 0; i < count; ++i) {
        auto& input = inputs[i];
        AVStream* stream = avformat_new_stream(out, nullptr);
        if (!stream) return finish(AVERROR(ENOMEM), "cannot add a track");
        if ((status = avcodec_parameters_copy(stream->codecpar, input.source()->codecpar)) < 0)
            return finish(status, "cannot add a track");
        // A codec tag belongs to the container it came from; zero lets the MP4 muxer pick its own,
        // except for HEVC, which is named hvc1 outright.
        stream->codecpar->codec_tag = 0;
        if (input.source()->codecpar->codec_id == AV_CODEC_ID_HEVC) stream->codecpar->codec_tag = MKTAG('h', 'v', 'c', '1');
        stream->time_base = input.source()->time_base;
        for (int s = 0; s < input.source()->nb_side_data; ++s) {
            const auto& side = input.source()->side_data[s];
            if (auto* data = av_stream_new_side_data(stream, side.type, side.size)) std::memcpy(data, side.data, side.size);
        }
        input.outStream = stream->index;
        const AVRational base = input.source()->time_base;
        // Turns seconds into ticks of the input's time base: 0.5 s in a 1/48000 base gives 24000.
        // The offset must be set before nextSeconds() is asked for a time.
        input.offset = std::int64_t(offsets[i] * base.den / base.num + 0.5);
        if ((status = input.advance()) < 0) return finish(status, "cannot read a sample");
    }
    // The inputs keep their own times (plus their offsets), moved together so that the
    // earliest sample of either starts the movie: tracks cut on one timeline stay in step.
    double earliest = 0;
    bool any = false;
    for (int i = 0; i < count; ++i)
        if (!inputs[i].ended) {
            // The first time found replaces the initial 0, which would otherwise win over any
            // positive start.
            earliest = any ? std::min(earliest, inputs[i].nextSeconds()) : inputs[i].nextSeconds();
            any = true;
        }
    for (int i = 0; i < count && any; ++i) {
        const AVRational base = inputs[i].source()->time_base;
        // With video starting at 2.0 s and audio at 1.9 s, earliest is 1.9, so audio moves to 0
        // and video to 0.1. Taking the same number of seconds from both keeps the gap between
        // them.
        inputs[i].offset -= std::int64_t(std::llround(earliest * base.den / base.num));
    }
    if ((status = avio_open(&out->pb, output.c_str(), AVIO_FLAG_WRITE)) < 0)
        return finish(status, "cannot open " + output.string());
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "faststart", 0);
    status = avformat_write_header(out, &options);
    av_dict_free(&options);
    if (status < 0) return finish(status, "cannot write the movie header");

    while (true) {
        Input* pick = nullptr;
        // The strict comparison gives a tie to the video, which is input 0. av_write_frame() does
        // not reorder packets between tracks, so this choice is what interleaves them.
        for (int i = 0; i < count; ++i)
            if (!inputs[i].ended && (!pick || inputs[i].nextSeconds() < pick->nextSeconds())) pick = &inputs[i];
        if (!pick) break;
        AVPacket* packet = pick->next;
        // Done before rescaling, while the duration is still in the input's own ticks.
        if (packet->duration > 0) pick->lastDuration = packet->duration;
        else packet->duration = pick->lastDuration;
        if (packet->pts != AV_NOPTS_VALUE) packet->pts += pick->offset;
        if (packet->dts != AV_NOPTS_VALUE) packet->dts += pick->offset;
        // Writing the header may have replaced the time base that was asked for, so the output
        // stream's present one is used.
        av_packet_rescale_ts(packet, pick->source()->time_base, out->streams[pick->outStream]->time_base);
        packet->stream_index = pick->outStream;
        packet->pos = -1;
        if ((status = av_write_frame(out, packet)) < 0) return finish(status, "cannot write a sample");
        // av_write_frame() leaves the packet with its owner; advance() releases it and loads the
        // next sample of the same input.
        if ((status = pick->advance()) < 0) return finish(status, "cannot read a sample");
    }
    if ((status = av_write_trailer(out)) < 0) return finish(status, "cannot complete the movie");
    // Output is buffered, so a failed disk write may show only in the I/O context's error field.
    if (out->pb->error < 0) return finish(out->pb->error, "cannot write to " + output.string());
    return finish(0, {});
}

// Checks a finished movie by reading it to the end, counting samples of the first video stream and
// of the audio stream libavformat rates best. Where either is missing its index is negative, so no
// packet matches and nothing is added to that count.
Result<SampleCounts> readBack(const std::filesystem::path& file)
{
    libav::quietLogging();
    std::error_code error;
    const auto bytes = std::filesystem::file_size(file, error);
    if (error) return Error{domain, exportError, "cannot read " + file.filename().string() + ": " + error.message()};
    Input video;
    if (int status = openInput(video, file, AVMEDIA_TYPE_VIDEO); status < 0)
        return failure(status, "cannot read " + file.filename().string());
    const int audioStream = av_find_best_stream(video.context, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    SampleCounts counts;
    while (true) {
        const int status = av_read_frame(video.context, video.next);
        if (status == AVERROR_EOF) break;
        if (status < 0) return failure(status, "cannot read a sample of " + file.filename().string());
        // A sample that runs past the end of the file (or one the reader marks damaged) is
        // not whole, whatever the movie header announces.
        const bool whole = !(video.next->flags & AV_PKT_FLAG_CORRUPT) &&
                           (video.next->pos < 0 || std::uint64_t(video.next->pos) + std::uint64_t(video.next->size) <= bytes);
        // In a file of 1000 bytes, a sample of 200 bytes at position 900 would end at 1100 and is
        // refused. A sample of unknown position, below 0, is judged by its flag alone.
        if (!whole) return Error{domain, exportError, "a sample of " + file.filename().string() + " is cut"};
        if (video.next->stream_index == video.stream) ++counts.video;
        else if (video.next->stream_index == audioStream) ++counts.audio;
        av_packet_unref(video.next);
    }
    return counts;
}

} // namespace velmora::FragmentedMovieExport
