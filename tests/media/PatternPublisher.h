// ffmpeg publishing a live test signal into the relay stand-in: SMPTE colour bars (BT.709,
// 640x360, 30 fps, H.264 without B-frames) and a 1 kHz Opus tone, as MPEG-TS over SRT.
#pragma once

#include "tests/support/ChildProcess.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/srt/SRTRelay.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora::test {

/// The 75 % bars across the top two thirds of the picture, left to right, in RGB.
inline constexpr int colourBars[7][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                         {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
inline constexpr int toneHertz = 1000;

/// Starts ffmpeg publishing `path` (for up to `seconds`; HEVC instead of H.264 with `hevc`) and
/// waits until the relay lists it; null, with a test failure that carries ffmpeg's own error
/// output, when ffmpeg ended (or never listed the path within its whole run) instead.
inline std::unique_ptr<ChildProcess> publishPattern(SRTRelay& relay, const std::string& path, int seconds = 120,
                                                    bool hevc = false)
{
    TemporaryDirectory scratch;
    ChildProcess::Options options;
    options.stderrPath = (scratch / "ffmpeg.err").string();
    const std::string target = "srt://127.0.0.1:" + std::to_string(relay.srtPort()) + "?streamid=publish:" + path +
                               "&latency=120000&pkt_size=1316";
    std::vector<std::string> arguments{
        "ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-f", "lavfi", "-i", "smptebars=size=640x360:rate=30", "-f",
        "lavfi", "-i", "sine=frequency=" + std::to_string(toneHertz) + ":sample_rate=48000", "-t",
        std::to_string(seconds), "-vf", "format=gbrp,scale=out_color_matrix=bt709:out_range=tv,format=yuv420p", "-c:v",
        hevc ? "libx265" : "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-bf", "0", "-g", "15",
        "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709", "-c:a", "libopus", "-ac", "2",
        "-b:a", "96k", "-f", "mpegts", target};
    // x265 spreads its workers over every CPU unless bounded.
    if (hevc) arguments.insert(arguments.end() - 3, {"-x265-params", "pools=2:log-level=error"});
    auto ffmpeg = std::make_unique<ChildProcess>(std::move(arguments), options);
    // Ends on an event, not on a clock: the path appearing, or ffmpeg ending without it (a
    // busy machine only makes ffmpeg slower to get there). The bound is ffmpeg's own run.
    const auto listed = [&] { return relay.pathsList().find(path) != std::string::npos; };
    waitUntil([&] { return listed() || !ffmpeg->running(); }, std::chrono::seconds(seconds));
    if (listed()) return ffmpeg;
    const bool ended = !ffmpeg->running();
    ffmpeg.reset();
    std::ifstream errors(scratch / "ffmpeg.err");
    const std::string said((std::istreambuf_iterator<char>(errors)), std::istreambuf_iterator<char>());
    ADD_FAILURE() << "ffmpeg " << (ended ? "ended" : "ran its " + std::to_string(seconds) + " s")
                  << " without the relay listing " << path << "; ffmpeg said: " << (said.empty() ? "nothing" : said);
    return nullptr;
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
