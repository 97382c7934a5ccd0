#include "camera-extension/service/CameraSinkStream.h"

#include "tests/support/clock/TestClock.h"
#include "camera-extension/contract/CameraErrors.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/camera/FakeCameraHosts.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>

namespace velmora {
namespace {

using namespace std::chrono_literals;

class SinkStreamTest : public ::testing::Test {
protected:
    TestClock clock;
    test::TemporaryDirectory stateFolder;
    std::shared_ptr<const CameraFormatList> formats = makeCameraFormatList();
    std::shared_ptr<CameraMetrics> metrics =
        std::make_shared<CameraMetrics>("bridge", stateFolder.path());
    std::shared_ptr<CameraSourceStream> source = std::make_shared<CameraSourceStream>(
        formats, std::make_shared<CameraMetrics>("bridge", stateFolder.path()), clock);
    std::shared_ptr<CameraSinkStream> sink = CameraSinkStream::make(formats, source, metrics, "bridge", clock);
    std::shared_ptr<test::FakeSinkHost> sinkHost = std::make_shared<test::FakeSinkHost>();
    std::shared_ptr<test::FakeSourceHost> sourceHost = std::make_shared<test::FakeSourceHost>();
    CameraClientRef producer = std::make_shared<CameraClient>(CameraClient{777, "producer"});

    void SetUp() override
    {
        sink->setHost(sinkHost);
        source->setHost(sourceHost);
        sinkHost->clients = {producer};
    }

    void start()
    {
        ASSERT_TRUE(sink->authorizedToStartStream(producer));
        ASSERT_TRUE(sink->startStream());
        settle();
    }

    // Lets every step the chain has queued so far run (each step queues at most one more).
    void settle()
    {
        for (int i = 0; i < 20; ++i) sink->drainConsumeQueue();
    }

    // Moves the clock in small steps so each timer's follow-ups run before the next one falls due.
    void advance(Clock::Duration total, Clock::Duration step = 1ms)
    {
        for (Clock::Duration done{0}; done < total; done += step) {
            clock.advance(step);
            settle();
        }
    }

    ConsumedBuffer frame(double ptsSeconds, int width = 1920, int height = 1080, PixelFormat format = PixelFormat::bgra,
                         std::uint64_t sequence = 0, Clock::Duration handedOverAgo = 0ms)
    {
        Attachments attachments{
            {frameNumberAttachment, std::int64_t(sequence + 1000)},
            {producerHostTimeAttachment, std::int64_t((clock.now() - handedOverAgo).time_since_epoch().count())}};
        const auto pts = ptsSeconds < -1e8 ? MediaTime::invalid() : MediaTime(std::int64_t(ptsSeconds * 600), 600);
        return ConsumedBuffer{SampleBuffer::makeImage(PixelBuffer::create(width, height, format),
                                                      SampleTiming{MediaTime(1, 30), pts, {}}, attachments),
                              sequence, std::nullopt};
    }

    std::vector<std::uint64_t> sentHostTimes()
    {
        std::vector<std::uint64_t> times;
        for (const auto& s : sourceHost->sentFrames()) times.push_back(s.hostTime);
        return times;
    }

