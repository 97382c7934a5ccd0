/*
 * Checks the fixed identities of the three camera destinations, the look-ups that find their
 * virtual devices, and the test for installed driver pieces. The look-ups read a fake device
 * directory, which each test fills before asking, so the order of its entries and their missing
 * fields are under the test's control. Cameras are matched by UID and failures carry a text for
 * the user; microphones are matched by UID and maker and yield just an id or nothing. The install
 * check looks at paths in a temporary folder.
 */
#include "Velmora/avfeed/VelmoraCameraDestination.h"
#include "Velmora/avfeed/VirtualDeviceInstall.h"
#include "tests/avfeed/FakeVirtualDevices.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

namespace velmora {
namespace {

using test::InstalledFakeDevices;

TEST(VelmoraCameraDestination, RawValuesMatchExactlyAndCaseSensitively)
{
    struct Case {
        const char* text;
        std::optional<VelmoraCameraDestination> expected;
    };
    const Case cases[] = {
        {"compatibility", VelmoraCameraDestination::compatibility},
        {"program", VelmoraCameraDestination::program},
        {"preview", VelmoraCameraDestination::preview},
        {"Program", std::nullopt},
        {"program ", std::nullopt},
        {"", std::nullopt},
    };
    // The text must match in full: a capital letter, a trailing space or an empty string gives
    // nullopt, not a default destination.
    for (const auto& c : cases) EXPECT_EQ(velmoraCameraDestinationFromRawValue(c.text), c.expected) << c.text;
}

TEST(VelmoraCameraDestination, EachDestinationHasItsOwnIdentities)
{
    EXPECT_EQ(sinkStreamName(VelmoraCameraDestination::compatibility), "Velmora AV Camera Sink");
    EXPECT_EQ(sinkStreamName(VelmoraCameraDestination::program), "Velmora Program Sink");
    EXPECT_EQ(sinkStreamName(VelmoraCameraDestination::preview), "Velmora Preview Sink");
    EXPECT_EQ(index(VelmoraCameraDestination::preview), 2);
    // No two destinations share a ring file or a device: one would feed the other's device.
    std::set<std::string> rings, cameras, microphones;
    // A set drops duplicates, so a size of 3 proves that the three names differ.
    for (auto d : allVelmoraCameraDestinations) {
        rings.insert(audioRingFileName(d));
        cameras.insert(cameraDeviceUID(d));
        microphones.insert(microphoneDeviceUID(d));
    }
    EXPECT_EQ(rings.size(), 3u);
    EXPECT_EQ(cameras.size(), 3u);
    EXPECT_EQ(microphones.size(), 3u);
}

TEST(VelmoraCameraDestination, CameraLookUpSkipsUnreadableDevicesAndNamesTheMissingCamera)
{
    InstalledFakeDevices devices;
    // The unreadable UID and the foreign one are passed over. Two cameras carry the wanted UID,
    // and the first in the list, 7, wins over 9.
    devices.directory->cameras = {{3, std::nullopt, {}, false},
                                  {5, "OTHER", {}, false},
                                  {7, "51EC373B-E1FB-5171-8BB2-FF6C19D2E120", {}, false},
                                  {9, "51EC373B-E1FB-5171-8BB2-FF6C19D2E120", {}, false}};
    auto found = virtualCameraDeviceID(VelmoraCameraDestination::compatibility);
    ASSERT_TRUE(found.ok());
    EXPECT_EQ(*found, 7u);

    // The directory still lists cameras, but none with this destination's UID. The error has to
    // name the camera that was asked for, not the one that happens to be there.
    auto program = virtualCameraDeviceID(VelmoraCameraDestination::program);
    ASSERT_FALSE(program.ok());
    EXPECT_EQ(program.error().message,
              "Velmora Program not found (expected PipeWire node B53D63B2-8D34-4F60-B912-6454E5F4EA14).");

    devices.directory->cameras.clear();
    auto none = virtualCameraDeviceID(VelmoraCameraDestination::compatibility);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message,
              "Velmora Camera not found (expected PipeWire node 51EC373B-E1FB-5171-8BB2-FF6C19D2E120).");

    // When the listing itself fails, its own message is handed on; "not found" would send the user
    // looking for a missing camera.
    devices.directory->cameraError = Error{"io.velmora.pipewire", 1, "PipeWire daemon did not answer"};
    auto failed = virtualCameraDeviceID(VelmoraCameraDestination::compatibility);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message, "PipeWire daemon did not answer");
}

TEST(VelmoraCameraDestination, MicrophoneLookUpWantsTheUIDAndTheMaker)
{
    InstalledFakeDevices devices;
    const std::string uid = "io.velmora.av.audio.input";
    // Device 2 has the right UID but another maker, and 4 has no readable maker, so both are
    // passed over. 6 and 8 both match and the first is taken. Only 6 is running, so the check
    // below also shows that the running state comes from the device the look-up picked.
    devices.directory->microphones = {{2, uid, "Someone Else", false}, {4, uid, std::nullopt, false},
                                      {6, uid, "Velmora", true}, {8, uid, "Velmora", false}};
    EXPECT_EQ(audioDeviceID(VelmoraCameraDestination::compatibility), 6u);
    EXPECT_TRUE(isAudioDeviceRunning(VelmoraCameraDestination::compatibility));

    // The device is running, but its maker is wrong, so it must not count as the microphone in
    // use.
    devices.directory->microphones = {{2, uid, "Someone Else", true}};
    EXPECT_EQ(audioDeviceID(VelmoraCameraDestination::compatibility), std::nullopt);
    EXPECT_FALSE(isAudioDeviceRunning(VelmoraCameraDestination::compatibility));

    // A failed listing also comes back as nullopt, without the text that the camera look-up would
    // pass on.
    devices.directory->audioError = Error{"io.velmora.pipewire", 1, "gone"};
    EXPECT_EQ(audioDeviceID(VelmoraCameraDestination::compatibility), std::nullopt);
}

TEST(VirtualDeviceInstall, TheAudioDriverNeedsAllThreePiecesAndSaysWhichIsMissing)
{
    test::TemporaryDirectory folder;
    std::vector<InstalledPiece> pieces{{"module", folder / "module.so"},
                                       {"snippet", folder / "snippet.conf"},
                                       {"helper", folder / "helper.socket"}};
    // The temporary stream creates an empty file and closes it at the end of the statement. A
    // plain file is enough in place of a socket, since only presence counts.
    std::ofstream(folder / "helper.socket") << "";
    auto missing = missingPieces(pieces);
    // Missing pieces keep the order of the list they were checked from, and the piece that is
    // present is left out of the user's text as well.
    ASSERT_EQ(missing.size(), 2u);
    EXPECT_EQ(missing[0].name, "module");
    EXPECT_EQ(missing[1].name, "snippet");
    const std::string text = missingPiecesText(missing);
    EXPECT_NE(text.find("module"), std::string::npos);
    EXPECT_NE(text.find("snippet"), std::string::npos);
    EXPECT_EQ(text.find("helper"), std::string::npos);

    std::ofstream(folder / "module.so") << "";
    std::filesystem::create_directory(folder / "snippet.conf"); // a folder counts as present
    EXPECT_TRUE(missingPieces(pieces).empty());
    // With nothing missing the text is empty, so a caller may use it without checking first.
    EXPECT_EQ(missingPiecesText({}), "");
}

} // namespace
} // namespace velmora
