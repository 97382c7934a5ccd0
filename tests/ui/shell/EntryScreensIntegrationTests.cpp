// The entry screens as a user meets them, on a private Xvfb: clicks and keys reach the
// permissions screen, the entry screen (quality introduction, share, code entry, the
// animated mode and quality switches, the scrolling page, the busy keys) and the sharing
// settings sheet. Each state is saved as a screenshot in
// <build>/tests/ui/shell/screenshots/ for a person to look at.
#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/ui/midnight/MidnightBusyIndicator.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/shell/DeviceRedeemView.h"
#include "Velmora/ui/midnight/MidnightBrand.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/shell/PermissionsView.h"
#include "Velmora/ui/shell/ShellSheet.h"
#include "base/MainQueue.h"
#include "base/UserDefaults.h"
#include "tests/sessions/FakeKeyring.h"
#include "tests/sessions/ScriptedWebSession.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/qt/ThreadPoolHeld.h"
#include "tests/support/qt/XvfbApplication.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QTest>

#include <thread>

#include <gtest/gtest.h>

namespace velmora {
namespace {

using test::ScriptedWebSession;

// The picture of the moment `name` names: what moves (a mode's cross-fade, a sheet coming in, a
// key's press) has come to rest first. A test that means a step on the way pauses its animation.
void saveScreenshot(QWidget& widget, const std::string& name)
{
    const QString dir = QString(VELMORA_BINARY_DIR) + "/tests/ui/shell/screenshots";
    QDir().mkpath(dir);
    EXPECT_TRUE(test::waitForStillness(widget)) << name;
    test::settleBackdrops(widget);
    EXPECT_TRUE(widget.grab().save(dir + "/" + QString::fromStdString(name) + ".png")) << name;
}

// Runs the event loop, asleep between events, until `done` holds (a generous bound: the answer
// comes from events). A loop that polled instead took the processor from the X server it
// waited for, on a busy machine most of all.
bool runUntil(const std::function<bool()>& done) { return testing::QtTestLoop::runUntil(done); }

template <class T = QAbstractButton>
T* find(QWidget& root, const char* name)
{
    T* found = root.findChild<T*>(name);
    EXPECT_TRUE(found) << name;
    return found;
}

class EntryScreens : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!test::startXvfbApplication(why, 1200, 900)) return;
        application = true;
        testing::QtTestLoop::runMainQueue();
    }
    static void TearDownTestSuite() { MainQueue::setExecutor({}); }
    void SetUp() override
    {
        if (!application) GTEST_SKIP() << why;
        DeviceSession::Dependencies d;
        d.store = &store;
        d.defaults = &defaults;
        d.makeClient = [this] { return CameraShareClient(web, "https://web.example.com", defaults); };
        d.webHost = "web.example.com";
        session = std::make_unique<DeviceSession>(d);
    }
    DeviceRedeemView::Dependencies entryDependencies()
    {
        DeviceRedeemView::Dependencies d;
        d.redeem.session = session.get();
        d.redeem.defaults = &defaults;
        d.redeem.quality.current = [this] { return quality; };
        d.redeem.quality.set = [this](StreamingQualityPreset q) { quality = q; };
        d.redeem.quality.isStreaming = [] { return false; };
        d.redeem.createShare = [this](const std::string&, std::function<void(ShareResult<RedeemedDeviceRecord>)> done) {
            creations.push_back(std::move(done));
        };
        d.settings.defaults = &defaults;
        d.settings.quality = d.redeem.quality;
        d.settings.cameras = [this] { return cameras; };
        d.settings.microphones = [] { return std::vector<MicrophoneDeviceOption>{}; };
        d.settings.hotPlug = hotPlug;
        d.permissions.authorization = authorization;
        return d;
    }

    /// Shows `view` at the window's size and opens its settings sheet with a click.
    EntryInputSettings* openSettings(DeviceRedeemView& view)
    {
        defaults.set(DeviceRedeemModel::qualityIntroKey, true);
        view.resize(1000, 680);
        view.show();
        if (!QTest::qWaitForWindowExposed(&view)) return nullptr;
        QTest::mouseClick(find(view, "settingsKey"), Qt::LeftButton);
        if (!runUntil([&] { return view.sheet() && view.sheet()->isVisible(); })) return nullptr;
        return find<EntryInputSettings>(*view.sheet(), "sharingSettings");
    }

    static inline std::string why;
    static inline bool application = false;
    test::TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    test::FakeKeyring keyring;
    DeviceRecordStore store{keyring};
    ScriptedWebSession web;
    std::unique_ptr<DeviceSession> session;
    StreamingQualityPreset quality = StreamingQualityPreset::wifi;
    std::vector<std::function<void(ShareResult<RedeemedDeviceRecord>)>> creations;
    std::vector<CameraDeviceOption> cameras{{"cam-a", "Velmora Synthetic Camera", "external", "external"}};
    velmora::testing::FakeCaptureDeviceProvider deviceProvider;
    std::shared_ptr<DeviceHotPlugNotifier> hotPlug = DeviceHotPlugNotifier::create(deviceProvider);
    std::shared_ptr<CaptureAuthorization> authorization = CaptureAuthorization::shared();
};

