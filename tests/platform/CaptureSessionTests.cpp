/*
 * Drives capture outputs and sessions against a fake device provider, so frames, formats and
 * stream failures come when a test asks for them. The output tests hand pictures straight to a
 * video output and look at what its delegate gets on a dispatch queue. The session tests change
 * inputs, outputs and formats and compare the provider's open streams after each step. Delegates
 * run on another thread, so results are read only after an empty sync() on their queue; stream
 * statuses wait until the main queue is drained.
 */
#include "Velmora/platform/CaptureSession.h"
#include "base/DispatchQueue.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"

#include <gtest/gtest.h>

#include <future>

namespace velmora {
namespace {

using testing::FakeCaptureDeviceProvider;
using F = FakeCaptureDeviceProvider;

// Makes a 4x2 NV12 picture shown at n/30 s. The first luma row is 0 1 2 3 and the chroma row holds
// two different pairs, so a change of left and right shows in both planes.
SampleBufferRef picture(std::int64_t n)
{
    auto image = PixelBuffer::create(4, 2, PixelFormat::nv12VideoRange);
    for (int x = 0; x < 4; ++x) image->plane(0).data[x] = static_cast<std::uint8_t>(x);
    image->plane(1).data[0] = 10; // Cb of the left pair
    image->plane(1).data[1] = 11;
    image->plane(1).data[2] = 20; // right pair
    image->plane(1).data[3] = 21;
    return SampleBuffer::makeImage(image, {MediaTime{1, 30}, MediaTime{n, 30}, MediaTime::invalid()});
}

// With the delegate's queue blocked, the output lets 8 buffers wait and discards the rest: of 20
// delivered, 8 arrive later and 12 are counted as dropped. The limit is on buffers waiting, so it
// frees up again once the delegate has run.
TEST(CaptureOutput, AStalledDelegateCostsCountedDropsNotMemory)
{
    std::vector<std::string> lines;
    std::mutex linesMutex;
    // The sink may be called from a thread other than the test's, so the lines are kept under a
    // mutex.
    log::setSink([&](log::Stream, std::string_view l) {
        std::lock_guard lock(linesMutex);
        lines.emplace_back(l);
    });
    DispatchQueue queue("test.delegate");
    auto output = std::make_shared<CaptureVideoDataOutput>();
    std::atomic<int> delivered{0};
    output->setSampleBufferDelegate([&](CaptureOutput&, const SampleBufferRef&) { ++delivered; }, queue);
    // The block on the queue captures the future by copy, which a plain std::future does not
    // allow; share() gives one that can be copied.
    std::promise<void> release;
    auto released = release.get_future().share();
    // This must be queued before the first deliver(), or the delegate could use up buffers during
    // the loop and the counts would depend on timing.
    queue.async([released] { released.wait(); }); // the consumer stalls
    for (int n = 0; n < 20; ++n) output->deliver(picture(n));
    release.set_value();
    // Returns once the blocks queued before it have run, so the count read next is final.
    queue.sync([] {});
    EXPECT_EQ(delivered.load(), 8);
    EXPECT_EQ(output->droppedBuffers(), 12u);
    {
        std::lock_guard lock(linesMutex);
        ASSERT_EQ(lines.size(), 1u); // one line, not one per drop
        // The line speaks of 1 buffer because it is written at the first drop; the 11 drops after
        // it add no line.
        EXPECT_EQ(lines[0], "[CaptureVideoDataOutput] consumer is too slow, discarded 1 buffers");
    }
    // Slots come back: the next buffer goes through.
    output->deliver(picture(21));
    queue.sync([] {});
    EXPECT_EQ(delivered.load(), 9);
    // The sink refers to this test's local lines and mutex, so it is taken away before they go out
    // of scope.
    log::setSink({});
}

// Mirroring reverses single luma bytes but moves chroma by whole pairs. Luma 0 1 2 3 becomes 3 2 1
// 0, while chroma 10 11 20 21 becomes 20 21 10 11; a plain byte reversal would give 21 20 11 10
// and swap Cb with Cr. The time stamp stays that of the source picture.
TEST(CaptureOutput, MirroredConnectionFlipsThePicture)
{
    DispatchQueue queue("test.delegate");
    auto output = std::make_shared<CaptureVideoDataOutput>();
    output->setConnection(CaptureVideoDataOutput::Connection{true, false, true});
    SampleBufferRef got;
    output->setSampleBufferDelegate([&](CaptureOutput&, const SampleBufferRef& b) { got = b; }, queue);
    output->deliver(picture(3));
    // got is written on the delegate's queue; waiting here makes it ready to read on this thread.
    queue.sync([] {});
    ASSERT_TRUE(got);
    const auto& y = got->imageBuffer()->plane(0);
    EXPECT_EQ((std::vector<int>{y.data[0], y.data[1], y.data[2], y.data[3]}), (std::vector<int>{3, 2, 1, 0}));
    const auto& c = got->imageBuffer()->plane(1);
    EXPECT_EQ((std::vector<int>{c.data[0], c.data[1], c.data[2], c.data[3]}), (std::vector<int>{20, 21, 10, 11}));
    EXPECT_EQ(got->presentationTimeStamp(), (MediaTime{3, 30}));
}

// A stream is open only while the session runs and has both an input and something that consumes
// its media type. The test adds and removes one of these at a time and checks the provider's list
// after each.
TEST(CaptureSession, StreamsFollowInputsOutputsAndFormatChanges)
{
    auto provider = std::make_shared<F>();
    auto camera = F::camera("cam", "Cam", CaptureDevicePosition::back, CaptureDeviceType::externalCamera,
                            {F::format(1280, 720, {{1, 30}}), F::format(640, 360, {{1, 60}})});
    auto mic = F::microphone("mic", "Mic");
    auto session = CaptureSession::make(provider);
    auto camInput = *CaptureDeviceInput::make(*provider, camera);
    session->beginConfiguration();
    session->addInput(camInput);
    session->addInput(*CaptureDeviceInput::make(*provider, mic));
    EXPECT_FALSE(session->canAddInput(*CaptureDeviceInput::make(*provider, camera))); // one camera
    session->commitConfiguration();
    session->startRunning();
    EXPECT_TRUE(provider->openStreams().empty()); // nothing consumes yet

    auto video = std::make_shared<CaptureVideoDataOutput>();
    session->addOutput(video);
    // The microphone is an input too, but no audio output has been added, so only the camera
    // opens.
    EXPECT_EQ(provider->openStreams(), (std::vector<std::string>{"cam"}));
    EXPECT_TRUE(video->connection());
    auto other = CaptureSession::make(provider);
    EXPECT_FALSE(other->canAddOutput(video)); // on one session at a time

    // A new active format or rate reopens the camera's stream with it.
    ASSERT_TRUE(camera->lockForConfiguration());
    camera->setActiveFormat(camera->formats()[1]);
    camera->setActiveVideoMinFrameDuration({1, 60});
    camera->unlockForConfiguration();
    auto opens = provider->videoOpens();
    // One open came from adding the output and one from the change: the format and the frame
    // duration set under one lock lead to a single reopening that carries both.
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[1].format.width, 640);
    EXPECT_EQ(opens[1].frameDuration, (MediaTime{1, 60}));