    std::string state(const std::string& name)
    {
        metrics->flush();
        std::ifstream in(stateFolder.path() / ("bridge_" + name));
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
};

TEST_F(SinkStreamTest, FormatChangesFollowTheCaptureState)
{
    struct Case {
        bool consuming;
        std::int64_t index;
        std::optional<std::uint32_t> refusal;
    };
    const Case cases[] = {
        {false, 10, unsupportedOperationStatus}, {false, 4, std::nullopt}, {false, 0, std::nullopt},
        {true, 10, unsupportedOperationStatus},  {true, 1, illegalOperationStatus}, {true, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.consuming) start();
        auto result = sink->setStreamProperties({{StreamProperty::activeFormatIndex, c.index}});
        SCOPED_TRACE(::testing::Message() << "consuming=" << c.consuming << " index=" << c.index);
        if (c.refusal) {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, long(*c.refusal));
            if (*c.refusal == illegalOperationStatus) {
                EXPECT_EQ(result.error().message, stopCaptureBeforeChangingText);
            }
        } else {
            EXPECT_TRUE(result);
        }
    }
    EXPECT_EQ(sink->activeFormatIndex(), 0);
}

TEST_F(SinkStreamTest, PropertiesDescribeAThreeDeepQueueThatStartsWithOneBuffer)
{
    auto values = sink->streamProperties(CameraSinkStream::availableProperties());
    EXPECT_EQ(std::get<std::int64_t>(values.at(StreamProperty::sinkBufferQueueSize)), 3);
    EXPECT_EQ(std::get<std::int64_t>(values.at(StreamProperty::sinkBuffersRequiredForStartup)), 1);
    EXPECT_EQ(std::get<std::int64_t>(values.at(StreamProperty::sinkBufferUnderrunCount)), 0);
    EXPECT_EQ(std::get<std::int64_t>(values.at(StreamProperty::sinkEndOfData)), 0);
    EXPECT_EQ(std::get<MediaTime>(values.at(StreamProperty::frameDuration)), MediaTime(1, 30));
}

TEST_F(SinkStreamTest, StartHandsTheFormatToTheSourceAndStopFreesIt)
{
    ASSERT_TRUE(sink->setStreamProperties({{StreamProperty::activeFormatIndex, std::int64_t(8)}}));
    start();
    EXPECT_EQ(source->activeFormatIndex(), 8);
    EXPECT_EQ(source->producerFormatIndex(), 8);
    ASSERT_TRUE(sink->stopStream());
    EXPECT_FALSE(source->producerFormatIndex());
    EXPECT_EQ(state("extension_status"), "sink stopped");
}

TEST_F(SinkStreamTest, FramesAreDeliveredAtTheProducersPace)
{
    start();
    const double base = 5000.0; // the producer's clock base does not matter
    for (int i = 0; i < 5; ++i) sinkHost->push(frame(base + i / 30.0, 1920, 1080, PixelFormat::bgra, i));
    settle();
    advance(200ms);
    auto times = sentHostTimes();
    ASSERT_EQ(times.size(), 5u);
    for (std::size_t i = 1; i < times.size(); ++i) {
        const auto gap = std::int64_t(times[i] - times[i - 1]);
        // Paced from the first frame's hand-over; it went out at the next poll, up to 2 ms later.
        EXPECT_NEAR(double(gap), 1e9 / 30, 2.5e6) << i;
    }
    EXPECT_EQ(sinkHost->outputCount(), 5u);
}

// Counts the steps the sink posts to its chain loop.
class CountingChainLoop final : public SinkChainLoop {
public:
    explicit CountingChainLoop(Clock& clock) : inner_("counting-chain", clock) {}
    void runAt(Clock::TimePoint when, std::function<void()> step) override
    {
        ++steps;
        inner_.runAt(when, std::move(step));
    }
    void drain() override { inner_.drain(); }
    std::atomic<int> steps{0};

private:
    DispatchChainLoop inner_;
};

// A consumed frame used to hop onto the consume queue, and again through a timer, before its
// delivery: each hop a wake of another thread. Now the start, each answered request (the
// frame's delivery, or the next poll of an empty queue) and nothing else is a step.
TEST_F(SinkStreamTest, EachConsumedBufferIsOneStepOfTheChainLoop)
{
    auto counting = std::make_shared<CountingChainLoop>(clock);
    sink->setChainLoop(counting);
    for (int i = 0; i < 5; ++i) sinkHost->push(frame(i / 30.0, 1920, 1080, PixelFormat::bgra, i));
    start();
    advance(200ms);
    ASSERT_EQ(sentHostTimes().size(), 5u);
    EXPECT_EQ(counting->steps.load(), 1 + sinkHost->requestCount());
}

TEST_F(SinkStreamTest, JumpsAndLateFramesReanchor)
{
    struct Case {
        const char* name;
        double first, second;
        Clock::Duration waitBetween; // host time between taking the two frames
        Clock::Duration expectedGap;
    };
    const Case cases[] = {
        {"steady", 1.0, 1.0 + 1 / 30.0, 0ms, 33ms},
        {"backwards", 1.0, 0.5, 0ms, 0ms},
        {"repeat", 1.0, 1.0, 0ms, 0ms},
        {"jump forward", 1.0, 1.6, 0ms, 0ms},
        {"more than 0.1 s late", 1.0, 1.1, 250ms, 250ms},
        {"0.05 s late", 1.0, 1.1, 150ms, 150ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sourceHost->sent.clear();
        start();
        sinkHost->push(frame(c.first));
        settle();
        advance(c.waitBetween);
        sinkHost->push(frame(c.second));
        settle();
        advance(60ms);
        auto times = sentHostTimes();
        ASSERT_EQ(times.size(), 2u);
        const auto gap = std::chrono::nanoseconds(times[1] - times[0]);
        EXPECT_NEAR(double(gap.count()), double(std::chrono::nanoseconds(c.expectedGap).count()), 2.5e6);
        ASSERT_TRUE(sink->stopStream());
        settle();
    }
}

// The mapping used to be anchored when the sink took the first frame: a first frame that had
// waited in the queue delayed every later frame by as long, and kept the queue full.
TEST_F(SinkStreamTest, AFrameThatWaitedInTheQueueDoesNotDelayTheOnesAfterIt)
{
    start();
    sinkHost->push(frame(1.0, 1920, 1080, PixelFormat::bgra, 0, 80ms)); // handed over 80 ms ago
    settle();
    advance(3ms);
    // The next one was handed over a frame later than the first, 47 ms ago: it is due already.
    sinkHost->push(frame(1.0 + 1 / 30.0, 1920, 1080, PixelFormat::bgra, 1, 47ms));
    advance(3ms);
    auto times = sentHostTimes();
    ASSERT_EQ(times.size(), 2u);
    EXPECT_LE(double(times[1] - times[0]), 3e6); // at once, not a frame later
}

// A first frame handed over late (the producer still setting up its first buffer) used to
// hold every later frame back by as much for as long as the mapping held: a standing delay of
// a frame or two. After a second of frames that all came earlier, the mapping follows them.
// Frames handed over in bursts ahead of their time keep their pace.
TEST_F(SinkStreamTest, ALateAnchorStopsHoldingFramesBackWhileBurstsKeepTheirPace)
{
    struct Case {
        const char* name;
        // When frame i (i >= 1) is handed over, relative to the first frame's hand-over.
        std::function<Clock::Duration(int)> handOver;
        double lastFramesLatencyMs; // at most, for the last five frames
        int ticksPerFrame = 1;      // the producer's time stamps advance by this many 1/30 s
        int frames = 45;
    };
    const auto frameTime = [](int i) { return std::chrono::duration_cast<Clock::Duration>(std::chrono::nanoseconds(i * 1'000'000'000LL / 30)); };
    const Case cases[] = {
        // Every later frame comes 30 ms earlier than the first one's lateness implies.
        {"late first frame", [&](int i) { return frameTime(i) - 30ms; }, 3.0},
        // Three frames at once every 100 ms: each burst's first frame is on time, the other
        // two early; they must still go out a frame apart.
        {"bursts", [&](int i) { return frameTime(i - i % 3); }, 1000.0 * 2 / 30 + 3.0},
        // A producer that gets only every sixth frame through (its queue full, its buffers
        // busy): a second of its frames is six of them, and the fix must not wait for thirty.
        {"late first frame, five a second", [&](int i) { return frameTime(6 * i) - 30ms; }, 3.0, 6, 15},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sourceHost->sent.clear();
        start();
        const auto t0 = clock.now();
        std::vector<decltype(clock.now())> handedOver{t0};
        sinkHost->push(frame(1.0, 1920, 1080, PixelFormat::bgra, 0));
        settle();
        for (int i = 1; i < c.frames; ++i) {
            const auto due = t0 + c.handOver(i);
            while (clock.now() < due) advance(1ms);
            handedOver.push_back(clock.now());
            sinkHost->push(frame(1.0 + i * c.ticksPerFrame / 30.0, 1920, 1080, PixelFormat::bgra, std::uint64_t(i)));
            settle();
        }
        advance(200ms);
        auto times = sentHostTimes();
        ASSERT_EQ(times.size(), handedOver.size());
        for (std::size_t i = times.size() - 5; i < times.size(); ++i) {
            const double latencyMs = double(std::int64_t(times[i]) - handedOver[i].time_since_epoch().count()) / 1e6;
            EXPECT_LE(latencyMs, c.lastFramesLatencyMs) << "frame " << i;
            // A frame that found the queue empty goes out at the next 2 ms poll, and the test
            // hands frames over on whole milliseconds: a gap may be off by up to 3.5 ms, never
            // by a frame (a burst going out at once).
            EXPECT_NEAR(double(times[i] - times[i - 1]), c.ticksPerFrame * 1e9 / 30, 3.5e6) << "frame " << i;
        }
        ASSERT_TRUE(sink->stopStream());
        settle();
    }
}

// A producer held up for a while (its first frames at 2160p drawn into memory touched for the
// first time, or a stall on a busy machine) hands its frames over late, then catches up with
// the ticks it missed and goes on on time. A late frame re-anchored the mapping at its own
// hand-over, so once the producer was on time again every frame came well before the mapping
// said and was held back by the lateness (0.2 s at 2160p): the sink held one frame that long,
// the producer's three-deep queue filled and three ticks in seven were refused, until a whole
// second of early frames moved the mapping (two seconds in all). The producer here hands over
// only while its queue has room, as the service's queue takes it; once it is on time again
// every frame must get through and go out at its hand-over.
TEST_F(SinkStreamTest, AProducerBackOnTimeAfterAHoldUpLosesNoFrameAndIsNotHeldBack)
{
    struct Case {
        const char* name;
        std::function<Clock::Duration(int)> drawingTime; // of frame i
    };
    const Case cases[] = {
        {"slow first frames", [](int i) { return i < 8 ? 70ms : 2ms; }},
        {"held up once", [](int i) { return i == 20 ? 200ms : 2ms; }},
        {"held up twice", [](int i) { return i == 20 || i == 40 ? 150ms : 2ms; }},
    };
    const auto frameTime = [](int i) {
        return std::chrono::duration_cast<Clock::Duration>(std::chrono::nanoseconds(i * 1'000'000'000LL / 30));
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sourceHost->sent.clear();
        start();
        const auto t0 = clock.now();
        const int ticks = 90;
        std::vector<Clock::TimePoint> handedOver(ticks);
        std::vector<bool> refused(ticks, false), onTime(ticks, false);
        auto busyUntil = t0;
        for (int i = 0; i < ticks; ++i) {
            const auto due = t0 + frameTime(i);
            // Drawing starts at the tick or when the previous frame is done, whichever is later.
            const auto done = std::max(due, busyUntil) + c.drawingTime(i);
            while (clock.now() < done) advance(1ms);
            busyUntil = clock.now();
            handedOver[std::size_t(i)] = clock.now();
            onTime[std::size_t(i)] = clock.now() - due <= 3ms;
            bool full;
            {
                std::lock_guard lock(sinkHost->mutex);
                full = int(sinkHost->queue.size()) >= CameraSinkStream::bufferQueueSize;
            }
            if (full) {
                refused[std::size_t(i)] = true;
                continue;
            }
            // The producer stamps its tick, as the app and the benchmark do.
            sinkHost->push(frame(i / 30.0, 1920, 1080, PixelFormat::bgra, std::uint64_t(i), 0ms));
            settle();
        }
        advance(300ms);
        std::map<int, Clock::TimePoint> sentAt;
        for (const auto& sent : sourceHost->sentFrames()) {
            const auto number = std::get<std::int64_t>(sent.buffer->attachments().at(frameNumberAttachment)) - 1000;
            sentAt[int(number)] = Clock::TimePoint(std::chrono::nanoseconds(sent.hostTime));
        }
        // Once the producer is on time again every frame gets through: the first one may still
        // find the queue full of the frames it caught up with, the next three wait behind them
        // (never longer than the queue covers); from then on every frame goes out at its
        // hand-over.
        int lastLate = 0;
        for (int i = 0; i < ticks; ++i) {
            if (!onTime[std::size_t(i)]) lastLate = i;
        }
        ASSERT_LT(lastLate, ticks - 30);
        for (int i = lastLate + 2; i < ticks; ++i) {
            ASSERT_FALSE(refused[std::size_t(i)]) << "tick " << i;
            ASSERT_TRUE(sentAt.count(i)) << "tick " << i;
            const double latencyMs = double((sentAt[i] - handedOver[std::size_t(i)]).count()) / 1e6;
            EXPECT_LE(latencyMs, i <= lastLate + 4 ? 1000.0 * CameraSinkStream::bufferQueueSize / 30 : 3.0)
                << "tick " << i;
        }
        ASSERT_TRUE(sink->stopStream());
        settle();
    }
}

TEST_F(SinkStreamTest, AFrameWithoutATimeIsDeliveredAtOnceAndLeavesTheAnchor)
{
    start();
    sinkHost->push(frame(2.0));
    sinkHost->push(frame(-1e9)); // no time at all
    sinkHost->push(frame(-0.5)); // negative
    sinkHost->push(frame(2.0 + 2 / 30.0));
    settle();
    advance(100ms);
    auto times = sentHostTimes();
    ASSERT_EQ(times.size(), 4u);
    EXPECT_EQ(times[1], times[0]);
    EXPECT_EQ(times[2], times[0]);
    EXPECT_NEAR(double(times[3] - times[0]), 2e9 / 30, 2.5e6); // still paced from the first frame
}

// A frame in another pixel format used to be passed on as if it matched.
TEST_F(SinkStreamTest, FramesNotMatchingTheActiveFormatAreDroppedAndCounted)
{
    start();
    sinkHost->push(frame(1.0, 1280, 720)); // another size
    sinkHost->push(frame(1.0, 1920, 1080, PixelFormat::p010VideoRange)); // same size, another pixel format
    sinkHost->push(frame(1.0, 1920, 1080));
    settle();
    advance(10ms);
    EXPECT_EQ(sourceHost->sentFrames().size(), 1u);
    EXPECT_EQ(sink->droppedFrames(), 2u);
    EXPECT_EQ(sink->receivedFrames(), 1u);
    EXPECT_EQ(state("frames_dropped"), "2");
    EXPECT_EQ(state("frames_received"), "1");
}

// While the camera's clients read NV12, the producer draws NV12 into the buffers the node lends:
// those frames are the active BGRA format's and go on to the source.
TEST_F(SinkStreamTest, FramesDrawnInTheNV12TheClientsReadGoOn)
{
    start();
    sinkHost->push(frame(1.0, 1920, 1080, PixelFormat::nv12VideoRange));
    sinkHost->push(frame(1.0 + 1 / 30.0, 1920, 1080, PixelFormat::nv12FullRange)); // not what the node lends
    settle();
    advance(100ms);
    ASSERT_EQ(sourceHost->sentFrames().size(), 1u);
    EXPECT_EQ(sourceHost->sentFrames()[0].buffer->imageBuffer()->format(), PixelFormat::nv12VideoRange);
    EXPECT_EQ(sink->droppedFrames(), 1u);
}

// The reported latency and frame number used to be 0 whatever happened.
TEST_F(SinkStreamTest, MetricsMeasureLatencyFromHandOverAndKeepTheFrameNumber)
{
    start();
    sinkHost->push(frame(1.0, 1920, 1080, PixelFormat::bgra, 41));
    settle();
    advance(5ms);
    EXPECT_EQ(state("last_frame_number"), "1041");
    EXPECT_EQ(state("latency_average_ms"), "2.000000"); // it waited for the next poll, 2 ms on
    // The next frame was handed over 12 ms before the sink took it.
    // A jump in its time stamp, so it goes out as soon as the sink takes it.
    sinkHost->push(frame(3.0, 1920, 1080, PixelFormat::bgra, 42, 12ms));
    advance(5ms);
    EXPECT_EQ(state("last_frame_number"), "1042");
    EXPECT_EQ(state("latency_average_ms"), "7.500000"); // (2 + 12 + 1) / 2: the poll came 1 ms after
}

// Failed consumes used to be retried at once, for ever.
TEST_F(SinkStreamTest, FailedConsumesBackOffAndEndWhenTheProducerIsGone)
{
    start();
    const int before = sinkHost->requestCount();
    for (int i = 0; i < 6; ++i) {
        sinkHost->push(ConsumedBuffer{nullptr, 0, Error{"test", 1, "queue failed"}});
    }
    settle();
    advance(200ms);
    // 2 + 4 + 8 + 16 + 32 + 64 ms of back-off: six failures take about 126 ms, not six polls in a row.
    const int duringBackOff = sinkHost->requestCount() - before;
    EXPECT_LE(duringBackOff, 6 + 200 / 2);
    EXPECT_EQ(state("extension_status"), "consume error: queue failed");

    sinkHost->push(ConsumedBuffer{nullptr, 0, Error{"test", 2, "The producer left."}, true});
    advance(20ms);
    const int afterGone = sinkHost->requestCount();
    advance(100ms);
    EXPECT_EQ(sinkHost->requestCount(), afterGone); // the chain ended
}

TEST_F(SinkStreamTest, EmptyQueuePollsEveryTwoMilliseconds)
{
    start();
    const int before = sinkHost->requestCount();
    advance(100ms);
    const int polls = sinkHost->requestCount() - before;
    EXPECT_GE(polls, 45);
    EXPECT_LE(polls, 51);
    EXPECT_EQ(state("extension_status"), "sink waiting for buffers polls=1");
}

// After a stop and a start, a delivery queued by the first start used to run beside the
// second start's chain, so two requests were outstanding.
TEST_F(SinkStreamTest, ARestartLeavesOneChain)
{
    start();
    sinkHost->push(frame(1.0));
    sinkHost->push(frame(1.0 + 1 / 30.0)); // its delivery waits 33 ms
    advance(3ms);
    ASSERT_EQ(sourceHost->sentFrames().size(), 1u);
    ASSERT_TRUE(sink->stopStream());
    ASSERT_TRUE(sink->startStream());
    settle();
    const int before = sinkHost->requestCount();
    advance(100ms);
    const int polls = sinkHost->requestCount() - before;
    EXPECT_LE(polls, 51); // one chain polling every 2 ms, not two
    EXPECT_EQ(sourceHost->sentFrames().size(), 1u); // the stale delivery was dropped
}

TEST_F(SinkStreamTest, ASecondStartChangesNothingAndAStopForgetsTheClient)
{
    start();
    sinkHost->push(frame(1.0));
    settle();
    advance(5ms);
    EXPECT_EQ(state("frames_received"), "1");
    ASSERT_TRUE(sink->startStream());
    settle();
    EXPECT_EQ(state("frames_received"), "1"); // no reset
    ASSERT_TRUE(sink->stopStream());
    auto other = std::make_shared<CameraClient>(CameraClient{888, "other"});
    sinkHost->clients = {other};
    ASSERT_TRUE(sink->startStream()); // picks the first streaming client again
    sinkHost->push(frame(3.0));
    settle();
    advance(5ms);
    source->resetTimeline();
    clock.advance(1s);
    sinkHost->push(frame(3.1));
    advance(5ms);
    EXPECT_NE(source->timelineValue().find("\"producerPID\":888"), std::string::npos) << source->timelineValue();
}

} // namespace
} // namespace velmora
