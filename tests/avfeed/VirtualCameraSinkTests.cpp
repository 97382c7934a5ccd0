/*
 * Tests how a virtual camera sink picks a stream format, reports failures and handles its queue,
 * with a fake sink standing in for the real connection. The fixture publishes the compatibility
 * devices and holds a state object that it shares with the fake. Tests set up format lists,
 * refusals and queue depth there before a call, then read back the formats selected, starts, stops
 * and samples enqueued. The last test needs no fixture: it checks which pixel format and transfer
 * function pairs count as HDR.
 */
#include "Velmora/avfeed/VirtualCameraSink.h"
#include "tests/avfeed/FakeCameraSink.h"
#include "tests/avfeed/FakeVirtualDevices.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::FakeCameraSink;

// The transfer tag defaults to bt709, so a frame is SDR unless a test asks for pq or hlg, even in
// a 10-bit format.
PixelBufferRef frame(int width, int height, PixelFormat format, TransferFunction transfer = TransferFunction::bt709)
{
    auto buffer = PixelBuffer::create(width, height, format);
    buffer->colorTags.transfer = transfer;
    return buffer;
}

class VirtualCameraSinkTest : public ::testing::Test {
protected:
    VirtualCameraSinkTest() { devices.publishCompatibilityDevices(); }

    VirtualCameraSink makeSink()
    {
        return VirtualCameraSink(VelmoraCameraDestination::compatibility, FakeCameraSink::connector(shared));
    }

    test::InstalledFakeDevices devices;
    // Outlives the sinks a test makes, so counts add up across them and a refusal stays in force
    // until the test changes it. GoogleTest builds a new fixture for each test, which starts these
    // values afresh.
    std::shared_ptr<FakeCameraSink::Shared> shared = std::make_shared<FakeCameraSink::Shared>();
};

TEST_F(VirtualCameraSinkTest, FirstFrameChoosesTheFormatOfExactlyItsSizeAndRange)
{
    // The camera's own list, with a 10-bit 1920 x 1080 entry moved ahead of the BGRA one.
    auto& formats = shared->formats;
    auto hdr1080 = std::find_if(formats.begin(), formats.end(), [](const CameraStreamFormat& f) {
        return f.pixelFormat == PixelFormat::p010VideoRange && f.width == 1920;
    });
    // Rotating from the end iterator would step past the list, so the test stops here if no entry
    // matched.
    ASSERT_NE(hdr1080, formats.end());
    // Moves that one entry to the front and keeps the order of the rest. A choice by size alone
    // would then take the 10-bit entry for the 1920x1080 BGRA frame.
    std::rotate(formats.begin(), hdr1080, hdr1080 + 1);

    // Returns the position of the first match in the list as rotated, so it has to run after the
    // rotation. An empty `tf` accepts any colour description; -1 means no match and fails the
    // ASSERT_GE below.
    auto indexOf = [&](PixelFormat format, int w, int h, std::optional<TransferFunction> tf) {
        for (std::size_t i = 0; i < formats.size(); ++i) {
            const auto& f = formats[i];
            if (f.pixelFormat == format && f.width == w && f.height == h &&
                (!tf || (f.colorDescription && f.colorDescription->transfer == *tf))) {
                return int(i);
            }
        }
        return -1;
    };
    struct Case {
        PixelBufferRef first;
        int expectedIndex;
    };
    const Case cases[] = {
        {frame(1920, 1080, PixelFormat::bgra), indexOf(PixelFormat::bgra, 1920, 1080, std::nullopt)},
        {frame(1080, 1920, PixelFormat::bgra), indexOf(PixelFormat::bgra, 1080, 1920, std::nullopt)},
        {frame(3840, 2160, PixelFormat::p010VideoRange, TransferFunction::pq),
         indexOf(PixelFormat::p010VideoRange, 3840, 2160, TransferFunction::pq)},
        {frame(1920, 1080, PixelFormat::p010VideoRange, TransferFunction::hlg),
         indexOf(PixelFormat::p010VideoRange, 1920, 1080, TransferFunction::hlg)},
        // 10-bit but SDR: needs BGRA of that size.
        {frame(1280, 720, PixelFormat::p010VideoRange, TransferFunction::bt709),
         indexOf(PixelFormat::bgra, 1280, 720, std::nullopt)},
    };
    for (const auto& c : cases) {
        ASSERT_GE(c.expectedIndex, 0);
        // The state is shared by all the cases: without this, the second case would see two
        // selections instead of one.
        shared->selectedFormats.clear();
        auto sink = makeSink();
        ASSERT_TRUE(sink.start(c.first).ok()) << c.first->width() << "x" << c.first->height();
        EXPECT_EQ(shared->selectedFormats, std::vector<int>{c.expectedIndex})
            << c.first->width() << "x" << c.first->height();
    }
}

