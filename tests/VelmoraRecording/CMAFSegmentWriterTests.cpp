// The segment writer: the order and numbering of what it hands out, its error texts, and the
// finish that hands out the tail.
#include "VelmoraRecording/CMAFSegmentWriter.h"
#include "tests/VelmoraRecording/CMAFBoxes.h"
#include "tests/VelmoraRecording/StudioTestMedia.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

using namespace velmora;

namespace {

struct Collected {
    std::mutex mutex;
    std::vector<std::string> events; // "init", "media 0", ...
    std::vector<std::vector<std::uint8_t>> segments;
    std::vector<double> durations;
    std::vector<std::string> errors;
};

void collect(CMAFSegmentWriter& writer, Collected& c)
{
    writer.onInitSegment = [&c](std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(c.mutex);
        c.events.push_back("init");
        c.segments.push_back(std::move(bytes));
    };
    writer.onMediaSegment = [&c](std::int64_t index, double duration, std::vector<std::uint8_t> bytes) {
        std::lock_guard lock(c.mutex);
        c.events.push_back("media " + std::to_string(index));
        c.segments.push_back(std::move(bytes));
        c.durations.push_back(duration);
    };
    writer.onError = [&c](const std::string& text) {
        std::lock_guard lock(c.mutex);
        c.errors.push_back(text);
    };
}

} // namespace

TEST(CMAFSegmentWriter, VideoSegmentsAreNumberedFromZeroAfterTheInitSegmentAndFinishHandsOutTheTail)
{
    const auto samples = test::encodedSamples(100); // 3.33 s, a key frame every second
    ASSERT_EQ(samples.size(), 100u);
    auto writer = CMAFSegmentWriter::video(1.0);
    Collected c;
    collect(*writer, c);
    for (const auto& s : samples) writer->append(s);
    writer->finish();
    EXPECT_EQ(c.events, (std::vector<std::string>{"init", "media 0", "media 1", "media 2", "media 3"}));
    EXPECT_TRUE(c.errors.empty());
    double total = 0;
    for (double d : c.durations) total += d;
    EXPECT_NEAR(total, 100 / 30.0, 1e-6); // the tail (frames 90..99) is there
    EXPECT_NEAR(c.durations.front(), 1.0, 1e-6);
    // Each fragment's sequence number follows the one before.
    for (std::size_t i = 1; i < c.segments.size(); ++i) EXPECT_EQ(test::sequenceNumber(c.segments[i]), (long long)i);
    ASSERT_TRUE(writer->firstSampleTime().has_value());
    EXPECT_EQ(*writer->firstSampleTime(), MediaTime(1000, 30));
}

TEST(CMAFSegmentWriter, FirstSampleWithoutFormatReportsAndLeavesTheWriterIdle)
{
    const auto samples = test::encodedSamples(5);
    ASSERT_FALSE(samples.empty());
    auto writer = CMAFSegmentWriter::video(2.0);
    Collected c;
    collect(*writer, c);
    // A picture rather than compressed data: a sample without a video format description.
    writer->append(SampleBuffer::makeImage(test::movingPattern(16, 16, PixelFormat::nv12VideoRange, 0), samples[0]->timing()));
    EXPECT_EQ(writer->firstSampleTime(), std::nullopt);
    for (const auto& s : samples) writer->append(s);
    writer->finish();
    EXPECT_EQ(c.errors, std::vector<std::string>{"First encoded sample has no format description"});
    EXPECT_EQ(c.events.front(), "init");
}

