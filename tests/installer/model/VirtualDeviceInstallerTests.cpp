// The installer's state machine with stand-ins for systemd and the helper: a table of
// outcomes (each step succeeding, failing, timing out, already done) against the texts the
// window shows, the busy flag across steps that end in any order, the launch arguments, the
// ring check and repair, and the prefix check.
#include "audio-helper/AudioRingMapping.h"
#include "base/MainQueue.h"
#include "installer/model/VirtualDeviceInstaller.h"
#include "tests/installer/support/InstallerFakes.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using L = InstallerLocations;

const Error timedOut{"io.velmora.av.installer", 2, "systemctl did not answer within 30 s"};

class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MainQueue::drain();
        locations = L::under(root.path());
        test::layOutApp(locations);
    }

    std::shared_ptr<VirtualDeviceInstaller> make(std::vector<std::string> arguments = {}, bool allowsDowngrade = false)
    {
        VirtualDeviceInstaller::Environment environment;
        environment.locations = locations;
        environment.services = services;
        environment.helper = helper;
        environment.runInBackground = work.executor();
        environment.arguments = std::move(arguments);
        environment.bringToFront = [this] { ++broughtToFront; };
        environment.allowsDowngrade = allowsDowngrade;
        auto installer = VirtualDeviceInstaller::make(std::move(environment));
        // The helper's status, asked on the worker at creation, answers first.
        if (answerStatus) work.runOne();
        statusLines = {installer->statusText()};
        installer->setChangeHandler([this, raw = installer.get()] {
            if (statusLines.empty() || statusLines.back() != raw->statusText()) statusLines.push_back(raw->statusText());
        });
        return installer;
    }

    /// A ring as a writer publishes it, with `mode` set through its path.
    void makeRing(mode_t mode)
    {
        fs::create_directories(locations.ringPaths[0].parent_path());
        auto opened = AudioRingMapping::open(locations.ringPaths[0]);
        ASSERT_TRUE(opened) << opened.error().message;
        ring = std::move(*opened);
        ::chmod(locations.ringPaths[0].c_str(), mode);
    }

    test::TemporaryDirectory root;
    L locations;
    std::shared_ptr<test::FakeServiceManager> services = std::make_shared<test::FakeServiceManager>();
    std::shared_ptr<test::FakeAudioHelper> helper = std::make_shared<test::FakeAudioHelper>();
    test::HeldWork work;
    bool answerStatus = true; // make() runs the status check it starts
    std::vector<std::string> statusLines;
    int broughtToFront = 0;
    AudioRingMapping ring; // makeRing's, published while the test runs
};

// ---------------------------------------------------------------------------------------
// The outcome table.

enum class Operation { install, reregister, uninstall };

struct OutcomeCase {
    const char* name;
    Operation operation;
    std::function<void(test::FakeServiceManager&, test::FakeAudioHelper&, L&)> arrange;
    std::string camera, plugin, helperRow;
    std::vector<std::string> statusLines; // after the start line, in order
    DaemonStatus helperAfter;
};

class OutcomeTable : public InstallerTest, public ::testing::WithParamInterface<OutcomeCase> {};

// Helper registered and the plug-in installed, as after a good install.
void installed(test::FakeServiceManager& s, test::FakeAudioHelper&, L& l)
{
    s.statuses[L::helperSocketUnit] = DaemonStatus::enabled;
    s.statuses[L::cameraUnit] = DaemonStatus::enabled;
    test::writeFile(l.unitFolder / L::cameraUnit, "[Unit]\nX-Velmora-Version=0.1.0\n");
    test::writeFile(l.unitFolder / L::helperSocketUnit, "[Socket]\n");
    test::writeFile(l.unitFolder / L::helperServiceUnit, "[Service]\n");
}

const char* cameraReady = "✓ Bridge video extension ready";
const char* cameraReadyLine = "Velmora Camera video is ready: completed.";
const char* audioReadyLine = "Setting up audio devices... other audio apps may briefly pause.";

