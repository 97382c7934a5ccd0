// Our CMAF fragments as the real peers read them: ffprobe and ffmpeg -xerror on the init
// segment followed by the media segments, the CMAF brand and a consistent fragment sequence in
// every fragment, and GStreamer's qtdemux playing the joined file.
#include "VelmoraRecording/CMAFSegmentWriter.h"
#include "tests/VelmoraRecording/CMAFBoxes.h"
#include "tests/VelmoraRecording/StudioTestMedia.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace velmora;

namespace {

// What one writer emitted, with the media segments in order of arrival. Both the joined file and
// the sequence check depend on that order.
struct Track {
    std::vector<std::uint8_t> init;
    std::vector<std::vector<std::uint8_t>> media;
};

// The callbacks hold references to the track and the mutex, so both must outlive any segment the
// writer delivers. One mutex serves both writers. The test reads the tracks without it after
// finish(), so the last segments must have arrived by then.
void gather(CMAFSegmentWriter& writer, Track& track, std::mutex& mutex)
{
    writer.onInitSegment = [&](std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(mutex);
        track.init = std::move(bytes);
    };
    writer.onMediaSegment = [&](std::int64_t, double, std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(mutex);
        track.media.push_back(std::move(bytes));
    };
}

// The init segment goes first because its moov describes the track that the fragments refer to.
// The stream closes as the function returns, so the caller gets the path of a fully written file.
std::filesystem::path joined(const test::TemporaryDirectory& dir, const std::string& name, const Track& track)
{
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(track.init.data()), std::streamsize(track.init.size()));
    for (const auto& m : track.media) out.write(reinterpret_cast<const char*>(m.data()), std::streamsize(m.size()));
    return dir / name;
}

} // namespace

TEST(CMAFPeers, VideoAndAudioFragmentsAreReadAndDecodedWhole)
{
    const auto samples = test::encodedSamples(150, 640, 360);
    ASSERT_EQ(samples.size(), 150u);
    auto video = CMAFSegmentWriter::video(2.0);
    auto audio = CMAFSegmentWriter::audio(128000, 2.0);
    std::mutex mutex;
    Track v, a;
    gather(*video, v, mutex);
    gather(*audio, a, mutex);
    for (const auto& s : samples) video->append(s);
    // 250 blocks of 960 frames make 240000, or 5 seconds at 48 kHz, matching 150 pictures at 30
    // fps. The start index advances by a block each time, so the tone has no gaps.
    for (int block = 0; block < 250; ++block) audio->append(test::toneBlock(block * 960, 960, MediaTime(1000, 30)));
    // Only finish() cuts the last fragment, which is shorter than two seconds.
    video->finish();
    audio->finish();

    // Five seconds in two-second fragments gives 2 + 2 + 1, hence three.
    ASSERT_EQ(v.media.size(), 3u);
    // Sound gets a lower bound only, since two seconds is 93.75 AAC frames of 1024 and its cuts
    // cannot fall exactly on that length.
    ASSERT_GE(a.media.size(), 2u);
    for (const Track* t : {&v, &a}) {
        const auto b = test::brands(t->init);
        ASSERT_FALSE(b.empty());
        EXPECT_EQ(b.front(), "cmfc");
        ASSERT_EQ(test::topLevelBoxes(t->init).size(), 2u); // ftyp, moov: nothing of the media
        for (std::size_t i = 0; i < t->media.size(); ++i) {
            const auto boxes = test::topLevelBoxes(t->media[i]);
            ASSERT_EQ(boxes.size(), 2u);
            EXPECT_EQ(boxes[0].type, "moof");
            EXPECT_EQ(boxes[1].type, "mdat");
            // Sequence numbers start at 1 and rise by one without gaps, so the first fragment, at
            // index 0, must carry 1.
            EXPECT_EQ(test::sequenceNumber(t->media[i]), (long long)(i + 1));
        }
    }

    test::TemporaryDirectory dir;
    const auto videoFile = joined(dir, "video.mp4", v);
    const auto audioFile = joined(dir, "audio.mp4", a);
    EXPECT_EQ(test::probe(videoFile, "format_tags=major_brand"), "cmfc\n");
    // The frames are counted by reading them, so 150 shows that no sample was lost across the
    // fragment joins.
    EXPECT_EQ(test::probe(videoFile, "stream=codec_name,width,height,nb_read_frames", true), "h264,640,360,150\n");
    EXPECT_EQ(test::probe(audioFile, "stream=codec_name,sample_rate,channels"), "aac,48000,2\n");
    EXPECT_TRUE(test::decodesWhole(videoFile));
    EXPECT_TRUE(test::decodesWhole(audioFile));

    // GStreamer demuxes and decodes every fragment to the end.
    if (!test::haveProgram("gst-launch-1.0")) GTEST_SKIP() << "no GStreamer";
    // The inspector exits with an error when the element is not installed. The picture is then
    // only demuxed and parsed, and the sound run is left out.
    const bool decoders = test::runProcess({"gst-inspect-1.0", "avdec_h264"}).exitCode == 0;
    const std::string video_chain = decoders ? "h264parse ! avdec_h264 ! fakesink" : "h264parse ! fakesink";
    // The pipeline goes through a shell, so the path is put in single quotes to survive spaces.
    const auto played = test::runProcess({"sh", "-c",
                                          "gst-launch-1.0 -q filesrc location='" + videoFile.string() +
                                              "' ! qtdemux ! " + video_chain},
                                         120);
    EXPECT_EQ(played.exitCode, 0);
    if (decoders) {
        const auto sound = test::runProcess({"sh", "-c",
                                             "gst-launch-1.0 -q filesrc location='" + audioFile.string() +
                                                 "' ! qtdemux ! aacparse ! avdec_aac ! fakesink"},
                                            120);
        EXPECT_EQ(sound.exitCode, 0);
    }
}
