// The camera screen's widgets over its view model, offscreen: what each state draws, clicks
// and keys reaching the model's actions, and a screenshot of every state in
// <build>/tests/ui/camera/screenshots/ for a person to look at.
#include "Velmora/calls/CallWaveSignal.h"
#include "Velmora/calls/views/CallAudioWaveView.h"
#include "Velmora/control/CameraViewerMessage.h"
#include "Velmora/capture/ScreenCapture.h"
#include "Velmora/ui/camera/CameraAudioStatus.h"
#include "Velmora/ui/camera/CameraControlBar.h"
#include "Velmora/ui/camera/CameraMessageSheet.h"
#include "Velmora/ui/camera/CameraPlate.h"
#include "Velmora/ui/camera/CameraPermissionsSheet.h"
#include "Velmora/ui/camera/CameraScreenAlert.h"
#include "Velmora/ui/camera/CameraScreenView.h"
#include "Velmora/ui/midnight/MidnightPlainText.h"
#include "Velmora/ui/camera/CameraSettingsPanel.h"
#include "Velmora/ui/camera/CameraToastView.h"
#include "Velmora/ui/camera/StudioTakeStatusView.h"
#include "Velmora/ui/camera/model/CameraScreenModel.h"
#include "Velmora/ui/camera/screen/ScreenSelection.h"
#include "Velmora/ui/midnight/MidnightChip.h"
#include "Velmora/ui/midnight/MidnightChoiceMenu.h"
#include "Velmora/ui/midnight/MidnightChoicePopover.h"
#include "Velmora/ui/midnight/MidnightFonts.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightLiveCodeCard.h"
#include "Velmora/ui/midnight/MidnightPieceCache.h"
#include "Velmora/ui/midnight/MidnightSegments.h"
#include "Velmora/ui/midnight/MidnightShareSheet.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightShareCode.h"
#include "Velmora/ui/midnight/MidnightToggle.h"
#include "Velmora/ui/midnight/MidnightToneButton.h"
#include "Velmora/ui/midnight/SettingsRow.h"
#include "base/MainQueue.h"
#include "base/PeerText.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/support/FakeScreenCapture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"
#include "tests/support/qt/LoadedFaces.h"
#include "tests/support/qt/ThreadPoolHeld.h"
#include "tests/ui/camera/model/FakeCameraScreenServices.h"
#include "tests/ui/midnight/HostileText.h"
#include "tests/ui/midnight/KeysThatMove.h"
#include "tests/ui/midnight/MidnightTestSupport.h"
#include "tests/ui/midnight/TabRound.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QLineEdit>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

namespace velmora {
namespace {

using Role = ControlBarKey::Role;
using test::openShareRecord;

void saveShot(QWidget& widget, const std::string& name)
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    const QImage image = test::renderOver(widget, Qt::black);
    const QString dir = QString(VELMORA_BINARY_DIR) + "/tests/ui/camera/screenshots";
    QDir().mkpath(dir);
    EXPECT_TRUE(image.save(dir + "/" + QString::fromStdString(name) + ".png")) << name;
}

// A stand-in for the camera picture: a lit scene of soft colour bands.
QWidget* pictureStandIn()
{
    QImage image(960, 540, QImage::Format_RGB32);
    QPainter painter(&image);
    QLinearGradient sky(0, 0, 0, 540);
    sky.setColorAt(0, QColor(70, 110, 160));
    sky.setColorAt(0.6, QColor(190, 170, 140));
    sky.setColorAt(1, QColor(60, 70, 50));
    painter.fillRect(image.rect(), sky);
    painter.setBrush(QColor(240, 220, 160));
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(700, 160), 70, 70);
    painter.end();
    // Plain like every label of the app: the whole-screen checks of hostile text read every
    // label under the screen, those that show no text yet included.
    auto* label = plainTextLabel(QString(), nullptr);
    label->setPixmap(QPixmap::fromImage(image));
    label->setScaledContents(true);
    return label;
}

class CameraScreenViewTest : public ::testing::Test {
protected:
    CameraScreenViewTest()
    {
        test::ensureMidnightApplication();
        in.record = openShareRecord();
        in.sharingState = CameraSharingState::ready;
        in.isCaptureReady = true;
        in.currentCameraID = "cam-a";
        in.currentMicrophoneID = "mic-a";
    }

    void show(QSize size = {1000, 680}, bool reduceMotion = true, std::shared_ptr<ScreenCapture> screen = nullptr)
    {
        model = std::make_unique<CameraScreenModel>(
            CameraScreenModel::Dependencies{&clock, [](std::function<void()> work) { work(); }, &services});
        CameraScreenView::Parts parts;
        parts.picture = pictureStandIn();
        parts.devices.cameras = [] {
            return std::vector<CameraDeviceChoice>{{"cam-a", "Integrated Camera"}, {"cam-b", "USB Camera"}};
        };
        parts.devices.microphones = [this] { return microphones; };
        parts.devices.hotPlug = hotPlug;
        // Screenshots are taken at once: the chrome comes and goes without its fade unless a test asks.
        parts.reduceMotion = reduceMotion;
        parts.screenCapture = std::move(screen);
        parts.talkbackStatus = &talkback;
        parts.sharedWave = wave;
        parts.share = [this](const QString& url) {
            sharedLinks.push_back(url);
            return QString("Link copied");
        };
        parts.defaults = &defaults;
        parts.makePermissionsView = makePermissionsView;
        view = std::make_unique<CameraScreenView>(*model, parts);
        model->onChange = [this] { view->refresh(); };
        view->resize(size);
        model->appear(in);
        view->show();
        settle();
    }
    void apply(const std::function<void(CameraScreenInputs&)>& change)
    {
        change(in);
        model->update(in);
        settle();
    }
    void settle() { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }
    /// A steady caret while it lives, so pictures of the sheet taken apart show it alike.
    struct SteadyCaret {
        const int flash = QApplication::cursorFlashTime();
        SteadyCaret() { QApplication::setCursorFlashTime(0); }
        ~SteadyCaret() { QApplication::setCursorFlashTime(flash); }
    };
    /// Live, hosting a conversation, with the message sheet open over the picture and drawn
    /// once; null if it did not open.
    CameraMessageSheet* openMessageSheet()
    {
        in.isStreaming = true;
        in.sharingState = CameraSharingState::live;
        show();
        if (!QTest::qWaitForWindowExposed(view.get())) return nullptr;
        TwoWayConfiguration call;
        call.hostCode = "654321";
        call.isHost = true;
        apply([&](auto& i) { i.twoWay = call; });
        model->press(Role::message);
        settle();
        if (view->messageSheet()) view->picture()->repaint();
        return view->messageSheet();
    }
    // Live, hosting a conversation joined from the share, with the chrome shown.
    TwoWayConfiguration showLiveConversation()
    {
        in.isStreaming = true;
        in.sharingState = CameraSharingState::live;
        TwoWayConfiguration call;
        call.hostCode = "654321";
        call.isHost = true;
        call.joinedFromShare = true;
        in.twoWay = call;
        show();
        model->revealLiveChrome();
        settle();
        return call;
    }
    void click(QWidget* widget)
    {
        ASSERT_NE(widget, nullptr);
        ASSERT_TRUE(widget->isVisible());
        QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
        settle();
    }

    TestClock clock;
    test::FakeCameraScreenServices services;
    CameraScreenInputs in;
    std::vector<CameraDeviceChoice> microphones{{"mic-a", "Built-in Microphone"}};
    velmora::testing::FakeCaptureDeviceProvider deviceProvider;
    std::shared_ptr<DeviceHotPlugNotifier> hotPlug = DeviceHotPlugNotifier::create(deviceProvider);
    test::TemporaryDirectory folder;
    UserDefaults defaults{folder / "defaults.json"};
    struct Talkback final : CameraAudioStatus {
        std::optional<std::string> line;
        std::optional<std::string> hint; // none: a plain line
        mutable int presses = 0;
        std::optional<std::string> statusLine() const override { return line; }
        std::optional<std::string> actionHint() const override { return hint; }
        void activate() const override { ++presses; }
    } talkback;
    std::shared_ptr<CallWaveSignal> wave = std::make_shared<CallWaveSignal>();
    /// The app's permissions view, when a test lends one.
    std::function<QWidget*(std::function<void()>)> makePermissionsView;
    std::vector<QString> sharedLinks;
    std::unique_ptr<CameraScreenModel> model;
    std::unique_ptr<CameraScreenView> view;
};

TEST_F(CameraScreenViewTest, ReadyShareShowsCodeCardHintAndStartControls)
{
    show();
    ASSERT_NE(view->codeCard(), nullptr) << "the card opens by itself for a new code";
    ASSERT_EQ(view->statusLines().size(), 1u);
    EXPECT_EQ(view->statusLines()[0]->text().toStdString(), CameraScreenModel::codeCardHint);
    EXPECT_EQ(view->statusLine(), nullptr) << "no status line before streaming";
    auto* start = view->controlBar()->key(Role::start);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->text(), "Start");
    EXPECT_TRUE(view->controlBar()->key(Role::cancel));
    saveShot(*view, "ready-share");
    services.clear();
    click(start);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"toggleStreaming"}));
    click(view->shareKey());
    EXPECT_EQ(view->codeCard(), nullptr) << "the share key toggles the card";
}

