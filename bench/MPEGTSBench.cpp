// Mux and demux throughput of our MPEG-TS writer and reader against libavformat's mpegts muxer
// and demuxer, on the same access units (10 s of 720p H.264 with Opus, the playback road's
// codecs, encoded by ffmpeg at start-up; the video at 4 Mbit/s, or at the rate --mbps=N gives, as
// 2, 8 and 30 for the rates the SRT sender bench runs at). Prints the ratios at the end.
//
// Both muxers are handed buffers of their own, made before the clock runs, and release each one
// once it is written, as behind a real encoder. Setting up and tearing down a muxer is not timed;
// the forced tables at the start and the flush at the end are. Our figure includes the hop of
// every unit onto the muxer's queue and runs the component as it really runs; the on-queue figure
// is the CPU time of the queue's thread alone, which is what the packetising itself costs.
//
// The muxers are timed by the CPU time of the threads that do their work, read per thread: the
// process CPU clock leaves out what another thread has run since its last tick or switch, which
// for a queue thread still running when the clock is read can be most of a run.
//
// The machine is shared: run with --benchmark_repetitions=N (and
// --benchmark_enable_random_interleaving=true); the ratios then use each benchmark's fastest
// repetition, which other load can only slow down.
#include "Velmora/media/mpegts/MPEGTSDemuxer.h"
#include "Velmora/media/mpegts/MPEGTSMuxer.h"
#include "base/Log.h"
#include "tests/support/ElementaryStreams.h"
#include "tests/support/TemporaryDirectory.h"

#include <benchmark/benchmark.h>

extern "C" {
#include <libavformat/avformat.h>
}

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>

#include <pthread.h>