const OutcomeCase outcomeCases[] = {
    {"InstallEverythingFresh", Operation::install, [](auto&, auto&, auto&) {}, cameraReady, "✓ Audio plugin ready",
     "✓ Audio helper ready", {cameraReadyLine, audioReadyLine}, DaemonStatus::enabled},
    {"InstallWithEverythingAlreadyDone", Operation::install, installed, cameraReady, "✓ Audio plugin ready",
     "✓ Audio helper ready", {cameraReadyLine, audioReadyLine}, DaemonStatus::enabled},
    {"InstallCameraServiceFails", Operation::install,
     [](auto& s, auto&, auto&) {
         s.failures["enable kivo-camera-extension.service"] =
             Error{"io.velmora.av.installer", 3, "Failed to enable unit: Unit kivo-camera-extension.service is masked."};
     },
     "Bridge video extension failed", "✓ Audio plugin ready", "✓ Audio helper ready",
     {"Velmora Camera video activation failed: Failed to enable unit: Unit kivo-camera-extension.service is masked.",
      audioReadyLine},
     DaemonStatus::enabled},
    {"InstallCameraServiceTimesOut", Operation::install,
     [](auto& s, auto&, auto&) { s.failures["enable kivo-camera-extension.service"] = timedOut; },
     "Bridge video extension failed", "✓ Audio plugin ready", "✓ Audio helper ready",
     {"Velmora Camera video activation failed: systemctl did not answer within 30 s", audioReadyLine},
     DaemonStatus::enabled},
    {"InstallHelperRegistrationFails", Operation::install,
     [](auto& s, auto&, auto&) {
         s.failures["enable velmora-av-audio-helper.socket"] =
             Error{"io.velmora.av.installer", 3, "Failed to enable unit: Access denied"};
     },
     cameraReady, "Audio plugin missing", "Audio helper failed",
     {cameraReadyLine, "Audio helper registration failed: Failed to enable unit: Access denied"},
     DaemonStatus::notFound},
    {"InstallHelperRegistrationTimesOut", Operation::install,
     [](auto& s, auto&, auto&) { s.failures["enable velmora-av-audio-helper.socket"] = timedOut; }, cameraReady,
     "Audio plugin missing", "Audio helper failed",
     {cameraReadyLine, "Audio helper registration failed: systemctl did not answer within 30 s"}, DaemonStatus::notFound},
    {"InstallRegistrationErrsButTheHelperIsEnabled", Operation::install,
     [](auto& s, auto&, auto&) {
         s.failures["enable velmora-av-audio-helper.socket"] = Error{"io.velmora.av.installer", 3, "start timed out"};
         s.statusAfterEnable[L::helperSocketUnit] = DaemonStatus::enabled;
     },
     cameraReady, "✓ Audio plugin ready", "✓ Audio helper registered", {cameraReadyLine, audioReadyLine},
     DaemonStatus::enabled},
    {"InstallHelperEnabledButNotActive", Operation::install,
     [](auto& s, auto&, auto&) { s.statusAfterEnable[L::helperSocketUnit] = DaemonStatus::requiresApproval; },
     cameraReady, "Audio plugin missing", "⏳ Audio helper pending approval",
     {cameraReadyLine, "Turn on the Velmora audio helper (systemctl --user enable --now velmora-av-audio-helper.socket), then click Install again."},
     DaemonStatus::requiresApproval},
    {"InstallHelperMasked", Operation::install,
     [](auto& s, auto&, auto&) { s.statuses[L::helperSocketUnit] = DaemonStatus::unknown; }, cameraReady,
     "Audio plugin missing", "Audio helper status unknown", {cameraReadyLine, "Audio helper status is unknown."},
     DaemonStatus::unknown},
    {"InstallPluginRefusedByTheHelper", Operation::install,
     [](auto&, auto& h, auto&) { h.installAnswer = HelperAnswer::reply(false, "Audio plugin install failed: No space left on device"); },
     cameraReady, "Audio plugin failed", "✓ Audio helper ready",
     {cameraReadyLine, "Audio plugin install failed: No space left on device"}, DaemonStatus::enabled},
    {"InstallHelperUnreachable", Operation::install,
     [](auto&, auto& h, auto&) { h.installAnswer = HelperAnswer::noService(); }, cameraReady, "Audio plugin failed",
     "✓ Audio helper ready", {cameraReadyLine, "Audio helper unavailable."}, DaemonStatus::enabled},
    {"InstallHelperTimesOut", Operation::install,
     [](auto&, auto& h, auto&) { h.installAnswer = HelperAnswer::broken("the audio helper did not answer within 60 s"); },
     cameraReady, "Audio plugin failed", "✓ Audio helper ready",
     {cameraReadyLine, "Audio helper unavailable: the audio helper did not answer within 60 s"}, DaemonStatus::enabled},
    {"InstallOutsideThePrefix", Operation::install,
     [](auto&, auto&, auto& l) { l.installPrefix = l.installPrefix.parent_path() / "elsewhere"; }, cameraReady,
     "Audio plugin pending", "Audio helper blocked",
     {"Move Velmora AV to PREFIX before installing audio.", cameraReadyLine}, DaemonStatus::notFound},
    {"InstallWithoutTheShippedPlugin", Operation::install,
     [](auto&, auto&, auto& l) { fs::remove_all(l.shippedPluginFolder); }, cameraReady, "Audio plugin missing",
     "✓ Audio helper ready", {cameraReadyLine, "Audio plugin bundle is missing from the app."}, DaemonStatus::enabled},
    {"InstallRefusesToDowngradeTheCamera", Operation::install,
     [](auto&, auto&, auto& l) { test::writeFile(l.unitFolder / L::cameraUnit, "[Unit]\nX-Velmora-Version=0.10.0\n"); },
     "Bridge video extension failed", "✓ Audio plugin ready", "✓ Audio helper ready",
     {"Velmora Camera video activation failed: version 0.10.0 of the camera service is installed, newer than this "
      "installer's 0.1.0; start Velmora AV with --velmora-allow-downgrade to replace it",
      audioReadyLine},
     DaemonStatus::enabled},
    {"ReregisterWithEverythingInPlace", Operation::reregister, installed, cameraReady, "✓ Audio plugin ready",
     "✓ Audio helper ready", {cameraReadyLine, audioReadyLine}, DaemonStatus::enabled},
    {"UninstallEverything", Operation::uninstall, installed, "Bridge video extension removed", "Audio plugin missing",
     "Audio helper missing",
     {"Velmora Camera video removed.",
      "Audio plugin removed. Velmora Audio is gone. Remove the Velmora AV package to finish uninstall."},
     DaemonStatus::notRegistered},
    {"UninstallNothingInstalled", Operation::uninstall, [](auto&, auto&, auto&) {}, "Bridge video extension removed",
     "Audio plugin missing", "Audio helper missing",
     {"Velmora Camera video removed.",
      "Audio plugin removed. Velmora Audio is gone. Remove the Velmora AV package to finish uninstall."},
     DaemonStatus::notRegistered},
    {"UninstallRefusedByTheHelperKeepsTheDaemon", Operation::uninstall,
     [](auto& s, auto& h, auto& l) {
         installed(s, h, l);
         h.uninstallAnswer = HelperAnswer::reply(false, "Audio plugin removal failed: Permission denied");
     },
     "Bridge video extension removed", "Audio plugin failed", "✓ Audio helper registered",
     {"Velmora Camera video removed.", "Audio plugin removal failed: Permission denied"}, DaemonStatus::enabled},
    {"UninstallHelperUnreachable", Operation::uninstall,
     [](auto& s, auto& h, auto& l) {
         installed(s, h, l);
         h.uninstallAnswer = HelperAnswer::noService();
     },
     "Bridge video extension removed", "Audio plugin status unknown", "Audio helper missing",
     {"Velmora Camera video removed.", "Audio helper was not reachable. Run the package uninstaller for a full cleanup."},
     DaemonStatus::notRegistered},
    {"UninstallHelperTimesOutKeepsTheDaemon", Operation::uninstall,
     [](auto& s, auto& h, auto& l) {
         installed(s, h, l);
         h.uninstallAnswer = HelperAnswer::broken("the audio helper did not answer within 60 s");
     },
     "Bridge video extension removed", "Audio plugin status unknown", "✓ Audio helper registered",
     {"Velmora Camera video removed.", "Audio helper unavailable: the audio helper did not answer within 60 s"},
     DaemonStatus::enabled},
    {"UninstallCameraServiceFails", Operation::uninstall,
     [](auto& s, auto& h, auto& l) {
         installed(s, h, l);
         s.failures["disable kivo-camera-extension.service"] = timedOut;
     },
     "Bridge video extension failed", "Audio plugin missing", "Audio helper missing",
     {"Velmora Camera video removal failed: systemctl did not answer within 30 s",
      "Audio plugin removed. Velmora Audio is gone. Remove the Velmora AV package to finish uninstall."},
     DaemonStatus::notRegistered},
};