// The camera's answer may come inside the click that asked for it (the services answer at
// once) and rebuild the bar under the key: each key, clicked with the mouse and through
// click(), is still there when its click ends and goes only once control is back in the loop.
TEST_F(CameraScreenViewTest, ABarKeyOutlivesTheRebuildItsOwnClickCauses)
{
    const CameraScreenInputs ready = in;
    for (const Role role : {Role::pause, Role::stop, Role::mute})
        for (const bool mouse : {true, false}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(role)) + (mouse ? " / mouse" : " / click()"));
            in = ready;
            show();
            apply([](auto& i) {
                i.isStreaming = true;
                i.sharingState = CameraSharingState::live;
            });
            model->revealLiveChrome();
            settle();
            QPointer<QAbstractButton> key = view->controlBar()->key(role);
            ASSERT_TRUE(key);
            ASSERT_TRUE(key->isVisible());
            // After the bar's own handler: the camera answers inside the click, the share ended
            // (other keys: the ones gone go, the ones still shown stay).
            QObject::connect(key, &QAbstractButton::clicked, [this] {
                in.isStreaming = false;
                in.sharingState = CameraSharingState::ended;
                model->update(in);
            });
            bool aliveAfterRebuild = false;
            QObject::connect(key, &QAbstractButton::clicked, [&key, &aliveAfterRebuild] { aliveAfterRebuild = !key.isNull(); });
            if (mouse) QTest::mouseClick(key, Qt::LeftButton, {}, key->rect().center());
            else key->click();
            EXPECT_TRUE(aliveAfterRebuild) << "the key was deleted inside its own click";
            ASSERT_FALSE(key.isNull()) << "the key was deleted before its click returned";
            QApplication::processEvents();
            settle();
            // The ended share keeps its mute key (the same widget); the others are gone.
            if (role == Role::mute) {
                EXPECT_EQ(key.data(), view->controlBar()->key(Role::mute)) << "a key still shown is kept where it is";
            } else {
                EXPECT_TRUE(key.isNull()) << "the replaced key is gone once the click has returned";
            }
            EXPECT_EQ(view->controlBar()->key(Role::pause), nullptr);
            EXPECT_EQ(view->controlBar()->key(Role::stop), nullptr);
        }
}

TEST_F(CameraScreenViewTest, LiveChromeHidesAndAClickOnThePictureBringsItBack)
{
    show();
    apply([](auto& i) {
        i.isStreaming = true;
        i.sharingState = CameraSharingState::live;
        i.viewerCount = 3;
    });
    ASSERT_NE(view->statusLine(), nullptr);
    EXPECT_EQ(view->statusLine()->shownText(), "ON AIR \u00b7 3");
    EXPECT_TRUE(view->chromeShown());
    EXPECT_EQ(view->controlBar()->key(Role::pause)->text(), "Pause");
    EXPECT_TRUE(view->controlBar()->key(Role::pause)->isVisible()) << "keys of a rebuilt bar show at once";
    EXPECT_GE(view->controlBar()->height(), 44);
    saveShot(*view, "live-chrome");
    clock.advance(std::chrono::seconds(4));
    EXPECT_FALSE(view->chromeShown());
    EXPECT_TRUE(view->statusLine()->isVisible()) << "the status line stays, half opaque";
    saveShot(*view, "live-chrome-hidden");
    QTest::mouseClick(view->picture(), Qt::LeftButton, {}, view->picture()->rect().center());
    EXPECT_TRUE(view->chromeShown());
}

TEST_F(CameraScreenViewTest, RemoteControlRequestIsAnsweredByClickOrEscape)
{
    show();
    apply([](auto& i) { i.pendingControllerAuthRequest = PendingControllerAuthRequest{"req-1", "op", "conn", "Studio desk"}; });
    ASSERT_NE(view->controlAlert(), nullptr);
    EXPECT_EQ(view->controlAlert()->title()->text(), "Remote control request");
    EXPECT_EQ(view->controlAlert()->message()->text(), "Studio desk wants to control this camera");
    saveShot(*view, "remote-control-request");
    services.clear();
    click(view->controlAlert()->acceptKey());
    EXPECT_EQ(services.calls, (std::vector<std::string>{"approveControllerRequest"}));
    apply([](auto& i) { i.pendingControllerAuthRequest.reset(); });
    EXPECT_EQ(view->controlAlert(), nullptr) << "goes when the controller drops the request";

    apply([](auto& i) { i.pendingControllerAuthRequest = PendingControllerAuthRequest{"req-2", "op", "conn", "Desk"}; });
    services.clear();
    QTest::keyClick(view->controlAlert(), Qt::Key_Escape);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"denyControllerRequest"}));
}

// Every place of the camera screen that shows a peer's text, fed hostile names through the
// path a name really takes (the controller's request, a join request, a chat line, a
// talkback line): each draws the cleaned characters as they are. Rich text would hide the
// app's own "wants to control this camera" behind a comment, or read /dev/zero for ever.
TEST_F(CameraScreenViewTest, HostileNamesAreDrawnAsText)
{
    in.sharingState = CameraSharingState::live;
    in.isStreaming = true;
    int row = 0;
    for (const auto& name : test::hostileNames()) {
        SCOPED_TRACE(name.what);
        in.pendingControllerAuthRequest.reset();
        in.pendingJoin.reset();
        show();
        const std::string controller = PendingControllerAuthRequest::displayName(name.text);
        const QString guest = test::cleanedName(name.text, 60);
        apply([&](auto& i) {
            i.pendingControllerAuthRequest = PendingControllerAuthRequest{"req-1", "op", "conn", controller};
            i.pendingJoin = ConversationJoinRequest{"j1", "guest", guest.toStdString(), true};
        });
        ASSERT_NE(view->controlAlert(), nullptr);
        test::expectDrawnAsText(*view->controlAlert()->message(),
                                QString::fromStdString(controller) + " wants to control this camera");
        test::expectDrawnAsText(*view->controlAlert()->title(), "Remote control request");
        ASSERT_NE(view->joinAlert(), nullptr);
        test::expectDrawnAsText(*view->joinAlert()->message(), guest + " wants to join with camera and audio.");

        const auto chat =
            CameraViewerMessage::fromPayload({{"name", name.text}, {"message", name.text + " hi"}}, clock.wallNow());
        ASSERT_TRUE(chat);
        model->enqueueOperatorToast(*chat);
        // Talkback's line in the app always carries its hint, so it is the key, not a plain line.
        talkback.line = chat->senderName + " \u00B7 Talkback";
        talkback.hint = "Disable talkback";
        view->refreshVoices();
        settle();
        ASSERT_TRUE(view->operatorToast()->isVisible());
        // The toast holds the line's start (a hostile name may be long).
        EXPECT_EQ(view->operatorToast()->text().toStdString(),
                  chat->senderName + ": " + shortPeerText(chat->message, toastTextLimit));
        EXPECT_TRUE(view->operatorToast()->shortcut().isEmpty()) << "an \"&\" in a name makes no shortcut";
        ASSERT_EQ(view->audioStatusLines().size(), 1u);
        test::expectDrawnAsText(*view->audioStatusLines()[0], QString::fromStdString(*talkback.line));
        EXPECT_EQ(view->audioStatusLines()[0]->accessibleName().toStdString(), *talkback.line);
        EXPECT_EQ(test::toolTipShows(view->audioStatusLines()[0]->toolTip()), "Disable talkback");

        // Nothing on the whole screen read the names as markup, and drawing finishes.
        test::expectNothingInterpreted(*view);
        saveShot(*view, "hostile-name-" + std::to_string(row++));
        talkback.line.reset();
        talkback.hint.reset();
    }
}

TEST_F(CameraScreenViewTest, ToastsAreDrawnAndAClickDismissesTheOperatorToast)
{
    in.sharingState = CameraSharingState::live;
    in.isStreaming = true;
    in.recordingCountdownRemaining = 3;
    show();
    CameraViewerMessage chat;
    chat.id = "c1";
    chat.senderName = "Ana";
    chat.message = "Looking great from here!";
    model->enqueueOperatorToast(chat);
    model->showPresenceNotice("Ben joined");
    // A device choice during the countdown is refused with a status line, drawn over the picture.
    model->chooseLocalCamera("cam-b");
    settle();
    ASSERT_TRUE(view->operatorToast()->isVisible());
    EXPECT_EQ(view->operatorToast()->text(), "Ana: Looking great from here!");
    ASSERT_FALSE(view->statusLines().empty());
    EXPECT_EQ(view->statusLines().back()->text(), "Locked during countdown");
    EXPECT_TRUE(view->statusLines().back()->isVisible());
    saveShot(*view, "toasts");
    click(view->operatorToast());
    EXPECT_FALSE(view->operatorToast()->isVisible());
    clock.advance(std::chrono::milliseconds(220));
    EXPECT_EQ(view->operatorToast()->text(), "Ben joined");
    clock.advance(std::chrono::milliseconds(2500));
    EXPECT_TRUE(view->statusLines().empty()) << "status lines go after 2.5 s";
}

// The encoder dropping late pictures while live is said on the screen, over the picture, in
// full at the smallest window.
TEST_F(CameraScreenViewTest, LateEncoderDropsShowAStatusLine)
{
    in.sharingState = CameraSharingState::live;
    in.isStreaming = true;
    show({800, 560});
    clock.advance(std::chrono::seconds(3)); // the live line has gone
    apply([](auto& i) { i.encoderLateDrops = 12; });
    ASSERT_FALSE(view->statusLines().empty());
    auto* line = view->statusLines().back();
    EXPECT_EQ(line->text(), QString::fromUtf8(CameraScreenModel::encoderBehindText));
    EXPECT_TRUE(line->isVisible());
    EXPECT_LE(line->geometry().right(), view->width()) << "the line fits the window";
    saveShot(*view, "encoder-behind");
}

TEST_F(CameraScreenViewTest, SettingsPanelChangesQualityAndCloses)
{
    in.isStreaming = true;
    in.sharingState = CameraSharingState::live;
    show();
    click(view->settingsKey());
    auto* panel = view->settingsPanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->card()->geometry(), QRect(1000 - 380, 0, 380, 680)) << "landscape: trailing edge";
    EXPECT_EQ(panel->qualityFooter()->text().toStdString(),
              "High quality for everyday use \u00b7 changes live. Stop streaming to change HDR.");
    EXPECT_EQ(panel->sessionCode()->text(), "123  456");
    EXPECT_NE(panel->stopStreamingKey(), nullptr);
    saveShot(*view, "settings-landscape");
    services.clear();
    click(panel->quality()->keys()[1]);
    EXPECT_EQ(services.calls, (std::vector<std::string>{"setStreamingQuality:mobile"}));
    apply([](auto& i) { i.streamingQuality = StreamingQualityPreset::mobile; });
    EXPECT_TRUE(view->settingsPanel()->quality()->keys()[1]->keyStyle().lit);

    services.clear();
    view->settingsPanel()->cameraMenu()->open();
    ASSERT_NE(view->settingsPanel()->cameraMenu()->popover(), nullptr);
    click(view->settingsPanel()->closeKey());
    EXPECT_EQ(view->settingsPanel(), nullptr);

    view->resize(600, 900);
    click(view->settingsKey());
    EXPECT_EQ(view->settingsPanel()->card()->geometry(), QRect(0, 900 - 600, 600, 600)) << "portrait: bottom, 600 while streaming";
    saveShot(*view, "settings-portrait");
}