TEST_F(EntryScreens, PermissionsContinueWithNothingGranted)
{
    int done = 0;
    PermissionsScreenModel::Dependencies d;
    d.authorization = authorization;
    d.screenCaptureAccessGranted = [] { return true; };
    PermissionsView view(d, [&] { ++done; });
    view.resize(1000, 680);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    saveScreenshot(view, "permissions");
    EXPECT_TRUE(find<QWidget>(view, "cameraChip")->isVisible()) << "no camera portal here: the camera is allowed";
    QTest::mouseClick(find(view, "continueKey"), Qt::LeftButton);
    EXPECT_EQ(done, 1);
}

// Camera and microphone access fixed to one answer each.
class FixedAuthorization final : public CaptureAuthorization {
public:
    FixedAuthorization(Status camera, Status microphone) : camera_(camera), microphone_(microphone) {}
    Status status(CaptureMediaType type) override { return type == CaptureMediaType::video ? camera_ : microphone_; }
    void requestAccess(CaptureMediaType, std::function<void(bool)>) override {}

private:
    Status camera_, microphone_;
};

// The whole permissions screen fits the smallest window the app allows, the brand line first
// (it was cut off at the top), with its tallest rows (a note under each) and still in a large
// window; the title keeps its size.
TEST_F(EntryScreens, PermissionsFitTheSmallestWindowBrandFirst)
{
    using Status = CaptureAuthorization::Status;
    const struct Case {
        QSize size;
        Status camera;
        const char* name;
    } cases[] = {
        {{720, 540}, Status::denied, "720-note"},
        {{720, 540}, Status::restricted, "720-restricted"},
        {{720, 540}, Status::notDetermined, "720-allow"},
        {{1600, 1000}, Status::denied, "1600-note"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PermissionsScreenModel::Dependencies d;
        d.authorization = std::make_shared<FixedAuthorization>(c.camera, Status::authorized);
        d.screenCaptureAccessGranted = [] { return false; };
        d.desktopSettings = PermissionsScreenModel::DesktopSettings{"Settings", "gnome-control-center"};
        PermissionsView view(d, [] {});
        view.resize(c.size);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        const bool withNote = c.camera == Status::denied || c.camera == Status::restricted;
        ASSERT_TRUE(runUntil([&] { return find<QWidget>(view, "cameraKey")->isVisible(); }));
        saveScreenshot(view, "permissions-fit-" + std::string(c.name)); // drawn: laid out as shown
        const auto inside = [&](QWidget* piece) {
            const QRect at(piece->mapTo(&view, QPoint(0, 0)), piece->size());
            return piece->isVisible() && view.rect().contains(at);
        };
        int notes = 0;
        MidnightBrand* brand = nullptr; // no meta-object of its own: findChild cannot tell it
        for (QWidget* w : view.findChildren<QWidget*>())
            if (!brand) brand = dynamic_cast<MidnightBrand*>(w);
        ASSERT_TRUE(brand);
        EXPECT_TRUE(inside(brand)) << "the brand line lies inside the window";
        EXPECT_GE(brand->height(), brand->sizeHint().height()) << "the brand line is drawn whole";
        EXPECT_TRUE(inside(find(view, "cameraKey")));
        EXPECT_TRUE(inside(find(view, "continueKey")));
        EXPECT_TRUE(inside(find(view, "systemSettingsKey")));
        for (QLabel* label : view.findChildren<QLabel*>()) {
            if (label->text() == "Make this computer ready") {
                EXPECT_EQ(label->font().pixelSize(), 32);
                EXPECT_TRUE(inside(label));
            }
            if (label->isVisible() && !label->text().isEmpty()) {
                const int wanted = label->hasHeightForWidth() ? label->heightForWidth(label->width()) : label->sizeHint().height();
                EXPECT_GE(label->height(), wanted) << label->text().toStdString() << " is squeezed";
                notes += label->text().startsWith("Access is");
            }
        }
        EXPECT_EQ(notes, withNote ? 1 : 0);
    }
}

// The settings key reads as the desktop calls its settings and opens the privacy page; on a
// desktop without a known settings program there is no key. Two window sizes.
TEST_F(EntryScreens, PermissionsSettingsKeyIsTheDesktopsOwn)
{
    for (const QSize size : {QSize(1000, 680), QSize(620, 900)}) {
        std::vector<std::string> opened;
        PermissionsScreenModel::Dependencies d;
        d.authorization = authorization;
        d.screenCaptureAccessGranted = [] { return false; };
        d.desktopSettings = PermissionsScreenModel::DesktopSettings{"Settings", "gnome-control-center"};
        d.openPrivacySettings = [&](const std::string& pane) { opened.push_back(pane); };
        PermissionsView view(d, [] {});
        view.resize(size);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        auto* key = find<MidnightKeyButton>(view, "systemSettingsKey");
        ASSERT_TRUE(key->isVisible());
        EXPECT_EQ(key->text(), "Settings");
        saveScreenshot(view, "permissions-gnome-" + std::to_string(size.width()));
        QTest::mouseClick(key, Qt::LeftButton);
        EXPECT_EQ(opened, std::vector<std::string>{"ScreenCapture"});

        d.desktopSettings.reset();
        d.openPrivacySettings = nullptr;
        PermissionsView plain(d, [] {});
        plain.resize(size);
        plain.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&plain));
        EXPECT_FALSE(find<QWidget>(plain, "systemSettingsKey")->isVisible()) << "no settings program known: no key";
        saveScreenshot(plain, "permissions-no-settings-" + std::to_string(size.width()));
    }
}