    session->addOutput(std::make_shared<CaptureAudioDataOutput>());
    EXPECT_EQ(provider->openStreams().size(), 2u);
    session->removeInput(camInput);
    // Removing the input also takes the video output's connection away, while the microphone's
    // stream goes on.
    EXPECT_FALSE(video->connection());
    EXPECT_EQ(provider->openStreams(), (std::vector<std::string>{"mic"}));
    session->stopRunning();
    EXPECT_TRUE(provider->openStreams().empty());
}

// Races start, stop and destruction of sessions against a thread that pushes pictures without
// pause. A session destroyed while running has to close its stream itself, which the last check
// shows.
TEST(CaptureSession, StartStopLoopsWhileStreamsDeliver)
{
    auto provider = std::make_shared<F>();
    auto camera = F::camera("cam", "Cam", CaptureDevicePosition::back, CaptureDeviceType::externalCamera);
    DispatchQueue queue("test.delegate");
    std::atomic<bool> running{true};
    std::thread feeder([&] {
        for (std::int64_t n = 0; running; ++n) provider->push("cam", picture(n));
    });
    for (int i = 0; i < 100; ++i) {
        auto session = CaptureSession::make(provider);
        session->addInput(*CaptureDeviceInput::make(*provider, camera));
        auto output = std::make_shared<CaptureVideoDataOutput>();
        output->setSampleBufferDelegate([](CaptureOutput&, const SampleBufferRef&) {}, queue);
        session->addOutput(output);
        session->startRunning();
        session->stopRunning();
        // Odd rounds start again and then leave the scope without stopRunning(), so 50 of the 100
        // sessions end while running.
        if (i % 2) session->startRunning(); // half the sessions are dropped while running
    }
    running = false;
    // The feeder uses the provider and the running flag by reference, so it is joined before
    // either goes away.
    feeder.join();
    queue.sync([] {});
    EXPECT_TRUE(provider->openStreams().empty());
}


// A stream's status comes on the main queue; a failed stream is let go and asked for again at
// the next change; the status of a stream already replaced is not told (and changes nothing).
TEST(CaptureSession, AStreamsStatusComesOnTheMainQueueAndAFailedStreamIsAskedForAgain)
{
    auto provider = std::make_shared<F>();
    auto first = F::microphone("mic-a", "Mic A");
    auto second = F::microphone("mic-b", "Mic B");
    auto session = CaptureSession::make(provider);
    // Needs no lock: the observer runs on the main queue, which this same thread drains.
    std::vector<std::string> told;
    session->setStreamStatusObserver([&](CaptureMediaType type, const Result<void>& status) {
        EXPECT_TRUE(MainQueue::isMainThread());
        told.push_back(std::string(type == CaptureMediaType::audio ? "audio " : "video ") +
                       (status ? "ready" : status.error().message));
    });
    auto input = *CaptureDeviceInput::make(*provider, first);
    session->addInput(input);
    session->addOutput(std::make_shared<CaptureAudioDataOutput>());
    session->startRunning();
    ASSERT_EQ(provider->openStreams(), (std::vector<std::string>{"mic-a"}));

    ASSERT_TRUE(provider->report("mic-a", {}));
    EXPECT_TRUE(told.empty()) << "told on the reporting thread, not the main queue";
    MainQueue::drain();
    EXPECT_EQ(told, (std::vector<std::string>{"audio ready"}));

    // A failure reported just before the switch: by the time it is told, its stream is gone.
    ASSERT_TRUE(provider->report("mic-a", Error{"test", 1, "unplugged"}));
    // The swap is made as one configuration change. The failure of mic-a is already queued on the
    // main queue, but when drain() runs it the stream is no longer the session's, so told keeps
    // its one entry.
    session->beginConfiguration();
    session->removeInput(input);
    session->addInput(*CaptureDeviceInput::make(*provider, second));
    session->commitConfiguration();
    MainQueue::drain();
    EXPECT_EQ(told.size(), 1u) << told.back();
    EXPECT_EQ(provider->openStreams(), (std::vector<std::string>{"mic-b"}));

    ASSERT_TRUE(provider->report("mic-b", Error{"test", 1, "unplugged"}));
    MainQueue::drain();
    EXPECT_EQ(told.back(), "audio unplugged");
    EXPECT_TRUE(provider->openStreams().empty()) << "a failed stream is let go";
    // The observer concerns video and the session has no camera, yet adding it makes the session
    // look at its streams again, and the microphone's is reopened.
    session->addVideoObserver([](const SampleBufferRef&) {}); // any change asks again
    EXPECT_EQ(provider->openStreams(), (std::vector<std::string>{"mic-b"}));
    session->stopRunning();
    EXPECT_TRUE(provider->openStreams().empty());
}

} // namespace
} // namespace velmora