// The "Permissions" row opens the app's permissions view as a sheet over the panel; its
// "Continue" (or Escape) closes it and reads the device lists again. The screen only lends the
// view the app makes: without one there is no row.
TEST_F(CameraScreenViewTest, PermissionsRowOpensTheAppsPermissionsSheet)
{
    int made = 0;
    QPointer<QPushButton> continueKey;
    makePermissionsView = [&](std::function<void()> onDone) -> QWidget* {
        ++made;
        // A stand-in for the shell's view: a title and its "Continue", which calls onDone.
        auto* stand = new QWidget;
        stand->setAutoFillBackground(true);
        QPalette palette = stand->palette();
        palette.setColor(QPalette::Window, QColor(14, 18, 27));
        palette.setColor(QPalette::WindowText, Qt::white);
        stand->setPalette(palette);
        auto* column = new QVBoxLayout(stand);
        column->addWidget(new QLabel("Make this computer ready"));
        continueKey = new QPushButton("Continue");
        QObject::connect(continueKey, &QPushButton::clicked, stand, onDone);
        column->addWidget(continueKey);
        return stand;
    };
    in.isStreaming = true;
    in.sharingState = CameraSharingState::live;
    show();
    click(view->settingsKey());
    CameraSettingsPanel* panel = view->settingsPanel();
    ASSERT_NE(panel, nullptr);
    QWidget* row = panel->permissionsRow();
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->accessibleName(), "Permissions");
    panel->findChild<QScrollArea*>()->ensureWidgetVisible(row);
    EXPECT_EQ(made, 0) << "the view is made only when asked for";
    saveShot(*view, "settings-permissions-row");

    const int revision = model->deviceCatalogRevision();
    click(row);
    CameraPermissionsSheet* sheet = view->permissionsSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(made, 1);
    EXPECT_TRUE(sheet->isVisible());
    EXPECT_EQ(sheet->geometry(), view->rect()) << "it dims the whole screen";
    EXPECT_EQ(sheet->content()->geometry(), QRect((1000 - 580) / 2, (680 - 620) / 2, 580, 620));
    EXPECT_EQ(view->childAt(QPoint(500, 340)) == sheet || sheet->isAncestorOf(view->childAt(QPoint(500, 340))), true)
        << "the sheet lies over the panel";
    EXPECT_NE(view->settingsPanel(), nullptr) << "the panel stays under it";
    saveShot(*view, "settings-permissions-sheet");

    ASSERT_TRUE(continueKey);
    click(continueKey);
    EXPECT_EQ(view->permissionsSheet(), nullptr);
    EXPECT_FALSE(model->showPermissionsSheet());
    EXPECT_EQ(model->deviceCatalogRevision(), revision + 1) << "closing it reads the device lists again";
    EXPECT_NE(view->settingsPanel(), nullptr);

    // Escape ends it the same way.
    click(view->settingsPanel()->permissionsRow());
    ASSERT_NE(view->permissionsSheet(), nullptr);
    QTest::keyClick(view->permissionsSheet(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(view->permissionsSheet(), nullptr);
    EXPECT_EQ(model->deviceCatalogRevision(), revision + 2);
    EXPECT_EQ(made, 2);

    // A screen source's input group holds the row alone.
    apply([](auto& i) { i.isScreenSource = true; });
    EXPECT_EQ(view->settingsPanel()->cameraMenu(), nullptr);
    EXPECT_NE(view->settingsPanel()->permissionsRow(), nullptr);

    // Without a permissions view to show there is no row.
    makePermissionsView = nullptr;
    view.reset();
    show();
    model->setShowSettings(true);
    settle();
    EXPECT_EQ(view->settingsPanel()->permissionsRow(), nullptr);
}

// The panel's details as a user meets them, in a wide and a tall window: the bold title, the
// HDR row's 16-point title with its dimmed detail, "Camera on" as a switch in the signal
// tint that a click turns off, "Stop streaming" in the program colour on its pink fill, and
// no top key showing through the see-through card.
TEST_F(CameraScreenViewTest, SettingsPanelDetailsAtTwoWindowSizes)
{
    in.isStreaming = true;
    in.sharingState = CameraSharingState::live;
    for (const QSize size : {QSize(1000, 680), QSize(600, 900)}) {
        SCOPED_TRACE(size.width());
        show(size);
        model->revealLiveChrome();
        settle();
        ASSERT_TRUE(view->shareKey()->isVisible());
        click(view->settingsKey());
        CameraSettingsPanel* panel = view->settingsPanel();
        ASSERT_NE(panel, nullptr);
        EXPECT_FALSE(view->shareKey()->isVisible()) << "the share key would show through the card's header";
        EXPECT_FALSE(view->settingsKey()->isVisible());

        EXPECT_EQ(panel->title()->text(), "Settings");
        EXPECT_EQ(panel->title()->font().family(), "D-DIN-Bold");
        EXPECT_EQ(panel->title()->font().weight(), QFont::Bold);
        EXPECT_EQ(panel->title()->font().pixelSize(), 26);

        ASSERT_NE(panel->hdrTitle(), nullptr);
        EXPECT_EQ(panel->hdrTitle()->title()->font().pixelSize(), 16);
        EXPECT_EQ(panel->hdrTitle()->title()->font().weight(), QFont::Medium);
        ASSERT_NE(panel->hdrTitle()->detail(), nullptr);
        EXPECT_EQ(panel->hdrTitle()->detail()->palette().color(QPalette::WindowText), QColor::fromRgbF(1, 1, 1, 0.5f));

        MidnightToneButton* stop = panel->stopStreamingKey();
        ASSERT_NE(stop, nullptr);
        EXPECT_EQ(stop->labelColor(), QColor(0xF0, 0xAF, 0xB5));
        EXPECT_EQ(stop->fillColor().rgb(), QColor(0xDB, 0x63, 0x7C).rgb());
        EXPECT_NEAR(stop->fillColor().alphaF(), 0.16, 0.01);
        EXPECT_EQ(stop->height(), 52);

        MidnightToggle* cameraOn = panel->cameraOnSwitch();
        ASSERT_NE(cameraOn, nullptr);
        EXPECT_TRUE(cameraOn->isChecked());
        panel->findChild<QScrollArea*>()->ensureWidgetVisible(cameraOn);
        saveShot(*view, "settings-details-" + std::to_string(size.width()));
        const QImage on = cameraOn->grab().toImage();
        EXPECT_LT(test::channelDistance(on.pixelColor(8, on.height() / 2), qColor(settingsToggleTint())), 40)
            << "an on switch fills its track with the signal tint";
        services.clear();
        click(cameraOn);
        EXPECT_EQ(services.calls, (std::vector<std::string>{"setSharedCameraEnabled:off", "setCallCameraEnabled:off"}));

        panel->findChild<QScrollArea*>()->ensureWidgetVisible(stop);
        saveShot(*view, "settings-stop-streaming-" + std::to_string(size.width()));
        // Nothing of the screen under the card shows through the key: drawn with and without
        // the control bar (which the bottom card covers in a tall window), the key is the same.
        settle();
        const QRect key(stop->mapTo(view.get(), QPoint(0, 0)), stop->size());
        const QImage withBar = test::renderOver(*view, Qt::black);
        view->controlBar()->hide();
        const QImage withoutBar = test::renderOver(*view, Qt::black);
        view->controlBar()->show();
        int worst = 0;
        for (int y = key.top(); y <= key.bottom(); ++y)
            for (int x = key.left(); x <= key.right(); ++x)
                worst = std::max(worst, test::channelDistance(withBar.pixelColor(x, y), withoutBar.pixelColor(x, y)));
        EXPECT_EQ(worst, 0) << "the screen under the settings card shows through \"Stop streaming\"";
        services.clear();
        click(stop);
        EXPECT_EQ(services.calls, (std::vector<std::string>{"toggleStreaming"}));

        click(view->settingsPanel()->closeKey());
        model->revealLiveChrome();
        settle();
        EXPECT_TRUE(view->shareKey()->isVisible()) << "the top keys come back with the panel gone";
        EXPECT_TRUE(view->settingsKey()->isVisible());
        view.reset();
    }
}

// The code card says "You're live" as soon as the stream is on air, before anyone watches, and
// its Share key says on screen that the link went to the clipboard.
TEST_F(CameraScreenViewTest, CodeCardSaysLiveWhileStreamingAndShareConfirmsOnTheKey)
{
    for (const QSize size : {QSize(1000, 680), QSize(600, 900)}) {
        SCOPED_TRACE(size.width());
        in.isStreaming = false;
        in.sharingState = CameraSharingState::ready;
        show(size);
        ASSERT_NE(view->codeCard(), nullptr);
        EXPECT_EQ(view->codeCard()->caption().toStdString(), midnightLiveCodeCaption(false));
        apply([](auto& i) {
            i.isStreaming = true;
            i.sharingState = CameraSharingState::live;
            i.viewerCount = 0;
        });
        model->revealLiveChrome();
        settle();
        if (!view->codeCard()) model->pressShareKey();
        settle();
        ASSERT_NE(view->codeCard(), nullptr);
        EXPECT_EQ(view->codeCard()->caption().toStdString(), midnightLiveCodeCaption(true)) << "live with no viewer yet";
        sharedLinks.clear();
        click(view->codeCard()->shareKey());
        EXPECT_EQ(sharedLinks.size(), 1u);
        EXPECT_EQ(view->codeCard()->shareKey()->shownLines().join('|'), "LINK COPIED");
        saveShot(*view, "code-card-live-link-copied-" + std::to_string(size.width()));
        view.reset();
    }
}

TEST_F(CameraScreenViewTest, SettingsPanelLocksQualityForScreenAndMenusDuringCountdown)
{
    in.isStreaming = true;
    in.isScreenSource = true;
    in.sharingState = CameraSharingState::live;
    show();
    model->setShowSettings(true);
    settle();
    EXPECT_FALSE(view->settingsPanel()->quality()->isEnabled());
    EXPECT_EQ(view->settingsPanel()->qualityFooter()->text(), "Stop streaming to change quality.");
    EXPECT_EQ(view->settingsPanel()->cameraMenu(), nullptr) << "a screen source has no device menus";
    apply([](auto& i) {
        i.isScreenSource = false;
        i.recordingCountdownRemaining = 2;
    });
    ASSERT_NE(view->settingsPanel()->cameraMenu(), nullptr);
    EXPECT_FALSE(view->settingsPanel()->cameraMenu()->isEnabled());
}

TEST_F(CameraScreenViewTest, JoinRequestAndMessageSheet)
{
    in.isStreaming = true;
    in.sharingState = CameraSharingState::live;
    show();
    apply([](auto& i) { i.pendingJoin = ConversationJoinRequest{"j1", "guest", "Ana", false}; });
    ASSERT_NE(view->joinAlert(), nullptr);
    EXPECT_EQ(view->joinAlert()->message()->text(), "Ana wants to join with audio.");
    saveShot(*view, "join-request");
    services.joinToAccept = in.pendingJoin;
    click(view->joinAlert()->acceptKey());
    EXPECT_EQ(services.count("beginCall"), 1u);
    apply([this](auto& i) {
        i.pendingJoin.reset();
        i.twoWay = services.twoWay;
    });
    QTest::mouseClick(view->picture(), Qt::LeftButton); // the chrome of a screen shown mid-stream starts hidden
    click(view->controlBar()->key(Role::message));
    auto* sheet = view->messageSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_FALSE(sheet->sendKey()->isEnabled());
    sheet->nameField()->setText("Host");
    sheet->messageField()->setText("Welcome!");
    EXPECT_TRUE(sheet->sendKey()->isEnabled());
    click(sheet->sendKey());
    ASSERT_NE(view->messageSheet(), nullptr) << "outside an active call the sheet stays";
    EXPECT_EQ(view->messageSheet()->messageField()->text(), "Welcome!");
    EXPECT_TRUE(view->messageSheet()->notice()->isVisible());
    saveShot(*view, "message-not-sent");
    apply([](auto& i) { i.callActive = true; });
    click(view->messageSheet()->sendKey());
    EXPECT_EQ(view->messageSheet(), nullptr);
    EXPECT_EQ(services.sentMessages.size(), 1u);
}

TEST_F(CameraScreenViewTest, StartupErrorAndPausedShare)
{
    in.startupErrorMessage = "The camera could not be opened.";
    in.sharingState = CameraSharingState::paused;
    show();
    ASSERT_NE(view->statusPill(), nullptr);
    EXPECT_EQ(view->statusPill()->shownText(), "PAUSED \u00b7 VIEWERS WAITING");
    EXPECT_EQ(view->controlBar()->key(Role::pause)->text(), "Resume");
    saveShot(*view, "paused-with-camera-error");
}

// The top line as the user meets it: ready with nobody watching yet, then the Pause key: the
// share is paused at once while the stream takes a moment to stop, and in that moment the
// line gives way to the pill instead of calling the paused share ready. Two window sizes.
TEST_F(CameraScreenViewTest, StatusLineSaysReadyAndGivesWayToThePausedPill)
{
    for (const QSize size : {QSize(1000, 680), QSize(600, 900)}) {
        SCOPED_TRACE(size.width());
        in.isStreaming = true;
        in.sharingState = CameraSharingState::live;
        in.viewerCount = 0;
        show(size);
        ASSERT_NE(view->statusLine(), nullptr);
        EXPECT_EQ(view->statusLine()->shownText(), "READY \u00b7 WAITING FOR VIEWERS");
        EXPECT_EQ(view->statusPill(), nullptr);
        saveShot(*view, "status-live-no-viewers-" + std::to_string(size.width()));

        services.clear();
        model->revealLiveChrome();
        settle();
        click(view->controlBar()->key(Role::pause));
        EXPECT_EQ(services.count("pauseSharing"), 1u);
        apply([](auto& i) { i.sharingState = CameraSharingState::paused; }); // the stream still stopping
        EXPECT_EQ(view->statusLine(), nullptr) << "no ready or on-air line beside the paused pill";
        ASSERT_NE(view->statusPill(), nullptr);
        EXPECT_EQ(view->statusPill()->shownText(), "PAUSED \u00b7 VIEWERS WAITING");
        saveShot(*view, "status-pausing-" + std::to_string(size.width()));
        apply([](auto& i) { i.isStreaming = false; });
        EXPECT_EQ(view->statusLine(), nullptr);
        EXPECT_EQ(view->controlBar()->key(Role::pause)->text(), "Resume");
        saveShot(*view, "status-paused-" + std::to_string(size.width()));
        view.reset();
    }
}

TEST_F(CameraScreenViewTest, ANewPictureDoesNotRedrawTheChrome)
{
    in.isStreaming = true;
    in.sharingState = CameraSharingState::live;
    in.streamStartError = "The stream could not start."; // pins the chrome
    show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    view->picture()->repaint(); // the first paint draws every piece once
    std::vector<std::pair<QWidget*, int>> pieces;
    for (QWidget* piece : std::initializer_list<QWidget*>{view->controlBar(), view->settingsKey(), view->statusLine(),
                                                                    static_cast<QWidget*>(view->errorLine())}) {
        ASSERT_NE(piece, nullptr);
        ASSERT_TRUE(piece->isVisible());
        pieces.emplace_back(piece, MidnightPieceCache::of(piece)->renders());
        EXPECT_GE(pieces.back().second, 1);
    }
    for (int frame = 0; frame < 5; ++frame) view->picture()->repaint();
    for (const auto& [piece, renders] : pieces)
        EXPECT_EQ(MidnightPieceCache::of(piece)->renders(), renders) << piece->metaObject()->className() << " drawn again for a new picture";

    // A change of the model draws the pieces it may change again, once.
    apply([](auto& i) { i.viewerCount = 2; });
    view->picture()->repaint();
    view->picture()->repaint();
    EXPECT_EQ(MidnightPieceCache::of(view->settingsKey())->renders(), pieces[1].second + 1);
    EXPECT_EQ(MidnightPieceCache::of(view->statusLine())->renders(), 1) << "a new status line is a new piece";

    // So does a key's own change (a press lights it), without the model.
    const int before = MidnightPieceCache::of(view->controlBar())->renders();
    QTest::mousePress(view->controlBar()->key(Role::stop), Qt::LeftButton);
    view->picture()->repaint();
    EXPECT_GT(MidnightPieceCache::of(view->controlBar())->renders(), before);
    QTest::mouseRelease(view->controlBar()->key(Role::stop), Qt::LeftButton);
}

// A change of the model draws again only the pieces it changed among those the view tells
// apart (the control bar, the error line): a mute redraws the bar, a new error text the line,
// a viewer more neither. Whatever was kept is what drawing every piece afresh shows.
TEST_F(CameraScreenViewTest, AModelChangeRedrawsOnlyThePiecesItChanged)
{
    in.isStreaming = true;
    in.sharingState = CameraSharingState::live;
    in.streamStartError = "The stream could not start."; // pins the chrome
    show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    view->picture()->repaint();
    QWidget* bar = view->controlBar();
    QWidget* line = view->errorLine();
    ASSERT_TRUE(bar->isVisible());
    ASSERT_TRUE(line->isVisible());
    struct Change {
        const char* what;
        std::function<void(CameraScreenInputs&)> change;
        bool barDrawn;
        bool lineDrawn;
    };
    const Change changes[] = {
        {"a viewer more", [](auto& i) { i.viewerCount = 3; }, false, false},
        {"a mute", [](auto& i) { i.isAudioMuted = true; }, true, false},
        {"an unmute", [](auto& i) { i.isAudioMuted = false; }, true, false},
        {"another error", [](auto& i) { i.streamStartError = "The stream stopped."; }, false, true},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.what);
        const int barRenders = MidnightPieceCache::of(bar)->renders();
        const int lineRenders = MidnightPieceCache::of(line)->renders();
        apply(change.change);
        view->picture()->repaint();
        view->picture()->repaint();
        EXPECT_EQ(MidnightPieceCache::of(bar)->renders(), barRenders + (change.barDrawn ? 1 : 0)) << "the control bar";
        EXPECT_EQ(MidnightPieceCache::of(line)->renders(), lineRenders + (change.lineDrawn ? 1 : 0)) << "the error line";
        const QImage kept = view->grab().toImage();
        for (QWidget* piece : {bar, line}) MidnightPieceCache::of(piece)->invalidate();
        view->picture()->repaint();
        EXPECT_EQ(view->grab().toImage(), kept) << "a kept picture differs from the piece drawn afresh";
    }
}