// The entry page's foot: the footer line at 11 and the build line at 9, both monospaced.
TEST_F(EntryScreens, FooterAndBuildLinesAreReadable)
{
    defaults.set(DeviceRedeemModel::qualityIntroKey, true);
    for (const QSize size : {QSize(1000, 680), QSize(480, 860)}) {
        DeviceRedeemView view(entryDependencies(), std::nullopt);
        view.resize(size);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        EXPECT_EQ(view.footerLine()->font().pixelSize(), 11);
        EXPECT_EQ(view.buildLine()->font().pixelSize(), 9);
        EXPECT_EQ(view.footerLine()->text(), QString("Your camera \u00b7 Your control"));
        EXPECT_TRUE(view.buildLine()->text().startsWith("Build "));
        EXPECT_GE(view.buildLine()->geometry().top() - view.footerLine()->geometry().bottom() - 1, 4);
        saveScreenshot(view, "entry-footer-" + std::to_string(size.width()));
    }
}

TEST_F(EntryScreens, FirstShareGoesThroughTheQualityIntroduction)
{
    DeviceRedeemView view(entryDependencies(), std::nullopt);
    view.resize(1000, 680);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    saveScreenshot(view, "entry-choice");

    QTest::mouseClick(find(view, "qualitySwitch"), Qt::LeftButton);
    EXPECT_EQ(quality, StreamingQualityPreset::mobile);
    QTest::mouseClick(find(view, "shareCameraKey"), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return view.sheet() && view.sheet()->isVisible(); }));
    saveScreenshot(view, "entry-quality-intro");
    QTest::mouseClick(find(*view.sheet(), "qualityIntroContinueKey"), Qt::LeftButton);
    ASSERT_EQ(creations.size(), 1u);
    EXPECT_TRUE(runUntil([&] { return view.sheet() == nullptr; }));
    EXPECT_FALSE(find(view, "shareScreenKey")->isEnabled()) << "every key waits while the share is created";
    auto* busy = find(view, "shareCameraKey")->findChild<MidnightBusyIndicator*>("busyIndicator");
    ASSERT_TRUE(busy);
    EXPECT_TRUE(busy->isVisible()) << "the share key turns a progress indicator in place of its label";
    EXPECT_EQ(find(view, "shareCameraKey")->text(), "");
    saveScreenshot(view, "entry-creating-share");
    RedeemedDeviceRecord record;
    record.deviceToken = "dt-1";
    record.tenant = "acme";
    record.endpoints.streamId = "kivo-camera/acme/cam-a/live";
    creations[0](record);
    EXPECT_TRUE(session->record());
    EXPECT_FALSE(busy->isVisible());
    EXPECT_EQ(find(view, "shareCameraKey")->text(), "Share my camera");
}

