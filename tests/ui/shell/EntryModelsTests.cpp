// The permissions screen's and the sharing settings' rules without a window: what each row
// offers for each status, one access request at a time, and the device and HDR choices as
// they are stored (or removed) the moment they are made.
#include "Velmora/capture/CameraManager.h"
#include "Velmora/ui/shell/PermissionsScreenModel.h"
#include "Velmora/ui/shell/SharingSettingsModel.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"

#include <gtest/gtest.h>

#include <thread>

#include <algorithm>

namespace velmora {
namespace {

using Status = CaptureAuthorization::Status;

// Keeps the callbacks so that a test chooses when, and on which thread, the desktop answers. The
// answer and the status are separate: the model reads status(), so set `camera` before calling a
// stored callback.
class FakeAuthorization final : public CaptureAuthorization {
public:
    // The microphone is reported as denied on purpose of contrast: a model that shows it as
    // authorized cannot have taken that from here.
    Status status(CaptureMediaType type) override { return type == CaptureMediaType::video ? camera : Status::denied; }
    void requestAccess(CaptureMediaType, std::function<void(bool)> answer) override { answers.push_back(std::move(answer)); }
    void refresh(std::function<void()> done) override { refreshes.push_back(std::move(done)); }
    Status camera = Status::notDetermined;
    std::vector<std::function<void(bool)>> answers;
    std::vector<std::function<void()>> refreshes;
};

// rowLook depends on its arguments alone, so the table needs no model. A request under way keeps
// the label "Allow" but disables the key; a restricted row keeps "Open Settings" disabled, because
// the user cannot change that access there.
TEST(PermissionsScreenModel, RowsFollowTheStatus)
{
    struct Case {
        Status status;
        bool requesting;
        bool chip;
        const char* key;
        bool enabled;
        const char* note;
    };
    const Case cases[] = {
        {Status::authorized, false, true, "", false, ""},
        {Status::notDetermined, false, false, "Allow", true, ""},
        {Status::notDetermined, true, false, "Allow", false, ""},
        {Status::denied, false, false, "Open Settings", true, "Access is off. Enable it in your desktop\u2019s settings."},
        {Status::restricted, false, false, "Open Settings", false, "Access is restricted by this computer."},
    };
    for (const Case& c : cases) {
        // Called without a settings program, so the denied note speaks of "your desktop's
        // settings". With one given, the note uses its name, as the next test checks.
        const auto look = PermissionsScreenModel::rowLook(c.status, c.requesting);
        EXPECT_EQ(look.chip, c.chip);
        EXPECT_EQ(look.keyLabel, c.key);
        EXPECT_EQ(look.keyEnabled, c.enabled);
        EXPECT_EQ(look.note, c.note);
    }
}

// The settings key and the texts name the desktop's own settings program: GNOME's "Settings",
// KDE's "System Settings"; a desktop with none known (or not installed) has no key.
TEST(PermissionsScreenModel, SettingsAreTheDesktopsOwn)
{
    using Settings = PermissionsScreenModel::DesktopSettings;
    // `installed` takes the place of a search for programs on the machine, so the result does not
    // depend on where the test runs.
    struct Case {
        const char* desktop;
        std::vector<std::string> installed;
        std::optional<Settings> want;
    };
    const Settings gnome{"Settings", "gnome-control-center"}, kde{"System Settings", "systemsettings"};
    // Both conditions must hold, the desktop's name and the installed program. GNOME with nothing
    // installed fails the second, and XFCE with both programs installed fails the first. In
    // "ubuntu:GNOME" one matching name in the colon-separated list is enough.
    const Case cases[] = {
        {"GNOME", {"gnome-control-center"}, gnome},
        {"ubuntu:GNOME", {"gnome-control-center"}, gnome},
        {"KDE", {"systemsettings"}, kde},
        {"GNOME", {}, std::nullopt}, // named but not installed
        {"XFCE", {"gnome-control-center", "systemsettings"}, std::nullopt},
        {"", {"gnome-control-center"}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop);
        const auto found = PermissionsScreenModel::desktopSettingsFor(c.desktop, [&](const std::string& program) {
            return std::find(c.installed.begin(), c.installed.end(), program) != c.installed.end();
        });
        EXPECT_EQ(found, c.want);
    }
    // GNOME's program takes the page to open as an argument: the camera has its own page and
    // screen capture goes to the general privacy page. KDE's program gets no arguments, so it
    // opens without a chosen page.
    EXPECT_EQ(PermissionsScreenModel::privacyArguments(gnome, "Camera"), std::vector<std::string>{"camera"});
    EXPECT_EQ(PermissionsScreenModel::privacyArguments(gnome, "ScreenCapture"), std::vector<std::string>{"privacy"});
    EXPECT_TRUE(PermissionsScreenModel::privacyArguments(kde, "Camera").empty());

    PermissionsScreenModel::Dependencies d;
    d.authorization = std::make_shared<FakeAuthorization>();
    d.desktopSettings = kde;
    PermissionsScreenModel onKde(d);
    EXPECT_EQ(onKde.settingsKeyLabel(), "System Settings");
    EXPECT_EQ(onKde.footnote(), "Your desktop remembers your permissions. You can review them here or in System Settings at any time.");
    EXPECT_EQ(PermissionsScreenModel::rowLook(PermissionsScreenModel::Status::denied, false, gnome).note,
              "Access is off. Enable it in Settings.");
    // Without a settings program the label is nullopt and not an empty text, so a caller can tell
    // that there is no key to show.
    d.desktopSettings.reset();
    PermissionsScreenModel elsewhere(d);
    EXPECT_EQ(elsewhere.settingsKeyLabel(), std::nullopt);
}

// A refresh asks the desktop without waiting: the row shows what was known, then what the
// desktop answers (a choice remembered from an earlier run, or changed in its settings), and
// an answer that comes after the model went reaches nothing.
TEST(PermissionsScreenModel, RefreshFollowsTheDesktopsAnswer)
{
    // The test keeps its own share of the object, so the stored answers can still be called after
    // the model is destroyed.
    auto authorization = std::make_shared<FakeAuthorization>();
    PermissionsScreenModel::Dependencies d;
    d.authorization = authorization;
    d.screenCaptureAccessGranted = [] { return true; };
    auto model = std::make_unique<PermissionsScreenModel>(d);
    int changes = 0;
    model->onChange = [&] { ++changes; };
    model->refresh();
    ASSERT_EQ(authorization->refreshes.size(), 1u);
    EXPECT_EQ(model->camera(), Status::notDetermined) << "nothing waits for the desktop";
    authorization->camera = Status::authorized; // the desktop remembers an earlier "yes"
    // join() waits until the callback has returned, so the unchanged status checked next is a rule
    // and not a matter of timing: the answer has merely queued work for the main queue.
    std::thread([done = authorization->refreshes[0]] { done(); }).join(); // answered off the main thread
    EXPECT_EQ(model->camera(), Status::notDetermined) << "read on the main queue only";
    MainQueue::drain();
    EXPECT_EQ(model->camera(), Status::authorized);
    EXPECT_EQ(PermissionsScreenModel::rowLook(model->camera(), false).chip, true) << "the row shows Allowed, not Allow";

    authorization->camera = Status::denied; // switched off in the desktop's settings
    model->refresh();
    // Each refresh() adds a new callback, so back() is the answer to the latest one.
    authorization->refreshes.back()();
    MainQueue::drain();
    EXPECT_EQ(model->camera(), Status::denied);
    // A lower bound, since the test fixes that changes are reported and not how many reports one
    // refresh makes.
    EXPECT_GE(changes, 3);

    model->refresh();
    // Destroyed between the question and the answer. The callback lives in the fake and can still
    // run, so it must find out for itself that the model is gone.
    model.reset();
    authorization->refreshes.back()();
    MainQueue::drain(); // would reach the destroyed model
}

TEST(PermissionsScreenModel, OneRequestAtATimeAndTheMicrophoneNeedsNoGrant)
{
    auto authorization = std::make_shared<FakeAuthorization>();
    std::vector<std::string> opened;
    PermissionsScreenModel::Dependencies d;
    d.authorization = authorization;
    d.screenCaptureAccessGranted = [] { return false; };
    d.openPrivacySettings = [&](const std::string& pane) { opened.push_back(pane); };
    PermissionsScreenModel model(d);
    EXPECT_EQ(model.microphone(), Status::authorized) << "no portal asks for microphones";
    EXPECT_FALSE(model.screen());
    EXPECT_EQ(model.screenDescription(), "Choose a screen or window in the desktop’s chooser when you share.");

    // What a row does follows from its status: undetermined, it asks for access; denied, as
    // further down, it opens the settings page.
    model.rowAction(CaptureMediaType::video);
    EXPECT_TRUE(model.requesting());
    model.rowAction(CaptureMediaType::video);
    EXPECT_EQ(authorization->answers.size(), 1u) << "a second press while asking does nothing";
    // Set before the answer is given, because the model shows what status() returns once the queue
    // has run.
    authorization->camera = Status::denied;
    authorization->answers[0](false);
    EXPECT_TRUE(model.requesting()) << "the answer is read on the main thread";
    MainQueue::drain();
    EXPECT_FALSE(model.requesting());
    EXPECT_EQ(model.camera(), Status::denied);
    model.rowAction(CaptureMediaType::video);
    model.openSystemSettings();
    // The order shows which call opened what: the denied camera row opened "Camera", and the
    // general settings key opened "ScreenCapture".
    EXPECT_EQ(opened, (std::vector<std::string>{"Camera", "ScreenCapture"}));

    authorization->camera = Status::authorized; // granted in the desktop's settings meanwhile
    // No answer is given to this refresh and the queue is not drained, so the new status can come
    // only from refresh() reading status() at once.
    model.refresh();
    EXPECT_EQ(model.camera(), Status::authorized);
}

// `hotPlug` is built from `provider` and must stay declared after it. The device lists and
// `quality` belong to the fixture; the model reaches them through callbacks, so a test changes
// them here to play the part of the machine.
class SharingSettingsModelTest : public ::testing::Test {
protected:
    std::unique_ptr<SharingSettingsModel> make()
    {
        SharingSettingsModel::Dependencies d;
        d.defaults = &defaults;
        d.quality.current = [this] { return quality; };
        // Refuses without reporting it, so a caller learns the outcome only by reading the quality
        // again.
        d.quality.set = [this](StreamingQualityPreset q) {
            if (!recording) quality = q;
        };
        // Returns the list as it is at the call. A change a test makes to `cameras` stays unseen
        // until the model reads the list again.
        d.cameras = [this] { return cameras; };
        d.microphones = [this] { return microphones; };
        d.hotPlug = hotPlug;
        auto model = std::make_unique<SharingSettingsModel>(d);
        // Stored choices are read here, so a test that wants one in place must write it to
        // `defaults` before calling make().
        model->loadStoredChoices();
        return model;
    }

