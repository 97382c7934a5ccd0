/*
 * Checks when a camera output hands its frames to the sink: at once, after a delay that follows
 * the sound held in the microphone's ring, or at a release time given with the frame. Frames pass
 * from send() through the output's queue into a fake sink, whose enqueued list the tests inspect.
 * The ring file's indices are set by hand to imitate a reader, and a test clock drives the
 * sampling and release timers. Because the output works on its queue, delayedFrameCount() is
 * called after a send or a clock move to wait for it. Pixel formats, borrowed buffers, errors and
 * the heartbeat file are covered too.
 */
#include "Velmora/avfeed/VelmoraCameraOutput.h"
#include "Velmora/avfeed/VelmoraOndraHeartbeatPublisher.h"
#include "tests/support/clock/TestClock.h"
#include "tests/avfeed/AudioRingFile.h"
#include "tests/avfeed/FakeCameraSink.h"
#include "tests/avfeed/FakeVirtualDevices.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>

namespace velmora {
namespace {

using test::FakeCameraSink;

// Each call makes a new buffer, so comparing pointers tells one frame from another.
PixelBufferRef bgraFrame(int width = 1280, int height = 720)
{
    return PixelBuffer::create(width, height, PixelFormat::bgra);
}

// Holds what the outputs of a test share: the sink, the ring file, the heartbeat and the clock.
// The folder is declared first because the ring file is created inside it.
class VelmoraCameraOutputTest : public ::testing::Test {
protected:
    VelmoraCameraOutputTest()
    {
        devices.publishCompatibilityDevices();
        heartbeat = VelmoraOndraHeartbeatPublisher::make(folder.path(), clock);
    }

    // Outputs made here feed the same fake sink, so sent() counts the frames of all of them
    // together. The heartbeat is passed as a bare pointer; the fixture owns it and outlives the
    // outputs.
    std::shared_ptr<VelmoraCameraOutput> makeOutput(VelmoraCameraDestination destination = VelmoraCameraDestination::compatibility)
    {
        VelmoraCameraOutput::Environment environment;
        environment.clock = &clock;
        environment.connector = FakeCameraSink::connector(sink);
        const auto path = ring.path();
        environment.ringPath = [path] { return std::optional(path); };
        environment.heartbeat = heartbeat.get();
        return VelmoraCameraOutput::make(destination, environment);
    }

    // Moves the clock in steps of the release timer, letting the output's queue run each time;
    // while `reading`, the microphone's reader consumes the ring as fast as it is written.
    void step(VelmoraCameraOutput& output, int milliseconds, bool reading = true)
    {
        for (int i = 0; i < milliseconds; i += 2) {
            if (reading) {
                // 96 frames are 2 ms at 48 kHz, so the reader moves at real-time speed. The write
                // index stays `held` frames ahead, which keeps the ring's level constant. Without
                // reading, the indices stand still and the reader looks stopped.
                readIndex += 96;
                ring.setIndices(readIndex + held, readIndex);
            }
            clock.advance(std::chrono::milliseconds(2));
            output.delayedFrameCount(); // waits for the queue
        }
    }

    // One frame, waiting until the output has taken it.
    void sendNow(VelmoraCameraOutput& output, PixelBufferRef frame = nullptr)
    {
        // Sends without a stream time or a release time, so the ring alone decides the delay.
        output.send(frame ? std::move(frame) : bgraFrame(), MediaTime::invalid());
        output.delayedFrameCount();
    }

    std::size_t sent()
    {
        std::lock_guard lock(sink->mutex);
        return sink->enqueued.size();
    }