// The join sheet's first paint draws the code cells and, on the choice page, the quality
// switch: their rounded fills are many spans, which Qt's raster engine would split over its
// thread pool and wait for on the GUI thread. Each is drawn on the painting thread alone.
TEST_F(EntryScreens, CodeCellsAndQualitySwitchAreDrawnWithoutQtsThreadPool)
{
    const struct {
        const char* piece;
        std::optional<std::string> code; // the code the screen opens with (none: the choice page)
    } cases[] = {{"qualitySwitch", std::nullopt}, {"codeCells", std::string("31415")}, {"codeCells", std::string("314159")}};
    for (const auto& c : cases) {
        DeviceRedeemView view(entryDependencies(), c.code);
        view.resize(1000, 680);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        auto* piece = find<QWidget>(view, c.piece);
        ASSERT_TRUE(piece && piece->isVisible()) << c.piece;
        QImage drawn(piece->size(), QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::black);
        EXPECT_TRUE(test::paintsWithoutThePool([&] { piece->render(&drawn, QPoint(), QRegion(), {}); }))
            << c.piece << " (" << c.code.value_or("") << "): waited for Qt's thread pool";
    }
}

// The field under the code cells takes typed and pasted codes while it is all but invisible,
// and is drawn on the GUI thread alone, in the screen's own look and under the app window's
// style sheet (its rounded field): no blend of the field's height that Qt's raster engine hands
// to its thread pool and waits for.
TEST_F(EntryScreens, TheHiddenCodeFieldTakesACodeAndIsDrawnWithoutThePool)
{
    const struct {
        const char* name;
        QString styleSheet;
    } looks[] = {{"the screen's own look", QString()}, {"the app window's style sheet", midnightWidgetStyleSheet()}};
    for (const auto& look : looks) {
        SCOPED_TRACE(look.name);
        DeviceRedeemView view(entryDependencies(), std::string("31"));
        view.setStyleSheet(look.styleSheet);
        view.resize(1000, 680);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        QLineEdit* input = view.codeInput();
        ASSERT_TRUE(input->isVisible()) << "a hidden field takes no focus";
        view.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
        input->setFocus();
        ASSERT_TRUE(runUntil([&] { return input->hasFocus(); }));
        QApplication::clipboard()->setText("415");
        input->paste();
        EXPECT_EQ(view.model().code(), "31415");

        // At twice the pixels too (a high-density screen): twice the rows to blend.
        QWidget* field = input->parentWidget();
        for (const qreal ratio : {1.0, 2.0}) {
            QImage drawn(field->size() * ratio, QImage::Format_ARGB32_Premultiplied);
            drawn.setDevicePixelRatio(ratio);
            drawn.fill(Qt::black);
            EXPECT_TRUE(test::paintsWithoutThePool([&] { field->render(&drawn, QPoint(), QRegion(), {}); }))
                << "waited for Qt's thread pool, " << ratio << " pixels a point";
        }
    }
}