    test::TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    StreamingQualityPreset quality = StreamingQualityPreset::wifi;
    bool recording = false;
    std::vector<CameraDeviceOption> cameras{{"cam-a", "Desk Camera", "external", "external"}};
    std::vector<MicrophoneDeviceOption> microphones;
    velmora::testing::FakeCaptureDeviceProvider provider;
    std::shared_ptr<DeviceHotPlugNotifier> hotPlug = DeviceHotPlugNotifier::create(provider);
};

TEST_F(SharingSettingsModelTest, ADisconnectedSavedCameraIsShownInTheWarningToneUntilItReturns)
{
    defaults.set(CameraManager::preferredCameraKey, "cam-b");
    auto model = make();
    // A menu is a list of id and label pairs and a warning flag. The stored "cam-b" is not among
    // the cameras, so it gets an entry of its own at the end, and the choice stays visible instead
    // of seeming to be Automatic.
    SharingSettingsModel::Menu want{{{"", "Automatic"}, {"cam-a", "Desk Camera"}, {"cam-b", "Saved camera — disconnected"}}, true};
    EXPECT_EQ(model->cameraMenu(), want);
    int changes = 0;
    model->onChange = [&] { ++changes; };
    model->reloadDevices();
    EXPECT_EQ(changes, 0) << "the same lists redraw nothing (an open menu stays open)";
    // The same id now comes with a name, so the placeholder entry gives way to the real one: the
    // menu still has three entries, and the warning goes.
    cameras.push_back({"cam-b", "Studio Camera", "external", "external"});
    model->reloadDevices();
    EXPECT_EQ(changes, 1);
    want = {{{"", "Automatic"}, {"cam-a", "Desk Camera"}, {"cam-b", "Studio Camera"}}, false};
    EXPECT_EQ(model->cameraMenu(), want);
    EXPECT_EQ(model->microphoneMenu(), (SharingSettingsModel::Menu{{{"", "System default"}}, false}));
}

// The lists are read again on each report of a device plugged in or out, and only while the
// model lives.
TEST_F(SharingSettingsModelTest, AMicrophonePluggedInIsListedWhenTheProviderReportsIt)
{
    auto model = make();
    int changes = 0;
    model->onChange = [&] { ++changes; };
    microphones.push_back({"mic-usb", "USB Headset", "external"});
    // The one option is "System default". The headset is already in the fixture's list, but the
    // model still shows what it read last.
    EXPECT_EQ(model->microphoneMenu().options.size(), 1u) << "nothing is read before a report";
    provider.reportDevicesChanged(CaptureMediaType::audio);
    // The report reaches the model through the main queue, so the list is read during this drain
    // and not inside reportDevicesChanged().
    MainQueue::drain();
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(model->microphoneMenu().options.back(), (std::pair<std::string, std::string>{"mic-usb", "USB Headset"}));

    model.reset();
    provider.reportDevicesChanged(CaptureMediaType::audio);
    MainQueue::drain(); // would reach a destroyed model if its subscription outlived it
}

// Automatic is expressed by a missing key, so the checks ask object() whether anything is stored
// at all; an empty text would count as a stored choice.
TEST_F(SharingSettingsModelTest, ChoicesAreStoredAtOnceAndAutomaticRemovesTheKey)
{
    auto model = make();
    EXPECT_EQ(model->screenHDR(), ScreenHDR::hlg) << "nothing stored reads as HLG";
    EXPECT_FALSE(defaults.object(ScreenHDR::defaultsKey)) << "and nothing is written until chosen";
    model->setCameraID("cam-a");
    EXPECT_EQ(defaults.stringForKey(CameraManager::preferredCameraKey), "cam-a");
    model->setCameraID("");
    EXPECT_FALSE(defaults.object(CameraManager::preferredCameraKey)) << "removed, not stored empty";
    // No microphone is listed in this test, yet the id is stored: a choice is written as given and
    // not checked against the devices present.
    model->setMicrophoneID("mic-x");
    EXPECT_EQ(defaults.stringForKey(CameraManager::preferredMicrophoneKey), "mic-x");
    model->setScreenHDR(ScreenHDR::pq);
    EXPECT_EQ(defaults.stringForKey(ScreenHDR::defaultsKey), "pq");

    recording = true;
    // The request goes to the fixture's setter, which ignores it while `recording` is true. The
    // model must then report the value the setter left, wifi, and not the studio that was asked
    // for.
    model->setQuality(StreamingQualityPreset::studio);
    EXPECT_EQ(model->quality(), StreamingQualityPreset::wifi) << "the controller refuses while recording";
    recording = false;
    // The refused request was not remembered, so it has to be made again once recording is over.
    // This time it is taken, and the text below describes the new quality.
    model->setQuality(StreamingQualityPreset::studio);
    EXPECT_EQ(SharingSettingsModel::qualitySpecification(model->quality()), "4K · 30 fps · 15 Mbps");
}

} // namespace
} // namespace velmora
