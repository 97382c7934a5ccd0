/*
 * Checks how a camera stream settles its format between clients and a producer, stamps outgoing
 * frames and keeps a JSON timeline of the producer's time stamps. Clients act through
 * setStreamProperties, the producer through producerDidSelectFormat and producerDidStop, and a
 * fake host records the frames and property notifications that come out. The fixture gives each of
 * its tests a new stream on a test clock, so time moves only where a test advances it and stamps
 * and update counts can be compared exactly.
 */
#include "camera-extension/service/CameraSourceStream.h"

#include "tests/support/clock/TestClock.h"
#include "camera-extension/contract/CameraErrors.h"
#include "tests/support/camera/FakeCameraHosts.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace velmora {
namespace {

// The duration is fixed at 1/30 s, while size, pixel format and time stamp are the caller's to
// vary.
SampleBufferRef frame(int width, int height, PixelFormat format, MediaTime pts)
{
    return SampleBuffer::makeImage(PixelBuffer::create(width, height, format), SampleTiming{MediaTime(1, 30), pts, {}});
}

// Takes the client's path to the format, which the stream may refuse; the producer's path is
// producerDidSelectFormat.
Result<void> setIndex(CameraSourceStream& stream, std::int64_t index)
{
    return stream.setStreamProperties({{StreamProperty::activeFormatIndex, index}});
}

class SourceStreamTest : public ::testing::Test {
protected:
    // Must stay declared before the stream: members are built in this order, and the stream's
    // constructor takes the clock.
    TestClock clock;
    std::shared_ptr<test::FakeSourceHost> host = std::make_shared<test::FakeSourceHost>();
    CameraSourceStream stream{makeCameraFormatList(),
                                 std::make_shared<CameraMetrics>("bridge", std::filesystem::path("/nonexistent")),
                                 clock};
    void SetUp() override { stream.setHost(host); }
};

// The log names the stream properties as the node's own properties are named.
TEST(StreamPropertyNames, LogLinesUseTheCamerasOwnNames)
{
    const std::pair<StreamProperty, const char*> names[] = {
        {StreamProperty::activeFormatIndex, "velmora.camera.active-format-index"},
        {StreamProperty::frameDuration, "velmora.camera.frame-duration"},
        {StreamProperty::sinkBufferQueueSize, "velmora.camera.sink.buffer-queue-size"},
        {StreamProperty::sinkBuffersRequiredForStartup, "velmora.camera.sink.buffers-required-for-startup"},
        {StreamProperty::sinkBufferUnderrunCount, "velmora.camera.sink.buffer-underrun-count"},
        {StreamProperty::sinkEndOfData, "velmora.camera.sink.end-of-data"},
        {StreamProperty::timeline, "4cc_vmtk_glob_0000"}, // the node's property readers look for
    };
    for (const auto& [property, name] : names) EXPECT_EQ(streamPropertyName(property), name);
    EXPECT_EQ(propertyNamesDescription({StreamProperty::activeFormatIndex, StreamProperty::sinkEndOfData}),
              "[velmora.camera.active-format-index, velmora.camera.sink.end-of-data]");
}

TEST_F(SourceStreamTest, ClientsChooseFreelyOnlyWhileNeitherProducerNorClientRuns)
{
    // Indexes 0 to 9 are valid, so 10 is the first one out of range. The loop leaves 9 active,
    // which the confirming call below relies on.
    for (int index = 0; index < 10; ++index) EXPECT_TRUE(setIndex(stream, index)) << index;
    EXPECT_EQ(setIndex(stream, 10).error(), unsupportedOperationError());
    EXPECT_TRUE(stream.setStreamProperties({})); // no index: nothing to do

    ASSERT_TRUE(stream.startStream());
    EXPECT_TRUE(setIndex(stream, 9)); // confirming is fine
    EXPECT_EQ(setIndex(stream, 2).error(), illegalOperationError(stopCaptureBeforeChangingText));
    ASSERT_TRUE(stream.stopStream());
    EXPECT_TRUE(setIndex(stream, 2));
}

TEST_F(SourceStreamTest, TheProducersFormatWinsUntilItStops)
{
    ASSERT_TRUE(stream.producerDidSelectFormat(8));
    EXPECT_EQ(stream.activeFormatIndex(), 8);
    // One selection gives one notification that carries both the index and the frame duration, not
    // one for each property.
    auto notes = host->propertyNotifications();
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(std::get<std::int64_t>(notes[0].at(StreamProperty::activeFormatIndex)), 8);
    EXPECT_EQ(std::get<MediaTime>(notes[0].at(StreamProperty::frameDuration)), MediaTime(1, 30));

    EXPECT_EQ(setIndex(stream, 0).error(), illegalOperationError(producerSelectedFormatText));
    // The producer still holds format 8 here, yet the error is the one for a bad index: the range
    // is checked before the producer's claim.
    EXPECT_EQ(setIndex(stream, 10).error(), unsupportedOperationError()); // range first
    EXPECT_TRUE(setIndex(stream, 8));
    EXPECT_EQ(stream.producerDidSelectFormat(10).error(), unsupportedOperationError());

    stream.producerDidStop();
    // Stopping clears the producer's choice, and with it the block on clients: index 0, refused
    // above, is now accepted.
    EXPECT_FALSE(stream.producerFormatIndex());
    EXPECT_TRUE(setIndex(stream, 0));
}

TEST_F(SourceStreamTest, FrameDurationReadsAThirtiethWhateverTheFormat)
{
    for (int index : {0, 5, 9}) {
        ASSERT_TRUE(setIndex(stream, index));
        auto values = stream.streamProperties({StreamProperty::frameDuration, StreamProperty::activeFormatIndex});
        EXPECT_EQ(std::get<MediaTime>(values.at(StreamProperty::frameDuration)), MediaTime(1, 30));
        EXPECT_EQ(std::get<std::int64_t>(values.at(StreamProperty::activeFormatIndex)), index);
    }
}

TEST_F(SourceStreamTest, SentFramesCarryHostTimeAndTheHDRColourDescription)
{
    ASSERT_TRUE(stream.producerDidSelectFormat(9));
    stream.send(frame(1920, 1080, PixelFormat::p010VideoRange, MediaTime(123, 600)));
    stream.producerDidStop();
    ASSERT_TRUE(stream.producerDidSelectFormat(0));
    stream.send(frame(1920, 1080, PixelFormat::bgra, MediaTime(124, 600)));
    stream.send(frame(1280, 720, PixelFormat::bgra, MediaTime(125, 600))); // another size: dropped

    auto sent = host->sentFrames();
    ASSERT_EQ(sent.size(), 2u);
    // Each frame is tagged for the format active when it was sent: the BT.2020 PQ tags of format 9
    // must not linger on the frame sent under format 0.
    EXPECT_EQ(sent[0].buffer->imageBuffer()->colorTags,
              (ColorTags{ColorPrimaries::bt2020, TransferFunction::pq, YCbCrMatrix::bt2020}));
    EXPECT_EQ(sent[1].buffer->imageBuffer()->colorTags, ColorTags{});
    // Reading the clock after the sends is sound because nothing in this test advances it, so both
    // frames share this one time.
    const auto now = std::uint64_t(clock.now().time_since_epoch().count());
    for (const auto& s : sent) {
        EXPECT_EQ(s.hostTime, now);
        // The stamps passed in, 123/600 and 124/600, are replaced by the host time in nanoseconds
        // over a billion.
        EXPECT_EQ(s.buffer->presentationTimeStamp(), MediaTime(std::int64_t(now), 1'000'000'000));
        EXPECT_EQ(s.buffer->duration(), MediaTime(1, 30));
    }
    EXPECT_EQ(stream.sentFrameCount(), 2u);
}

TEST_F(SourceStreamTest, TimelineCarriesTheProducersStampAtMostEveryNinetyMilliseconds)
{
    EXPECT_EQ(stream.timelineValue(), "{}");
    int updates = 0;
    for (int i = 0; i < 60; ++i) { // one second at 60 frames a second
        // The stamp grows with every call, so an accepted update must change the text and
        // comparing before with after counts the updates.
        const auto before = stream.timelineValue();
        stream.publishTimeline(MediaTime(1000 + i, 60), 4321);
        if (stream.timelineValue() != before) ++updates;
        // A step is 16,666,666 ns. Five steps make about 83 ms, short of ninety, and six make
        // about 100 ms, so updates fall at i = 0, 6, 12 and so on to 54: ten in all, the last with
        // stamp 1000 + 54.
        clock.advance(std::chrono::nanoseconds(1'000'000'000 / 60));
    }
    EXPECT_EQ(updates, 10); // about every sixth frame
    auto timeline = nlohmann::json::parse(stream.timelineValue());
    EXPECT_EQ(timeline.size(), 5u);
    EXPECT_EQ(timeline["version"], 1);
    EXPECT_EQ(timeline["scale"], 60);
    EXPECT_EQ(timeline["producerPID"], 4321);
    EXPECT_EQ(timeline["value"], 1054); // the producer's stamp of the last update, not host time
    EXPECT_GT(timeline["hostSeconds"].get<double>(), 0.0);

    // A full second passes first, so the ninety-millisecond limit cannot be what holds the next
    // call back; only the zero timescale can.
    clock.advance(std::chrono::seconds(1));
    const auto before = stream.timelineValue();
    stream.publishTimeline(MediaTime(5, 0), 1); // timescale 0: not a time
    EXPECT_EQ(stream.timelineValue(), before);

    stream.resetTimeline();
    EXPECT_EQ(stream.timelineValue(), "{}");
    // A reset is also announced to the host, so that readers do not keep the old timeline.
    auto last = host->propertyNotifications().back();
    EXPECT_TRUE(last.count(StreamProperty::timeline));
}

// The text is written by hand (a JSON library's object cost a tenth of the service's work per
// frame): it must be exactly what such a library writes, for host times with and without a
// fraction, negative stamps and large ones; and the numbers the node's gate reads must be its own.
TEST_F(SourceStreamTest, TheTimelineTextIsWhatAJSONLibraryWritesAndItsNumbersMatch)
{
    // The first stamp, 2 to the power 40, does not fit in 32 bits, and its pid lies just below the
    // largest signed 32-bit number.
    const struct {
        std::chrono::nanoseconds hostTime;
        MediaTime stamp;
        pid_t pid;
    } cases[] = { // in the order of time (the test clock starts at 1 s)
        {std::chrono::nanoseconds(1'000'000'001), MediaTime(std::int64_t(1) << 40, 1'000'000'000), 2'000'000'000},
        {std::chrono::seconds(2000), MediaTime(-7, 30), 1}, // a whole second: "2000.0"
        {std::chrono::nanoseconds(56'084'713'297'895), MediaTime(1054, 60), 4321},
    };
    for (const auto& c : cases) {
        // Starting from an empty timeline means the numbers read below can only come from this
        // case's own publish.
        stream.resetTimeline();
        // Advances by the gap between the wanted time and the present one, 1 ns for the first
        // case. The cases must stay in ascending order or the gap would be negative.
        clock.advance(std::chrono::duration_cast<Clock::Duration>(c.hostTime) - clock.now().time_since_epoch());
        stream.publishTimeline(c.stamp, c.pid);
        const auto text = stream.timelineValue();
        // With exceptions off, bad text parses to a discarded value, so the assertion below can
        // fail and print the text.
        const auto parsed = nlohmann::json::parse(text, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << text;
        // The library writes object keys in alphabetical order without spaces, so this also fixes
        // the key order and spacing of the handwritten text.
        EXPECT_EQ(parsed.dump(), text);
        EXPECT_EQ(parsed["value"], c.stamp.value) << text;
        EXPECT_EQ(parsed["producerPID"], std::int32_t(c.pid)) << text;
        const auto numbers = stream.timeline();
        ASSERT_TRUE(numbers);
        EXPECT_EQ(numbers->producerPID, std::int32_t(c.pid));
        // The offset is host seconds minus the stamp in seconds: for the second case 2000 -
        // (-7/30), about 2000.233.
        EXPECT_DOUBLE_EQ(numbers->offsetSeconds,
                         parsed["hostSeconds"].get<double>() - parsed["value"].get<double>() / parsed["scale"].get<double>());
    }
    stream.resetTimeline();
    EXPECT_FALSE(stream.timeline());
}

} // namespace
} // namespace velmora