// The hidden code field's faint look is laid down by the widget that holds it: drawn from the
// field's own paint, the look was a second paint of the field inside the first, which Qt warns
// of ("QWidget::repaint: Recursive repaint detected") and which ended Qt's mark of the paint
// under way while the first still ran. The look stays: the field's area differs from the same
// area with the field hidden, by its 2 %.
TEST_F(EntryScreens, TheHiddenCodeFieldIsDrawnFaintWithoutAPaintInsideItsOwn)
{
    static QStringList warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type == QtWarningMsg) warnings << text;
    });
    DeviceRedeemView view(entryDependencies(), std::string("31"));
    view.setStyleSheet(midnightWidgetStyleSheet());
    view.resize(1000, 680);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QLineEdit* input = view.codeInput();
    input->setText(QStringLiteral("888")); // wide, bright glyphs under the cells
    QWidget* field = input->parentWidget();
    const auto picture = [&] {
        QImage drawn(field->size(), QImage::Format_ARGB32_Premultiplied);
        drawn.fill(Qt::black);
        field->render(&drawn, QPoint(), QRegion(), {});
        return drawn;
    };
    view.repaint(); // on the screen, as the window paints it
    const QImage withField = picture();
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.filter("Recursive repaint").isEmpty()) << warnings.join("\n").toStdString();

    input->hide();
    const QImage withoutField = picture();
    input->show();
    EXPECT_NE(withField, withoutField) << "the field's faint look is not drawn";
}

// Each time the screen comes on screen it takes the session's notice (shown in amber, taken
// from the session so it shows once), not only the first time; a screen that leaves the
// screen drops the share it was creating, which the session then closes.
TEST_F(EntryScreens, EveryShowTakesTheSessionsNoticeAndLeavingCancelsTheShare)
{
    defaults.set(DeviceRedeemModel::qualityIntroKey, true);
    DeviceRedeemView view(entryDependencies(), std::nullopt);
    view.resize(1000, 680);
    auto* row = find<QLabel>(view, "noticeRow");
    ASSERT_TRUE(row);
    const struct {
        const char* name;
        std::optional<RedeemNotice> set; // while the screen is off
        std::string shown;               // in the row once it is back
    } shows[] = {
        {"first show", RedeemNotice::deviceRevoked, "This device’s access was removed — enter a new code."},
        {"shown again after a new notice", RedeemNotice::codeRevoked, "This code is no longer active — enter a new code."},
        {"shown again with no new notice", std::nullopt, "This code is no longer active — enter a new code."},
        {"another notice", RedeemNotice::authFailed, "This device is no longer authorized — enter a new code."},
    };
    for (const auto& show : shows) {
        SCOPED_TRACE(show.name);
        view.hide();
        if (show.set) session->setNotice(*show.set);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        EXPECT_TRUE(row->isVisible());
        EXPECT_EQ(row->text().toStdString(), show.shown);
        EXPECT_FALSE(session->notice()) << "taken from the session";
    }
    saveScreenshot(view, "entry-notice");

    QTest::mouseClick(find(view, "shareCameraKey"), Qt::LeftButton);
    ASSERT_EQ(creations.size(), 1u);
    view.hide();
    RedeemedDeviceRecord record;
    record.deviceToken = "dt-1";
    record.tenant = "acme";
    record.endpoints.streamId = "kivo-camera/acme/cam-a/live";
    record.sharing = CameraShareIdentity{CameraSessionMode::openShare, CameraSessionRole::source, "123456", "https://web/s"};
    creations[0](record);
    EXPECT_FALSE(session->record()) << "a share created for a screen that left is not adopted";
    EXPECT_FALSE(view.model().isRedeeming());
    ASSERT_TRUE(runUntil([&] { return !web.requests.empty(); }));
    const std::string& end = web.requests.back().body;
    EXPECT_TRUE(end.find("\"operation\":\"end\"") != std::string::npos && end.find("123456") != std::string::npos)
        << "the dropped share is closed on the service: " << end;
}