TEST_P(OutcomeTable, RowsAndStatusLines)
{
    const auto& c = GetParam();
    c.arrange(*services, *helper, locations);
    auto installer = make();
    switch (c.operation) {
    case Operation::install: installer->install(); break;
    case Operation::reregister: installer->reregister(); break;
    case Operation::uninstall: installer->uninstall(); break;
    }
    EXPECT_TRUE(installer->isRequestInFlight());
    work.runAll();

    EXPECT_EQ(installer->cameraStatusText(), c.camera);
    EXPECT_EQ(installer->audioPluginStatusText(), c.plugin);
    EXPECT_EQ(installer->audioHelperStatusText(), c.helperRow);
    EXPECT_FALSE(installer->isRequestInFlight());
    const char* starts[] = {"Setting up A/V outputs...", "Re-registering Velmora drivers...", "Removing Velmora drivers..."};
    std::vector<std::string> expected{"Ready to install A/V outputs.", starts[int(c.operation)]};
    for (auto line : c.statusLines) {
        if (auto at = line.find("PREFIX"); at != std::string::npos) line.replace(at, 6, locations.installPrefix.string());
        expected.push_back(line);
    }
    EXPECT_EQ(statusLines, expected);
    EXPECT_EQ(services->status(L::helperSocketUnit), c.helperAfter);
}

