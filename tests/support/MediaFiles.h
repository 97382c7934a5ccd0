// Reading and writing media files with libavformat, and comparing sound, for tests that
// check our codecs against ffmpeg.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace velmora::test {

using Bytes = std::vector<std::uint8_t>;

/// Writes raw Opus packets of `frameSamples` frames each at 48 kHz into an Ogg file.
bool writeOggOpus(const std::filesystem::path& path, const std::vector<Bytes>& packets, int frameSamples, int channels);

/// The packets of the first audio stream of a file, in order.
std::vector<Bytes> readAudioPackets(const std::filesystem::path& path);

/// Interleaved 16-bit samples as bytes (little-endian) and back.
Bytes toBytes(const std::vector<std::int16_t>& samples);
std::vector<std::int16_t> toSamples(const std::string& bytes);

/// A stereo sine (left `frequency`, right 1.5 x `frequency`) at `amplitude`, 48 kHz.
std::vector<std::int16_t> stereoSine(std::int64_t frames, double frequency, double amplitude, double sampleRate = 48000.0);

/// A stereo sweep from 200 Hz up to 4 kHz over `frames` frames (the right channel a fifth
/// higher): unlike a steady tone, it lines up with a copy of itself at one shift only.
std::vector<std::int16_t> stereoSweep(std::int64_t frames, double amplitude, double sampleRate = 48000.0);

/// RMS level of the 16-bit samples of a WAV file with a plain 44-byte header; 0 when empty.
double wavRms(const std::vector<unsigned char>& wav);

/// Signal-to-noise ratio in dB of `test` against `reference` (interleaved, `channels`),
/// after shifting `test` by the whole number of frames in [-maxShift, maxShift] that fits
/// best; compares `frames` frames from `start` of the reference.
struct Alignment {
    double snrDb = -100;
    int shift = 0; // test frame = reference frame + shift
};
Alignment bestAlignedSnr(const std::vector<std::int16_t>& reference, const std::vector<std::int16_t>& test,
                         int channels, std::int64_t start, std::int64_t frames, int maxShift);

} // namespace velmora::test
