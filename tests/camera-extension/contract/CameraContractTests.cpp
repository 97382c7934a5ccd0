/*
 * Pins down the values a camera extension shows to the outside: its identity strings, its ordered
 * format list, its audio device and its error codes. The expected values are written out as
 * literals, so an accidental change in the contract code fails here. The format tests build on one
 * another: one fixes the order of the list, and the later ones refer to formats by their position
 * in it. Tests share no state, since each fetches or builds what it checks.
 */
#include "camera-extension/contract/CameraErrors.h"
#include "camera-extension/contract/AudioDestination.h"
#include "camera-extension/contract/CameraFormatList.h"
#include "camera-extension/contract/VelmoraCameraDeviceDescriptor.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmora {
namespace {

TEST(VelmoraCameraDeviceDescriptor, TheOneCameraKeepsItsFixedIdentity)
{
    const auto& camera = VelmoraCameraDeviceDescriptor::compatibility();
    EXPECT_EQ(camera.localizedName, "Velmora Camera");
    EXPECT_EQ(camera.uid(), "51EC373B-E1FB-5171-8BB2-FF6C19D2E120");
    EXPECT_EQ(camera.sourceStreamID.uuidString(), "5F29F11A-93B4-5471-AC68-6D5A5C707C7E");
    EXPECT_EQ(camera.sinkStreamID.uuidString(), "9D2356DD-6895-5A8C-BD41-F976F34CA49F");
    EXPECT_EQ(camera.sourceStreamName, "Velmora AV Camera Source");
    EXPECT_EQ(camera.sinkStreamName, "Velmora AV Camera Sink");
    EXPECT_EQ(camera.model, "io.velmora.av.camera.model");
    EXPECT_EQ(camera.linkedAudioDeviceUID, "io.velmora.av.audio.input");
    EXPECT_EQ(camera.metricsNamespace, "bridge");
    // Asserted, not just expected, because the next line reads element 0, which would be out of
    // range if the list were empty.
    ASSERT_EQ(VelmoraCameraDeviceDescriptor::all().size(), 1u);
    EXPECT_EQ(VelmoraCameraDeviceDescriptor::all()[0].uid(), camera.uid());
}

TEST(VelmoraCameraDeviceDescriptor, ConcurrentFirstUseSeesOneDescriptor)
{
    const VelmoraCameraDeviceDescriptor* seen[8] = {};
    std::vector<std::thread> threads;
    // `slot` refers to an array element, so capturing it by reference stays valid after the loop
    // moves on. Each thread writes its own element, so the writes need no lock.
    for (auto& slot : seen) threads.emplace_back([&slot] { slot = &VelmoraCameraDeviceDescriptor::compatibility(); });
    // Joining first makes all the writes visible to this thread before the pointers are read.
    for (auto& t : threads) t.join();
    // Compares addresses, not contents: two equal descriptors built by racing threads would still
    // fail.
    for (auto* s : seen) EXPECT_EQ(s, seen[0]);
}

TEST(Uuid, ParsesOnlyTheCanonicalForm)
{
    // Lower-case input is accepted, but the text form comes back in upper case.
    EXPECT_EQ(Uuid::parse("51ec373b-e1fb-5171-8bb2-ff6c19d2e120")->uuidString(), "51EC373B-E1FB-5171-8BB2-FF6C19D2E120");
    // In order: empty, one digit short, first hyphen one place late with the length still 36, a
    // non-hex last character, and one digit too many.
    for (const char* bad : {"", "51EC373B-E1FB-5171-8BB2-FF6C19D2E12", "51EC373BE-1FB-5171-8BB2-FF6C19D2E120",
                            "51EC373B-E1FB-5171-8BB2-FF6C19D2E12G", "51EC373B-E1FB-5171-8BB2-FF6C19D2E1200"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

TEST(CameraFormatList, TenFormatsInTheirFixedOrder)
{
    struct Row {
        PixelFormat format;
        int width, height;
        TransferFunction transfer; // unknown: no colour description
    };
    // Row position is part of the contract. Inserting or reordering rows shifts the indices used
    // in the tests below, such as 3, 6, 8 and 9.
    const Row expected[] = {
        {PixelFormat::bgra, 1920, 1080, TransferFunction::unknown},
        {PixelFormat::bgra, 1080, 1920, TransferFunction::unknown},
        {PixelFormat::bgra, 1280, 720, TransferFunction::unknown},
        {PixelFormat::bgra, 720, 1280, TransferFunction::unknown},
        {PixelFormat::bgra, 3840, 2160, TransferFunction::unknown},
        {PixelFormat::bgra, 2160, 3840, TransferFunction::unknown},
        {PixelFormat::p010VideoRange, 3840, 2160, TransferFunction::hlg},
        {PixelFormat::p010VideoRange, 3840, 2160, TransferFunction::pq},
        {PixelFormat::p010VideoRange, 1920, 1080, TransferFunction::hlg},
        {PixelFormat::p010VideoRange, 1920, 1080, TransferFunction::pq},
    };
    const auto formats = makeCameraFormatList();
    // Stops the test on a length mismatch, so the loop can't read past the end of `expected`.
    ASSERT_EQ(formats->size(), std::size(expected));
    for (std::size_t i = 0; i < formats->size(); ++i) {
        const auto& f = (*formats)[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(f.pixelFormat, expected[i].format);
        EXPECT_EQ(f.width, expected[i].width);
        EXPECT_EQ(f.height, expected[i].height);
        // Equal minimum and maximum durations pin each format to a fixed 30 frames per second.
        EXPECT_EQ(f.minFrameDuration, MediaTime(1, 30));
        EXPECT_EQ(f.maxFrameDuration, MediaTime(1, 30));
        if (expected[i].transfer == TransferFunction::unknown) {
            EXPECT_FALSE(f.colorDescription);
        } else {
            // Must hold before the next line dereferences it; a failure ends the whole test, not
            // just this row.
            ASSERT_TRUE(f.colorDescription);
            EXPECT_EQ(*f.colorDescription, (ColorTags{ColorPrimaries::bt2020, expected[i].transfer, YCbCrMatrix::bt2020}));
        }
    }
}

TEST(CameraFormatList, IndexOfAPictureNamesItsFormat)
{
    const auto formats = makeCameraFormatList();
    EXPECT_EQ(cameraFormatIndex(*formats, PixelFormat::bgra, 720, 1280), 3);
    // Rows 8 (HLG) and 9 (PQ) share this layout and size, so without a preferred index the earlier
    // one is returned.
    EXPECT_EQ(cameraFormatIndex(*formats, PixelFormat::p010VideoRange, 1920, 1080), 8);
    EXPECT_EQ(cameraFormatIndex(*formats, PixelFormat::p010VideoRange, 1920, 1080, 9), 9); // PQ when asked for
    // The last argument is a preference, honoured when that format fits the picture. Format 0 is
    // BGRA, so the search falls back to 8.
    EXPECT_EQ(cameraFormatIndex(*formats, PixelFormat::p010VideoRange, 1920, 1080, 0), 8); // 0 does not match
    EXPECT_FALSE(cameraFormatIndex(*formats, PixelFormat::p010VideoRange, 1080, 1920)); // HDR is landscape only
    // Lookup is by the format's own layout, so NV12 finds nothing here even though a BGRA format
    // accepts frames drawn in it, as the next test shows.
    EXPECT_FALSE(cameraFormatIndex(*formats, PixelFormat::nv12VideoRange, 1920, 1080));
}

// A BGRA format's frames may come drawn in NV12 (the node lends NV12 while its clients read
// NV12); nothing else stands in for another format.
TEST(CameraFormatList, FramesMayComeDrawnInTheLayoutTheClientsRead)
{
    const auto formats = makeCameraFormatList();
    const struct {
        // Position in the format list: 0 and 3 are BGRA, landscape and portrait, and 6 is 10-bit
        // HLG at 3840x2160.
        int index;
        PixelFormat drawn;
        bool taken;
    } cases[] = {
        {0, PixelFormat::bgra, true},
        {0, PixelFormat::nv12VideoRange, true},
        {3, PixelFormat::nv12VideoRange, true},
        {0, PixelFormat::nv12FullRange, false},       // the node's NV12 is video range
        {0, PixelFormat::p010VideoRange, false},
        {6, PixelFormat::p010VideoRange, true},
        {6, PixelFormat::nv12VideoRange, false},      // HDR stays 10-bit
        {6, PixelFormat::bgra, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cameraFormatTakesDrawing((*formats)[std::size_t(c.index)], c.drawn), c.taken)
            << "format " << c.index << " drawn in " << fourCCString(c.drawn);
    }
}

TEST(AudioDestination, OnlyRawValueZeroIsADestination)
{
    EXPECT_EQ(audioDestinationFromRawValue(0), AudioDestination::compatibility);
    EXPECT_FALSE(audioDestinationFromRawValue(1));
    EXPECT_FALSE(audioDestinationFromRawValue(-1));
    ASSERT_EQ(allAudioDestinations().size(), 1u);
    EXPECT_EQ(rawValue(AudioDestination::compatibility), 0);
    // The same string as the camera descriptor's `linkedAudioDeviceUID`, checked in the first
    // test; the two have to change together.
    EXPECT_EQ(deviceUID(AudioDestination::compatibility), "io.velmora.av.audio.input");
    EXPECT_EQ(displayName(AudioDestination::compatibility), "Velmora Audio");
}

TEST(CameraErrors, RefusalsCarryTheFrameworkStatusCodes)
{
    EXPECT_EQ(unsupportedOperationError().domain, "NSOSStatusErrorDomain");
    EXPECT_EQ(unsupportedOperationError().code, 0x756e6f70);
    // The caller supplies the message, which must come through unchanged, while the code stays
    // fixed for this kind of refusal.
    const auto nope = illegalOperationError(stopCaptureBeforeChangingText);
    EXPECT_EQ(nope.code, 0x6e6f7065);
    EXPECT_EQ(nope.message, "Stop capture before changing camera orientation.");
    // Compares characters; `EXPECT_EQ` on two C strings would compare their addresses.
    EXPECT_STREQ(producerSelectedFormatText, "The producer selected this session's camera format.");
}

} // namespace
} // namespace velmora