    test::TemporaryDirectory folder;
    TestClock clock;
    test::InstalledFakeDevices devices;
    std::shared_ptr<FakeCameraSink::Shared> sink = std::make_shared<FakeCameraSink::Shared>();
    test::AudioRingFile ring{folder / "ring.bin"};
    std::shared_ptr<VelmoraOndraHeartbeatPublisher> heartbeat;
    // Carried on from step to step and from case to case, so the reader never jumps backwards.
    std::uint64_t readIndex = 1000;
    std::uint64_t held = 4800; // frames between the indices: 0.1 s
};

TEST_F(VelmoraCameraOutputTest, WithoutAReaderFramesGoStraightThroughStampedWithTheHostClock)
{
    auto output = makeOutput();
    output->send(bgraFrame(), MediaTime(1, 1)); // not connected: dropped
    EXPECT_EQ(output->delayedFrameCount(), 0);
    EXPECT_EQ(sent(), 0u);

    ASSERT_TRUE(output->connectAndWait(bgraFrame()).ok());
    // A zero or negative part makes a rate unusable. The duration of 1/30 checked below shows that
    // neither bad call replaced the good one.
    output->setFrameRate(0, 1); // ignored
    output->setFrameRate(30, 1);
    output->setFrameRate(30, -1); // ignored
    auto picture = bgraFrame();
    output->send(picture, MediaTime(5, 1));
    EXPECT_EQ(output->delayedFrameCount(), 0);
    ASSERT_EQ(sent(), 1u);
    const auto& sample = sink->enqueued[0];
    EXPECT_EQ(sample->imageBuffer(), picture) << "BGRA passes without a copy";
    EXPECT_EQ(sample->duration(), MediaTime(1, 30));
    // The stamp is the clock's time at sending, not the 5 s given with the frame.
    EXPECT_DOUBLE_EQ(sample->presentationTimeStamp().seconds(),
                     std::chrono::duration<double>(clock.now().time_since_epoch()).count());
    output->stop();
}

TEST_F(VelmoraCameraOutputTest, FramesWaitForTheSoundTheRingHolds)
{
    ASSERT_TRUE(ring.ok());
    auto output = makeOutput();
    ASSERT_TRUE(output->connectAndWait(bgraFrame()).ok());
    // A level alone does not show that anybody reads. The output needs a second sampling with a
    // moved read index before it delays frames.
    ring.setIndices(readIndex + held, readIndex);
    sendNow(*output);
    EXPECT_EQ(sent(), 1u) << "the first sampling only notes the read index";
    step(*output, 20);

    // The ring holds 0.1 s; the delay rises by half the distance at each sampling, 20 ms apart.
    sendNow(*output);
    // 4800 frames at 48 kHz are 0.1 s. From 0 the delay goes half way to 0.05, then to 0.075 and
    // 0.0875, nearing 0.1 from below.
    EXPECT_NEAR(output->currentDelay(), 0.05, 1e-9);
    EXPECT_EQ(output->delayedFrameCount(), 1);
    step(*output, 20);
    EXPECT_NEAR(output->currentDelay(), 0.075, 1e-9);
    step(*output, 20);
    EXPECT_NEAR(output->currentDelay(), 0.0875, 1e-9);
    EXPECT_EQ(output->delayedFrameCount(), 1) << "held back while the sound is in the ring";
    // The frame has now waited 100 ms in all, the length of the sound in the ring, which the delay
    // has not quite reached.
    step(*output, 60);
    EXPECT_EQ(output->delayedFrameCount(), 0);
    EXPECT_EQ(sent(), 2u);

    // The reader stops: 0.25 s later the delay is 0 and frames pass at once.
    sendNow(*output);
    EXPECT_EQ(output->delayedFrameCount(), 1);
    // 300 ms with still indices is more than the 0.25 s after which the reader counts as stopped,
    // so the waiting frame is let go.
    step(*output, 300, false);
    EXPECT_EQ(sent(), 3u);
    sendNow(*output);
    EXPECT_EQ(output->delayedFrameCount(), 0);
    // Exactly 0, not a small rest: without a reader the delay is dropped outright instead of
    // falling step by step.
    EXPECT_EQ(output->currentDelay(), 0.0);
    EXPECT_EQ(sent(), 4u);
    output->stop();
}

// A frame whose owner knows when the sound of its stream time leaves waits until then, not by
// the ring's level (which cannot see sound that arrives after its picture), and never more than
// half a second.
TEST_F(VelmoraCameraOutputTest, AFrameWithAReleaseTimeWaitsForItInsteadOfTheRing)
{
    // releaseIn may be negative for a time already past. releasedAfter is the wait expected on the
    // test clock.
    struct Case {
        const char* name;
        double releaseIn;  // seconds after sending
        int releasedAfter; // milliseconds
    };
    const Case cases[] = {
        {"sooner than the ring's delay", 0.03, 30},
        {"later than the ring's delay", 0.2, 200},
        {"past", -0.1, 0},
        {"beyond the cap", 2.0, 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The sink lives as long as the fixture, so frames from the previous case would spoil the
        // counts below.
        sink->enqueued.clear();
        auto output = makeOutput();
        ASSERT_TRUE(output->connectAndWait(bgraFrame()).ok());
        ring.setIndices(readIndex + held, readIndex);
        sendNow(*output);
        step(*output, 20);
        sendNow(*output);
        // Long enough for the second frame to leave as well, so the frame under test is the third.
        step(*output, 100); // the ring's delay is near 0.1 s by now
        ASSERT_GT(output->currentDelay(), 0.08);
        ASSERT_EQ(sent(), 2u);
        const double now = std::chrono::duration<double>(clock.now().time_since_epoch()).count();
        // The release time is absolute, in seconds on the clock's scale, not a wait counted from
        // now.
        output->send(bgraFrame(), MediaTime::invalid(), now + c.releaseIn);
        output->delayedFrameCount();
        int waited = 0;
        // Ends after 600 ms even if the frame never leaves, so a failure shows as a wrong wait and
        // not as a hang. That is beyond the longest expected wait, the cap of 500 ms.
        while (sent() < 3 && waited < 600) {
            step(*output, 2);
            waited += 2;
        }
        EXPECT_NEAR(waited, c.releasedAfter, 2) << "one tick of the release timer either way";
        output->stop();
    }
}

TEST_F(VelmoraCameraOutputTest, LatencyIsCappedAndFallsSlowly)
{
    auto output = makeOutput();
    ASSERT_TRUE(output->connectAndWait(bgraFrame()).ok());
    // The cap applies before the halving: 24000 frames are 0.5 s, so the first rise gives 0.25,
    // where 30000 frames would give 0.3125.
    held = 30000; // more than the ring holds: counts as 24000 frames, 0.5 s
    ring.setIndices(readIndex + held, readIndex);
    sendNow(*output);
    step(*output, 20);
    sendNow(*output);
    EXPECT_NEAR(output->currentDelay(), 0.25, 1e-9);

    // Write index behind the read index: no frames; the delay falls by 12 % of the distance.
    readIndex += 96;
    ring.setIndices(readIndex - 10, readIndex);
    clock.advance(std::chrono::milliseconds(20));
    output->delayedFrameCount();
    EXPECT_NEAR(output->currentDelay(), 0.25 * 0.88, 1e-9);
    output->stop();
}

TEST_F(VelmoraCameraOutputTest, AtMost36FramesWait)
{
    auto output = makeOutput();
    ASSERT_TRUE(output->connectAndWait(bgraFrame()).ok());
    ring.setIndices(readIndex + held, readIndex);
    sendNow(*output);
    step(*output, 20);
    // The clock stands still during the loop, so no frame falls due and the 40 frames run into the
    // limit.
    for (int i = 0; i < 40; ++i) sendNow(*output);
    EXPECT_EQ(output->delayedFrameCount(), VelmoraCameraOutput::maxDelayedFrames);
    output->stop();
}

TEST_F(VelmoraCameraOutputTest, FramesDueTogetherCollapseToTheNewest)
{
    auto output = makeOutput();
    ASSERT_TRUE(output->connectAndWait(bgraFrame()).ok());
    {
        std::lock_guard lock(sink->mutex);
        // A full sink makes the output keep frames that are already due, which is how several come
        // to wait together.
        sink->queued = sink->capacity; // the sink is busy
    }
    std::vector<PixelBufferRef> frames;
    for (int i = 0; i < 3; ++i) {
        frames.push_back(bgraFrame());
        output->send(frames.back(), MediaTime::invalid());
    }
    // No delay applies, so the three frames are due at the same moment and only one is kept.
    EXPECT_EQ(output->delayedFrameCount(), 1);
    EXPECT_EQ(sent(), 0u);
    {
        std::lock_guard lock(sink->mutex);
        sink->queued = 0;
    }
    // One tick of the release timer is enough to retry once the sink has room.
    step(*output, 2, false);
    ASSERT_EQ(sent(), 1u);
    EXPECT_EQ(sink->enqueued[0]->imageBuffer(), frames.back());
    output->stop();
}

// A frame drawn in a buffer the sink lent (NV12 while the camera's readers read NV12) goes as
// it is, and the output keeps no hold on it once the sink has it: the sink lends it again only
// after everyone let go. A picture of the same layout from elsewhere is still converted.
TEST_F(VelmoraCameraOutputTest, FramesDrawnInTheSinksBuffersGoAsTheyAreAndAreNotHeld)
{
    auto output = makeOutput();
    EXPECT_FALSE(output->drawsAlso(PixelFormat::nv12VideoRange).ok()) << "no sink yet";
    EXPECT_EQ(output->makePixelBuffer(1280, 720, PixelFormat::nv12VideoRange), nullptr);
    // Connecting without a first picture is allowed, and it keeps the sink's list clear of any
    // other buffer.
    ASSERT_TRUE(output->connectAndWait(nullptr).ok());
    ASSERT_TRUE(output->drawsAlso(PixelFormat::nv12VideoRange).ok());
    {
        std::lock_guard lock(sink->mutex);
        EXPECT_EQ(sink->drawsRequests, std::vector<PixelFormat>{PixelFormat::nv12VideoRange});
        // The test plays the sink's part here: asking for a format is only a request, and the sink
        // decides what it lends.
        sink->lent = PixelFormat::nv12VideoRange;
    }
    EXPECT_EQ(output->lentPixelFormat(), PixelFormat::nv12VideoRange);
    auto lent = output->makePixelBuffer(1280, 720, PixelFormat::nv12VideoRange);
    ASSERT_TRUE(lent);
    // A weak pointer watches the buffer without keeping it alive, and the move below gives up the
    // test's own reference.
    std::weak_ptr<PixelBuffer> watched = lent;
    sendNow(*output, std::move(lent));
    ASSERT_EQ(sent(), 1u);
    EXPECT_EQ(sink->enqueued[0]->imageBuffer(), watched.lock());
    // Drops the sink's sample. Any reference still left would then be the output's.
    sink->enqueued.clear();
    EXPECT_TRUE(watched.expired()) << "the output still holds the sink's buffer";

    {
        std::lock_guard lock(sink->mutex);
        sink->queued = 0;
    }
    // Same size and format as the lent buffer, but not made by the sink, so the layout alone must
    // not let it through unconverted.
    auto decoded = PixelBuffer::create(1280, 720, PixelFormat::nv12VideoRange);
    sendNow(*output, decoded);
    ASSERT_EQ(sent(), 1u);
    EXPECT_EQ(sink->enqueued[0]->imageBuffer()->format(), PixelFormat::bgra);
    output->stop();
    EXPECT_EQ(output->lentPixelFormat(), std::nullopt) << "stopped";
}

TEST_F(VelmoraCameraOutputTest, OtherPixelFormatsAreConvertedOnceAndTheAuditSaysSo)
{
    test::LogCapture log;
    auto output = makeOutput();
    ASSERT_TRUE(output->connectAndWait(nullptr).ok());
    auto nv12 = PixelBuffer::create(1280, 720, PixelFormat::nv12VideoRange);
    output->send(nv12, MediaTime::invalid());
    output->delayedFrameCount();
    ASSERT_EQ(sent(), 1u);
    EXPECT_NE(sink->enqueued[0]->imageBuffer(), nv12);
    EXPECT_EQ(sink->enqueued[0]->imageBuffer()->format(), PixelFormat::bgra);
    auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    // Matches by prefix, so a second audit line with different wording would be counted too.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("[PipelineAudit][VelmoraAV]", 0) == 0; }),
              1);
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[PipelineAudit][VelmoraAV] destination=compatibility sameBuffer=false videoPath=one "
                        "libswscale conversion"),
              lines.end());
    output->stop();
}

