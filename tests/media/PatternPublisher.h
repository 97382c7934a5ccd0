// ffmpeg publishing a live test signal into the relay stand-in: SMPTE colour bars (BT.709,
// 640x360, 30 fps, H.264 without B-frames) and a 1 kHz Opus tone, as MPEG-TS over SRT.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/srt/SRTRelay.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {

/// The 75 % bars across the top two thirds of the picture, left to right, in RGB.
inline constexpr int colourBars[7][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                         {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
inline constexpr int toneHertz = 1000;

/// Starts ffmpeg publishing `path` (for up to `seconds`) and waits until the relay lists it;
/// null when ffmpeg did not get there.
inline std::unique_ptr<ChildProcess> publishPattern(SRTRelay& relay, const std::string& path, int seconds = 120)
{
    const std::string target = "srt://127.0.0.1:" + std::to_string(relay.srtPort()) + "?streamid=publish:" + path +
                               "&latency=120000&pkt_size=1316";
    auto ffmpeg = std::make_unique<ChildProcess>(std::vector<std::string>{
        "ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "smptebars=size=640x360:rate=30", "-f",
        "lavfi", "-i", "sine=frequency=" + std::to_string(toneHertz) + ":sample_rate=48000", "-t",
        std::to_string(seconds), "-vf", "format=gbrp,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-c:v",
        "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-bf", "0", "-g", "15", "-colorspace", "bt709",
        "-color_primaries", "bt709", "-color_trc", "bt709", "-c:a", "libopus", "-ac", "2", "-b:a", "96k", "-f",
        "mpegts", target});
    if (!waitUntil([&] { return relay.pathsList().find(path) != std::string::npos; },
                   std::chrono::seconds(20)))
        return nullptr;
    return ffmpeg;
}

/// The frequency of the loudest tone in interleaved stereo samples, from the left channel's
/// rising zero crossings.
inline double toneFrequency(const std::vector<std::int16_t>& interleaved, int channels = 2)
{
    int crossings = 0;
    const std::size_t frames = interleaved.size() / channels;
    for (std::size_t i = 1; i < frames; ++i)
        if (interleaved[(i - 1) * channels] < 0 && interleaved[i * channels] >= 0) ++crossings;
    return frames > 0 ? crossings * 48000.0 / double(frames) : 0.0;
}

} // namespace velmora::test
