// Test voices and a synthetic room for call-audio tests: espeak-ng speaks a text, ffmpeg
// turns it into 48 kHz mono float, and a room echo is a delay plus a decaying tail.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test {

/// `text` spoken by espeak-ng with `voice` (for example "en-us", "en+f3"), as 48 kHz mono
/// float at `peak` full scale, padded or cut to `seconds`; empty when espeak-ng or ffmpeg fails.
std::vector<float> spokenVoice(const std::filesystem::path& folder, const std::string& text, const std::string& voice,
                               double seconds, float peak);

/// What a microphone hears of a loudspeaker in a small room, sample by sample: the direct
/// path after `delayFrames` at `gain`, then twelve reflections 7 ms apart, each `decay` times
/// the one before.
class RoomEcho {
public:
    RoomEcho(int delayFrames, float gain, float decay);
    /// Takes the next played sample; returns the echo heard at the same instant.
    float next(float played);

private:
    std::vector<float> history_;
    std::vector<std::pair<int, float>> taps_;
    std::size_t at_ = 0;
};

/// The 16-bit samples of a WAV file's "data" chunk (one channel), as float; empty when the
/// file has none yet.
std::vector<float> wavSamples(const std::vector<unsigned char>& wav);

/// The frequency of a tone in samples [from, to), from the median spacing of its rising zero
/// crossings.
double toneFrequency(const std::vector<float>& samples, std::size_t from, std::size_t to, double rate = 48000.0);

/// Index of the first sample at or above `level` in absolute value, or the size.
std::size_t firstLoud(const std::vector<float>& samples, float level, std::size_t from = 0);

/// Mean power of samples [from, to) in dB relative to full scale (-200 for silence).
double powerDb(const std::vector<float>& samples, std::size_t from, std::size_t to);

} // namespace velmora::test