namespace {

using namespace velmora;

// The video bitrate of the sample, from --mbps.
std::int64_t sampleVideoBitrate = 4'000'000;

struct Media {
    std::vector<test::AccessUnit> video;
    std::vector<test::AccessUnit> audio;
    // Both streams in PTS order, as the encoders hand them over: (is video, index).
    std::vector<std::pair<bool, std::size_t>> order;
    std::size_t bytes = 0;
    std::vector<std::uint8_t> transportStream; // what our muxer writes of them
};

Media& media()
{
    static Media* m = [] {
        auto* out = new Media;
        test::TemporaryDirectory dir;
        test::FixtureOptions options;
        options.seconds = 10;
        options.width = 1280;
        options.height = 720;
        options.videoBitrate = sampleVideoBitrate;
        std::string error;
        const auto video = test::makeElementaryStream(test::FixtureCodec::h264, dir.path(), options, &error);
        const auto audio = test::makeElementaryStream(test::FixtureCodec::opus, dir.path(), options, &error);
        if (!video || !audio) {
            std::fprintf(stderr, "ffmpeg could not make the benchmark media: %s\n", error.c_str());
            std::exit(1);
        }
        out->video = test::readAccessUnits(*video, test::ticksPerUnit(test::FixtureCodec::h264));
        out->audio = test::readAccessUnits(*audio, test::ticksPerUnit(test::FixtureCodec::opus));
        std::size_t v = 0;
        std::size_t a = 0;
        while (v < out->video.size() || a < out->audio.size()) {
            const bool takeVideo = a == out->audio.size() || (v < out->video.size() && out->video[v].pts <= out->audio[a].pts);
            out->order.emplace_back(takeVideo, takeVideo ? v++ : a++);
            out->bytes += (takeVideo ? out->video[v - 1] : out->audio[a - 1]).data.size();
        }
        return out;
    }();
    return *m;
}

TransportProfile profile()
{
    TransportProfile p;
    p.video.codec = TransportProfile::VideoCodec::h264;
    p.video.bitrate = sampleVideoBitrate;
    p.audio.codec = TransportProfile::AudioCodec::opus;
    return p;
}

// CPU seconds used so far by one thread of this process.
double threadCpuSeconds(pthread_t thread)
{
    clockid_t clock;
    timespec t{};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Our muxer through its public entry points: units queued, packets handed out one by one. The
// units are moved in, as the encoders hand theirs over; the copies are made beforehand.
struct VelmoraRun {
    std::shared_ptr<MPEGTSMuxer> muxer;
    std::vector<CompressedVideoFrame> video;
    std::vector<AudioEncoderPacket> audio;
    std::size_t out = 0;
    std::vector<std::uint8_t>* keep = nullptr;
    pthread_t queueThread{};
    double queueCpuSeconds = 0;  // CPU time of the muxer's queue thread during mux()
    double callerCpuSeconds = 0; // CPU time of the calling thread during mux()

    VelmoraRun(const Media& m, std::vector<std::uint8_t>* keepBytes) : keep(keepBytes)
    {
        for (const auto& u : m.video) video.push_back({u.data, u.pts, u.isKeyFrame, TransportProfile::VideoCodec::h264});
        for (const auto& u : m.audio) audio.push_back({u.data, u.pts});
        muxer = MPEGTSMuxer::make(profile());
        muxer->setPacketHandler([this](const MPEGTSMuxer::Packet& p) {
            if (p.metadata.origin == MPEGTSMuxer::PacketMetadata::Origin::pat) queueThread = pthread_self();
            out += p.data.size();
            if (keep) keep->insert(keep->end(), p.data.begin(), p.data.end());
            benchmark::DoNotOptimize(p.data[187]);
        });
        // The handler runs on the muxer's queue: a table packet tells us the queue's thread.
        // reset() then starts the stream afresh, so what mux() writes is unchanged.
        muxer->emitTables(true);
        muxer->reset();
        out = 0;
        if (keep) keep->clear();
    }

    void mux(const Media& m)
    {
        const double callerStart = threadCpuSeconds(pthread_self());
        const double queueStart = threadCpuSeconds(queueThread);
        muxer->emitTables(true);
        for (const auto& [isVideo, i] : m.order) {
            if (isVideo) {
                muxer->appendVideo(std::move(video[i]));
            } else {
                muxer->appendAudio(std::move(audio[i]));
            }
        }
        muxer->stop(); // waits for everything queued
        callerCpuSeconds = threadCpuSeconds(pthread_self()) - callerStart;
        queueCpuSeconds = threadCpuSeconds(queueThread) - queueStart;
    }
};

// Timed by the CPU time of the caller (posting the units) and of the muxer's queue thread.
void BM_MuxVelmora(benchmark::State& state)
{
    const Media& m = media();
    for (auto _ : state) {
        VelmoraRun run(m, nullptr);
        run.mux(m);
        if (run.out < m.bytes) state.SkipWithError("muxer output is smaller than its input");
        state.SetIterationTime(run.callerCpuSeconds + run.queueCpuSeconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.bytes));
}

// The same run, timed by the CPU time of the muxer's queue thread only: the packetising without
// the posting side of the hop.
void BM_MuxVelmoraOnQueue(benchmark::State& state)
{
    const Media& m = media();
    for (auto _ : state) {
        VelmoraRun run(m, nullptr);
        run.mux(m);
        if (run.out < m.bytes) state.SkipWithError("muxer output is smaller than its input");
        state.SetIterationTime(run.queueCpuSeconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.bytes));
}

int countBytes(void* opaque, std::uint8_t*, int size) // FFmpeg 5 takes a non-const buffer
{
    *static_cast<std::size_t*>(opaque) += static_cast<std::size_t>(size);
    return size;
}

// libavformat's mpegts muxer writing into a sink that only counts, fed packets that own their
// bytes (as an encoder's are) and released once written.
struct LibavRun {
    std::vector<AVPacket*> packets; // in m.order
    AVFormatContext* context = nullptr;
    std::size_t out = 0;

    explicit LibavRun(const Media& m);
    ~LibavRun();
    void mux();
};

LibavRun::LibavRun(const Media& m)
{
    for (const auto& [isVideo, i] : m.order) {
        const auto& u = isVideo ? m.video[i] : m.audio[i];
        AVPacket* packet = av_packet_alloc();
        if (av_new_packet(packet, static_cast<int>(u.data.size())) < 0) std::abort();
        std::memcpy(packet->data, u.data.data(), u.data.size());
        packet->pts = packet->dts = u.pts;
        packet->stream_index = isVideo ? 0 : 1;
        packet->flags = u.isKeyFrame ? AV_PKT_FLAG_KEY : 0;
        packet->time_base = {1, 90000};
        packets.push_back(packet);
    }
    avformat_alloc_output_context2(&context, nullptr, "mpegts", nullptr);
    const int bufferSize = 64 * 1024;
    auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
    context->pb = avio_alloc_context(buffer, bufferSize, 1, &out, nullptr, countBytes, nullptr);
    AVStream* video = avformat_new_stream(context, nullptr);
    video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
    video->codecpar->codec_id = AV_CODEC_ID_H264;
    video->codecpar->width = 1280;
    video->codecpar->height = 720;
    video->time_base = {1, 90000};
    AVStream* audio = avformat_new_stream(context, nullptr);
    audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
    audio->codecpar->codec_id = AV_CODEC_ID_OPUS;
    audio->codecpar->sample_rate = 48000;
    av_channel_layout_default(&audio->codecpar->ch_layout, 2);
    audio->time_base = {1, 90000};
}

void LibavRun::mux()
{
    if (avformat_write_header(context, nullptr) < 0) std::abort();
    for (AVPacket* packet : packets) {
        if (av_write_frame(context, packet) < 0) std::abort();
        av_packet_unref(packet);
    }
    av_write_trailer(context);
}

LibavRun::~LibavRun()
{
    for (AVPacket* packet : packets) av_packet_free(&packet);
    av_freep(&context->pb->buffer);
    avio_context_free(&context->pb);
    avformat_free_context(context);
}

void BM_MuxLibavformat(benchmark::State& state)
{
    const Media& m = media();
    for (auto _ : state) {
        LibavRun run(m);
        const double start = threadCpuSeconds(pthread_self());
        run.mux();
        state.SetIterationTime(threadCpuSeconds(pthread_self()) - start);
        if (run.out < m.bytes) state.SkipWithError("libavformat wrote less than its input");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.bytes));
}

// Chunks the size an SRT receiver delivers (7 packets).
constexpr std::size_t chunkSize = 1316;

void BM_DemuxVelmora(benchmark::State& state)
{
    const Media& m = media();
    const auto& ts = m.transportStream;
    for (auto _ : state) {
        MPEGTSDemuxer demuxer;
        std::size_t out = 0;
        demuxer.onVideoFrame = [&](std::span<const std::uint8_t> d, std::int64_t) { out += d.size(); };
        demuxer.onAudioPacket = [&](std::span<const std::uint8_t> d, std::int64_t) { out += d.size(); };
        for (std::size_t at = 0; at < ts.size(); at += chunkSize)
            demuxer.feed(std::span(ts).subspan(at, std::min(chunkSize, ts.size() - at)));
        // Each stream's last unit waits for a successor: all but those two must come out.
        if (out + m.video.back().data.size() + m.audio.back().data.size() < m.bytes)
            state.SkipWithError("demuxer delivered less than was muxed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.bytes));
}

struct MemoryReader {
    const std::vector<std::uint8_t>* bytes;
    std::size_t at = 0;
};

int readChunk(void* opaque, std::uint8_t* buffer, int size)
{
    auto* r = static_cast<MemoryReader*>(opaque);
    const std::size_t n = std::min({static_cast<std::size_t>(size), chunkSize, r->bytes->size() - r->at});
    if (n == 0) return AVERROR_EOF;
    std::memcpy(buffer, r->bytes->data() + r->at, n);
    r->at += n;
    return static_cast<int>(n);
}

void BM_DemuxLibavformat(benchmark::State& state)
{
    const Media& m = media();
    for (auto _ : state) {
        MemoryReader reader{&m.transportStream};
        AVFormatContext* context = avformat_alloc_context();
        const int bufferSize = 32 * 1024;
        auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
        context->pb = avio_alloc_context(buffer, bufferSize, 0, &reader, readChunk, nullptr, nullptr);
        if (avformat_open_input(&context, nullptr, av_find_input_format("mpegts"), nullptr) < 0) std::abort();
        AVPacket* packet = av_packet_alloc();
        std::size_t out = 0;
        while (av_read_frame(context, packet) >= 0) {
            out += static_cast<std::size_t>(packet->size);
            av_packet_unref(packet);
        }
        benchmark::DoNotOptimize(out);
        av_packet_free(&packet);
        AVIOContext* pb = context->pb;
        avformat_close_input(&context);
        av_freep(&pb->buffer);
        avio_context_free(&pb);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.bytes));
}

// Throughput is measured in CPU time, not wall time: our muxer's work runs on its own queue thread,
// and on a busy machine the wall clock would measure the scheduler more than the code. The
// demuxers run on the calling thread alone.
double fastest(const std::vector<double>& times) { return *std::min_element(times.begin(), times.end()); }

BENCHMARK(BM_MuxVelmora)->Unit(benchmark::kMillisecond)->UseManualTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_MuxVelmoraOnQueue)->Unit(benchmark::kMillisecond)->UseManualTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_MuxLibavformat)->Unit(benchmark::kMillisecond)->UseManualTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_DemuxVelmora)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->ComputeStatistics("min", fastest);
BENCHMARK(BM_DemuxLibavformat)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->ComputeStatistics("min", fastest);