INSTANTIATE_TEST_SUITE_P(Installer, OutcomeTable, ::testing::ValuesIn(outcomeCases),
                         [](const auto& param) { return std::string(param.param.name); });

TEST_F(InstallerTest, InstallPutsTheUnitsInPlaceAndHandsTheShippedModuleToTheHelper)
{
    auto installer = make();
    installer->install();
    work.runAll();
    for (const char* unit : {L::cameraUnit, L::helperSocketUnit, L::helperServiceUnit}) {
        EXPECT_TRUE(fs::exists(locations.unitFolder / unit)) << unit;
    }
    EXPECT_EQ(helper->calls(), (std::vector<std::string>{"install " + (locations.shippedPluginFolder / L::pluginModule).string()}));
    EXPECT_EQ(services->calls(), (std::vector<std::string>{"daemon-reload", "enable kivo-camera-extension.service",
                                                           "daemon-reload", "enable velmora-av-audio-helper.socket"}));
}

TEST_F(InstallerTest, AFailedCopyLeavesTheInstalledUnitAsItWas)
{
    test::writeFile(locations.unitFolder / L::cameraUnit, "[Unit]\nX-Velmora-Version=0.0.9\n");
    fs::remove(locations.shippedUnitFolder / L::cameraUnit);
    auto installer = make();
    installer->install();
    work.runAll();
    EXPECT_EQ(installer->cameraStatusText(), "Bridge video extension failed");
    EXPECT_TRUE(fs::exists(locations.unitFolder / L::cameraUnit)) << "the old unit was removed before a new one was there";
}