TEST_F(EntryScreens, TypedCodeJoinsAndAFailureEmptiesTheCells)
{
    web.script.push_back(ScriptedWebSession::reply(404, R"({"error":"unknown_code"})"));
    DeviceRedeemView view(entryDependencies(), std::nullopt);
    view.resize(1000, 680);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    QTest::mouseClick(find(view, "enterCodeKey"), Qt::LeftButton);
    ASSERT_TRUE(runUntil([&] { return view.codeInput()->hasFocus(); }));
    QTest::keyClicks(view.codeInput(), "31a4");
    EXPECT_EQ(view.model().code(), "314");
    EXPECT_FALSE(find(view, "connectKey")->isEnabled());
    saveScreenshot(view, "entry-code-typing");
    EXPECT_FALSE(view.modeAnimation() || view.findChild<QWidget*>("modeSwitchSnapshot"))
        << "the picture is of the code cells typed into, not of the cross-fade to them";
    QTest::keyClicks(view.codeInput(), "159");
    EXPECT_TRUE(view.model().isRedeeming()) << "the sixth digit submits";
    auto* busy = find(view, "connectKey")->findChild<MidnightBusyIndicator*>("busyIndicator");
    ASSERT_TRUE(busy);
    EXPECT_TRUE(busy->isVisible()) << "Connect turns a progress indicator while the join runs";
    ASSERT_TRUE(runUntil([&] { return !view.model().isRedeeming(); }));
    EXPECT_EQ(view.model().code(), "");
    EXPECT_TRUE(find<QWidget>(view, "errorRow")->isVisible());
    EXPECT_FALSE(busy->isVisible());
    saveScreenshot(view, "entry-code-error");
    QTest::mouseClick(find(view, "backKey"), Qt::LeftButton);
    EXPECT_FALSE(view.model().showCodeEntry());
}

TEST_F(EntryScreens, SettingsSheetStoresAChoiceAndReturnCloses)
{
    DeviceRedeemView view(entryDependencies(), std::nullopt);
    EntryInputSettings* settings = openSettings(view);
    ASSERT_TRUE(settings);
    saveScreenshot(view, "settings-sheet");
    settings->model().setCameraID("cam-a");
    EXPECT_EQ(defaults.stringForKey("velmora.preferredCamera"), "cam-a");
    settings->setFocus();
    QTest::keyClick(settings, Qt::Key_Return);
    EXPECT_TRUE(runUntil([&] { return view.sheet() == nullptr; })) << "Return closes the sheet through Done";
    EXPECT_FALSE(view.model().showInputSettings());
}

// A camera plugged in while the sheet is open is offered without a key press once the
// device provider reports it; the stored choice of it, shown as disconnected until then,
// takes its name.
TEST_F(EntryScreens, SettingsSheetShowsACameraPluggedInMeanwhile)
{
    defaults.set("velmora.preferredCamera", "cam-b");
    DeviceRedeemView view(entryDependencies(), std::nullopt);
    EntryInputSettings* settings = openSettings(view);
    ASSERT_TRUE(settings);
    EXPECT_TRUE(settings->model().cameraMenu().warning);
    cameras.push_back({"cam-b", "USB Camera", "external", "external"});
    std::thread([this] { deviceProvider.reportDevicesChanged(CaptureMediaType::video); }).join();
    EXPECT_TRUE(runUntil([&] { return !settings->model().cameraMenu().warning; }))
        << "the sheet follows the hot-plug notifier while it is open";
    const auto options = settings->model().cameraMenu().options;
    EXPECT_EQ(options.back(), (std::pair<std::string, std::string>{"cam-b", "USB Camera"}));
}

// Wider than tall, the page is at most 600 wide and the panel 480 under a 34-pixel title;
// otherwise 480, 360 and 42. The page's width shows between the brand and the settings key
// (28 in from its sides).
TEST_F(EntryScreens, PageAndPanelFollowTheShapeOfTheSpace)
{
    const struct {
        QSize size;
        int page;
        int panel;
        int title;
    } cases[] = {{{1000, 680}, 600, 480, 34}, {{720, 540}, 600, 480, 34}, {{700, 900}, 480, 360, 42}, {{420, 700}, 420, 360, 42}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()));
        DeviceRedeemView view(entryDependencies(), std::nullopt);
        view.resize(c.size);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        QApplication::processEvents();
        auto* brand = find<QWidget>(view, "entryBrand");
        auto* settings = find<QWidget>(view, "settingsKey");
        ASSERT_TRUE(brand && settings);
        const int left = brand->mapTo(&view, QPoint(0, 0)).x();
        const int right = settings->mapTo(&view, QPoint(settings->width(), 0)).x();
        EXPECT_EQ(right - left + 56, c.page);
        EXPECT_EQ(left, (c.size.width() - c.page) / 2 + 28) << "the page is centred";
        EXPECT_EQ(find<QWidget>(view, "entryPanel")->width(), std::min(c.panel, c.page - 56));
        auto* title = view.findChild<QLabel*>("entryTitle");
        ASSERT_TRUE(title);
        EXPECT_EQ(title->font().pixelSize(), c.title);
        if (c.size == QSize(1000, 680)) saveScreenshot(view, "entry-wide");
        if (c.size == QSize(700, 900)) saveScreenshot(view, "entry-tall");
    }
}

