/*
 * Passes audio between the tests and ffmpeg's libraries: raw Opus packets are muxed into Ogg, and
 * the audio packets of a file are read back undecoded. Around that it makes 16-bit test signals,
 * converts samples to and from bytes, and scores sound by level or by signal-to-noise ratio. The
 * functions share no state, and the libavformat ones report failure through false or an empty
 * list.
 */
#include "tests/support/MediaFiles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstring>
#include <numbers>

namespace velmora::test {

bool writeOggOpus(const std::filesystem::path& path, const std::vector<Bytes>& packets, int frameSamples, int channels)
{
    AVFormatContext* out = nullptr;
    if (avformat_alloc_output_context2(&out, nullptr, "ogg", path.c_str()) < 0) return false;
    bool ok = false;
    AVStream* stream = avformat_new_stream(out, nullptr);
    if (stream) {
        stream->time_base = {1, 48000};
        AVCodecParameters* par = stream->codecpar;
        par->codec_type = AVMEDIA_TYPE_AUDIO;
        par->codec_id = AV_CODEC_ID_OPUS;
        par->sample_rate = 48000;
        av_channel_layout_default(&par->ch_layout, channels);
        // OpusHead: version 1, channels, no pre-skip, 48 kHz input, gain 0, mapping family 0.
        std::uint8_t head[19] = {'O', 'p', 'u', 's', 'H', 'e', 'a', 'd', 1, std::uint8_t(channels), 0, 0,
                                 0x80, 0xBB, 0, 0, 0, 0, 0};
        // The stream owns its extradata and frees it with the context, so it must come from
        // ffmpeg's allocator; the zeroed padding is there for parsers that read past the end.
        par->extradata = static_cast<std::uint8_t*>(av_mallocz(sizeof(head) + AV_INPUT_BUFFER_PADDING_SIZE));
        std::memcpy(par->extradata, head, sizeof(head));
        par->extradata_size = sizeof(head);
        if (avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 && avformat_write_header(out, nullptr) >= 0) {
            ok = true;
            // Counts 48 kHz samples: with `frameSamples` 960 the packets start at 0, 960, 1920,
            // which is 20 ms apart.
            std::int64_t pts = 0;
            for (const Bytes& data : packets) {
                AVPacket* pkt = av_packet_alloc();
                av_new_packet(pkt, static_cast<int>(data.size()));
                std::memcpy(pkt->data, data.data(), data.size());
                // avformat_write_header() may replace the time base asked for above, so the
                // stream's current one is used.
                pkt->pts = pkt->dts = av_rescale_q(pts, {1, 48000}, stream->time_base);
                pkt->duration = av_rescale_q(frameSamples, {1, 48000}, stream->time_base);
                pkt->stream_index = 0;
                // The call stands before `&& ok` so that later packets are still written after a
                // failure, while the result stays false.
                ok = av_interleaved_write_frame(out, pkt) >= 0 && ok;
                av_packet_free(&pkt);
                pts += frameSamples;
            }
            ok = av_write_trailer(out) >= 0 && ok;
        }
        // Freeing the context does not close the file; `pb` is null when avio_open() failed.
        if (out->pb) avio_closep(&out->pb);
    }
    avformat_free_context(out);
    return ok;
}

std::vector<Bytes> readAudioPackets(const std::filesystem::path& path)
{
    std::vector<Bytes> packets;
    AVFormatContext* in = nullptr;
    if (avformat_open_input(&in, path.c_str(), nullptr, nullptr) < 0) return packets;
    if (avformat_find_stream_info(in, nullptr) >= 0) {
        const int index = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        AVPacket* pkt = av_packet_alloc();
        // A negative index means no audio stream was found, and the result stays empty.
        // av_read_frame() returns packets of every stream in the file, hence the check on the
        // index.
        while (index >= 0 && av_read_frame(in, pkt) >= 0) {
            if (pkt->stream_index == index) packets.emplace_back(pkt->data, pkt->data + pkt->size);
            av_packet_unref(pkt);
        }
        av_packet_free(&pkt);
    }
    avformat_close_input(&in);
    return packets;
}

Bytes toBytes(const std::vector<std::int16_t>& samples)
{
    Bytes bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    return bytes;
}

std::vector<std::int16_t> toSamples(const std::string& bytes)
{
    // An odd last byte is dropped: 5 bytes give 2 samples.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::vector<std::int16_t> stereoSine(std::int64_t frames, double frequency, double amplitude, double sampleRate)
{
    std::vector<std::int16_t> s(std::size_t(frames) * 2);
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = double(i) / sampleRate;
        // `amplitude` must not exceed 32767, or the rounded value no longer fits in 16 bits.
        s[std::size_t(i) * 2] = std::int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * frequency * t)));
        s[std::size_t(i) * 2 + 1] =
            std::int16_t(std::lround(amplitude * std::sin(2 * std::numbers::pi * 1.5 * frequency * t)));
    }
    return s;
}

