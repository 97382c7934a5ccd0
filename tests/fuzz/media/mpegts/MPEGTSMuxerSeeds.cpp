// Writes transport streams of our own muxer as seeds for fuzz_MPEGTSDemuxer: short H.264 +
// Opus and HEVC + AAC streams from ffmpeg's encoders, muxed as the contribution does. Run by
// hand (see tests/fuzz/make-seeds.py); the seeds are kept in the sources.
//   fuzz_seeds_MPEGTSMuxer <corpus folder>
#include "Velmora/media/mpegts/MPEGTSMuxer.h"
#include "base/Log.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/ElementaryStreams.h"
#include "tests/support/TemporaryDirectory.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

using namespace velmora;
using test::FixtureCodec;

namespace {

// Encodes one short clip per codec, reads both back as timestamped access units, and merges them
// by timestamp into one muxer whose packets go straight to the file. A test clock follows the
// timestamps, so the muxer sees stream time rather than the time the run takes.
bool writeSeed(FixtureCodec videoCodec, FixtureCodec audioCodec, const std::filesystem::path& file)
{
    test::TemporaryDirectory dir;
    test::FixtureOptions options;
    options.seconds = 0.4;
    options.width = 64;
    options.height = 48;
    options.fps = 10;
    std::string error;
    const auto videoFile = test::makeElementaryStream(videoCodec, dir.path(), options, &error);
    const auto audioFile = test::makeElementaryStream(audioCodec, dir.path(), options, &error);
    // Checked before the output is opened, so a failed encode leaves an existing seed file as it
    // was.
    if (!videoFile || !audioFile) {
        std::fprintf(stderr, "ffmpeg: %s\n", error.c_str());
        return false;
    }
    // Both streams start from this one value, which lets the merge below compare their timestamps
    // directly.
    const std::int64_t base = 900'000;
    const auto video = test::readAccessUnits(*videoFile, test::ticksPerUnit(videoCodec, options.fps), base);
    const auto audio = test::readAccessUnits(*audioFile, test::ticksPerUnit(audioCodec), base);

    TransportProfile profile;
    profile.video.codec = videoCodec == FixtureCodec::h264 ? TransportProfile::VideoCodec::h264
                                                           : TransportProfile::VideoCodec::hevc;
    profile.audio.codec = audioCodec == FixtureCodec::opus ? TransportProfile::AudioCodec::opus
                                                           : TransportProfile::AudioCodec::aac;
    TestClock clock;
    std::ofstream out(file, std::ios::binary);
    // The demuxer target computes 1 + 62 * 3 = 187 from this byte and does not feed it, so the
    // transport stream proper starts at the second byte.
    out.put(static_cast<char>(62)); // the target's chunk size: 187 bytes, so every packet is split
    std::mutex mutex; // guards out
    // Declared after the file and the mutex, so it is destroyed before them: its handler holds
    // references to both.
    auto muxer = MPEGTSMuxer::make(profile, clock);
    muxer->setPacketHandler([&](const MPEGTSMuxer::Packet& p) {
        std::lock_guard lock(mutex);
        out.write(reinterpret_cast<const char*>(p.data.data()), static_cast<std::streamsize>(p.data.size()));
    });
    muxer->emitTables(true);
    std::size_t v = 0, a = 0;
    std::int64_t now = base;
    while (v < video.size() || a < audio.size()) {
        // On equal timestamps video goes first. The test for finished audio comes first so that
        // audio[a] is never read past its end; once video runs out, the rest is audio.
        const bool takeVideo = a == audio.size() || (v < video.size() && video[v].pts <= audio[a].pts);
        const auto& unit = takeVideo ? video[v++] : audio[a++];
        muxer->emitTables(false);
        // Ticks of 90 kHz to microseconds: a step of 9000 gives 100,000. Multiplying before
        // dividing keeps the precision; only a fraction of a microsecond is dropped.
        clock.advance(std::chrono::microseconds((unit.pts - now) * 100 / 9));
        now = unit.pts;
        if (takeVideo) muxer->appendVideo({unit.data, unit.pts, unit.isKeyFrame, profile.video.codec});
        else muxer->appendAudio({unit.data, unit.pts});
    }
    muxer->stop();
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    ::setenv("VELMORA_VERBOSE_LOGS", "0", 1); // no debug capture file
    log::setSink([](log::Stream, std::string_view) {});
    const std::filesystem::path folder = argv[1];
    // The second seed is not attempted when the first fails.
    const bool ok = writeSeed(FixtureCodec::h264, FixtureCodec::opus, folder / "muxer_h264_opus.ts") &&
                    writeSeed(FixtureCodec::hevc, FixtureCodec::aac, folder / "muxer_hevc_aac.ts");
    return ok ? 0 : 1;
}
