// Encoded test media for the MPEG-TS tests and benchmarks: ffmpeg makes elementary streams
// (test picture, sine tone), libavformat splits them into access units.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace velmora::test {

struct AccessUnit {
    std::vector<std::uint8_t> data;
    std::int64_t pts = 0; // 90 kHz ticks
    bool isKeyFrame = false;
};

enum class FixtureCodec {
    h264,       // Annex-B, no B-frames, a key frame every second
    hevc,       // Annex-B Main, no B-frames
    hevcMain10, // Annex-B Main 10 (yuv420p10le)
    aac,        // ADTS frames, 1024 samples
    opus,       // raw packets of 20 ms
};

struct FixtureOptions {
    double seconds = 2.0;
    int width = 320;
    int height = 240;
    int fps = 30;
    std::int64_t videoBitrate = 0; // 0: the encoder's default rate control
};

/// Encodes a fixture with ffmpeg into `directory`. None (with ffmpeg's message in `error`)
/// when ffmpeg fails or lacks the encoder.
std::optional<std::filesystem::path> makeElementaryStream(FixtureCodec codec, const std::filesystem::path& directory,
                                                          const FixtureOptions& options = {},
                                                          std::string* error = nullptr);

/// The access units of an elementary stream file, stamped `firstPTS` + i × `ticksPerUnit`.
std::vector<AccessUnit> readAccessUnits(const std::filesystem::path& file, std::int64_t ticksPerUnit,
                                        std::int64_t firstPTS = 0);

/// 90 kHz ticks per access unit of `codec` (video at `fps`; AAC 1024 and Opus 960 samples at 48 kHz).
std::int64_t ticksPerUnit(FixtureCodec codec, int fps = 30);

bool isVideo(FixtureCodec codec);

} // namespace velmora::test