TEST_F(VelmoraCameraOutputTest, SendErrorsAreLoggedAndTheNextFrameIsTried)
{
    test::LogCapture log;
    auto output = makeOutput();
    ASSERT_TRUE(output->connectAndWait(bgraFrame()).ok());
    // The sink stays connected and turns down frames only, so the next frame can succeed without a
    // new connection.
    sink->refuseEnqueue = Error{"io.velmora.camera-sink", 6, "bad frame"};
    sendNow(*output);
    output->delayedFrameCount();
    sink->refuseEnqueue.reset();
    sendNow(*output);
    output->delayedFrameCount();
    // Counts accepted frames only; the refused one is not sent again.
    EXPECT_EQ(sent(), 1u);
    auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "[VelmoraCameraOutput:compatibility] frame send failed: Velmora Camera sink refused the "
                        "frame: bad frame"),
              lines.end());
    output->stop();
}

TEST_F(VelmoraCameraOutputTest, HeartbeatFollowsProgramOutputsOnly)
{
    // The fixture publishes the compatibility devices, so the program camera has to be added for
    // its output to find it.
    devices.directory->cameras.push_back({50, "B53D63B2-8D34-4F60-B912-6454E5F4EA14", std::nullopt, false});
    const auto file = folder / VelmoraOndraHeartbeatPublisher::fileName;
    // Flushes first, so that a pending write or removal has reached the disk. "(none)" stands for
    // a file that cannot be opened, which keeps it apart from an empty one.
    auto read = [&] {
        heartbeat->flush();
        std::ifstream in(file);
        if (!in) return std::string("(none)");
        return std::string(std::istreambuf_iterator<char>(in), {});
    };

    auto never = makeOutput(VelmoraCameraDestination::program);
    never->stop(); // never connected: the heartbeat is not told
    EXPECT_EQ(read(), "(none)");

    // Connects and sends a frame like a program output would, yet the heartbeat file must not
    // appear. It stays connected to the end, so the later changes come from the program output.
    auto compatibility = makeOutput();
    ASSERT_TRUE(compatibility->connectAndWait(bgraFrame()).ok());
    compatibility->send(bgraFrame(), MediaTime::invalid());
    compatibility->delayedFrameCount();
    EXPECT_EQ(read(), "(none)");

    auto program = makeOutput(VelmoraCameraDestination::program);
    sink->refuseConnect.reset();
    ASSERT_TRUE(program->connectAndWait(bgraFrame()).ok());
    // Connected but without a frame yet, the state is idle; the first frame turns it to active,
    // and stopping removes the file.
    EXPECT_EQ(read(), "1|idle|idle\n");
    program->send(bgraFrame(), MediaTime::invalid());
    program->delayedFrameCount();
    EXPECT_EQ(read(), "1|active|idle\n");
    program->stop();
    EXPECT_EQ(read(), "(none)");
    compatibility->stop();
}

} // namespace
} // namespace velmora