// Choice and code entry cross-fade (0.22 s, ease-in-out) both ways and the quality switch
// blends to the next quality (0.15 s, ease-out); under reduce motion both change at once.
// Each animation ends by itself and leaves nothing behind (no snapshot, no opacity effect).
TEST_F(EntryScreens, ModesCrossFadeAndQualityBlendsUnlessMotionIsReduced)
{
    for (const bool reduceMotion : {false, true}) {
        SCOPED_TRACE(reduceMotion ? "reduce motion" : "motion");
        DeviceRedeemView::Dependencies d = entryDependencies();
        d.reduceMotion = reduceMotion;
        DeviceRedeemView view(std::move(d), std::nullopt);
        view.resize(1000, 680);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        auto* panel = find<QWidget>(view, "entryPanel");
        ASSERT_TRUE(panel);
        const auto settled = [&] {
            return !view.modeAnimation() && !view.findChild<QWidget*>("modeSwitchSnapshot") && !panel->graphicsEffect();
        };

        for (const char* key : {"enterCodeKey", "backKey"}) {
            SCOPED_TRACE(key);
            QTest::mouseClick(find(view, key), Qt::LeftButton);
            if (reduceMotion) {
                EXPECT_TRUE(settled()) << "the mode changes at once";
            } else {
                QVariantAnimation* fade = view.modeAnimation();
                ASSERT_TRUE(fade) << "the mode switch animates";
                EXPECT_EQ(fade->duration(), DeviceRedeemView::modeSwitchMilliseconds);
                EXPECT_EQ(fade->easingCurve().type(), QEasingCurve::InOutQuad);
                auto* snapshot = view.findChild<QLabel*>("modeSwitchSnapshot");
                ASSERT_TRUE(snapshot) << "the old mode fades out over the new";
                // The copy holds the panel's drawing only: its empty corner lets the backdrop
                // through instead of covering it with the window's colour.
                EXPECT_EQ(snapshot->pixmap().toImage().pixelColor(1, 1).alpha(), 0) << "the old mode fades out as a solid card";
                if (std::string(key) == "enterCodeKey") {
                    // Halfway: both modes show, each at half strength.
                    fade->pause();
                    fade->setCurrentTime(fade->duration() / 2);
                    saveScreenshot(view, "entry-mode-switching");
                    fade->resume();
                }
                EXPECT_TRUE(runUntil(settled)) << "the fade ends and cleans up";
            }
        }
        EXPECT_FALSE(view.model().showCodeEntry());

        QTest::mouseClick(find(view, "qualitySwitch"), Qt::LeftButton);
        EXPECT_EQ(quality, StreamingQualityPreset::mobile);
        if (reduceMotion) {
            EXPECT_FALSE(view.qualityAnimation());
        } else {
            QVariantAnimation* blend = view.qualityAnimation();
            ASSERT_TRUE(blend) << "the quality switch animates";
            EXPECT_EQ(blend->duration(), DeviceRedeemView::qualitySwitchMilliseconds);
            EXPECT_EQ(blend->easingCurve().type(), QEasingCurve::OutQuad);
            EXPECT_TRUE(runUntil([&] { return !view.qualityAnimation(); }));
        }
        EXPECT_EQ(find(view, "qualitySwitch")->accessibleName(), "Quality, Mobile");
        quality = StreamingQualityPreset::wifi;
    }
}