std::vector<std::int16_t> stereoSweep(std::int64_t frames, double amplitude, double sampleRate)
{
    std::vector<std::int16_t> s(std::size_t(frames) * 2);
    const double duration = double(frames) / sampleRate;
    const double rise = (4000.0 - 200.0) / duration; // Hz per second
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = double(i) / sampleRate;
        // The phase is the integral of the rising frequency; multiplying the current frequency by
        // t would climb twice as fast. For 48000 frames at 48 kHz `rise` is 3800, so at t = 0.5
        // the tone is at 2100 Hz after 100 + 475 = 575 cycles.
        const double phase = 2 * std::numbers::pi * (200.0 * t + 0.5 * rise * t * t);
        s[std::size_t(i) * 2] = std::int16_t(std::lround(amplitude * std::sin(phase)));
        s[std::size_t(i) * 2 + 1] = std::int16_t(std::lround(amplitude * std::sin(1.5 * phase)));
    }
    return s;
}

double wavRms(const std::vector<unsigned char>& wav)
{
    double sum = 0;
    std::size_t n = 0;
    for (std::size_t i = 44; i + 1 < wav.size(); i += 2, ++n) {
        // Low byte first: FF FF makes 65535, which becomes -1 as a signed sample.
        const auto v = std::int16_t(wav[i] | (wav[i + 1] << 8));
        sum += double(v) * v;
    }
    return n ? std::sqrt(sum / double(n)) : 0;
}

Alignment bestAlignedSnr(const std::vector<std::int16_t>& reference, const std::vector<std::int16_t>& test,
                         int channels, std::int64_t start, std::int64_t frames, int maxShift)
{
    Alignment best;
    const auto refFrames = std::int64_t(reference.size()) / channels;
    const auto testFrames = std::int64_t(test.size()) / channels;
    for (int shift = -maxShift; shift <= maxShift; ++shift) {
        // Shifts whose window leaves either signal are skipped. With `start` 100, `frames` 1000
        // and 1105 test frames, shifts above 5 drop out; if none fits, the default of -100 dB at
        // shift 0 is returned.
        if (start + frames > refFrames || start + shift < 0 || start + shift + frames > testFrames) continue;
        double signal = 0, noise = 0;
        for (std::int64_t i = 0; i < frames * channels; ++i) {
            const double r = reference[std::size_t(start * channels + i)];
            const double t = test[std::size_t((start + shift) * channels + i)];
            signal += r * r;
            noise += (r - t) * (r - t);
        }
        // An exact match has no noise to divide by and gets a fixed 200 dB. Otherwise noise with a
        // hundredth of the signal's energy gives 20 dB, and a silent reference gives minus
        // infinity, which never beats the default.
        const double snr = noise == 0 ? 200.0 : 10.0 * std::log10(signal / noise);
        // Strictly greater, so of equal scores the lowest shift wins.
        if (snr > best.snrDb) best = {snr, shift};
    }
    return best;
}

} // namespace velmora::test