// The panel, the sheets and the questions lie over the picture like the chrome: a new camera
// picture lays their kept pictures down again, it does not draw them again.
TEST_F(CameraScreenViewTest, ANewPictureDoesNotRedrawThePanelSheetsOrQuestions)
{
    struct Case {
        const char* name;
        std::function<void()> open;
        std::function<QWidget*(CameraScreenView&)> overlay;
        /// A change of the overlay's own look (a key pressed, a letter typed); none leaves it out.
        std::function<void(CameraScreenView&)> change;
    };
    const Case cases[] = {
        {"settings panel", [this] { model->setShowSettings(true); },
         [](CameraScreenView& v) -> QWidget* { return v.settingsPanel(); },
         [](CameraScreenView& v) { QTest::mousePress(v.settingsPanel()->quality()->keys()[1], Qt::LeftButton); }},
        {"share sheet", [this] { model->pressConversationCodeCard(); },
         [](CameraScreenView& v) -> QWidget* { return v.shareSheet(); }, nullptr},
        {"message sheet",
         [this] {
             TwoWayConfiguration call;
             call.hostCode = "654321";
             call.isHost = true;
             apply([&](auto& i) { i.twoWay = call; });
             model->press(Role::message);
         },
         [](CameraScreenView& v) -> QWidget* { return v.messageSheet(); },
         [](CameraScreenView& v) { QTest::keyClick(v.messageSheet()->messageField(), Qt::Key_A); }},
        {"control question",
         [this] {
             apply([](auto& i) { i.pendingControllerAuthRequest = PendingControllerAuthRequest{"req-1", "op", "conn", "Desk"}; });
         },
         [](CameraScreenView& v) -> QWidget* { return v.controlAlert(); },
         [](CameraScreenView& v) { QTest::mousePress(v.controlAlert()->acceptKey(), Qt::LeftButton); }},
        {"join question",
         [this] { apply([](auto& i) { i.pendingJoin = ConversationJoinRequest{"j1", "guest", "Ana", false}; }); },
         [](CameraScreenView& v) -> QWidget* { return v.joinAlert(); },
         [](CameraScreenView& v) { QTest::mousePress(v.joinAlert()->acceptKey(), Qt::LeftButton); }},
    };
    in.isStreaming = true;
    in.sharingState = CameraSharingState::live;
    const CameraScreenInputs live = in;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in = live;
        show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
        c.open();
        settle();
        QWidget* overlay = c.overlay(*view);
        ASSERT_NE(overlay, nullptr);
        ASSERT_TRUE(overlay->isVisible());
        view->picture()->repaint(); // the first paint draws it once
        const int renders = MidnightPieceCache::of(overlay)->renders();
        EXPECT_GE(renders, 1);
        for (int frame = 0; frame < 5; ++frame) view->picture()->repaint();
        EXPECT_EQ(MidnightPieceCache::of(overlay)->renders(), renders) << "drawn again for a new picture";
        if (c.change) {
            c.change(*view);
            view->picture()->repaint();
            EXPECT_GT(MidnightPieceCache::of(overlay)->renders(), renders) << "its own change is drawn";
        }
        view.reset();
    }
}