// The desktop's wish changes while the screen shows: the next mode switch and quality change
// follow it, both ways, in the app's usual window and its smallest.
TEST_F(EntryScreens, AChangeOfTheDesktopsMotionWishIsFollowed)
{
    for (const QSize size : {QSize(1000, 680), QSize(720, 540)}) {
        SCOPED_TRACE(size.width());
        DeviceRedeemView view(entryDependencies(), std::nullopt);
        view.resize(size);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        view.setReduceMotion(true);
        QTest::mouseClick(find(view, "enterCodeKey"), Qt::LeftButton);
        EXPECT_FALSE(view.modeAnimation()) << "the mode switch moved after the desktop asked for none";
        EXPECT_FALSE(view.findChild<QWidget*>("modeSwitchSnapshot"));
        saveScreenshot(view, "entry-reduce-motion-turned-on-" + std::to_string(size.width()));
        QTest::mouseClick(find(view, "backKey"), Qt::LeftButton);
        QTest::mouseClick(find(view, "qualitySwitch"), Qt::LeftButton);
        EXPECT_FALSE(view.qualityAnimation()) << "the quality switch moved";

        view.setReduceMotion(false);
        QTest::mouseClick(find(view, "qualitySwitch"), Qt::LeftButton);
        EXPECT_TRUE(view.qualityAnimation()) << "the quality switch stayed still after the desktop allowed motion";
        QTest::mouseClick(find(view, "enterCodeKey"), Qt::LeftButton);
        EXPECT_TRUE(view.modeAnimation()) << "the mode switch stayed still";
        EXPECT_TRUE(runUntil([&] { return !view.modeAnimation() && !view.qualityAnimation(); }));
        quality = StreamingQualityPreset::wifi;
    }
}

// A window shorter than the page scrolls it, and the lowest key is reached by scrolling; a
// window that holds the page shows no scroll bar and the page fills it.
TEST_F(EntryScreens, AShortWindowScrollsThePage)
{
    DeviceRedeemView view(entryDependencies(), std::nullopt);
    view.resize(1000, 680);
    view.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
    QApplication::processEvents();
    QScrollArea* scroll = view.scrollArea();
    ASSERT_TRUE(scroll);
    EXPECT_FALSE(scroll->verticalScrollBar()->isVisible());
    EXPECT_EQ(scroll->widget()->height(), scroll->viewport()->height()) << "the page is as tall as the window";

    view.resize(620, 420);
    ASSERT_TRUE(runUntil([&] { return scroll->verticalScrollBar()->isVisible(); })) << "a short window scrolls";
    auto* code = find(view, "enterCodeKey");
    ASSERT_TRUE(code);
    const auto shownInView = [&] {
        const QRect at(code->mapTo(&view, QPoint(0, 0)), code->size());
        return view.rect().contains(at);
    };
    EXPECT_FALSE(shownInView()) << "the code key is below the window's edge";
    saveScreenshot(view, "entry-short-top");
    scroll->verticalScrollBar()->setValue(scroll->verticalScrollBar()->maximum());
    ASSERT_TRUE(runUntil(shownInView)) << "scrolling brings the code key into view";
    saveScreenshot(view, "entry-short-scrolled");
    QTest::mouseClick(code, Qt::LeftButton);
    EXPECT_TRUE(view.model().showCodeEntry());
}

// The join-code sheet stays while its join runs: Escape closes it before and after, not during.
TEST_F(EntryScreens, EscapeCannotCloseTheJoinSheetWhileAJoinRuns)
{
    web.hold = true;
    web.script.push_back(ScriptedWebSession::reply(404, R"({"error":"unknown_code"})"));
    QWidget window;
    window.resize(1000, 680);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto* entry = new DeviceRedeemView(entryDependencies(), std::string("31415"));
    entry->setFixedSize(520, 600);
    auto* sheet = new ShellSheet(entry, &window);
    int dismissed = 0;
    sheet->onDismiss = [&] { ++dismissed; };
    QTest::keyClicks(entry->codeInput(), "9");
    ASSERT_TRUE(entry->model().isRedeeming()) << "the sixth digit joins";
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_EQ(dismissed, 0) << "Escape during the join";
    EXPECT_TRUE(sheet->isVisible());
    web.release();
    ASSERT_TRUE(runUntil([&] { return !entry->model().isRedeeming(); }));
    QTest::keyClick(sheet, Qt::Key_Escape);
    EXPECT_EQ(dismissed, 1) << "Escape once the join has failed";
}

} // namespace
} // namespace velmora
