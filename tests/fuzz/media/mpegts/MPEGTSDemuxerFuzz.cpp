// libFuzzer target: arbitrary bytes, fed to the demuxer in chunks whose sizes the input chooses.
#include "Velmora/media/mpegts/MPEGTSDemuxer.h"
#include "tests/fuzz/FuzzLogs.h"

#include <cstdint>
#include <cstdlib>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    velmora::fuzz::silenceLogs();
    velmora::MPEGTSDemuxer demuxer;
    std::size_t delivered = 0;
    demuxer.onVideoFrame = [&](std::span<const std::uint8_t> d, std::int64_t) {
        // Touch both ends: a unit must lie inside memory the demuxer owns.
        if (!d.empty()) delivered += d.front() + d.back();
    };
    demuxer.onAudioPacket = [&](std::span<const std::uint8_t> d, std::int64_t) {
        if (!d.empty()) delivered += d.front() + d.back();
    };
    demuxer.onVideoCodec = [&](velmora::MPEGTSDemuxer::VideoCodec) { ++delivered; };
    // The first byte picks the chunking, so splits across packets get explored too.
    if (size == 0) return 0;
    const std::size_t chunk = 1 + data[0] * 3;
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    while (!rest.empty()) {
        const std::size_t n = std::min(chunk, rest.size());
        demuxer.feed(rest.first(n));
        rest = rest.subspan(n);
    }
    if (size % 7 == 0) demuxer.reset();
    return delivered == SIZE_MAX ? 1 : 0;
}