TEST_F(InstallerTest, ADowngradeAskedForReplacesTheNewerService)
{
    test::writeFile(locations.unitFolder / L::cameraUnit, "[Unit]\nX-Velmora-Version=0.10.0\n");
    auto installer = make({}, true);
    installer->install();
    work.runAll();
    EXPECT_EQ(installer->cameraStatusText(), "✓ Bridge video extension ready");
    std::ifstream in(locations.unitFolder / L::cameraUnit);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("X-Velmora-Version=0.1.0"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// The busy flag.

TEST_F(InstallerTest, TheBusyFlagClearsWhenTheLastStepEndsInEitherOrder)
{
    for (bool cameraFirst : {true, false}) {
        SCOPED_TRACE(cameraFirst ? "camera first" : "helper first");
        services->statuses.clear();
        auto installer = make();
        installer->install();
        ASSERT_EQ(work.waiting(), 2u); // the activation and the registration, side by side
        if (cameraFirst) {
            work.runOne(); // the activation's outcome
            EXPECT_TRUE(installer->isRequestInFlight()) << "the helper's steps still run";
            work.runOne(); // the registration, which goes on to the plug-in
            EXPECT_TRUE(installer->isRequestInFlight()) << "the plug-in installation still runs";
            work.runOne();
        } else {
            work.runNewest(); // the registration, which goes on to the plug-in
            work.runNewest(); // the plug-in's outcome
            EXPECT_EQ(installer->audioPluginStatusText(), "✓ Audio plugin ready");
            EXPECT_TRUE(installer->isRequestInFlight()) << "the activation still runs";
            work.runOne();
        }
        EXPECT_EQ(work.waiting(), 0u);
        EXPECT_FALSE(installer->isRequestInFlight());
    }
}

TEST_F(InstallerTest, KeysPressedWhileAStepRunsChangeNothing)
{
    auto installer = make();
    installer->install();
    const auto before = statusLines;
    const auto waiting = work.waiting();
    installer->install();
    installer->reregister();
    installer->uninstall();
    EXPECT_EQ(statusLines, before);
    EXPECT_EQ(work.waiting(), waiting);
}

TEST_F(InstallerTest, AnActivationFromTheLaunchArgumentDoesNotEndAUsersOperation)
{
    auto installer = make({"--velmora-postinstall"});
    installer->handleLaunchArguments(); // its activation waits
    installer->install();
    ASSERT_EQ(work.waiting(), 3u);
    work.runOne(); // the launch argument's activation ends
    EXPECT_TRUE(installer->isRequestInFlight());
    work.runAll();
    EXPECT_FALSE(installer->isRequestInFlight());
}

// ---------------------------------------------------------------------------------------
// Launch arguments.

struct LaunchCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string firstLine; // the status line right after the arguments are handled
    bool activates, removes, broughtForward;
};

class LaunchArguments : public InstallerTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchArguments, DriveTheInstaller)
{
    const auto& c = GetParam();
    installed(*services, *helper, locations);
    auto installer = make(c.arguments);
    installer->handleLaunchArguments();
    EXPECT_EQ(installer->statusText(), c.firstLine);
    EXPECT_EQ(installer->isRequestInFlight(), c.removes) << "only the removal is a user's operation";
    EXPECT_EQ(broughtToFront, c.broughtForward ? 1 : 0);
    work.runAll();
    const auto calls = services->calls();
    auto called = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call) != calls.end(); };
    EXPECT_EQ(called("enable kivo-camera-extension.service"), c.activates);
    EXPECT_EQ(called("disable kivo-camera-extension.service"), c.removes);
    EXPECT_FALSE(called("enable velmora-av-audio-helper.socket")) << "the helper is registered by Install only";
    EXPECT_FALSE(installer->isRequestInFlight());
}

