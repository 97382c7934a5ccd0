/*
 * Runs the camera catalogue and the microphone options against a fake provider and compares kinds,
 * labels and list order with expected values. A test fills the provider's discovered and
 * listedOnly lists, sometimes a default audio id, then calls a static function that reads them.
 * Providers are local to the tests, so nothing carries over between them. The kind tables rest on
 * the order in which name and type are weighed, and the list tests rest on those kinds, since
 * lists sort by kind before label.
 */
#include "Velmora/capture/CameraDeviceCatalog.h"
#include "Velmora/capture/MicrophoneDeviceOption.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using testing::FakeCaptureDeviceProvider;
using P = CaptureDevicePosition;
using T = CaptureDeviceType;

CaptureDeviceRef cam(std::string id, std::string name, P p, T t) { return FakeCaptureDeviceProvider::camera(id, name, p, t); }

TEST(CameraDeviceCatalog, CleanedNames)
{
    // Tabs, newlines and runs of blanks each shrink to one space, and blanks at both ends go.
    EXPECT_EQ(cleanedDeviceName("  FaceTime \t HD\n\nCamera  "), "FaceTime HD Camera");
    EXPECT_EQ(cleanedDeviceName(""), "");
    EXPECT_EQ(cleanedDeviceName(" \n "), "");
}

TEST(CameraDeviceCatalog, KindsAndPositionWords)
{
    // Rows with two possible answers fix the precedence: "iPhone Virtual" has the continuity type,
    // yet its name makes it virtual. The position word is worked out apart from the kind, so "OBS"
    // at the front is virtual but still reads front. A back camera gets device for both.
    struct Case {
        const char* name;
        P position;
        T type;
        const char* kind;
        const char* positionWord;
    } cases[] = {
        {"Desk Camera", P::unspecified, T::deskViewCamera, "deskview", "device"},
        {"My Desk View", P::unspecified, T::other, "deskview", "device"},
        {"Virtual Cam", P::unspecified, T::externalCamera, "virtual", "device"},
        {"Robson Webcam", P::unspecified, T::externalCamera, "virtual", "device"}, // "obs" inside a word
        {"OBS", P::front, T::builtInWideAngleCamera, "virtual", "front"},
        {"Anna's IPHONE Camera", P::unspecified, T::continuityCamera, "continuity", "device"},
        {"iPhone Virtual", P::unspecified, T::continuityCamera, "virtual", "device"},
        {"Logitech BRIO", P::unspecified, T::externalCamera, "external", "external"},
        {"Integrated Camera", P::front, T::builtInWideAngleCamera, "front", "front"},
        {"Integrated Camera", P::back, T::builtInWideAngleCamera, "device", "device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeCaptureDeviceProvider provider;
        provider.discovered = {cam("id", c.name, c.position, c.type)};
        auto options = CameraDeviceCatalog::options(provider);
        // Stops the row here on a wrong count, because the checks below index the first option.
        ASSERT_EQ(options.size(), 1u);
        EXPECT_EQ(options[0].kind, c.kind);
        EXPECT_EQ(options[0].position, c.positionWord);
        EXPECT_EQ(options[0].label, cleanedDeviceName(c.name));
    }
}

TEST(CameraDeviceCatalog, OrderAndDeduplication)
{
    FakeCaptureDeviceProvider provider;
    // The expected order of kinds is front, continuity, external, virtual, desk view, and the two
    // external cameras then go by label. Discovery runs nearly the other way round, so an unsorted
    // list would fail.
    auto front = cam("front", "FaceTime", P::front, T::builtInWideAngleCamera);
    auto phone = cam("phone", "iPhone", P::unspecified, T::continuityCamera);
    auto extB = cam("ext-b", "b camera", P::unspecified, T::externalCamera);
    auto extA = cam("ext-a", "A camera", P::unspecified, T::externalCamera);
    auto virt = cam("virt", "Virtual One", P::unspecified, T::externalCamera);
    auto desk = cam("desk", "Desk", P::unspecified, T::deskViewCamera);
    provider.discovered = {desk, virt, extB, phone, front};
    provider.listedOnly = {extA, extB}; // extB twice: listed once
    auto options = CameraDeviceCatalog::options(provider);
    std::vector<std::string> ids;
    for (auto& o : options) ids.push_back(o.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"front", "phone", "ext-a", "ext-b", "virt", "desk"}));

    // Unlike options, this list is not sorted: discovered devices come first in their own order,
    // then listed ones not yet seen. So ext-b stays at index 2 and ext-a, which is in the second
    // list alone, lands at 5.
    auto devices = CameraDeviceCatalog::videoDevices(provider);
    ASSERT_EQ(devices.size(), 6u);
    EXPECT_EQ(devices[2]->uniqueID(), "ext-b"); // at its discovery place
    EXPECT_EQ(devices[5]->uniqueID(), "ext-a");
}