// The message sheet covers the window: a change of the model elsewhere (a viewer more) does not
// draw it again; the sheet's own notice does, and the picture kept is the one a whole drawing
// makes.
TEST_F(CameraScreenViewTest, AChangeElsewhereDoesNotRedrawTheMessageSheet)
{
    const SteadyCaret caret; // both pictures are taken with the caret shown
    CameraMessageSheet* sheet = openMessageSheet();
    ASSERT_NE(sheet, nullptr);
    MidnightPieceCache& cache = *MidnightPieceCache::of(sheet);
    const int sheetRenders = cache.renders();
    ASSERT_GE(sheetRenders, 1);

    // (Each change lays the pieces out again and raises the sheet over them.)
    for (int viewers = 2; viewers < 5; ++viewers) {
        apply([&](auto& i) { i.viewerCount = viewers; });
        view->picture()->repaint();
    }
    EXPECT_EQ(cache.renders(), sheetRenders) << "the sheet was drawn again for a change elsewhere";

    // Its own notice (a line sent outside a running call) is drawn.
    sheet->nameField()->setText("Host");
    sheet->messageField()->setText("Welcome!");
    view->picture()->repaint();
    const int typed = cache.renders();
    click(sheet->sendKey());
    ASSERT_EQ(view->messageSheet(), sheet);
    ASSERT_TRUE(sheet->notice()->isVisible());
    view->picture()->repaint();
    EXPECT_GT(cache.renders(), typed) << "the notice was not drawn";
    const QImage kept = view->grab().toImage();
    cache.invalidate();
    view->picture()->repaint();
    EXPECT_EQ(view->grab().toImage(), kept) << "the kept sheet differs from the sheet drawn whole";
}

// The first sheet over the window draws into memory made ready while the screen idled (fresh
// memory is slow to touch the first time), and comes out as a new picture of it would; when
// the sheet goes, its memory is kept for the next.
TEST_F(CameraScreenViewTest, TheFirstSheetDrawsIntoMemoryMadeReadyWhileTheScreenIdled)
{
    const SteadyCaret caret; // both pictures are taken with the caret shown
    show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    const qreal ratio = view->devicePixelRatioF();
    // The memory is made off the GUI thread and handed over on the main queue (a pump here).
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            MainQueue::drain();
            return MidnightPieceCache::readyFor(view->size(), ratio);
        },
        10000))
        << "no memory made ready for a sheet over the screen";
    CameraMessageSheet* sheet = openMessageSheet();
    ASSERT_NE(sheet, nullptr);
    MidnightPieceCache& cache = *MidnightPieceCache::of(sheet);
    ASSERT_EQ(cache.renders(), 1);
    EXPECT_FALSE(MidnightPieceCache::readyFor(view->size(), ratio)) << "the sheet did not take the memory made ready";

    QPixmap fresh(sheet->size() * ratio);
    fresh.setDevicePixelRatio(ratio);
    fresh.fill(Qt::transparent);
    sheet->render(&fresh, QPoint(), QRegion(), QWidget::DrawChildren);
    EXPECT_EQ(cache.picture().toImage(), fresh.toImage()) << "the sheet drawn into that memory differs from a new picture";

    const uchar* memory = cache.picture().toImage().constBits();
    model->closeMessageSheet();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            settle();
            MainQueue::drain();
            return !view->messageSheet() && MidnightPieceCache::readyFor(view->size(), ratio);
        },
        10000))
        << "the sheet's memory was not kept for the next";
    CameraMessageSheet* next = openMessageSheet();
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(MidnightPieceCache::of(next)->picture().toImage().constBits(), memory) << "the next sheet drew into other memory";
}

// A piece drawn again whole at its size is drawn into its own picture's memory (a new
// window-sized picture is fresh memory, slow to touch first), and comes out as a new one would.
TEST_F(CameraScreenViewTest, APieceDrawnAgainWholeKeepsItsPictureMemory)
{
    const SteadyCaret caret; // both pictures are taken with the caret shown
    CameraMessageSheet* sheet = openMessageSheet();
    ASSERT_NE(sheet, nullptr);
    MidnightPieceCache& cache = *MidnightPieceCache::of(sheet);
    const QImage first = cache.picture().toImage(); // made new
    cache.invalidate();
    view->picture()->repaint();
    const QPlatformPixmap* memory = cache.picture().handle();
    for (int round = 0; round < 3; ++round) {
        const int renders = cache.renders();
        cache.invalidate();
        view->picture()->repaint();
        EXPECT_EQ(cache.renders(), renders + 1);
        EXPECT_EQ(cache.lastDrawnArea(), sheet->rect());
        EXPECT_EQ(cache.picture().handle(), memory) << "drawn into a new picture";
        EXPECT_EQ(cache.picture().toImage(), first) << "differs from the picture made new";
    }
}

// The panel, sheets and questions laid over the window are drawn on the GUI thread alone: Qt's
// raster engine hands a tall translucent fill (their dim) or a tall rounded plate to its
// thread pool and waits for it. (The panel's text fields are drawn by Qt's style sheets, which
// do that themselves: the panel's own drawing is checked there.)
TEST_F(CameraScreenViewTest, TheOverlaysAreDrawnWithoutQtsThreadPool)
{
    const auto drawnAlone = [](QWidget* overlay, QWidget::RenderFlags flags = QWidget::DrawChildren) {
        return test::paintsWithoutThePool([overlay, flags] {
            QPixmap picture(overlay->size());
            picture.fill(Qt::black);
            overlay->render(&picture, QPoint(), QRegion(), flags);
        });
    };
    CameraMessageSheet* sheet = openMessageSheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_TRUE(drawnAlone(sheet)) << "the message sheet";
    model->closeMessageSheet();
    settle();
    click(view->settingsKey());
    ASSERT_NE(view->settingsPanel(), nullptr);
    EXPECT_TRUE(drawnAlone(view->settingsPanel(), {})) << "the settings panel";
    click(view->settingsPanel()->closeKey());
    apply([](auto& i) { i.pendingControllerAuthRequest = PendingControllerAuthRequest{"req-1", "op", "conn", "Studio desk"}; });
    ASSERT_NE(view->controlAlert(), nullptr);
    EXPECT_TRUE(drawnAlone(view->controlAlert())) << "the remote control question";
}

// The plates over the live picture (the live code card, a toast, talkback's key, a studio
// take's status) are drawn
// again with every frame beneath them: each is drawn on the GUI thread alone, never handed to
// Qt's thread pool (their antialiased rounded plates are many spans a row), at the sizes they
// take on screen.
TEST_F(CameraScreenViewTest, ThePlatesOverThePictureAreDrawnWithoutQtsThreadPool)
{
    show();
    talkback.line = "Ana · Talkback";
    talkback.hint = "Disable talkback";
    view->refreshVoices();
    ASSERT_EQ(view->audioStatusLines().size(), 1u);
    MidnightLiveCodeCard card("123456", QUrl("https://example.test/iphone/123456"), true, [] {}, {});
    card.resize(card.sizeHint());
    CameraToastView toast;
    toast.setText("Studio desk asks you to hold the shot for the next take, please");
    toast.resize(toast.sizeHint());
    CameraToastView tallToast;
    tallToast.setText("A long operator note that wraps over several lines. " + QString("Keep the frame steady. ").repeated(8));
    tallToast.resize(tallToast.sizeHint());
    StudioTakeStatusView take;
    take.resize(320, 120); // the plate's size with a take's few rows
    const std::vector<std::pair<const char*, QWidget*>> plates = {
        {"the live code card", &card},
        {"a toast", &toast},
        {"a toast of several lines", &tallToast},
        {"talkback's key", view->audioStatusLines()[0]},
        {"a studio take's status", &take},
    };
    for (const auto& [name, plate] : plates) {
        ASSERT_GT(plate->height(), 0) << name;
        // The plate's own drawing, not the picture a piece of chrome keeps of it.
        if (QGraphicsEffect* kept = plate->graphicsEffect()) kept->setEnabled(false);
        const QColor under(90, 120, 150); // the picture beneath, which the dark plate shades
        QImage picture(plate->size(), QImage::Format_ARGB32_Premultiplied);
        picture.fill(under);
        EXPECT_TRUE(test::paintsWithoutThePool([&, shown = plate] { shown->render(&picture, QPoint(), QRegion(), {}); }))
            << name << " (" << plate->width() << "x" << plate->height() << "): waited for Qt's thread pool";
        EXPECT_LT(qGray(picture.pixel(3, plate->height() / 2)), qGray(under.rgb())) << name << ": its plate is drawn";
    }
}