// Prints as usual and keeps each benchmark's time per iteration for the ratios: the fastest
// repetition when there are several, else the one run. Process-time benchmarks count CPU time,
// manual-time ones the CPU time they set themselves.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions <= 1;
            const bool min = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
            if (!single && !min) continue;
            const std::string name = run.run_name.str();
            seconds[name] = name.find("process_time") != std::string::npos ? run.GetAdjustedCPUTime()
                                                                          : run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> seconds; // in the benchmarks' unit, only compared with each other
};

} // namespace

int main(int argc, char** argv)
{
    // --mbps=N is ours; the rest goes to the benchmark library.
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--mbps=", 7) == 0) {
            const double mbps = std::atof(argv[i] + 7);
            if (mbps < 0.1 || mbps > 200) {
                std::fprintf(stderr, "--mbps takes 0.1 to 200\n");
                return 1;
            }
            sampleVideoBitrate = static_cast<std::int64_t>(mbps * 1e6);
        } else {
            argv[kept++] = argv[i];
        }
    }
    argc = kept;
    benchmark::Initialize(&argc, argv);
    // The muxer reads the verbose switch for each unit of a stream's first five seconds, which is
    // half of this sample and a one-off in a live stream; pinning it keeps that settings-file
    // check out of the steady-state figure. Set the variable to measure with it.
    ::setenv("VELMORA_VERBOSE_LOGS", "0", 0);
    av_log_set_level(AV_LOG_ERROR);
    velmora::log::setSink([](velmora::log::Stream, std::string_view) {});
    Media& m = media();
    VelmoraRun(m, &m.transportStream).mux(m);
    std::printf("media: video at %.1f Mbit/s, %zu video and %zu audio units, %.1f MB; transport stream %.1f MB\n",
                double(sampleVideoBitrate) / 1e6, m.video.size(), m.audio.size(), m.bytes / 1e6, m.transportStream.size() / 1e6);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Throughput ratio: how many times faster ours is on the same units.
    auto ratio = [&](const char* ours, const char* theirs, const char* what) {
        const double a = reporter.seconds[ours];
        const double b = reporter.seconds[theirs];
        if (a > 0 && b > 0) std::printf("%s: %s vs %s = %.2fx (%.3f vs %.3f ms)\n", what, ours, theirs, b / a, a, b);
    };
    ratio("BM_MuxVelmora/manual_time", "BM_MuxLibavformat/manual_time", "mux, queue hop included");
    ratio("BM_MuxVelmoraOnQueue/manual_time", "BM_MuxLibavformat/manual_time", "mux, on the queue only");
    ratio("BM_DemuxVelmora/process_time", "BM_DemuxLibavformat/process_time", "demux");
    benchmark::Shutdown();
    return 0;
}