TEST(CameraDeviceCatalog, LookUps)
{
    FakeCaptureDeviceProvider provider;
    provider.discovered = {cam("a", "Cam A", P::front, T::builtInWideAngleCamera)};
    EXPECT_EQ(CameraDeviceCatalog::canonicalCameraID(std::nullopt, provider), std::nullopt);
    // An id without a device comes back unchanged, while option has nothing to describe for it and
    // returns none.
    EXPECT_EQ(CameraDeviceCatalog::canonicalCameraID("gone", provider), "gone");
    EXPECT_EQ(CameraDeviceCatalog::option("gone", provider), std::nullopt);
    ASSERT_TRUE(CameraDeviceCatalog::option("a", provider));
    EXPECT_EQ(CameraDeviceCatalog::option("a", provider)->label, "Cam A");

    FakeCaptureDeviceProvider empty;
    EXPECT_TRUE(CameraDeviceCatalog::options(empty).empty());
    EXPECT_EQ(CameraDeviceCatalog::option("a", empty), std::nullopt);
}

TEST(MicrophoneDeviceOption, Kinds)
{
    // Virtual is tested before external, as "Virtual USB Mic" fits both, and so is wireless, as
    // "Bluetooth USB Adapter" shows. "Jobs Mic" is virtual through the "obs" inside it. A front
    // position is enough for builtin, and a name that matches nothing ends as device.
    struct Case {
        const char* name;
        P position;
        const char* kind;
    } cases[] = {
        {"Virtual USB Mic", P::unspecified, "virtual"},
        {"Jobs Mic", P::unspecified, "virtual"},
        {"AirPods Pro", P::unspecified, "wireless"},
        {"Bluetooth USB Adapter", P::unspecified, "wireless"},
        {"Gaming Headset", P::unspecified, "wireless"},
        {"USB Audio", P::unspecified, "external"},
        {"Scarlett 2i2", P::unspecified, "external"},
        {"Corrode Box", P::unspecified, "external"}, // "rode" inside a word
        {"Audio Interface", P::unspecified, "external"},
        {"Front thing", P::front, "builtin"},
        {"MacBook Pro Microphone", P::unspecified, "builtin"},
        {"Studio Display", P::unspecified, "builtin"},
        {"Line In", P::unspecified, "device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto device = FakeCaptureDeviceProvider::microphone("m", c.name, c.position);
        EXPECT_EQ(MicrophoneDeviceOption::kindFor(*device, cleanedDeviceName(c.name)), c.kind);
    }
}

TEST(MicrophoneDeviceOption, DefaultFirstThenKindThenLabel)
{
    // The virtual microphone would come last by kind, so its first place here is due to being the
    // default. The others follow as builtin, wireless, external, and usb appears once though both
    // lists hold it.
    FakeCaptureDeviceProvider provider;
    using F = FakeCaptureDeviceProvider;
    provider.discovered = {F::microphone("usb", "USB Mic"), F::microphone("virt", "Virtual Mic"),
                           F::microphone("bt", "bluetooth b"), F::microphone("bt2", "Bluetooth A"),
                           F::microphone("mac", "MacBook Microphone")};
    provider.listedOnly = {F::microphone("usb", "USB Mic")};
    provider.defaultAudioID = "virt";
    auto list = MicrophoneDeviceOption::available(provider);
    std::vector<std::string> ids;
    for (auto& o : list) ids.push_back(o.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"virt", "mac", "bt2", "bt", "usb"}));
    EXPECT_TRUE(list[0].isDefault);
    EXPECT_FALSE(list[1].isDefault);

    // With no default the kind order alone decides, so the built-in microphone leads and no entry
    // carries the flag.
    provider.defaultAudioID.reset();
    list = MicrophoneDeviceOption::available(provider);
    EXPECT_EQ(list[0].id, "mac");
    for (auto& o : list) EXPECT_FALSE(o.isDefault);
}

} // namespace
} // namespace velmora
