/*
 * Makes the sound that call tests play and measures what they record. Speech comes from two
 * external programs through files in the caller's folder, and the room echo is a ring of played
 * samples read back at several delays. The measuring functions take decoded samples and derive
 * pitch, onset or power from them. Those functions keep no state, whereas the echo carries its
 * history from one sample to the next.
 */
#include "tests/support/calls/CallVoices.h"

#include "tests/support/Processes.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace velmora::test {

std::vector<float> spokenVoice(const std::filesystem::path& folder, const std::string& text, const std::string& voice,
                               double seconds, float peak)
{
    // Both files are named after the voice, so another text with the same voice and folder
    // replaces them; ffmpeg's -y lets it overwrite.
    const auto wav = (folder / (voice + ".wav")).string();
    const auto raw = (folder / (voice + ".f32")).string();
    if (runProcess({"espeak-ng", "-v", voice, "-s", "150", "-w", wav, text}).exitCode != 0) return {};
    if (runProcess({"ffmpeg", "-nostdin", "-v", "error", "-y", "-i", wav, "-ar", "48000", "-ac", "1", "-f", "f32le",
                    raw})
            .exitCode != 0)
        return {};
    const auto bytes = readFile(raw);
    // Raw f32le has no header, so the bytes are the samples themselves; the division drops an
    // incomplete last one.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    float maximum = 0.0f;
    for (float s : samples) maximum = std::max(maximum, std::fabs(s));
    // Silence gives no peak to divide by. Otherwise a maximum of 0.4 with `peak` 0.5 scales every
    // sample by 1.25.
    if (maximum <= 0.0f) return {};
    for (float& s : samples) s *= peak / maximum;
    samples.resize(std::size_t(seconds * 48000), 0.0f);
    return samples;
}

RoomEcho::RoomEcho(int delayFrames, float gain, float decay)
{
    constexpr int reflectionSpacing = 336; // 7 ms
    constexpr int reflections = 12;
    float tap = gain;
    for (int r = 0; r <= reflections; ++r, tap *= decay) taps_.emplace_back(delayFrames + r * reflectionSpacing, tap);
    // One slot more than the longest delay, so the oldest sample needed is still there: with
    // `delayFrames` 480 the last tap is 480 + 12 * 336 = 4512, which makes 4513 slots.
    history_.assign(std::size_t(taps_.back().first + 1), 0.0f);
}

float RoomEcho::next(float played)
{
    const std::size_t size = history_.size();
    history_[at_] = played;
    float heard = 0.0f;
    // Adding `size` first keeps the unsigned index from going below zero. A delay of 0 reads the
    // sample just stored.
    for (const auto& [delay, gain] : taps_) heard += gain * history_[(at_ + size - std::size_t(delay)) % size];
    at_ = (at_ + 1) % size;
    return heard;
}

std::vector<float> wavSamples(const std::vector<unsigned char>& wav)
{
    std::size_t at = 12; // after "RIFF" size "WAVE"
    while (at + 8 <= wav.size()) {
        const std::uint32_t size = std::uint32_t(wav[at + 4]) | std::uint32_t(wav[at + 5]) << 8 |
                                   std::uint32_t(wav[at + 6]) << 16 | std::uint32_t(wav[at + 7]) << 24;
        if (std::memcmp(&wav[at], "data", 4) == 0) {
            std::vector<float> out;
            // A recorder still writing leaves the size unset: read what is there.
            for (std::size_t i = at + 8; i + 1 < wav.size(); i += 2)
                out.push_back(float(std::int16_t(wav[i] | (wav[i + 1] << 8))) / 32768.0f);
            return out;
        }
        // Chunks are padded to an even length: a size of 5 moves on by 8 + 5 + 1 = 14 bytes.
        at += 8 + size + (size & 1);
    }
    return {};
}

double toneFrequency(const std::vector<float>& samples, std::size_t from, std::size_t to, double rate)
{
    // The median period between rising zero crossings: a dropout in the recording shifts a
    // few periods, not the answer.
    to = std::min(to, samples.size());
    std::vector<double> periods;
    double last = -1.0;
    for (std::size_t i = from + 1; i < to; ++i) {
        if (samples[i - 1] < 0.0f && samples[i] >= 0.0f) {
            // Interpolates where the line crosses zero: -0.25 at index 10 and 0.75 at 11 give
            // 10.25. The divisor cannot be zero, as the two samples differ in sign or only the
            // second is zero.
            const double at = double(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
            if (last >= 0.0) periods.push_back(at - last);
            last = at;
        }
    }
    // One crossing gives no period, so a tone needs at least two to be measured.
    if (periods.empty()) return 0.0;
    std::nth_element(periods.begin(), periods.begin() + long(periods.size() / 2), periods.end());
    return rate / periods[periods.size() / 2];
}

std::size_t firstLoud(const std::vector<float>& samples, float level, std::size_t from)
{
    for (std::size_t i = from; i < samples.size(); ++i)
        if (std::fabs(samples[i]) >= level) return i;
    return samples.size();
}

double powerDb(const std::vector<float>& samples, std::size_t from, std::size_t to)
{
    to = std::min(to, samples.size());
    if (to <= from) return -200.0;
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i) sum += double(samples[i]) * samples[i];
    const double mean = sum / double(to - from);
    // A constant 0.1 has mean power 0.01, so -20 dB; the floor avoids the logarithm of zero.
    return mean > 0 ? 10.0 * std::log10(mean) : -200.0;
}

} // namespace velmora::test