INSTANTIATE_TEST_SUITE_P(
    Installer, LaunchArguments,
    ::testing::Values(LaunchCase{"None", {}, "Ready to install A/V outputs.", false, false, false},
                      LaunchCase{"PostInstall", {"--velmora-postinstall"}, "Requesting Velmora Camera activation...", true,
                                 false, true},
                      LaunchCase{"Uninstall", {"--velmora-uninstall"}, "Removing Velmora drivers...", false, true, false},
                      LaunchCase{"BothRunOnlyTheActivation",
                                 {"--velmora-uninstall", "--velmora-postinstall"},
                                 "Requesting Velmora Camera activation...",
                                 true,
                                 false,
                                 true},
                      LaunchCase{"OnlyExactMatches", {"--velmora-postinstall=1", "velmora-uninstall"},
                                 "Ready to install A/V outputs.", false, false, false}),
    [](const auto& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------------------
// Refresh at creation, the ring check and its repair.

// The fault: the helper's status came from `systemctl --user is-enabled` on the main thread
// while the installer was made, before its window showed (up to systemctl's 30 s deadline).
// It is asked on the worker now; the row says so until the answer comes.
TEST_F(InstallerTest, CreationAsksSystemctlOffTheMainThread)
{
    services->statuses[L::helperSocketUnit] = DaemonStatus::enabled;
    answerStatus = false;
    auto installer = make();
    EXPECT_EQ(services->statusAsked, 0) << "systemctl was asked on the main thread";
    EXPECT_EQ(installer->audioHelperStatusText(), VirtualDeviceInstaller::checkingHelperText);
    ASSERT_EQ(work.waiting(), 1u);
    work.runOne();
    EXPECT_EQ(services->statusAsked, 1);
    EXPECT_EQ(installer->audioHelperStatusText(), "✓ Audio helper registered");
}

// Where the helper says only a PipeWire restart loads (or unloads) the microphone, the
// installer offers one and runs it through systemctl; an answer without that offers nothing.
TEST_F(InstallerTest, ARestartOfPipeWireIsOfferedWhereTheHelperSaysItIsNeeded)
{
    const std::string notShown =
        "Audio plugin installed, but Velmora Audio did not appear: PipeWire did not load it. Restart PipeWire to load it.";
    helper->installAnswer = HelperAnswer::reply(false, notShown);
    auto installer = make();
    EXPECT_FALSE(installer->pipeWireRestartOffered());
    installer->install();
    work.runAll();
    EXPECT_EQ(installer->statusText(), notShown) << "the helper's words, not a fixed line";
    ASSERT_TRUE(installer->pipeWireRestartOffered());
    installer->restartPipeWire();
    EXPECT_TRUE(installer->isRequestInFlight());
    EXPECT_FALSE(installer->pipeWireRestartOffered());
    work.runAll();
    EXPECT_FALSE(installer->isRequestInFlight());
    const auto calls = services->calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back(), "restart pipewire.service pipewire-pulse.service wireplumber.service");
    EXPECT_EQ(installer->statusText(), "PipeWire restarted: Velmora Audio follows what is installed now.");

    helper->installAnswer = HelperAnswer::reply(true, "Audio plugin installed. Velmora Audio is available now.");
    installer->install();
    work.runAll();
    EXPECT_FALSE(installer->pipeWireRestartOffered());
    const auto before = services->calls().size();
    installer->restartPipeWire(); // not offered: nothing happens
    EXPECT_EQ(services->calls().size(), before);
}

TEST_F(InstallerTest, CreationReadsTheStateBack)
{
    auto installer = make();
    EXPECT_EQ(installer->statusText(), "Ready to install A/V outputs.");
    EXPECT_EQ(installer->cameraStatusText(), "Bridge video needs no approval on Linux");
    EXPECT_EQ(installer->audioPluginStatusText(), "Audio plugin missing");
    EXPECT_EQ(installer->audioHelperStatusText(), "Audio helper missing");
    EXPECT_EQ(installer->ringStatusText(), "Audio rings 0/1 ready");
    EXPECT_FALSE(installer->isRequestInFlight());

    test::writeFile(locations.installedPluginPath, "module");
    services->statuses[L::helperSocketUnit] = DaemonStatus::enabled;
    auto again = make();
    EXPECT_EQ(again->audioPluginStatusText(), "✓ Audio plugin installed");
    EXPECT_EQ(again->audioHelperStatusText(), "✓ Audio helper registered");
    EXPECT_EQ(work.waiting(), 0u) << "nothing is requested without a ring to repair";
}

struct RingCase {
    const char* name;
    std::optional<mode_t> mode; // none: no ring
    enum { ring, link, plainFile } what; // a published ring; a link to an owner-only file; an
                                         // owner-only plain file (what older versions mapped)
    std::string row;
    bool repairAsked;
};

class RingCheck : public InstallerTest, public ::testing::WithParamInterface<RingCase> {};

TEST_P(RingCheck, OwnerOnlyIsRightAnythingElseIsRepaired)
{
    const auto& c = GetParam();
    services->statuses[L::helperSocketUnit] = DaemonStatus::enabled;
    if (c.what == RingCase::link) {
        test::writeFile(root / "elsewhere", "ring");
        ::chmod((root / "elsewhere").c_str(), 0600);
        fs::create_directories(locations.ringPaths[0].parent_path());
        fs::create_symlink(root / "elsewhere", locations.ringPaths[0]);
    } else if (c.what == RingCase::plainFile) {
        test::writeFile(locations.ringPaths[0], "ring");
        ::chmod(locations.ringPaths[0].c_str(), 0600);
    } else if (c.mode) {
        makeRing(*c.mode);
    }
    helper->repairAnswer = HelperAnswer::reply(false, "Could not repair all Velmora Audio ring permissions.");
    auto installer = make();
    EXPECT_EQ(installer->ringStatusText(), c.row);
    work.runAll();
    EXPECT_EQ(helper->calls(), c.repairAsked ? std::vector<std::string>{"repair"} : std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Installer, RingCheck,
                         ::testing::Values(RingCase{"Missing", std::nullopt, RingCase::ring, "Audio rings 0/1 ready", false},
                                           RingCase{"OwnerOnly", 0600, RingCase::ring, "✓ Audio ring writable", false},
                                           RingCase{"WorldWritable", 0666, RingCase::ring, "Audio ring needs repair", true},
                                           RingCase{"GroupReadable", 0640, RingCase::ring, "Audio ring needs repair", true},
                                           RingCase{"Executable", 0700, RingCase::ring, "Audio ring needs repair", true},
                                           RingCase{"SetUidBitsAboveTheNine", 04600, RingCase::ring, "✓ Audio ring writable", false},
                                           RingCase{"SymbolicLink", std::nullopt, RingCase::link, "Audio ring needs repair", true},
                                           RingCase{"PlainFile", std::nullopt, RingCase::plainFile, "Audio ring needs repair", true}),
                         [](const auto& param) { return std::string(param.param.name); });

struct RepairCase {
    const char* name;
    bool helperEnabled;
    HelperAnswer answer;
    std::string row;  // "" : the row read back from the file
    std::string line; // COMMAND stands for the recovery command
};

class RingRepair : public InstallerTest, public ::testing::WithParamInterface<RepairCase> {};

TEST_P(RingRepair, ReportsWhatTheHelperSaid)
{
    const auto& c = GetParam();
    makeRing(0666);
    services->statuses[L::helperSocketUnit] = c.helperEnabled ? DaemonStatus::enabled : DaemonStatus::notRegistered;
    helper->repairAnswer = c.answer;
    auto installer = make();
    work.runAll();
    EXPECT_EQ(installer->ringStatusText(), c.row.empty() ? "Audio ring needs repair" : c.row);
    auto line = c.line;
    if (auto at = line.find("COMMAND"); at != std::string::npos) line.replace(at, 7, locations.recoveryCommand());
    EXPECT_EQ(installer->statusText(), line);
    EXPECT_EQ(helper->calls().size(), c.helperEnabled ? 1u : 0u);
    EXPECT_FALSE(installer->isRequestInFlight()) << "repair never sets the flag";
}

INSTANTIATE_TEST_SUITE_P(
    Installer, RingRepair,
    ::testing::Values(
        RepairCase{"HelperNotRegistered", false, {}, "Audio ring needs repair",
                   "Velmora Audio ring permissions are wrong. Run: COMMAND"},
        RepairCase{"Repaired", true, HelperAnswer::reply(true, "All Velmora Audio ring permissions repaired."), "",
                   "All Velmora Audio ring permissions repaired."},
        RepairCase{"Refused", true, HelperAnswer::reply(false, "Could not repair all Velmora Audio ring permissions."), "",
                   "Could not repair all Velmora Audio ring permissions. Run: COMMAND"},
        RepairCase{"Unreachable", true, HelperAnswer::noService(), "Audio ring repair failed",
                   "Audio helper unavailable. Run: COMMAND"},
        RepairCase{"Broken", true, HelperAnswer::broken("Connection reset by peer"), "Audio ring repair failed",
                   "Audio ring repair failed: Connection reset by peer. Run: COMMAND"}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(InstallerTest, TheRecoveryCommandSetsTheRingBackToOwnerOnly)
{
    EXPECT_EQ(locations.recoveryCommand(), "chmod 600 " + (root / "run/velmora-av/audio-ring.bin").string());
}

// ---------------------------------------------------------------------------------------
// Where the app lives.

struct PrefixCase {
    const char* name;
    const char* prefix; // under the test's root
    const char* app;    // under the test's root
    const char* link;   // a link under the root pointing at "real", or ""
    bool passes;
};

class PrefixCheck : public InstallerTest, public ::testing::WithParamInterface<PrefixCase> {};

TEST_P(PrefixCheck, ComparesWholeFoldersAfterResolvingLinks)
{
    const auto& c = GetParam();
    test::writeFile(root / "real/bin/velmora-av", "app");
    test::writeFile(root / "opt/velmora/bin/velmora-av", "app");
    test::writeFile(root / "opt/velmoraOld/bin/velmora-av", "app");
    if (*c.link) fs::create_directory_symlink(root / "real", root / c.link);
    locations.installPrefix = root / c.prefix;
    locations.appPath = root / c.app;
    EXPECT_EQ(make()->isInstalledUnderPrefix(), c.passes);
}

INSTANTIATE_TEST_SUITE_P(
    Installer, PrefixCheck,
    ::testing::Values(PrefixCase{"DirectlyUnder", "opt/velmora", "opt/velmora/bin/velmora-av", "", true},
                      PrefixCase{"FolderWithTheSameStart", "opt/velmora", "opt/velmoraOld/bin/velmora-av", "", false},
                      PrefixCase{"AppReachedThroughALink", "real", "usr/bin/velmora-av", "usr", true},
                      PrefixCase{"PrefixIsALink", "usr", "real/bin/velmora-av", "usr", true},
                      PrefixCase{"Elsewhere", "opt/velmora", "real/bin/velmora-av", "", false}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
} // namespace velmora