TEST(CMAFSegmentWriter, AudioWithoutAUsableFormatReportsOnEverySample)
{
    auto writer = CMAFSegmentWriter::audio(128000, 2.0);
    Collected c;
    collect(*writer, c);
    const auto picture = SampleBuffer::makeImage(test::movingPattern(16, 16, PixelFormat::nv12VideoRange, 0), {});
    writer->append(picture);
    writer->append(picture);
    writer->append(test::toneBlock(0, 48000, MediaTime(10, 1)));
    writer->finish();
    EXPECT_EQ(c.errors, std::vector<std::string>(2, "Cannot build CMAF track input from format description"));
    ASSERT_FALSE(c.events.empty());
    EXPECT_EQ(c.events.front(), "init");
    EXPECT_EQ(c.events.back(), "media 0");
    // The track's zero lies one AAC frame of priming ahead of the first sample.
    EXPECT_EQ(writer->firstSampleTime(), MediaTime(10, 1) - MediaTime(1024, 48000));
}

TEST(CMAFSegmentWriter, FinishIsFinal)
{
    const auto samples = test::encodedSamples(40);
    auto idle = CMAFSegmentWriter::video(2.0);
    Collected none;
    collect(*idle, none);
    idle->finish();
    idle->finish();
    EXPECT_TRUE(none.events.empty());
    EXPECT_TRUE(none.errors.empty());

    auto writer = CMAFSegmentWriter::video(2.0);
    Collected c;
    collect(*writer, c);
    for (std::size_t i = 0; i < 20; ++i) writer->append(samples[i]);
    writer->finish();
    const auto after = c.events;
    for (std::size_t i = 20; i < samples.size(); ++i) writer->append(samples[i]);
    writer->finish();
    EXPECT_EQ(c.events, after);
    EXPECT_EQ(after, (std::vector<std::string>{"init", "media 0"}));
}

// A microphone that stalls: 1 s of silence, nothing for half a second, then a beep. The beep
// keeps its capture time in the track (silence fills the stall); small jitter between buffers
// adds nothing. Read back by ffmpeg from the init segment and the fragments.
TEST(CMAFSegmentWriter, AMicrophoneStallKeepsTheLaterSoundAtItsTime)
{
    struct Case {
        const char* name;
        std::int64_t stallFrames; // between the silence and the beep, at 48 kHz
        double beepAt;            // seconds after the first sound
    };
    for (const Case c : {Case{"stall of half a second", 24000, 1.5}, Case{"jitter of 5 ms", 240, 1.0}}) {
        SCOPED_TRACE(c.name);
        auto writer = CMAFSegmentWriter::audio(128000, 1.0);
        Collected collected;
        collect(*writer, collected);
        const MediaTime start(1000, 30);
        const auto silence = test::beepTrack(48000, -1);
        const auto beep = test::beepTrack(48000, 0);
        const auto block = [&](const std::vector<std::int16_t>& pcm, std::int64_t at, std::int64_t frames) {
            auto buffer = PCMBuffer::make(AudioFormat{SampleFormat::s16, true, 2, 48000.0}, frames);
            std::memcpy(buffer.data.data(), pcm.data() + (at % 48000) * 2, std::size_t(frames) * 4);
            SampleTiming timing;
            timing.presentationTimeStamp = start + MediaTime(at, 48000);
            timing.duration = MediaTime(1, 48000);
            return SampleBuffer::makeAudio(std::move(buffer), timing);
        };
        for (std::int64_t at = 0; at < 48000; at += 960) writer->append(block(silence, at, 960));
        for (std::int64_t at = 0; at < 48000; at += 960) writer->append(block(beep, 48000 + c.stallFrames + at, 960));
        writer->finish();
        ASSERT_TRUE(collected.errors.empty());
        test::TemporaryDirectory dir;
        std::string joined;
        for (const auto& segment : collected.segments) joined.append(segment.begin(), segment.end());
        test::writeText(dir / "audio.mp4", joined);
        const auto onsets = test::measureOnsets(dir / "audio.mp4");
        ASSERT_TRUE(onsets.audio);
        // Counted from the track's start, the encoder's priming one AAC frame ahead of the first sound.
        EXPECT_NEAR(*onsets.audio, c.beepAt + 1024.0 / 48000, 0.005);
        EXPECT_TRUE(test::decodesWhole(dir / "audio.mp4"));
    }
}