// The message sheet lies over the whole window: a letter typed redraws the field it goes into,
// not the sheet, and the picture kept is the one a whole drawing makes.
TEST_F(CameraScreenViewTest, ALetterTypedRedrawsOnlyItsFieldOfTheMessageSheet)
{
    const SteadyCaret caret; // both pictures are taken with the caret shown
    CameraMessageSheet* sheet = openMessageSheet();
    ASSERT_NE(sheet, nullptr);
    MidnightPieceCache& cache = *MidnightPieceCache::of(sheet);
    ASSERT_EQ(cache.lastDrawnArea(), sheet->rect()) << "first drawn whole";

    for (const auto& [field, letters] : {std::pair{sheet->nameField(), "Ana"}, std::pair{sheet->messageField(), "Hello"}}) {
        SCOPED_TRACE(letters);
        field->setFocus();
        view->picture()->repaint();
        const QRect fieldArea(field->mapTo(sheet, QPoint(0, 0)), field->size());
        for (const char* letter = letters; *letter; ++letter) {
            const int renders = cache.renders();
            const bool couldSend = sheet->sendKey()->isEnabled();
            QTest::keyClick(field, *letter);
            view->picture()->repaint();
            EXPECT_GT(cache.renders(), renders) << "the letter is drawn";
            // (The first letter that makes a message sendable lights the send key too.)
            if (sheet->sendKey()->isEnabled() == couldSend) {
                EXPECT_TRUE(fieldArea.contains(cache.lastDrawnArea())) << "more than the field drawn again";
            }
        }
        const QImage typed = view->grab().toImage();
        cache.invalidate();
        view->picture()->repaint();
        EXPECT_EQ(cache.lastDrawnArea(), sheet->rect());
        const QImage whole = view->grab().toImage();
        EXPECT_EQ(typed, whole) << "the field drawn alone differs from the sheet drawn whole";
        saveShot(*view, std::string("message-sheet-typed-") + letters);
    }
}

// The name typed into the message sheet is stored once the typing pauses, and when the sheet
// goes before that: a letter typed takes no lock of the settings store (its writer may hold it
// through a disk write while the GUI thread waits).
TEST_F(CameraScreenViewTest, TheNameTypedIsStoredWhenTheTypingPausesAndWhenTheSheetGoes)
{
    CameraMessageSheet* sheet = openMessageSheet();
    ASSERT_NE(sheet, nullptr);
    QLineEdit* name = sheet->nameField();
    name->setFocus();
    const auto before = defaults.changesMade();
    QTest::keyClicks(name, "Ana");
    EXPECT_EQ(defaults.changesMade(), before) << "stored at a letter typed";
    EXPECT_TRUE(QTest::qWaitFor([&] { return defaults.stringForKey(CameraMessageSheet::nameKey) == "Ana"; }, 10000));
    EXPECT_EQ(defaults.changesMade(), before + 1) << "one store for the three letters";

    QTest::keyClicks(name, "bel");
    QTest::keyClick(name, Qt::Key_Escape); // the sheet closes before the pause has passed
    settle();
    EXPECT_EQ(view->messageSheet(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(defaults.stringForKey(CameraMessageSheet::nameKey), "Anabel");

    model->press(Role::message);
    settle();
    ASSERT_NE(view->messageSheet(), nullptr);
    EXPECT_EQ(view->messageSheet()->nameField()->text(), "Anabel") << "the next sheet starts with it";
}

// A letter typed into the message sheet is drawn on the GUI thread alone and costs its field's
// rows: the field's rounded panel is no fill Qt hands to its thread pool (and waits for), and
// the plate under the fields draws only the rows the field asks for, not its whole outline
// once for each band of rows.
TEST_F(CameraScreenViewTest, ALetterTypedIntoTheMessageSheetIsDrawnAloneAndCheaply)
{
    CameraMessageSheet* sheet = openMessageSheet();
    ASSERT_NE(sheet, nullptr);
    MidnightPieceCache& cache = *MidnightPieceCache::of(sheet);
    CameraPlate* plate = nullptr;
    for (QWidget* child : sheet->findChildren<QWidget*>())
        if (auto* found = dynamic_cast<CameraPlate*>(child)) plate = found;
    ASSERT_NE(plate, nullptr);
    cache.invalidate();
    int bands = plate->bandsPainted();
    view->picture()->repaint();
    const int wholeBands = plate->bandsPainted() - bands;
    ASSERT_GE(wholeBands, plate->height() / 8) << "the plate is drawn whole in bands of eight rows";

    for (QLineEdit* field : {sheet->nameField(), sheet->messageField()}) {
        field->setFocus();
        view->picture()->repaint();
        for (const char letter : {'a', 'b'}) {
            const int renders = cache.renders();
            const bool couldSend = sheet->sendKey()->isEnabled();
            bands = plate->bandsPainted();
            QTest::keyClick(field, letter);
            EXPECT_TRUE(test::paintsWithoutThePool([&] { view->picture()->repaint(); })) << "waited for Qt's thread pool";
            ASSERT_GT(cache.renders(), renders) << "the letter is drawn";
            // (The first letter that makes a message sendable lights the send key too.)
            if (sheet->sendKey()->isEnabled() == couldSend) {
                EXPECT_LE(plate->bandsPainted() - bands, field->height() / 8 + 2) << "more of the plate drawn than the field's rows";
            }
        }
    }
}

// The look's faces are loaded in turns of their own after the window shows: the camera screen's
// first draws, from a share made ready to the message sheet over a live share, load no face and
// no size of one (a first load reads and parses the face's file in a turn the user waits on).
TEST_F(CameraScreenViewTest, TheScreensFirstDrawsLoadNoFaceAfterTheWarmUp)
{
    warmMidnightFonts();
    QDeadlineTimer deadline(30000);
    while (midnightFontWarmStepsDone() < midnightFontWarmSteps() && !deadline.hasExpired()) QCoreApplication::processEvents();
    ASSERT_EQ(midnightFontWarmStepsDone(), midnightFontWarmSteps());
    const std::set<std::string> warmed = test::loadedFaces();
    ASSERT_FALSE(warmed.empty());

    show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(view.get()));
    (void)view->grab();
    apply([](auto& i) {
        i.isStreaming = true;
        i.sharingState = CameraSharingState::live;
    });
    model->revealLiveChrome();
    (void)view->grab();
    ASSERT_NE(openMessageSheet(), nullptr);
    (void)view->grab();

    std::string loaded;
    for (const std::string& engine : test::loadedFaces())
        if (!warmed.count(engine)) loaded += "\n  " + engine;
    EXPECT_TRUE(loaded.empty()) << "faces loaded in the screen's first draws:" << loaded;
}

TEST_F(CameraScreenViewTest, ChromeFadesOutThenGoesAndFadesBackIn)
{
    in.isStreaming = true;
    in.sharingState = CameraSharingState::live;
    show({1000, 680}, false);
    model->revealLiveChrome();
    ASSERT_TRUE(view->chromeShown());
    clock.advance(std::chrono::seconds(4));
    EXPECT_FALSE(view->chromeShown());
    EXPECT_TRUE(view->controlBar()->isVisible()) << "the bar stays while it fades";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !view->controlBar()->isVisible(); }, 10000)) << "the fade never ended";
    EXPECT_EQ(view->chromeOpacity(), 0.0);
    EXPECT_DOUBLE_EQ(MidnightPieceCache::of(view->statusLine())->opacity(), 0.5) << "the status line stays, half opaque";
    model->revealLiveChrome();
    EXPECT_TRUE(view->controlBar()->isVisible()) << "it comes back at once, fading in";
    ASSERT_TRUE(QTest::qWaitFor([&] { return view->chromeOpacity() == 1.0; }, 10000));
    EXPECT_DOUBLE_EQ(MidnightPieceCache::of(view->controlBar())->opacity(), 1.0);
}

TEST_F(CameraScreenViewTest, ConversationCodeCardOpensTheShareSheet)
{
    showLiveConversation();
    EXPECT_EQ(view->codeCard(), nullptr) << "the share's own card gives way";
    ASSERT_NE(view->conversationCodeCard(), nullptr);
    EXPECT_EQ(view->conversationCodeCard()->accessibleName(), "Share camera code 123456");
    saveShot(*view, "conversation-code-card");
    click(view->conversationCodeCard());
    EXPECT_NE(view->shareSheet(), nullptr);
    apply([](auto& i) { i.callHasPlayer = true; });
    EXPECT_EQ(view->conversationCodeCard(), nullptr) << "gone once the guest's picture came";
}

// The share sheet closes by its "Close" key and by Escape (pressed on whichever of its keys has
// the focus), and goes with the conversation it was opened from.
TEST_F(CameraScreenViewTest, TheShareSheetClosesByItsKeyByEscapeAndWithTheConversation)
{
    const TwoWayConfiguration call = showLiveConversation();
    click(view->conversationCodeCard());
    ASSERT_NE(view->shareSheet(), nullptr);
    saveShot(*view, "share-sheet");
    click(view->shareSheet()->closeKey());
    EXPECT_EQ(view->shareSheet(), nullptr);
    EXPECT_FALSE(model->showMidnightShare());

    click(view->conversationCodeCard());
    ASSERT_NE(view->shareSheet(), nullptr);
    QTest::keyClick(view->shareSheet()->shareKey(), Qt::Key_Escape);
    settle();
    EXPECT_EQ(view->shareSheet(), nullptr);

    click(view->conversationCodeCard());
    ASSERT_NE(view->shareSheet(), nullptr);
    apply([](auto& i) { i.twoWay.reset(); });
    EXPECT_EQ(view->shareSheet(), nullptr) << "the conversation ended";
    EXPECT_FALSE(model->showMidnightShare());
    apply([&](auto& i) { i.twoWay = call; });
    EXPECT_EQ(view->shareSheet(), nullptr) << "the next conversation starts without it";
}