TEST_F(VirtualCameraSinkTest, SizesAndRangesTheCameraDoesNotOfferAreErrorsNeverScaled)
{
    struct Case {
        PixelBufferRef first;
        std::string expected;
    };
    // 1280x720 is offered in BGRA, as the 10-bit SDR case above shows, so the second case fails on
    // range alone and its message adds "HDR".
    const Case cases[] = {
        {frame(1366, 768, PixelFormat::bgra),
         "Velmora AV does not advertise 1366x768. Update the driver; no resizing fallback is used."},
        {frame(1280, 720, PixelFormat::p010VideoRange, TransferFunction::hlg),
         "Velmora AV does not advertise 1280x720 HDR. Update the driver; no resizing fallback is used."},
    };
    for (const auto& c : cases) {
        auto sink = makeSink();
        auto started = sink.start(c.first);
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error().message, c.expected);
        EXPECT_FALSE(sink.isRunning());
    }
    EXPECT_EQ(shared->starts, 0);
    EXPECT_TRUE(shared->selectedFormats.empty());

    // The expected message gives this code in decimal (0x6e6f7065 is 1852797029) and leaves out
    // the refusal's own text.
    shared->refuseFormat = Error{"NSOSStatusErrorDomain", 0x6e6f7065, "Stop capture before changing camera orientation."};
    auto sink = makeSink();
    auto refused = sink.start(frame(1920, 1080, PixelFormat::bgra));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message,
              "Velmora AV could not select 1920x1080 (1852797029). Close camera consumers and try again.");
}

TEST_F(VirtualCameraSinkTest, MissingCameraOrServiceStopsTheStart)
{
    shared->refuseConnect = Error{"io.velmora.camera-sink", 1, "Another app is feeding Velmora Camera."};
    auto sink = makeSink();
    auto refused = sink.start(nullptr);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Another app is feeding Velmora Camera.");

    // The connection refusal is still set, so getting the not-found message shows that the camera
    // is looked up before the sink connects.
    devices.directory->cameras.clear();
    auto absent = sink.start(nullptr);
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error().message,
              "Velmora Camera not found (expected PipeWire node 51EC373B-E1FB-5171-8BB2-FF6C19D2E120).");
}

TEST_F(VirtualCameraSinkTest, QueueAndLifecycle)
{
    auto sink = makeSink();
    auto sample = SampleBuffer::makeImage(frame(1920, 1080, PixelFormat::bgra), {});
    auto unstarted = sink.enqueue(sample);
    ASSERT_FALSE(unstarted.ok());
    EXPECT_EQ(unstarted.error().message, "Velmora Camera sink queue unavailable.");
    sink.stop(); // idle: nothing to stop
    EXPECT_EQ(shared->stops, 0);

    // Without a first frame the format stays as it is and the sink still starts.
    ASSERT_TRUE(sink.start(nullptr).ok());
    EXPECT_TRUE(shared->selectedFormats.empty());
    EXPECT_EQ(shared->starts, 1);
    EXPECT_TRUE(sink.hasRoom());

    ASSERT_TRUE(sink.enqueue(sample).ok());
    shared->queued = 3; // full: dropped without an error
    EXPECT_FALSE(sink.hasRoom());
    ASSERT_TRUE(sink.enqueue(sample).ok());
    // Two enqueues reported success, but only the first sample arrived; the one sent while the
    // queue was full was dropped.
    EXPECT_EQ(shared->enqueued.size(), 1u);

    // Makes room again, since a full queue would drop the sample before the refusal could show.
    shared->queued = 0;
    shared->refuseEnqueue = Error{"io.velmora.camera-sink", 6, "bad frame"};
    auto refused = sink.enqueue(sample);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, "Velmora Camera sink refused the frame: bad frame");

    sink.stop();
    EXPECT_EQ(shared->stops, 1);
    // A second stop must not reach the fake again, so the count stays at 1.
    sink.stop();
    EXPECT_EQ(shared->stops, 1);
}

TEST(HDRTransferFunction, OnlyTenBitVideoRangeTaggedHLGOrPQ)
{
    struct Case {
        PixelFormat format;
        TransferFunction transfer;
        std::optional<TransferFunction> expected;
    };
    const Case cases[] = {
        {PixelFormat::p010VideoRange, TransferFunction::hlg, TransferFunction::hlg},
        {PixelFormat::p010VideoRange, TransferFunction::pq, TransferFunction::pq},
        {PixelFormat::p010VideoRange, TransferFunction::bt709, std::nullopt},
        {PixelFormat::p010FullRange, TransferFunction::hlg, std::nullopt},
        {PixelFormat::bgra, TransferFunction::hlg, std::nullopt},
        {PixelFormat::nv12VideoRange, TransferFunction::pq, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hdrTransferFunction(*frame(64, 64, c.format, c.transfer)), c.expected) << fourCCString(c.format);
    }
}

} // namespace
} // namespace velmora