TEST_F(CameraScreenViewTest, DeviceMenusFollowAMicrophonePluggedInWhileTheSettingsAreOpen)
{
    show();
    model->setShowSettings(true);
    settle();
    auto* panel = view->settingsPanel();
    ASSERT_NE(panel, nullptr);
    ASSERT_NE(panel->microphoneMenu(), nullptr);
    const int revision = model->deviceCatalogRevision();
    deviceProvider.reportDevicesChanged(CaptureMediaType::video);
    MainQueue::drain();
    EXPECT_EQ(model->deviceCatalogRevision(), revision) << "nothing came or went";
    microphones.push_back({"mic-usb", "USB Headset"});
    deviceProvider.reportDevicesChanged(CaptureMediaType::audio);
    MainQueue::drain();
    EXPECT_EQ(model->deviceCatalogRevision(), revision + 1);
    ASSERT_NE(view->settingsPanel()->microphoneMenu(), nullptr);
    view->settingsPanel()->microphoneMenu()->open();
    ASSERT_NE(view->settingsPanel()->microphoneMenu()->popover(), nullptr);
    EXPECT_EQ(view->settingsPanel()->microphoneMenu()->popover()->rows().size(), 2u);
}

// A camera picked in the panel while the switch runs: the menu shows the camera it is moving
// to and says it is switching, until the switch has ended.
TEST_F(CameraScreenViewTest, TheCameraMenuShowsASwitchInProgress)
{
    in.currentCameraID = "cam-a";
    show();
    model->setShowSettings(true);
    settle();
    ASSERT_NE(view->settingsPanel(), nullptr);
    view->settingsPanel()->cameraMenu()->open();
    auto* popover = view->settingsPanel()->cameraMenu()->popover();
    ASSERT_NE(popover, nullptr);
    ASSERT_EQ(popover->rows().size(), 2u);
    click(popover->rows()[1]);
    settle();
    ASSERT_EQ(services.switches.size(), 1u);
    MidnightChoiceMenu* menu = view->settingsPanel()->cameraMenu();
    EXPECT_EQ(menu->caption()->text(), QString::fromUtf8("CAMERA \u00b7 SWITCHING\u2026"));
    EXPECT_EQ(menu->key()->text(), "USB Camera");
    saveShot(*view, "settings-camera-switching");
    services.switches[0].second(std::nullopt);
    apply([](auto& i) { i.currentCameraID = "cam-b"; });
    settle();
    EXPECT_EQ(view->settingsPanel()->cameraMenu()->caption()->text(), "CAMERA");
    EXPECT_EQ(view->settingsPanel()->cameraMenu()->key()->text(), "USB Camera");
}

TEST_F(CameraScreenViewTest, ScreenSourceShowsTheScreenAndItsChooserUntilAScreenIsPicked)
{
    test::FakeScreenCaptureBackend backend;
    test::FakeScreenContentSharingPicker picker;
    auto capture = ScreenCapture::create(backend, picker, clock, defaults);
    in.isScreenSource = true;
    in.isScreenCaptureReady = false;
    show({1000, 680}, true, capture);
    ASSERT_NE(view->screenPicture(), nullptr);
    EXPECT_TRUE(view->screenPicture()->isVisible());
    EXPECT_FALSE(view->picture()->isVisible()) << "the camera picture gives way to the screen";
    ASSERT_NE(view->screenChooser(), nullptr);
    EXPECT_TRUE(view->screenChooser()->isVisible());
    EXPECT_FALSE(view->controlBar()->isVisible()) << "the chooser takes the bottom chrome's place";
    saveShot(*view, "screen-chooser");
    ASSERT_NE(view->screenChooser()->cancelButton(), nullptr) << "an open share can cancel";
    services.clear();
    click(view->screenChooser()->cancelButton());
    EXPECT_EQ(services.calls, (std::vector<std::string>{"stopStreaming"}));

    apply([](auto& i) { i.isScreenCaptureReady = true; });
    EXPECT_EQ(view->screenChooser(), nullptr);
    EXPECT_TRUE(view->controlBar()->isVisible());
    apply([](auto& i) { i.isScreenSource = false; });
    EXPECT_EQ(view->screenPicture(), nullptr);
    EXPECT_TRUE(view->picture()->isVisible());
    view.reset();
    capture->stop();
    MainQueue::drain();
}

TEST_F(CameraScreenViewTest, TalkbackLineAndTheCallWaveOverAnOpenShare)
{
    show();
    EXPECT_TRUE(view->audioStatusLines().empty());
    talkback.line = "Ana is talking";
    view->refreshVoices(); // the screen's own reading, ten times a second
    ASSERT_EQ(view->audioStatusLines().size(), 1u);
    EXPECT_EQ(view->audioStatusLines()[0]->text(), "Ana is talking");
    QLabel* shown = view->audioStatusLines()[0];
    view->refreshVoices();
    EXPECT_EQ(view->audioStatusLines()[0], shown) << "an unchanged line is not made again";

    EXPECT_EQ(view->callAudioWave(), nullptr);
    apply([](auto& i) {
        i.isSharedCameraEnabled = false;
        i.isAudioMuted = true;
    });
    ASSERT_NE(view->callAudioWave(), nullptr) << "the shared camera is off: its sound as a wave";
    EXPECT_TRUE(view->callAudioWave()->captionShown()) << "muted: the caption stays";
    saveShot(*view, "camera-off-wave");
    // Unmuted, "Camera off" shows for its 5 s; the model changing for anything else (a
    // viewer came) leaves it gone, only the muted flag changing shows it again.
    apply([](auto& i) { i.isAudioMuted = false; });
    EXPECT_TRUE(view->callAudioWave()->captionShown());
    view->callAudioWave()->hideCaptionNow();
    apply([](auto& i) { i.viewerCount += 1; });
    EXPECT_FALSE(view->callAudioWave()->captionShown()) << "an unrelated change restarted the caption";
    apply([](auto& i) { i.isAudioMuted = true; });
    apply([](auto& i) { i.isAudioMuted = false; });
    EXPECT_TRUE(view->callAudioWave()->captionShown());
    apply([](auto& i) { i.isSharedCameraEnabled = true; });
    EXPECT_EQ(view->callAudioWave(), nullptr);

    apply([](auto& i) { i.record->sharing->role = CameraSessionRole::viewer; });
    EXPECT_TRUE(view->audioStatusLines().empty()) << "only an open share of this computer shows them";
}

} // namespace
} // namespace velmora

namespace velmora {
namespace {

TEST(CameraScreenCodeCard, TwoQuickCopiesSettleAndCloseOnce)
{
    test::ensureMidnightApplication();
    int closes = 0;
    MidnightLiveCodeCard card("123456", QUrl("https://example.test/iphone/123456"), false, [&] { ++closes; }, {});
    card.copyCode();
    card.copyCode();
    std::size_t pending = 0;
    for (QTimer* timer : card.findChildren<QTimer*>()) pending += timer->isActive() && timer == card.settleTimer();
    EXPECT_EQ(pending, 1u) << "the newer copy restarts the one settle";
    ASSERT_TRUE(card.settleTimer()->isActive());
    card.settleCopy(); // the timer's end
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(card.settleTimer()->isActive()) << "nothing left to close the card again";
}

// Talkback's status is a key: a click or Space carries out its action ("Disable talkback"),
// and a plain line takes no clicks.
TEST_F(CameraScreenViewTest, TalkbackStatusIsAKeyThatSwitchesItOff)
{
    show();
    talkback.line = "Talkback on";
    talkback.hint = "Disable talkback";
    view->refreshVoices();
    ASSERT_EQ(view->audioStatusLines().size(), 1u);
    QLabel* key = view->audioStatusLines()[0];
    EXPECT_EQ(key->text(), "Talkback on");
    EXPECT_EQ(key->accessibleDescription(), "Disable talkback");
    EXPECT_FALSE(key->testAttribute(Qt::WA_TransparentForMouseEvents));
    saveShot(*view, "talkback-key");
    QTest::mouseClick(key, Qt::LeftButton, {}, key->rect().center());
    EXPECT_EQ(talkback.presses, 1);
    key->setFocus();
    QTest::keyClick(key, Qt::Key_Space);
    EXPECT_EQ(talkback.presses, 2);

    talkback.line = "Ana is talking";
    talkback.hint.reset();
    view->refreshVoices();
    ASSERT_EQ(view->audioStatusLines().size(), 1u);
    EXPECT_TRUE(view->audioStatusLines()[0]->testAttribute(Qt::WA_TransparentForMouseEvents)) << "a plain line";
}

// A key held down while the screen changes under it (a chat line comes in, a device is plugged
// in, the studio take becomes available) is still the key the user let go of: its click acts
// once, and the keyboard focus it had stays on it. A refresh that made the keys anew lost both.
TEST_F(CameraScreenViewTest, AKeyHeldWhileTheScreenChangesClicksOnceAndKeepsTheFocus)
{
    struct Case {
        const char* name;
        bool settings; // the key is in the settings panel
        std::function<QAbstractButton*(CameraScreenView&)> key;
        const char* call; // the one call its click makes, or none
        std::function<bool(CameraScreenView&)> acted;
    };
    const auto panelKey = [](std::function<QAbstractButton*(CameraSettingsPanel&)> pick) {
        return [pick](CameraScreenView& v) -> QAbstractButton* { return v.settingsPanel() ? pick(*v.settingsPanel()) : nullptr; };
    };
    const std::vector<Case> cases = {
        {"mute", false, [](CameraScreenView& v) { return v.controlBar()->key(Role::mute); }, "toggleAudioMute", nullptr},
        {"pause", false, [](CameraScreenView& v) { return v.controlBar()->key(Role::pause); }, "pauseSharing", nullptr},
        {"camera", false, [](CameraScreenView& v) { return v.controlBar()->key(Role::camera); }, "toggleCallCamera", nullptr},
        {"settings", false, [](CameraScreenView& v) { return v.settingsKey(); }, nullptr,
         [](CameraScreenView& v) { return v.settingsPanel() != nullptr; }},
        {"quality segment", true, panelKey([](CameraSettingsPanel& p) { return p.quality()->keys()[1]; }),
         "setStreamingQuality:mobile", nullptr},
        {"camera menu", true, panelKey([](CameraSettingsPanel& p) { return p.cameraMenu()->key(); }), nullptr,
         [](CameraScreenView& v) { return v.settingsPanel()->cameraMenu()->isOpen(); }},
        {"camera on", true, panelKey([](CameraSettingsPanel& p) { return p.cameraOnSwitch(); }),
         "setSharedCameraEnabled:off", nullptr},
        {"stop streaming", true, panelKey([](CameraSettingsPanel& p) { return p.stopStreamingKey(); }), "toggleStreaming", nullptr},
        {"revoke control", true,
         panelKey([](CameraSettingsPanel& p) { return static_cast<QAbstractButton*>(p.revokeControlKey()); }),
         "endControl:revoked", nullptr},
    };
    const CameraScreenInputs start = in;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in = start;
        in.isStreaming = true;
        in.sharingState = CameraSharingState::live;
        in.controllingRequest = PendingControllerAuthRequest{"req-1", "op", "conn", "Studio desk"};
        in.isSharedCameraEnabled = true;
        microphones = {{"mic-a", "Built-in Microphone"}};
        show();
        model->revealLiveChrome();
        if (c.settings) model->setShowSettings(true);
        settle();
        QApplication::setActiveWindow(view.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
        QPointer<QAbstractButton> key = c.key(*view);
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->isVisible());
        key->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(key->hasFocus());
        services.clear();
        QTest::mousePress(key, Qt::LeftButton, {}, key->rect().center());
        // What comes in while the button is down.
        CameraViewerMessage line;
        line.id = "c1";
        line.senderName = "Ana";
        line.message = "Looking great";
        model->enqueueOperatorToast(line);
        microphones.push_back({"mic-usb", "USB Headset"});
        deviceProvider.reportDevicesChanged(CaptureMediaType::audio);
        MainQueue::drain();
        apply([](auto& i) { i.studioTakeAvailable = true; });
        QApplication::processEvents();
        ASSERT_FALSE(key.isNull()) << "the held key was deleted";
        EXPECT_EQ(key.data(), c.key(*view)) << "the key on show is the one held down";
        EXPECT_TRUE(key->isDown()) << "the press was lost";
        EXPECT_TRUE(key->hasFocus()) << "the focus went elsewhere";
        QTest::mouseRelease(key, Qt::LeftButton, {}, key->rect().center());
        settle();
        if (c.call) {
            EXPECT_EQ(std::count(services.calls.begin(), services.calls.end(), c.call), 1) << ::testing::PrintToString(services.calls);
        }
        if (c.acted) {
            EXPECT_TRUE(c.acted(*view));
        }
        if (c.settings && view->settingsPanel() && view->settingsPanel()->cameraMenu()->isOpen())
            view->settingsPanel()->cameraMenu()->popover()->close();
        view.reset();
        settle();
    }
}

// A device picked from a list opened before the devices changed: the list of the old devices
// closes with the change, and a pick that still reaches it, past the end of the new list,
// picks nothing (it read past the list's end and switched to a device that was gone).
TEST_F(CameraScreenViewTest, APickFromAListOpenedBeforeADeviceWentPicksNothing)
{
    microphones = {{"mic-a", "Built-in Microphone"}, {"mic-usb", "USB Headset"}};
    show();
    model->setShowSettings(true);
    settle();
    ASSERT_NE(view->settingsPanel(), nullptr);
    MidnightChoiceMenu* menu = view->settingsPanel()->microphoneMenu();
    ASSERT_NE(menu, nullptr);
    menu->open();
    QPointer<MidnightChoicePopover> list = menu->popover();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->rows().size(), 2u);
    QPointer<MidnightKeyButton> last = list->rows()[1];
    microphones = {{"mic-a", "Built-in Microphone"}}; // the headset is unplugged
    deviceProvider.reportDevicesChanged(CaptureMediaType::audio);
    MainQueue::drain();
    EXPECT_FALSE(list && list->isVisible()) << "the list still offers the devices that were";
    services.clear();
    if (last) last->click(); // a pick that reaches the old list before it is gone
    EXPECT_TRUE(services.switches.empty()) << ::testing::PrintToString(services.calls);
    settle();
}

// The settings panel takes the keyboard as it opens, like every overlay of the screen: Tab and
// Shift+Tab go round its own keys, never to the screen's keys under it, and Escape closes it.
TEST_F(CameraScreenViewTest, TheSettingsPanelTakesTheKeyboardAndEscapeClosesIt)
{
    in.isStreaming = true;
    in.sharingState = CameraSharingState::live;
    show();
    QApplication::setActiveWindow(view.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(view.get()));
    click(view->settingsKey());
    CameraSettingsPanel* panel = view->settingsPanel();
    ASSERT_NE(panel, nullptr);
    const auto inPanel = [panel](QWidget* w) { return w && (w == panel || panel->isAncestorOf(w)); };
    ASSERT_TRUE(inPanel(QApplication::focusWidget())) << "the panel took no focus as it opened";
    for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
        const auto round = test::tabRound(*panel, key, 24);
        ASSERT_TRUE(round) << "Tab reached a key outside the panel";
        const std::set<QWidget*>& reached = *round;
        EXPECT_TRUE(reached.count(panel->closeKey()));
        EXPECT_TRUE(reached.count(panel->quality()->keys()[1]));
        EXPECT_TRUE(reached.count(panel->stopStreamingKey()));
    }
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
    settle();
    EXPECT_FALSE(model->showSettings());
    EXPECT_EQ(view->settingsPanel(), nullptr);
}

// Under reduce motion every key of the screen changes at once, whoever made it: the top keys,
// the control bar, the settings panel (close, segments, menus and their lists, revoke), the
// questions, the message sheet, the share sheet and the code cards. The settings panel opens
// and follows a device change with its chosen segment lit, never lighting up from unlit; the
// screenshots of it are reduce-motion-settings*.png.
TEST_F(CameraScreenViewTest, EveryKeyChangesAtOnceUnderReduceMotion)
{
    struct Case {
        const char* name;
        std::function<void()> open;
    };
    const std::vector<Case> cases = {
        {"settings",
         [this] {
             in.isStreaming = true;
             in.sharingState = CameraSharingState::live;
             in.controllingRequest = PendingControllerAuthRequest{"req-1", "op", "conn", "Studio desk"};
             show();
             model->revealLiveChrome();
             model->setShowSettings(true);
             settle();
             view->settingsPanel()->cameraMenu()->open();
         }},
        {"questions",
         [this] {
             show();
             apply([](auto& i) {
                 i.pendingControllerAuthRequest = PendingControllerAuthRequest{"req-2", "op", "conn", "Desk"};
                 i.pendingJoin = ConversationJoinRequest{"j1", "guest", "Ana", false};
             });
         }},
        {"message sheet", [this] { (void)openMessageSheet(); }},
        {"share sheet and code card",
         [this] {
             showLiveConversation();
             model->pressConversationCodeCard();
             settle();
         }},
        {"live code card",
         [this] {
             in.isStreaming = true;
             in.sharingState = CameraSharingState::live;
             show();
             model->revealLiveChrome();
             if (!view->codeCard()) model->pressShareKey();
             settle();
         }},
    };
    const CameraScreenInputs start = in;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        in = start;
        c.open();
        ASSERT_GT(test::keyCount(*view), 3);
        EXPECT_EQ(test::keysThatMove(*view), std::vector<std::string>{});
        view.reset();
        settle();
    }

    in = start;
    in.isStreaming = true;
    in.sharingState = CameraSharingState::live;
    in.streamingQuality = StreamingQualityPreset::mobile;
    show();
    model->setShowSettings(true);
    settle();
    MidnightKeyButton* mobile = view->settingsPanel()->quality()->keys()[1];
    EXPECT_DOUBLE_EQ(mobile->litLevel(), 1.0) << "the chosen segment lights up from unlit";
    saveShot(*view, "reduce-motion-settings");
    microphones.push_back({"mic-usb", "USB Headset"});
    deviceProvider.reportDevicesChanged(CaptureMediaType::audio);
    MainQueue::drain();
    settle();
    EXPECT_EQ(view->settingsPanel()->quality()->keys()[1], mobile);
    EXPECT_DOUBLE_EQ(mobile->litLevel(), 1.0);
    saveShot(*view, "reduce-motion-settings-device-plugged");
}

// The code card's Copy key held down as the stream goes on air: the card only says it is live
// now, its keys stay, and the copy happens on release. The card was made anew and the press lost.
TEST_F(CameraScreenViewTest, TheCodeCardsCopyHeldAsTheStreamGoesLiveStillCopies)
{
    show();
    ASSERT_NE(view->codeCard(), nullptr);
    QPointer<MidnightLiveCodeCard> card = view->codeCard();
    QPointer<MidnightKeyButton> copy = card->copyKey();
    EXPECT_EQ(card->caption().toStdString(), midnightLiveCodeCaption(false));
    QTest::mousePress(copy, Qt::LeftButton, {}, copy->rect().center());
    apply([](auto& i) {
        i.isStreaming = true;
        i.sharingState = CameraSharingState::live;
    });
    model->revealLiveChrome();
    QApplication::processEvents();
    ASSERT_FALSE(copy.isNull()) << "the held key was deleted";
    EXPECT_EQ(view->codeCard(), card.data()) << "the card on show is the one held";
    EXPECT_EQ(card->caption().toStdString(), midnightLiveCodeCaption(true));
    EXPECT_TRUE(copy->isDown()) << "the press was lost";
    QTest::mouseRelease(copy, Qt::LeftButton, {}, copy->rect().center());
    settle();
    ASSERT_FALSE(card.isNull());
    EXPECT_TRUE(card->copied()) << "the copy did not happen";
}

} // namespace
} // namespace velmora
