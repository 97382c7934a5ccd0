// The viewer screen's widgets offscreen, driven with clicks and keys over stand-in services:
// the feed finder, the full player with its chat, the docked player of a joined session in
// both window shapes, the session overlay and the camera-full notice. Each state leaves a
// screenshot in <build>/tests/ui/viewer/screenshots/. The screens here draw every change at
// once (as with reduce motion), so each state is there as soon as it is asked for; the motion
// between the states is WatchScreenMotionTests'.

#include "Velmora/media/display/TransportPlayerView.h"
#include "tests/support/qt/ApplicationEnd.h"
#include "Velmora/ui/midnight/MidnightBusyIndicator.h"
#include "Velmora/ui/midnight/MidnightFonts.h"
#include "Velmora/ui/midnight/MidnightGlassPanel.h"
#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightOpenVoiceKey.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "Velmora/ui/midnight/MidnightSymbols.h"
#include "Velmora/ui/viewer/views/FeedFinderPage.h"
#include "Velmora/ui/viewer/views/SessionOverlay.h"
#include "Velmora/ui/viewer/views/ViewerChatColumn.h"
#include "Velmora/ui/viewer/views/ViewerChatEntry.h"
#include "Velmora/ui/viewer/views/ViewerControlCluster.h"
#include "Velmora/ui/viewer/views/ViewerElidedLabel.h"
#include "Velmora/ui/viewer/views/ViewerLiveBadge.h"
#include "Velmora/ui/viewer/views/ViewerLiveWave.h"
#include "Velmora/ui/viewer/views/ViewerLook.h"
#include "Velmora/ui/viewer/views/ViewerMotion.h"
#include "Velmora/ui/viewer/views/ViewerToast.h"
#include "Velmora/ui/viewer/views/WatchPlayerArea.h"
#include "Velmora/ui/viewer/views/WatchPrompt.h"
#include "Velmora/ui/viewer/views/WatchScreen.h"
#include "Velmora/avfeed/InstallerEntry.h"
#include "Velmora/avfeed/VelmoraAVSend.h"
#include "Velmora/ui/viewer/WatchAVSender.h"
#include "tests/avfeed/FakeVirtualDevices.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/qt/LoadedFaces.h"
#include "tests/support/qt/Screenshots.h"
#include "tests/support/qt/ThreadPoolHeld.h"
#include "tests/ui/midnight/HostileText.h"
#include "tests/ui/viewer/WatchScreenFixture.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QHelpEvent>
#include <QLabel>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenu>
#include <QPaintEvent>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTimer>
#include <QToolTip>

#include <fstream>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <typeinfo>

namespace velmora {
namespace {

using namespace std::chrono_literals;

void ensureApplication()
{
    static QApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        static int argc = 1;
        static char name[] = "velmora-viewer-tests";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    test::endApplicationAfterTheTests();
    (void)app;
}

void screenshot(QWidget& widget, const std::string& name)
{
    EXPECT_TRUE(test::waitForStillness(widget)) << name;
    const QString dir = QString(VELMORA_BINARY_DIR) + "/tests/ui/viewer/screenshots";
    QDir().mkpath(dir);
    EXPECT_TRUE(widget.grab().save(dir + "/" + QString::fromStdString(name) + ".png")) << name;
}

/// The system symbol a LAN row leads with ("iphone" or "macbook").
std::string lanSymbol(QPushButton& row)
{
    for (QLabel* l : row.findChildren<QLabel*>())
        for (const char* symbol : {"iphone", "macbook"})
            if (l->text().toStdString() == materialIconName(symbol)) return symbol;
    return {};
}

struct ScreenFixture : test::WatchScreenFixture {
    ScreenFixture() { ensureApplication(); }
    ~ScreenFixture() { delete screen; }

    WatchScreen& open(WatchScreenModel::Parameters p = {}, QSize size = {460, 820})
    {
        prepare(p);
        p.reduceMotion = true;
        screen = new WatchScreen(std::move(p), environment());
        screenModel = &screen->model();
        screen->resize(size);
        screen->show();
        QApplication::processEvents();
        return *screen;
    }
    WatchScreenModel& m() { return screen->model(); }
    void click(QAbstractButton* button)
    {
        ASSERT_TRUE(button);
        ASSERT_TRUE(button->isVisible()) << button->text().toStdString();
        QTest::mouseClick(button, Qt::LeftButton);
        QApplication::processEvents();
    }
    // The full player of "studio/cam", for a viewer whose chat name is known.
    void openFullPlayer()
    {
        defaults.set(WatchScreenModel::watchNameKey, std::string("Ana"));
        open().model().play("studio/cam", true);
    }
    // The docked player of "studio-a" showing its first picture and its controls, for a viewer
    // whose chat name is known.
    void openDockedPlayer()
    {
        defaults.set(WatchScreenModel::watchNameKey, std::string("Ana"));
        open({.initialStreamPath = "kivo-camera/studio-a/live"}, {900, 560});
        report(player(), true);
        m().handleFirstFrame(player().get());
        m().revealControls();
    }
    WatchScreen* screen = nullptr;
};

// Focuses `field` and types its first letter, which may change more than the field (it makes a
// line sendable: the send key lights up with it).
void typeFirstLetter(QLineEdit& field)
{
    field.setFocus();
    QTest::keyClick(&field, 'a');
    QApplication::processEvents();
}

TEST(WatchScreenWidgets, TheFeedFinderLooksUpTypedTextAndListsTheMatches)
{
    ScreenFixture f;
    WatchScreen& screen = f.open();
    FeedFinderPage& finder = *screen.finder();
    ASSERT_TRUE(finder.isVisible());
    EXPECT_FALSE(finder.findKey()->isEnabled());
    screenshot(screen, "finder-idle");

    QTest::keyClicks(finder.field(), "studio");
    EXPECT_TRUE(finder.findKey()->isEnabled());
    QTest::keyClick(finder.field(), Qt::Key_Return);
    ASSERT_EQ(f.feedRequests.size(), 1u);
    EXPECT_EQ(finder.findKey()->text().toStdString(), "SCANNING\xE2\x80\xA6");
    EXPECT_FALSE(finder.findKey()->isEnabled());
    // The lookup turns its spinner inside the key, before the text and clear of it.
    ASSERT_TRUE(finder.findBusy()->isVisible());
    EXPECT_TRUE(finder.findKey()->rect().contains(finder.findBusy()->geometry()));
    EXPECT_LT(finder.findBusy()->geometry().center().x(), finder.findKey()->width() / 2);
    screenshot(screen, "finder-scanning");

    const std::string longName = "studio/a-very-long-feed-name-that-no-row-of-this-page-can-hold-on-one-line/cam9";
    f.feedRequests[0](std::vector<FeedDiscovery::Feed>{{"studio/cam1", {"H264", "Opus"}}, {"studio/cam2", {}}, {longName, {}}});
    QApplication::processEvents();
    ASSERT_EQ(finder.matchRows().size(), 3u);
    EXPECT_FALSE(finder.findBusy()->busy()) << "the answer stops the spinner";
    screenshot(screen, "finder-matches");
    // A name too long for its row is cut in the middle, on one line: both ends stay readable.
    QPushButton* longRow = finder.matchRows()[0]; // "studio/a…" sorts first
    std::vector<ViewerElidedLabel*> names; // (no meta-object of its own: findChildren would take any label)
    for (QLabel* l : longRow->findChildren<QLabel*>())
        if (auto* elided = dynamic_cast<ViewerElidedLabel*>(l)) names.push_back(elided);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_LE(longRow->geometry().right(), finder.width());
    EXPECT_TRUE(names[0]->text().startsWith("studio/a-very")) << names[0]->text().toStdString();
    EXPECT_TRUE(names[0]->text().endsWith("cam9")) << names[0]->text().toStdString();
    EXPECT_TRUE(names[0]->text().contains(QChar(0x2026)));
    EXPECT_LE(names[0]->height(), 2 * QFontMetrics(names[0]->font()).height() - 1) << "one line";
    f.click(finder.matchRows()[2]);
    ASSERT_TRUE(f.player());
    EXPECT_EQ(f.current().state().activePath, "studio/cam2");
    ASSERT_TRUE(screen.playerArea());
    EXPECT_EQ(screen.playerArea()->form(), WatchPlayerArea::Form::full);
    EXPECT_FALSE(finder.isVisible());
}

// A LAN feed's name is chosen by whoever announces it: through the real path (the TXT record,
// its parse, the finder's row) each hostile name is drawn as the characters it holds. A name
// the record refuses (too long, ASCII controls) gives way to the device's name.
TEST(WatchScreenWidgets, HostileFeedNamesAreDrawnAsText)
{
    int row = 0;
    for (const auto& name : test::hostileNames()) {
        SCOPED_TRACE(name.what);
        ScreenFixture f;
        WatchScreen& screen = f.open();
        FeedFinderPage& finder = *screen.finder();
        f.lan->handleResults({{"Desk._velmora-av._udp", 2,
                               {{"session", "s1"}, {"device", "Desk"}, {"name", name.text},
                                {"stream", "kivo-camera/desk/live"}, {"host", "192.168.1.20"}, {"port", "9000"},
                                {"w", "1920"}, {"h", "1080"}, {"fps", "30"}, {"codec", "h264"}, {"audio", "1"},
                                {"plat", "macos"}, {"app", "camera"}}}});
        QApplication::processEvents();
        ASSERT_EQ(finder.lanRows().size(), 1u);
        const bool refused = name.text.size() > LANFeed::maxTextLength ||
                             std::any_of(name.text.begin(), name.text.end(), [](char c) { return c >= 0 && c < 0x20; });
        const QString expected = refused ? QString("Desk") : test::cleanedName(name.text);
        std::vector<ViewerElidedLabel*> names;
        for (QLabel* l : finder.lanRows()[0]->findChildren<QLabel*>())
            if (auto* elided = dynamic_cast<ViewerElidedLabel*>(l)) names.push_back(elided);
        ASSERT_EQ(names.size(), 2u) << "the name and the detail line";
        EXPECT_EQ(names[0]->textFormat(), Qt::PlainText);
        EXPECT_EQ(names[0]->fullText(), expected);
        EXPECT_TRUE(names[0]->text() == expected || names[0]->text().contains(QChar(0x2026)))
            << "the name itself, or cut in the middle";
        test::expectNothingInterpreted(screen);
        screenshot(screen, "finder-hostile-name-" + std::to_string(row++));
    }
}

// A code waiting for its camera while the network lists feeds, in the app's usual window and
// its smallest one: the waiting row, the field the code was typed in, the FIND key and the
// feed rows each keep a place of their own, none drawn over another.
TEST(WatchScreenWidgets, TheWaitingRowNeverLiesOverTheFieldOrTheFeeds)
{
    for (const QSize size : {QSize(1000, 680), QSize(720, 540)}) {
        SCOPED_TRACE(size.width());
        ScreenFixture f;
        WatchScreen& screen = f.open({}, size);
        FeedFinderPage& finder = *screen.finder();
        std::vector<AnnouncedService> feeds;
        for (const char* device : {"Desk", "Kitchen", "Garden", "Porch"})
            feeds.push_back({std::string(device) + "._velmora-av._udp", 2,
                             {{"session", "s1"}, {"device", device}, {"stream", std::string("kivo-camera/") + device + "/live"},
                              {"host", "192.168.1.20"}, {"port", "9000"}, {"w", "1920"}, {"h", "1080"}, {"fps", "30"},
                              {"codec", "h264"}, {"audio", "1"}, {"plat", "ios"}, {"app", "camera"}}});
        f.lan->handleResults(feeds);
        QApplication::processEvents();
        ASSERT_EQ(finder.lanRows().size(), 4u);
        QTest::keyClicks(finder.field(), "482913");
        f.click(finder.findKey());
        ASSERT_TRUE(finder.waitingRow()->isVisible());
        QApplication::processEvents();
        std::vector<QWidget*> pieces{finder.field(), finder.findKey(), finder.waitingRow()};
        for (QPushButton* row : finder.lanRows()) pieces.push_back(row);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const QRect a(pieces[i]->mapTo(&screen, QPoint(0, 0)), pieces[i]->size());
            EXPECT_GE(a.height(), pieces[i]->minimumSizeHint().height()) << "piece " << i << " squeezed";
            for (std::size_t j = i + 1; j < pieces.size(); ++j) {
                const QRect b(pieces[j]->mapTo(&screen, QPoint(0, 0)), pieces[j]->size());
                EXPECT_FALSE(a.intersects(b)) << "pieces " << i << " and " << j << " overlap";
            }
        }
        const std::string name = std::to_string(size.width()) + "x" + std::to_string(size.height());
        screenshot(screen, "finder-waiting-" + name);
        // A page taller than the window scrolls to its last row.
        screen.finderScroll()->ensureWidgetVisible(finder.lanRows().back());
        QApplication::processEvents();
        const QRect last(finder.lanRows().back()->mapTo(&screen, QPoint(0, 0)), finder.lanRows().back()->size());
        EXPECT_TRUE(screen.rect().contains(last)) << "the last feed cannot be reached";
        screenshot(screen, "finder-waiting-scrolled-" + name);
    }
}

TEST(WatchScreenWidgets, ACodeWaitsWithItsRowAndTheLANSectionListsFeeds)
{
    ScreenFixture f;
    WatchScreen& screen = f.open();
    FeedFinderPage& finder = *screen.finder();
    EXPECT_EQ(finder.lanRows().size(), 0u);
    f.lan->handleResults({{"Desk._velmora-av._udp", 2,
                           {{"session", "s1"}, {"device", "Desk"}, {"stream", "kivo-camera/desk/live"},
                            {"host", "192.168.1.20"}, {"port", "9000"}, {"w", "3840"}, {"h", "2160"}, {"fps", "60"},
                            {"codec", "h265"}, {"audio", "1"}, {"plat", "ios"}, {"app", "camera"}}}});
    QApplication::processEvents();
    ASSERT_EQ(finder.lanRows().size(), 1u);
    EXPECT_EQ(lanSymbol(*finder.lanRows()[0]), "iphone");
    screenshot(screen, "finder-lan-one");

    QTest::keyClicks(finder.field(), " 482913 ");
    f.click(finder.findKey());
    ASSERT_TRUE(finder.waitingRow()->isVisible());
    EXPECT_EQ(finder.waitingLine()->text().toStdString(), "Code 482913 \xE2\x80\x94 starts when the sender goes live");
    EXPECT_TRUE(finder.waitingBusy()->isVisible());
    screenshot(screen, "finder-waiting-code-and-lan");
    // The code's camera goes live, then away: the picture gives way to the waiting row again.
    f.codeWatch->onResolved("kivo-camera/desk/live");
    QApplication::processEvents();
    ASSERT_TRUE(screen.playerArea());
    EXPECT_FALSE(finder.isVisible());
    f.codeWatch->onOffline();
    QApplication::processEvents();
    EXPECT_EQ(screen.playerArea(), nullptr);
    ASSERT_TRUE(finder.isVisible());
    EXPECT_TRUE(finder.waitingRow()->isVisible());
    EXPECT_EQ(finder.waitingLine()->text().toStdString(), "Code 482913 \xE2\x80\x94 starts when the sender goes live");
    f.click(finder.cancelKey());
    EXPECT_FALSE(finder.waitingRow()->isVisible());
    EXPECT_FALSE(finder.waitingBusy()->busy());

    // A feed from an iPhone or an iPad shows the phone, one from a Mac the laptop.
    std::vector<AnnouncedService> services;
    for (const char* platform : {"ios", "ipados", "macos"})
        services.push_back({std::string(platform) + "._velmora-av._udp", 2,
                            {{"session", "s1"}, {"device", platform}, {"stream", std::string("live/") + platform},
                             {"host", "192.168.1.20"}, {"port", "9000"}, {"w", "1920"}, {"h", "1080"}, {"fps", "30"},
                             {"codec", "h264"}, {"audio", "0"}, {"plat", platform}, {"app", "camera"}}});
    f.lan->handleResults(services);
    QApplication::processEvents();
    ASSERT_EQ(finder.lanRows().size(), 3u);
    for (QPushButton* row : finder.lanRows()) {
        std::string name;
        for (QLabel* l : row->findChildren<QLabel*>())
            if (auto* elided = dynamic_cast<ViewerElidedLabel*>(l); elided && name.empty()) name = elided->fullText().toStdString();
        EXPECT_EQ(lanSymbol(*row), name == "macos" ? "macbook" : "iphone") << name;
    }

    f.click(finder.lanRows()[0]);
    ASSERT_EQ(f.players.size(), 2u); // after the code's
    EXPECT_EQ(f.players[1].streamIDs.size(), 1u) << "the announced stream alone";
    EXPECT_EQ(f.players[1].latencyMicros, 80000);
}

TEST(WatchScreenWidgets, TheFullPlayerTogglesItsChromeZoomsAndChats)
{
    ScreenFixture f;
    WatchScreen& screen = f.open();
    f.m().play("studio/cam", true);
    QApplication::processEvents();
    WatchPlayerArea& area = *screen.playerArea();
    ASSERT_TRUE(area.playerView());
    EXPECT_TRUE(area.connecting()->isVisible());
    EXPECT_FALSE(area.liveBadge()->isVisible());
    screenshot(screen, "full-connecting");

    f.report(f.player(), true);
    QApplication::processEvents();
    EXPECT_FALSE(area.connecting()->isVisible());
    EXPECT_TRUE(area.liveBadge()->isVisible());
    EXPECT_EQ(area.backKey()->text().toStdString(), "studio/cam");

    // A click on the picture hides the top bar of a portrait window, a second shows it again.
    QTest::mouseClick(&area, Qt::LeftButton, {}, QPoint(230, 400));
    EXPECT_FALSE(area.modePill()->isVisible());
    QTest::mouseClick(&area, Qt::LeftButton, {}, QPoint(230, 400));
    EXPECT_TRUE(area.modePill()->isVisible());
    QTest::mouseDClick(&area, Qt::LeftButton, {}, QPoint(230, 400));
    EXPECT_DOUBLE_EQ(f.current().state().zoom, 2.5);
    EXPECT_GT(area.playerView()->width(), area.width());
    EXPECT_TRUE(f.current().state().controlsVisible) << "a double click only zooms";

    // Chat: the key opens the composer; a line from a viewer without a name asks for one.
    ViewerChatEntry& entry = *area.chatEntry();
    f.click(entry.chatKey());
    ASSERT_TRUE(entry.field()->isVisible());
    EXPECT_FALSE(entry.sendKey()->isEnabled());
    QTest::keyClicks(entry.field(), "hello camera");
    EXPECT_TRUE(entry.sendKey()->isEnabled());
    QTest::keyClick(entry.field(), Qt::Key_Return);
    ASSERT_TRUE(screen.namePrompt()->isVisible());
    QTest::keyClicks(screen.namePrompt()->field(), "Ana");
    screenshot(screen, "full-name-prompt");
    f.click(screen.namePrompt()->button("Save & Send"));
    EXPECT_FALSE(screen.namePrompt()->isVisible());
    EXPECT_EQ(f.cameraChannel("studio/cam").sent("camera:viewerMessage").size(), 1u);
    EXPECT_EQ(entry.field()->text().toStdString(), "");
    ASSERT_EQ(area.chatColumn()->toasts().size(), 1u);
    screenshot(screen, "full-chat");

    // A path too long for the top row is shortened in the middle, on one line, clear of the badge.
    const std::string longPath = "harbor/a-feed-path-far-too-long-for-the-top-row-of-a-narrow-window/cam2";
    f.m().play(longPath, true);
    f.report(f.player(), true);
    QApplication::processEvents();
    MidnightKeyButton& back = *area.backKey();
    const QString shown = back.text();
    EXPECT_TRUE(shown.startsWith("harbor/")) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("/cam2")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    EXPECT_EQ(back.accessibleName().toStdString(), longPath);
    EXPECT_EQ(back.shownLines().size(), 1);
    EXPECT_LE(back.geometry().right() + 8, area.liveBadge()->geometry().left());
    screenshot(screen, "full-long-path");

    f.click(area.streamKey()); // nothing given: nothing happens
    f.click(area.backKey());
    EXPECT_EQ(f.player(), nullptr) << "closing without the app's close stops everything";
    EXPECT_TRUE(screen.finder()->isVisible());
}

// A click on the full player's picture hides the top bar only in a portrait window (a square
// one counts as portrait); the chat entry follows the controls in every shape; a new window
// size shows the controls again.
TEST(WatchScreenWidgets, TheFullPlayersTopBarFollowsTheControlsOnlyInAPortraitWindow)
{
    struct Shape {
        QSize size;
        bool topBarStays;
    };
    for (const Shape& shape : {Shape{{460, 820}, false}, Shape{{900, 560}, true}, Shape{{500, 500}, false}}) {
        SCOPED_TRACE(shape.size.width());
        ScreenFixture f;
        WatchScreen& screen = f.open({}, shape.size);
        f.m().play("studio/cam", true);
        f.report(f.player(), true);
        QApplication::processEvents();
        WatchPlayerArea& area = *screen.playerArea();
        const QPoint middle = area.rect().center();
        QTest::mouseClick(&area, Qt::LeftButton, {}, middle);
        EXPECT_FALSE(f.current().state().controlsVisible);
        EXPECT_EQ(area.backKey()->isVisible(), shape.topBarStays);
        EXPECT_EQ(area.modePill()->isVisible(), shape.topBarStays);
        EXPECT_FALSE(area.chatEntry()->isVisible());
        EXPECT_TRUE(area.mediaKeys()->isVisible()) << "the media keys always stay";
        screen.resize(shape.size + QSize(40, 0));
        QApplication::processEvents();
        EXPECT_TRUE(f.current().state().controlsVisible) << "a new size shows the controls";
        EXPECT_TRUE(area.chatEntry()->isVisible());
    }
}

// Drags move only a zoomed picture, and only once they pass 10 points: a shorter one is a
// click (it toggles the controls), a longer one never is.
TEST(WatchScreenWidgets, TheFullPlayerPansAZoomedPictureWithDragsOfTenPointsOrMore)
{
    ScreenFixture f;
    WatchScreen& screen = f.open();
    f.m().play("studio/cam", true);
    f.report(f.player(), true);
    QApplication::processEvents();
    WatchPlayerArea& area = *screen.playerArea();
    auto drag = [&area](QPoint from, QPoint by) {
        QTest::mousePress(&area, Qt::LeftButton, {}, from);
        QTest::mouseMove(&area, from + by / 2);
        QTest::mouseMove(&area, from + by);
        QTest::mouseRelease(&area, Qt::LeftButton, {}, from + by);
        QApplication::processEvents();
    };
    const QPoint start(200, 300);
    drag(start, {60, 40}); // not zoomed: neither a pan nor a click
    EXPECT_EQ(f.current().state().pan, WatchScreenState::Size{});
    EXPECT_TRUE(f.current().state().controlsVisible);

    f.m().toggleDoubleTapZoom(false);
    ASSERT_TRUE(f.m().zoomed());
    drag(start, {6, 0}); // short: a click
    EXPECT_EQ(f.current().state().pan, WatchScreenState::Size{});
    EXPECT_FALSE(f.current().state().controlsVisible);
    const QRect before = area.playerView()->geometry();
    drag(start, {60, 40});
    EXPECT_EQ(f.current().state().pan, (WatchScreenState::Size{60, 40}));
    EXPECT_FALSE(f.current().state().controlsVisible) << "a drag is no click";
    EXPECT_EQ(area.playerView()->geometry().topLeft(), before.topLeft() + QPoint(60, 40));

    QTest::mouseDClick(&area, Qt::LeftButton, {}, start);
    EXPECT_DOUBLE_EQ(f.current().state().zoom, 1.0);
    EXPECT_EQ(f.current().state().pan, WatchScreenState::Size{}) << "zooming back clears the pan";
}

// The composer: blanks never send; the send key sends and leaves the bar open with the field
// focused for the next line; the close key discards the text, and the bar opens again empty
// and focused.
TEST(WatchScreenWidgets, TheComposerSendsKeepsItsFocusAndClosesEmpty)
{
    ScreenFixture f;
    f.defaults.set("kivo_watch_name", "Ana");
    WatchScreen& screen = f.open();
    screen.activateWindow();
    f.m().play("studio/cam", true);
    f.cameraPresent("studio/cam");
    QApplication::processEvents();
    ViewerChatEntry& entry = *screen.playerArea()->chatEntry();
    f.click(entry.chatKey());
    ASSERT_TRUE(entry.field()->isVisible());
    EXPECT_TRUE(entry.field()->hasFocus());
    QTest::keyClicks(entry.field(), "    "); // (a typed tab moves the focus on; the model's tests take tabs)
    EXPECT_FALSE(entry.sendKey()->isEnabled());
    QTest::keyClick(entry.field(), Qt::Key_Return);
    EXPECT_TRUE(f.cameraChannel("studio/cam").sent("camera:viewerMessage").empty());

    entry.field()->clear();
    QTest::keyClicks(entry.field(), "first");
    f.click(entry.sendKey());
    EXPECT_EQ(f.cameraChannel("studio/cam").sent("camera:viewerMessage").size(), 1u);
    EXPECT_EQ(entry.field()->text(), "");
    EXPECT_TRUE(entry.field()->isVisible()) << "the bar stays open";
    EXPECT_TRUE(entry.field()->hasFocus()) << "and keeps its focus";
    EXPECT_TRUE(f.m().state().chatFieldFocused);
    QTest::keyClicks(entry.field(), "second");
    QTest::keyClick(entry.field(), Qt::Key_Return);
    EXPECT_EQ(f.cameraChannel("studio/cam").sent("camera:viewerMessage").size(), 2u);

    QTest::keyClicks(entry.field(), "never sent");
    f.click(entry.closeKey());
    EXPECT_FALSE(entry.field()->isVisible());
    EXPECT_FALSE(f.m().state().chatFieldFocused);
    f.click(entry.chatKey());
    EXPECT_EQ(entry.field()->text(), "");
    EXPECT_TRUE(entry.field()->hasFocus());
}

// Counts the paints `widget` gets.
struct FieldPaints : QObject {
    explicit FieldPaints(QWidget& widget) { widget.installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) ++count;
        return false;
    }
    int count = 0;
};

// A letter typed into the chat, the feed finder or the chat-name prompt is drawn on the GUI
// thread alone: the field's rounded panel is no fill Qt hands to its thread pool and waits for
// (a style sheet's is).
TEST(WatchScreenWidgets, ALetterTypedIntoATextFieldIsDrawnWithoutThePool)
{
    // The camera of `room` present, the chat key clicked: the chat field.
    const auto openChat = [](ScreenFixture& f, const char* room) {
        f.cameraPresent(room);
        QApplication::processEvents();
        f.click(f.screen->playerArea()->chatEntry()->chatKey());
        return f.screen->playerArea()->chatEntry()->field();
    };
    struct FieldCase {
        const char* name;
        std::function<QLineEdit*(ScreenFixture&)> open;
    };
    const std::vector<FieldCase> cases{
        {"chat of the full player",
         [&](ScreenFixture& f) {
             f.openFullPlayer();
             return openChat(f, "studio/cam");
         }},
        {"chat of the docked player",
         [&](ScreenFixture& f) {
             f.openDockedPlayer();
             return openChat(f, "studio-a");
         }},
        {"feed finder",
         [](ScreenFixture& f) {
             WatchScreen& screen = f.open();
             return screen.finder()->field();
         }},
        {"chat-name prompt",
         [](ScreenFixture& f) {
             WatchScreen& screen = f.open({.initialStreamPath = "kivo-camera/studio-a/live"}, {900, 560});
             f.m().setChatText("hello");
             f.m().sendChat(); // no name yet: the name prompt
             QApplication::processEvents();
             return screen.namePrompt() ? screen.namePrompt()->field() : nullptr;
         }},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenFixture f;
        QLineEdit* field = c.open(f);
        ASSERT_TRUE(field && field->isVisible());
        typeFirstLetter(*field);
        for (const char letter : {'b', 'c', 'd'}) {
            FieldPaints painted(*field);
            QTest::keyClick(field, letter);
            EXPECT_TRUE(test::paintsWithoutThePool([] { QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest); }))
                << "waited for Qt's thread pool";
            ASSERT_GT(painted.count, 0) << "the letter is drawn";
        }
        EXPECT_EQ(field->text(), "abcd");
    }
}

// What each widget of a window is asked to draw, in the window's coordinates.
struct WindowPaints : QObject {
    explicit WindowPaints(QWidget& window)
    {
        window.installEventFilter(this);
        for (QWidget* widget : window.findChildren<QWidget*>()) widget->installEventFilter(this);
    }
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Paint) {
            auto* widget = static_cast<QWidget*>(watched);
            const QRect asked = static_cast<QPaintEvent*>(event)->rect();
            painted.push_back({widget, asked.translated(widget->mapTo(widget->window(), QPoint()))});
        }
        return false;
    }
    std::vector<std::pair<QWidget*, QRect>> painted;
};

// A letter typed into the chat, or into the name prompt over the screen, draws the field and
// what lies under it, nothing else: the screen's refresh at each letter sets every key's style,
// label and symbol again, shows the layers that already show and puts them in the order they
// already have, and none of that draws anything again.
TEST(WatchScreenWidgets, ALetterTypedIntoTheChatDrawsTheFieldAlone)
{
    const auto openChat = [](ScreenFixture& f) -> QLineEdit* {
        QApplication::processEvents();
        f.click(f.screen->playerArea()->chatEntry()->chatKey());
        ViewerChatEntry* entry = f.screen->playerArea()->chatEntry();
        // The bar has faded in (its fade draws the bar's keys).
        ViewerFade* fade = ViewerFade::find(entry->composer());
        if (!QTest::qWaitFor([&] { return !fade || fade->state() == QAbstractAnimation::Stopped; }, 30000)) return nullptr;
        return entry->field();
    };
    const auto openNamePrompt = [](ScreenFixture& f, bool firstPicture) -> QLineEdit* {
        f.open({.initialStreamPath = "kivo-camera/studio-a/live"}, {900, 560});
        f.report(f.player(), true);
        if (firstPicture) f.m().handleFirstFrame(f.player().get());
        f.m().revealControls();
        f.cameraPresent("studio-a");
        f.m().setChatText("hello");
        f.m().sendChat(); // no name yet: the name prompt
        QApplication::processEvents();
        return f.screen->namePrompt() ? f.screen->namePrompt()->field() : nullptr;
    };
    const struct {
        const char* name;
        std::function<QLineEdit*(ScreenFixture&)> open;
    } cases[] = {
        {"chat of the full player",
         [&](ScreenFixture& f) {
             f.openFullPlayer();
             f.cameraPresent("studio/cam");
             return openChat(f);
         }},
        {"chat of the docked player",
         [&](ScreenFixture& f) {
             f.openDockedPlayer();
             f.cameraPresent("studio-a");
             return openChat(f);
         }},
        {"name prompt over the picture", [&](ScreenFixture& f) { return openNamePrompt(f, true); }},
        {"name prompt over the cover before the first picture", [&](ScreenFixture& f) { return openNamePrompt(f, false); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScreenFixture f;
        QLineEdit* field = c.open(f);
        ASSERT_TRUE(field && field->isVisible());
        typeFirstLetter(*field);
        const QRect fieldArea(field->mapTo(field->window(), QPoint()), field->size());
        for (const char letter : {'b', 'c'}) {
            QCoreApplication::sendPostedEvents(); // (lay-outs and updates the letter asks for come after it)
            WindowPaints paints(*f.screen);
            QTest::keyClick(field, letter);
            QCoreApplication::sendPostedEvents();
            bool fieldDrawn = false;
            for (const auto& [widget, area] : paints.painted) {
                fieldDrawn = fieldDrawn || widget == field;
                EXPECT_TRUE(fieldArea.contains(area)) << typeid(*widget).name() << " \"" << widget->accessibleName().toStdString()
                                                      << "\" drawn beyond the field";
            }
            EXPECT_TRUE(fieldDrawn) << "the letter is drawn";
        }
        EXPECT_EQ(field->text(), "abc");
    }
}

// The back key reads "Close" on a screen opened for a stream (even an empty one) and the
// path that plays otherwise; "STREAM" runs exactly what the app gave.
TEST(WatchScreenWidgets, TheBackKeyReadsCloseOrThePathAndStreamRunsTheAppsSwitch)
{
    struct Row {
        std::optional<std::string> initialStreamPath;
        std::string label;
    };
    for (const Row& row : {Row{std::nullopt, "harbor/cam2"}, Row{"", "Close"}, Row{"kivo-camera/studio-a/live", "Close"}}) {
        SCOPED_TRACE(row.initialStreamPath.value_or("(none)"));
        ScreenFixture f;
        WatchScreen& screen = f.open({.initialStreamPath = row.initialStreamPath});
        f.m().play("harbor/cam2", true);
        f.m().revealControls();
        QApplication::processEvents();
        ASSERT_TRUE(screen.playerArea());
        EXPECT_EQ(screen.playerArea()->backKey()->text().toStdString(), row.label);
    }
    ScreenFixture f;
    int switches = 0;
    WatchScreen& screen = f.open({.onSwitchToSend = [&] { ++switches; }});
    f.m().play("harbor/cam2", true);
    QApplication::processEvents();
    f.click(screen.playerArea()->streamKey());
    EXPECT_EQ(switches, 1);
    EXPECT_TRUE(f.player()) << "switching is the app's: the viewing stays";
}

// The live badge takes its muted form when the camera reports its microphone muted and
// its moving form again when unmuted; the compact flag and a change of the voice line
// redraw nothing different.
TEST(WatchScreenWidgets, TheLiveBadgeFollowsTheCamerasMicrophoneAndNothingElse)
{
    ScreenFixture f;
    WatchScreen& screen = f.open({.initialStreamPath = "kivo-camera/studio-a/live"}, {900, 560});
    f.report(f.player(), true);
    f.m().handleFirstFrame(f.player().get());
    f.m().revealControls();
    f.cameraPresent("studio-a");
    QApplication::processEvents();
    ViewerLiveBadge& badge = *screen.playerArea()->liveBadge();
    ASSERT_TRUE(badge.isVisible());
    EXPECT_TRUE(badge.badge()->animating());

    f.cameraSays("studio-a", {{"isAudioMuted", true}});
    QApplication::processEvents();
    EXPECT_FALSE(badge.badge()->animating()) << "muted: the bars rest";
    const QImage muted = badge.grab().toImage();
    badge.setCompact(true);
    f.voice->s.available = !f.voice->s.available;
    f.voice->onChange();
    QApplication::processEvents();
    EXPECT_FALSE(badge.badge()->animating());
    EXPECT_EQ(badge.grab().toImage(), muted) << "compact and the voice line change nothing drawn";

    f.cameraSays("studio-a", {{"isAudioMuted", false}});
    QApplication::processEvents();
    EXPECT_TRUE(badge.badge()->animating());
}

TEST(WatchScreenWidgets, TheDockedPlayerWaitsShowsItsChromeAndFollowsTheWindowShape)
{
    ScreenFixture f;
    int closes = 0;
    WatchScreen& screen = f.open({.initialStreamPath = "kivo-camera/studio-a/live", .onClose = [&] { ++closes; }},
                                 {900, 560});
    WatchPlayerArea& area = *screen.playerArea();
    EXPECT_EQ(area.form(), WatchPlayerArea::Form::docked);
    EXPECT_TRUE(area.cover()->isVisible());
    // The pill comes once the screen's entrance is over.
    ASSERT_TRUE(QTest::qWaitFor([&] { return area.statusPill()->isVisible(); }, 5000));
    EXPECT_EQ(area.statusText()->text().toStdString(), "Waiting for the camera to start\xE2\x80\xA6");
    EXPECT_TRUE(area.statusBusy()->isVisible());
    EXPECT_FALSE(area.cluster()->isVisible()) << "a joined session starts with the controls hidden";
    EXPECT_TRUE(area.backKey()->isVisible()) << "but the way back is at hand while the camera is awaited";
    screenshot(screen, "docked-waiting");

    QTest::mouseClick(&area, Qt::LeftButton, {}, QPoint(450, 280));
    EXPECT_TRUE(area.cluster()->isVisible()) << "a click while starting shows the controls";
    f.report(f.player(), true);
    f.m().handleFirstFrame(f.player().get());
    QApplication::processEvents();
    EXPECT_FALSE(area.cover()->isVisible());
    EXPECT_FALSE(area.statusPill()->isVisible());
    EXPECT_FALSE(area.statusBusy()->busy()) << "the picture stops the spinner";
    EXPECT_EQ(area.backKey()->text().toStdString(), "Close");
    EXPECT_TRUE(area.cluster()->isVisible());
    EXPECT_EQ(area.cluster()->width(), 150) << "landscape: the column beside the chat";
    screenshot(screen, "docked-landscape");

    f.cameraPresent("studio-a");
    f.cameraSays("studio-a", {{"cameraEnabled", false}, {"isAudioMuted", true}});
    QApplication::processEvents();
    ASSERT_TRUE(area.wave());
    EXPECT_FALSE(area.cluster()->fitKey()->isVisible()) << "no fit/fill while the camera is off";
    screenshot(screen, "docked-camera-off");
    f.cameraSays("studio-a", {{"cameraEnabled", true}, {"isAudioMuted", false}});

    screen.resize(460, 820);
    QApplication::processEvents();
    EXPECT_GT(area.cluster()->width(), 150) << "portrait: a row under the chat";
    screenshot(screen, "docked-portrait");

    // The keys act on the model: mute lights, fit/fill switches.
    f.click(area.cluster()->muteKey());
    EXPECT_FALSE(f.current().state().monitorAudioEnabled);
    EXPECT_EQ(area.cluster()->muteKey()->accessibleName().toStdString(), "Unmute playback");
    f.click(area.cluster()->fitKey());
    EXPECT_FALSE(f.current().state().viewerFill);
    EXPECT_EQ(area.playerView()->videoGravity(), VideoGravity::resizeAspect);
    f.click(area.cluster()->recordKey());
    EXPECT_EQ(f.recorder->calls, std::vector<std::string>{"start "});

    f.click(area.backKey());
    EXPECT_EQ(closes, 1);
}

TEST(WatchScreenWidgets, ThePromptsShowEveryKeyWhole)
{
    ScreenFixture f;
    WatchScreen& screen = f.open({.initialStreamPath = "kivo-camera/studio-a/live"}, {900, 560});
    f.m().setChoosingJoin(true);
    f.m().sendChat(); // nothing typed: no prompt
    f.m().setChatText("hello");
    f.m().sendChat(); // no name yet: the name prompt
    QApplication::processEvents();
    for (WatchPrompt* prompt : {screen.joinPrompt(), screen.namePrompt()}) {
        ASSERT_TRUE(prompt->isVisible());
        for (QPushButton* key : prompt->findChildren<QPushButton*>()) {
            SCOPED_TRACE(key->text().toStdString());
            EXPECT_GE(key->width(), key->sizeHint().width()) << "the label is cut";
            EXPECT_TRUE(QKeySequence::mnemonic(key->text()).isEmpty()) << "a character of the label is hidden";
        }
    }
    EXPECT_NE(screen.namePrompt()->button("Save & Send"), nullptr);
    screenshot(screen, "prompts");

    // Either "Cancel" only closes its prompt: no join is asked for, the typed line stays.
    f.click(screen.namePrompt()->button("Cancel"));
    EXPECT_FALSE(screen.namePrompt()->isVisible());
    EXPECT_EQ(f.m().state().chatText, "hello");
    f.click(screen.joinPrompt()->button("Cancel"));
    EXPECT_FALSE(screen.joinPrompt()->isVisible());
    EXPECT_FALSE(f.conversation->joinPending);
}

TEST(WatchScreenWidgets, TheSessionOverlayAndTheFullCameraNotice)
{
    ScreenFixture f;
    int closes = 0;
    WatchScreen& screen = f.open({.initialStreamPath = "kivo-camera/studio-a/live", .initialShareCode = "482913",
                                  .onClose = [&] { ++closes; }},
                                 {900, 560});
    f.advance(3s);
    ASSERT_FALSE(f.statusChecks.empty());
    f.statusChecks[0].done(test::WatchScreenFixture::statusError(RedeemError::Kind::cameraFull));
    QApplication::processEvents();
    ASSERT_TRUE(screen.fullNotice()->isVisible());
    screenshot(screen, "camera-full");
    f.statusChecks[1].done(test::WatchScreenFixture::statusOK());
    QApplication::processEvents();
    EXPECT_FALSE(screen.fullNotice()->isVisible());

    f.cameraPresent("studio-a");
    f.cameraSays("studio-a", {{"sharingState", "paused"}});
    QApplication::processEvents();
    SessionOverlay& overlay = *screen.overlay();
    ASSERT_TRUE(overlay.isVisible());
    EXPECT_EQ(overlay.title()->text().toStdString(), "Live camera is paused");
    EXPECT_TRUE(overlay.pausedBar()->isVisible());
    // The bar stacks the open-voice key, the toasts and the chat entry, and lies over the
    // overlay's foot without pushing its words off the centre.
    f.m().showViewerToast({.id = "t1", .senderName = "Cam", .senderInitial = "C", .message = "back in a minute"});
    QApplication::processEvents();
    ViewerChatColumn& bar = *overlay.pausedChat();
    ASSERT_TRUE(bar.voiceKey());
    ASSERT_EQ(bar.toasts().size(), 1u);
    EXPECT_LT(bar.voiceKey()->geometry().bottom(), bar.toasts()[0]->geometry().top());
    EXPECT_LT(bar.toasts()[0]->geometry().bottom(), bar.entry()->geometry().top());
    EXPECT_EQ(overlay.pausedBar()->geometry().bottom() + 1, overlay.height() - 16);
    EXPECT_LE(overlay.pausedBar()->width(), 520);
    const int wordsMiddle = (overlay.symbol()->geometry().top() + overlay.backKey()->geometry().bottom()) / 2;
    EXPECT_NEAR(wordsMiddle, overlay.height() / 2, 12);
    screenshot(screen, "overlay-paused");
    QTest::mouseClick(&overlay, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(closes, 0) << "a tap on a paused overlay does nothing";

    f.cameraSays("studio-a", {{"sharingState", "ended"}});
    QApplication::processEvents();
    EXPECT_EQ(overlay.title()->text().toStdString(), "Live camera ended");
    EXPECT_FALSE(overlay.pausedBar()->isVisible());
    screenshot(screen, "overlay-ended");
    // "Back to main screen" is the kit's bordered button, drawn as one on black is.
    {
        QPushButton* back = overlay.backKey();
        QWidget reference;
        reference.setAttribute(Qt::WA_StyledBackground);
        reference.setObjectName("reference");
        reference.setStyleSheet(midnightWidgetStyleSheet() + "#reference { background: black; }");
        reference.resize(back->size());
        auto* kitButton = new QPushButton(back->text(), &reference);
        kitButton->setFont(back->font());
        kitButton->setGeometry(reference.rect());
        const QImage drawn = overlay.grab(back->geometry()).toImage().convertToFormat(QImage::Format_RGB32);
        const QImage kit = reference.grab().toImage().convertToFormat(QImage::Format_RGB32);
        EXPECT_EQ(drawn, kit) << "the back key keeps a look of its own";
    }
    QTest::mouseClick(&overlay, Qt::LeftButton, {}, QPoint(20, 20));
    EXPECT_EQ(closes, 1);
}

TEST(WatchScreenWidgets, AToastCutsLongTextAndTakesNoClicks)
{
    ensureApplication();
    ViewerToast toast({.id = "x", .senderName = std::string(80, 'N'), .senderInitial = "N",
                       .message = "A long line that keeps going and going, well past what three lines of a small "
                                  "toast can hold, so the end of it is cut with an ellipsis at the third line."});
    toast.resize(toast.sizeHint());
    EXPECT_EQ(toast.width(), ViewerToast::maxWidth);
    EXPECT_EQ(toast.shownMessageLines().size(), 3);
    EXPECT_TRUE(toast.shownMessageLines().back().endsWith(QChar(0x2026)));
    EXPECT_TRUE(toast.shownName().endsWith(QChar(0x2026)));
    EXPECT_TRUE(toast.testAttribute(Qt::WA_TransparentForMouseEvents));
    screenshot(toast, "toast-long");

    // A short line gets a short toast (at most 220 wide, not always 220), its words whole.
    ViewerToast shortToast({.id = "y", .senderName = "Ana", .senderInitial = "A", .message = "hi"});
    shortToast.resize(shortToast.sizeHint());
    EXPECT_LT(shortToast.width(), ViewerToast::maxWidth / 2);
    EXPECT_EQ(shortToast.shownName(), "Ana");
    EXPECT_EQ(shortToast.shownMessageLines(), QStringList{"hi"});
    screenshot(shortToast, "toast-short");
}

// The row form centres the open-voice key between the media keys and the fit/fill key at the
// far end; with the camera's picture off the fit/fill key goes and the voice key centres in
// what is left. The column form (landscape) never holds the voice key: it sits by the chat.
TEST(WatchScreenWidgets, TheControlClusterPlacesTheOpenVoiceKeyBetweenItsEnds)
{
    ScreenFixture f;
    f.voice->s.available = true;
    WatchScreen& screen = f.open({.initialStreamPath = "kivo-camera/studio-a/live"}, {460, 820});
    f.report(f.player(), true);
    f.m().handleFirstFrame(f.player().get());
    f.m().revealControls();
    f.cameraPresent("studio-a");
    QApplication::processEvents();
    WatchPlayerArea& area = *screen.playerArea();
    ViewerControlCluster& row = *area.cluster();
    ASSERT_FALSE(row.stacked());
    ASSERT_TRUE(row.voiceKey() && row.voiceKey()->isVisible());
    auto centreX = [](QWidget* w) { return w->geometry().center().x(); };
    EXPECT_LT(row.recordKey()->geometry().right(), row.voiceKey()->geometry().left());
    EXPECT_EQ(row.fitKey()->geometry().right(), row.width() - 1) << "fit/fill at the far end";
    EXPECT_NEAR(centreX(row.voiceKey()), (row.recordKey()->geometry().right() + row.fitKey()->geometry().left()) / 2, 3);
    screenshot(screen, "cluster-row-camera-on");

    f.cameraSays("studio-a", {{"cameraEnabled", false}});
    QApplication::processEvents();
    EXPECT_FALSE(row.fitKey()->isVisible());
    // The two spacers share what is left alike (the keys' spacing of 10 runs around each).
    const int before = row.voiceKey()->geometry().left() - row.recordKey()->geometry().right() - 20;
    const int after = row.width() - 1 - row.voiceKey()->geometry().right() - 10;
    EXPECT_GT(before, 0);
    EXPECT_NEAR(before, after, 2);
    screenshot(screen, "cluster-row-camera-off");

    screen.resize(900, 560);
    QApplication::processEvents();
    ViewerControlCluster& column = *area.cluster();
    EXPECT_NE(&column, &row);
    EXPECT_EQ(column.voiceKey(), nullptr);
    ASSERT_TRUE(area.chatColumn()->voiceKey());
    EXPECT_TRUE(area.chatColumn()->voiceKey()->isVisible());
}

// The record key's menu is a popup the cluster owns: when the screen drops the player's keys
// while the menu is open (the code's camera goes away), the menu goes with them. It was a stack
// menu parented to the key, running an event loop of its own, and the key's deletion deleted it
// under that loop.
TEST(WatchScreenWidgets, TheRecordMenuGoesWithAKeyTheScreenDeletesWhileItIsOpen)
{
    ScreenFixture f;
    WatchScreen& screen = f.open();
    FeedFinderPage& finder = *screen.finder();
    QTest::keyClicks(finder.field(), "482913");
    f.click(finder.findKey());
    f.codeWatch->onResolved("kivo-camera/desk/live");
    QApplication::processEvents();
    ASSERT_TRUE(screen.playerArea());
    QPointer<ViewerControlCluster> keys = screen.playerArea()->mediaKeys();
    ASSERT_TRUE(keys);
    auto openMenus = [] {
        std::vector<QMenu*> menus;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* m = qobject_cast<QMenu*>(w); m && m->isVisible()) menus.push_back(m);
        return menus;
    };
    // Should the menu wait in an event loop of its own, the camera goes away inside it.
    QTimer::singleShot(0, &screen, [&f] { f.codeWatch->onOffline(); });
    emit keys->recordKey()->customContextMenuRequested(QPoint(4, 4));
    ASSERT_EQ(openMenus().size(), 1u) << "the menu is open and the caller goes on";
    QPointer<QMenu> menu = openMenus().front();
    QApplication::processEvents();
    EXPECT_EQ(screen.playerArea(), nullptr);
    EXPECT_TRUE(openMenus().empty()) << "the menu closed as its keys left the screen";
    // The keys go on the event loop's next turn (a click of theirs may have led here).
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(keys.isNull());
    EXPECT_TRUE(menu.isNull()) << "the menu went with its keys";
    EXPECT_TRUE(openMenus().empty());

    // The camera comes back: the new keys' menu opens the folder chooser.
    f.codeWatch->onResolved("kivo-camera/desk/live");
    QApplication::processEvents();
    ASSERT_TRUE(screen.playerArea());
    emit screen.playerArea()->mediaKeys()->recordKey()->customContextMenuRequested(QPoint(4, 4));
    ASSERT_EQ(openMenus().size(), 1u);
    screenshot(screen, "record-menu-open");
    // The menu is drawn in the kit's dark look, not Qt's light default.
    {
        QMenu& shown = *openMenus().front();
        screenshot(shown, "record-menu");
        const QImage drawn = shown.grab().toImage();
        ASSERT_GT(drawn.width(), 10);
        EXPECT_LT(qGray(drawn.pixel(drawn.width() - 5, drawn.height() / 2)), 60) << "a light menu";
        EXPECT_GT(qGray(drawn.pixel(drawn.width() - 5, drawn.height() / 2)), 0) << "no menu ground drawn";
    }
    openMenus().front()->actions().front()->trigger();
    EXPECT_EQ(f.chooserStarts.size(), 1u);
    openMenus().front()->close();
    QApplication::processEvents();
}

// The record key's tooltip names the recording folder, which lives in the user's settings
// file: the refreshes that come with every letter typed into the chat leave the file alone, and
// the tooltip still names the folder as it is when it shows.
TEST(WatchScreenWidgets, TheRecordKeysTooltipReadsTheFolderWhenItShowsNotAtEveryRefresh)
{
    ScreenFixture f;
    f.openDockedPlayer();
    f.cameraPresent("studio-a");
    WatchPlayerArea* area = f.screen->playerArea();
    ASSERT_TRUE(area);
    f.click(area->chatEntry()->chatKey());
    QLineEdit* field = area->chatEntry()->field();
    ASSERT_TRUE(field && field->isVisible());
    ViewerControlCluster* keys = area->form() == WatchPlayerArea::Form::full ? area->mediaKeys() : area->cluster();
    ASSERT_TRUE(keys);
    MidnightKeyButton* record = keys->recordKey();
    EXPECT_TRUE(record->toolTip().contains("/home/viewer/Videos/Velmora")) << record->toolTip().toStdString();

    const int before = f.recorder->folderLookUps;
    typeFirstLetter(*field);
    QTest::keyClicks(field, "bcdefghij");
    QApplication::processEvents();
    EXPECT_EQ(field->text(), "abcdefghij");
    EXPECT_EQ(f.recorder->folderLookUps, before) << "the settings file read at a letter typed";

    // A recording starts: the tooltip says where to.
    f.recorder->ui = true;
    ASSERT_TRUE(f.recorder->changed);
    f.recorder->changed();
    QApplication::processEvents();
    EXPECT_TRUE(record->toolTip().contains("Recording to /home/viewer/Videos/Velmora")) << record->toolTip().toStdString();

    // Another folder, chosen in another window of the app: the tooltip shows it.
    f.recorder->where = "/media/recordings";
    const QPoint at(record->width() / 2, record->height() / 2);
    QHelpEvent tip(QEvent::ToolTip, at, record->mapToGlobal(at));
    QApplication::sendEvent(record, &tip);
    EXPECT_TRUE(record->toolTip().contains("Recording to /media/recordings")) << record->toolTip().toStdString();
    QToolTip::hideText();
}

// The open-voice key joins under the viewer's name, also when the name was given after the key
// was made: the landscape chat column's key used to keep the name it was made with (none).
TEST(WatchScreenWidgets, TheOpenVoiceKeyJoinsUnderTheNameGivenLast)
{
    for (QSize size : {QSize{900, 560}, QSize{460, 820}}) {
        SCOPED_TRACE(size.width());
        ScreenFixture f;
        f.voice->s.available = true;
        WatchScreen& screen = f.open({.initialStreamPath = "kivo-camera/studio-a/live"}, size);
        f.report(f.player(), true);
        f.m().handleFirstFrame(f.player().get());
        f.m().revealControls();
        f.m().setChatText("hello");
        f.m().sendChat(); // no name yet: the name prompt
        f.m().setNameDraft("Ana");
        f.m().saveNameAndSend();
        QApplication::processEvents();
        WatchPlayerArea& area = *screen.playerArea();
        MidnightOpenVoiceKey* key = area.landscape() ? area.chatColumn()->voiceKey() : area.cluster()->voiceKey();
        ASSERT_NE(key, nullptr);
        ASSERT_FALSE(key->keys().empty());
        f.click(key->keys().front());
        std::vector<std::string> joins;
        for (const std::string& call : f.voice->calls)
            if (call.starts_with("join")) joins.push_back(call);
        EXPECT_EQ(joins, std::vector<std::string>{"join Ana"});
    }
}

// While recording, the record key shows a running timecode, the widest label of the keys. A
// portrait row with the open-voice key (or a narrow window) used to squeeze it and cut the
// timecode ("\xE2\x97\x8F 00:01:05\xE2\x80\xA6"), and in a narrow landscape full player the
// widened media keys ran under the mode pill. Every key of the cluster must show its whole label
// inside the cluster, the cluster inside the window, and nothing else lie over it.
TEST(WatchScreenWidgets, TheRecordKeysRunningTimecodeFitsItsKeyInEveryWindow)
{
    enum class Voice { none, offered, joined };
    struct Row {
        bool docked;
        QSize size;
        Voice voice;
    };
    for (const Row& row : std::vector<Row>{
             {true, {900, 560}, Voice::joined}, // the landscape column (the voice key is beside the chat)
             {true, {460, 820}, Voice::none},
             {true, {460, 820}, Voice::offered},
             {true, {460, 820}, Voice::joined},
             {true, {375, 667}, Voice::joined},
             {true, {320, 568}, Voice::none},
             {false, {640, 480}, Voice::none},
             {false, {900, 560}, Voice::none},
             {false, {375, 667}, Voice::none},
         }) {
        const std::string name = std::string(row.docked ? "docked-" : "full-") + std::to_string(row.size.width()) + "x" +
                                 std::to_string(row.size.height()) + "-voice" + std::to_string(int(row.voice));
        SCOPED_TRACE(name);
        ScreenFixture f;
        f.voice->s.available = row.voice != Voice::none;
        f.voice->s.joined = row.voice == Voice::joined;
        f.voice->s.cameraAvailable = row.voice == Voice::joined;
        if (row.voice != Voice::none) f.voice->s.status = "Voice line open";
        WatchScreen& screen = row.docked ? f.open({.initialStreamPath = "kivo-camera/studio-a/live"}, row.size)
                                         : f.open({}, row.size);
        if (!row.docked) f.m().play("studio/cam", true);
        f.report(f.player(), true);
        f.m().handleFirstFrame(f.player().get());
        f.m().revealControls();
        f.recorder->ui = true;
        f.recorder->started = std::chrono::system_clock::now() - std::chrono::milliseconds(65400);
        f.recorder->changed();
        QApplication::processEvents();

        WatchPlayerArea& area = *screen.playerArea();
        ViewerControlCluster& cluster = row.docked ? *area.cluster() : *area.mediaKeys();
        ASSERT_TRUE(cluster.isVisible());
        MidnightKeyButton& record = *cluster.recordKey();
        EXPECT_TRUE(record.text().startsWith(QString::fromUtf8("\xE2\x97\x8F 00:01:0"))) << record.text().toStdString();
        EXPECT_EQ(record.shownLines().join("|").toStdString(), record.text().toUpper().toStdString())
            << "the timecode is cut";
        for (MidnightKeyButton* key : cluster.findChildren<MidnightKeyButton*>()) {
            if (!key->isVisible()) continue;
            SCOPED_TRACE(key->text().toStdString() + " " + key->accessibleName().toStdString());
            EXPECT_GE(key->width(), key->sizeHint().width()) << "a key is squeezed";
            const QRect inCluster(key->mapTo(&cluster, QPoint(0, 0)), key->size());
            EXPECT_TRUE(cluster.rect().contains(inCluster)) << "a key sticks out of the cluster";
        }
        EXPECT_TRUE(area.rect().contains(cluster.geometry())) << "the cluster sticks out of the window";
        const auto parts = cluster.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        for (qsizetype i = 0; i < parts.size(); ++i) {
            for (qsizetype j = i + 1; j < parts.size(); ++j) {
                if (!parts[i]->isVisible() || !parts[j]->isVisible()) continue;
                EXPECT_FALSE(parts[i]->geometry().intersects(parts[j]->geometry())) << "two keys overlap";
            }
        }
        if (!row.docked) {
            EXPECT_FALSE(area.modePill()->geometry().intersects(cluster.geometry())) << "the mode pill lies over the keys";
            EXPECT_FALSE(area.modePill()->geometry().intersects(area.chatEntry()->geometry()))
                << "the mode pill lies over the chat entry";
        }
        screenshot(screen, "recording-" + name);
    }
}

// With the virtual devices missing, the send key opens the installer. It once handed the
// program's path to QDesktopServices::openUrl, which opens files and never runs a program;
// now the key runs the command of the installer's desktop entry, found in the XDG data
// folders as the desktop finds it. A stand-in installer on a private XDG_DATA_DIRS notes
// that it ran and with what.
TEST(WatchScreenWidgets, TheSendKeyWithoutTheDevicesStartsTheInstallerThroughItsDesktopEntry)
{
    namespace fs = std::filesystem;
    test::TemporaryDirectory dir;
    const fs::path program = dir / "Velmora AV stand-in";
    const fs::path started = dir / "started";
    std::ofstream(program) << "#!/bin/sh\necho \"$*\" > '" << (dir / "started.part").string() << "'\nmv '"
                           << (dir / "started.part").string() << "' '" << started.string() << "'\n";
    fs::permissions(program, fs::perms::owner_all);
    fs::create_directories(dir / "share" / "applications");
    std::ofstream(dir / "share" / "applications" / installerDesktopEntry)
        << "[Desktop Entry]\nType=Application\nName=Velmora AV\nExec=\"" << program.string() << "\" --from-viewer %u\n";
    test::ScopedEnvironment dataFolders("XDG_DATA_HOME", (dir / "empty").string());
    dataFolders.set("XDG_DATA_DIRS", (dir / "share").string());
    test::InstalledFakeDevices noDevices; // neither the camera nor the microphone

    ScreenFixture f;
    VelmoraAVSend::Environment sendEnvironment;
    sendEnvironment.settings = &f.defaults;
    auto sender = VelmoraAVSend::make(sendEnvironment);
    WatchScreenModel::Parameters p{.initialStreamPath = "kivo-camera/studio-a/live"};
    f.prepare(p);
    auto environment = f.environment();
    // The app's sender port and the app's way of starting a program.
    environment.avSend = WatchAVSender::of(*sender, &WatchScreen::startProgram);
    auto screen = std::make_unique<WatchScreen>(std::move(p), std::move(environment));
    f.screenModel = &screen->model();
    screen->resize(460, 820);
    screen->show();
    f.report(f.player(), true);
    screen->model().handleFirstFrame(f.player().get());
    screen->model().revealControls();
    QApplication::processEvents();
    f.click(screen->playerArea()->cluster()->sendKey());
    // The key's device check answers on the main queue.
    EXPECT_TRUE(MainQueue::runUntil([&] { return fs::exists(started); }, std::chrono::seconds(30)))
        << "the installer did not start";
    std::string arguments;
    std::getline(std::ifstream(started), arguments);
    EXPECT_EQ(arguments, "--from-viewer") << "the entry's arguments, its field code left out";
    EXPECT_FALSE(sender->active());

    screen.reset();
    f.screenModel = nullptr;
    MainQueue::drain();
}

} // namespace
} // namespace velmora

namespace velmora {
namespace {

// The widgets of class T under `root` (the viewer's widgets have no meta-object of their own:
// findChildren<T*> would match every widget).
template <class T>
QList<T*> widgetsOf(QWidget& root)
{
    QList<T*> found;
    for (QWidget* child : root.findChildren<QWidget*>())
        if (auto* widget = dynamic_cast<T*>(child)) found.push_back(widget);
    return found;
}

// Qt styles a widget afresh (QEvent::StyleChange) whenever its style sheet is set, the same one
// or not: counted here for the widgets a test names.
class StyleChanges : public QObject {
public:
    explicit StyleChanges(std::initializer_list<QWidget*> watched)
    {
        for (QWidget* widget : watched) widget->installEventFilter(this);
    }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::StyleChange) ++count;
        return false;
    }
};

// The turn that resolves a share code builds the viewer screen, shows it and starts its player:
// what that turn does is what the user waits for. A joined session's screen never shows the
// feed finder, so it makes none; the player's area comes on the next turn with its picture and
// top row, its chat and keys on the turns after, then the hidden layers (the overlay and the
// notice, then each prompt), a turn each, all under the screen's entrance fade; at once when
// the desktop asks for no motion.
TEST(WatchScreenWidgets, TheTurnThatShowsAJoinedSessionBuildsOnlyWhatItShows)
{
    struct Row {
        const char* name;
        std::optional<std::string> joined;
        bool reduceMotion;
        bool finder;        // a finder is made
        bool areaInTheTurn; // the player's area is made in the turn that shows the screen
    };
    // The area's chat and keys (the paused session's bar in the overlay has a chat of its own).
    auto chromePieces = [](QWidget& screen) {
        qsizetype pieces = 0;
        for (WatchPlayerArea* area : widgetsOf<WatchPlayerArea>(screen))
            pieces += widgetsOf<ViewerChatColumn>(*area).size() + widgetsOf<ViewerChatEntry>(*area).size() +
                      widgetsOf<ViewerControlCluster>(*area).size();
        return pieces;
    };
    for (const Row& row : std::vector<Row>{
             {"joined", "kivo-camera/studio-a/live", false, false, false},
             {"joined, no motion", "kivo-camera/studio-a/live", true, false, true},
             {"finder", std::nullopt, false, true, false},
         }) {
        SCOPED_TRACE(row.name);
        ScreenFixture f;
        WatchScreenModel::Parameters p{.initialStreamPath = row.joined};
        f.prepare(p);
        p.reduceMotion = row.reduceMotion;
        f.screen = new WatchScreen(std::move(p), f.environment());
        f.screenModel = &f.screen->model();
        f.screen->resize(900, 560);
        f.screen->show(); // no turn of the loop yet
        EXPECT_EQ(widgetsOf<FeedFinderPage>(*f.screen).isEmpty(), !row.finder);
        EXPECT_EQ(f.screen->finder() != nullptr, row.finder);
        EXPECT_EQ(widgetsOf<WatchPlayerArea>(*f.screen).size(), row.areaInTheTurn ? 1 : 0);
        EXPECT_EQ(chromePieces(*f.screen) > 0, row.areaInTheTurn);
        // The overlay, the notice and the prompts wait hidden: they come last.
        EXPECT_EQ(widgetsOf<SessionOverlay>(*f.screen).size(), row.reduceMotion ? 1 : 0);
        ASSERT_EQ(f.player() != nullptr, row.joined.has_value());

        QApplication::processEvents(); // the next turn
        const auto areas = widgetsOf<WatchPlayerArea>(*f.screen);
        ASSERT_EQ(areas.size(), row.joined ? 1 : 0) << "one area, made once";
        if (row.joined) {
            EXPECT_TRUE(areas.front()->playerView()) << "the picture comes with the area";
            EXPECT_TRUE(areas.front()->backKey()->isVisible()) << "and the way back";
            EXPECT_EQ(areas.front()->chromeMade(), row.reduceMotion);
            EXPECT_EQ(chromePieces(*f.screen) > 0, row.reduceMotion) << "the chat and keys wait a turn";
        }
        EXPECT_EQ(widgetsOf<SessionOverlay>(*f.screen).size(), row.reduceMotion ? 1 : 0);
        QApplication::processEvents(); // the turn after
        if (row.joined) {
            EXPECT_GT(chromePieces(*f.screen), 0);
            // The rest of the chat and keys, a piece a turn (see TheEntranceMakesTheChromeAFewKeysATurn).
            for (int turn = 0; !areas.front()->chromeMade() && turn < 10; ++turn) {
                EXPECT_TRUE(widgetsOf<SessionOverlay>(*f.screen).isEmpty()) << "the layers come after the chrome";
                QApplication::processEvents();
            }
            EXPECT_TRUE(areas.front()->chromeMade());
        }
        EXPECT_EQ(widgetsOf<SessionOverlay>(*f.screen).size(), row.reduceMotion ? 1 : 0) << "the layers come last";
        QApplication::processEvents(); // the turn after that: the overlay and the notice, hidden
        ASSERT_EQ(widgetsOf<SessionOverlay>(*f.screen).size(), 1);
        EXPECT_EQ(widgetsOf<CameraFullNotice>(*f.screen).size(), 1);
        EXPECT_FALSE(widgetsOf<SessionOverlay>(*f.screen).front()->isVisible());
        EXPECT_EQ(widgetsOf<WatchPrompt>(*f.screen).size(), row.reduceMotion ? 2 : 0) << "the prompts come on a turn of their own";
        QApplication::processEvents(); // and the prompts, a turn each
        EXPECT_EQ(widgetsOf<WatchPrompt>(*f.screen).size(), row.reduceMotion ? 2 : 1) << "the prompts come a turn each";
        QApplication::processEvents();
        ASSERT_EQ(widgetsOf<SessionOverlay>(*f.screen).size(), 1) << "one overlay, made once";
        EXPECT_EQ(widgetsOf<WatchPrompt>(*f.screen).size(), 2);
        EXPECT_FALSE(f.screen->overlay()->isVisible());
        EXPECT_FALSE(f.screen->namePrompt()->isVisible());
        if (!row.joined) continue;
        EXPECT_EQ(widgetsOf<WatchPlayerArea>(*f.screen), areas) << "no second area";
        EXPECT_EQ(f.screen->playerArea(), areas.front());
        EXPECT_TRUE(areas.front()->isVisible());
        EXPECT_TRUE(areas.front()->backKey()->isVisible()) << "the way back is at hand while the camera is awaited";
        EXPECT_TRUE(areas.front()->playerView()) << "the area shows the player the turn before started";
        EXPECT_EQ(widgetsOf<ViewerChatColumn>(*areas.front()).size(), 1) << "one chat column, made once";
    }
}

// Made in one turn, with the area's first drawing in the same pass, the chat and keys of a
// joined session's player took more than a frame (some twenty keys made and laid out): the
// entrance makes them a piece a turn, the keys the window shows first, and each turn makes and
// first draws a few keys at most. Whole, the chrome is what a screen made at once has, stacked
// the same way. The waiting pill, hidden under the entrance, is not laid out meanwhile.
TEST(WatchScreenWidgets, TheEntranceMakesTheChromeAFewKeysATurn)
{
    constexpr qsizetype keysATurn = 6; // a control cluster's, or the chat's and the call's
    // The chrome's pieces in their stacking order, lowest first.
    auto stacking = [](WatchPlayerArea& area) {
        std::vector<std::string> order;
        for (QObject* child : area.children())
            if (auto* widget = qobject_cast<QWidget*>(child)) order.push_back(typeid(*widget).name());
        return order;
    };
    for (const QSize size : {QSize(900, 560), QSize(460, 820)}) {
        SCOPED_TRACE(size.width() > size.height() ? "landscape" : "portrait");
        ScreenFixture whole;
        whole.open({.initialStreamPath = "kivo-camera/studio-a/live"}, size);
        const qsizetype allKeys = widgetsOf<MidnightKeyButton>(*whole.screen->playerArea()).size();
        const std::vector<std::string> wholeStacking = stacking(*whole.screen->playerArea());
        whole.screen->hide();

        ScreenFixture f;
        WatchScreenModel::Parameters p{.initialStreamPath = "kivo-camera/studio-a/live"};
        f.prepare(p);
        f.screen = new WatchScreen(std::move(p), f.environment());
        f.screenModel = &f.screen->model();
        f.screen->resize(size);
        f.screen->show();
        QApplication::processEvents(); // the area, with its picture and top row
        const auto areas = widgetsOf<WatchPlayerArea>(*f.screen);
        ASSERT_EQ(areas.size(), 1);
        WatchPlayerArea& area = *areas.front();
        ASSERT_FALSE(area.chromeMade());
        EXPECT_TRUE(area.statusPill()->isHidden()) << "the pill waits for the entrance";
        EXPECT_NE(area.statusPill()->size(), area.statusPill()->sizeHint()) << "the hidden pill was laid out";

        qsizetype keys = widgetsOf<MidnightKeyButton>(area).size();
        int pictures = MidnightKeyButton::picturesMade();
        int turns = 0;
        while (!area.chromeMade() && turns < 10) {
            QApplication::processEvents();
            ++turns;
            const qsizetype nowKeys = widgetsOf<MidnightKeyButton>(area).size();
            EXPECT_LE(nowKeys - keys, keysATurn) << "keys made in turn " << turns;
            EXPECT_LE(MidnightKeyButton::picturesMade() - pictures, keysATurn) << "keys drawn first in turn " << turns;
            keys = nowKeys;
            pictures = MidnightKeyButton::picturesMade();
        }
        ASSERT_TRUE(area.chromeMade());
        EXPECT_GT(turns, 1);
        EXPECT_EQ(keys, allKeys) << "the chrome made a piece a turn is the whole chrome";
        QApplication::processEvents(); // the last piece's first drawing
        EXPECT_LE(MidnightKeyButton::picturesMade() - pictures, keysATurn);

        EXPECT_EQ(stacking(area), wholeStacking);
        // The pieces show with the rest of the controls.
        f.report(f.player(), true);
        f.m().handleFirstFrame(f.player().get());
        f.m().revealControls();
        QApplication::processEvents();
        ASSERT_NE(area.cluster(), nullptr);
        EXPECT_TRUE(area.cluster()->isVisible()) << "the window's own cluster shows";
        EXPECT_TRUE(area.chatColumn()->isVisible());
    }
}

// A part asked for before its turn is made at once: whoever asks (a test, a script) finds
// the screen as the next turn would leave it, and that turn makes no second one.
TEST(WatchScreenWidgets, AnAreaAskedForBeforeItsTurnIsMadeThenAndOnlyOnce)
{
    ScreenFixture f;
    WatchScreenModel::Parameters p{.initialStreamPath = "kivo-camera/studio-a/live"};
    f.prepare(p);
    f.screen = new WatchScreen(std::move(p), f.environment());
    f.screenModel = &f.screen->model();
    f.screen->resize(900, 560);
    f.screen->show();
    ASSERT_TRUE(widgetsOf<WatchPlayerArea>(*f.screen).isEmpty());
    WatchPlayerArea* area = f.screen->playerArea();
    ASSERT_NE(area, nullptr);
    EXPECT_EQ(area->form(), WatchPlayerArea::Form::docked);
    EXPECT_TRUE(area->chromeMade()) << "asked for, the area comes whole";
    ASSERT_NE(area->chatColumn(), nullptr);
    ViewerChatColumn* column = area->chatColumn();
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_EQ(widgetsOf<WatchPlayerArea>(*f.screen), QList<WatchPlayerArea*>{area});
    EXPECT_EQ(f.screen->playerArea(), area);
    EXPECT_EQ(widgetsOf<ViewerChatColumn>(*area), QList<ViewerChatColumn*>{column}) << "its turn makes no second chat";

    // So are the layers: the prompt asked for is there, hidden, and its stage makes no other.
    ASSERT_TRUE(widgetsOf<WatchPrompt>(*f.screen).isEmpty());
    WatchPrompt* prompt = f.screen->joinPrompt();
    ASSERT_NE(prompt, nullptr);
    EXPECT_FALSE(prompt->isVisible());
    f.m().setChoosingJoin(true);
    EXPECT_TRUE(prompt->isVisible());
    QApplication::processEvents();
    EXPECT_EQ(widgetsOf<WatchPrompt>(*f.screen).size(), 2);
    EXPECT_EQ(f.screen->joinPrompt(), prompt);
}

// A change of the screen's state elsewhere (each chat keystroke, each toast) redraws the finder
// from the state, but styles none of its widgets afresh unless their look changed.
TEST(WatchScreenWidgets, AChangeElsewhereStylesNoFinderWidgetAfresh)
{
    ScreenFixture f;
    WatchScreen& screen = f.open();
    FeedFinderPage& finder = *screen.finder();
    StyleChanges changes{finder.findKey(), finder.lanDot()};
    for (int i = 0; i < 5; ++i) f.m().setChatText(std::string(i + 1, 'a'));
    QApplication::processEvents();
    EXPECT_EQ(changes.count, 0);

    // A change that does change the key's look still restyles it.
    QTest::keyClicks(finder.field(), "studio");
    EXPECT_TRUE(finder.findKey()->isEnabled());
    EXPECT_GT(changes.count, 0);
    EXPECT_TRUE(finder.findKey()->styleSheet().contains(viewerlook::ready.name(QColor::HexArgb)));
}

} // namespace
} // namespace velmora

namespace velmora {
namespace {

// The app loads the viewer's faces ahead (WatchScreen::warmUp) from viewerlook::fonts(): a face
// a widget of the screen uses that the list lacks would load in the turn that builds the
// screen. The finder with its rows, both players with their chrome, chat and prompts.
TEST(WatchScreenWidgets, TheFacesLoadedAheadAreEveryFaceTheScreensWidgetsUse)
{
    ensureApplication();
    const std::vector<QFont> ahead = viewerlook::fonts();
    const auto loadedAhead = [&ahead](const QFont& font) {
        return std::any_of(ahead.begin(), ahead.end(), [&font](const QFont& a) {
            return a.family() == font.family() && a.pixelSize() == font.pixelSize() && a.weight() == font.weight() &&
                   a.italic() == font.italic();
        });
    };
    const auto check = [&](QWidget& screen, const char* state) {
        int checked = 0;
        for (QWidget* widget : screen.findChildren<QWidget*>()) {
            const QFont font = widget->font();
            if (font.pixelSize() <= 0) continue; // the application's own face (in points): loaded at start
            ++checked;
            EXPECT_TRUE(loadedAhead(font)) << state << ": " << font.toString().toStdString() << " on "
                                           << widget->metaObject()->className();
        }
        EXPECT_GT(checked, 5) << state;
    };

    {
        ScreenFixture f;
        WatchScreen& screen = f.open();
        QTest::keyClicks(screen.finder()->field(), "studio");
        QTest::keyClick(screen.finder()->field(), Qt::Key_Return);
        ASSERT_EQ(f.feedRequests.size(), 1u);
        f.feedRequests[0](std::vector<FeedDiscovery::Feed>{{"studio/cam1", {"H264", "Opus"}}});
        QApplication::processEvents();
        check(screen, "finder");
        f.m().playMatch({"studio/cam1", {}});
        f.m().setChatText("hi");
        f.m().sendChat();
        QApplication::processEvents();
        check(screen, "full player");
    }
    ScreenFixture f;
    WatchScreen& screen = f.open({.initialStreamPath = "kivo-camera/studio-a/live"}, {900, 560});
    f.m().revealControls();
    f.m().setChoosingJoin(true);
    QApplication::processEvents();
    check(screen, "docked player");
}

// The viewer's warm-up starts with what a viewer's first build draws: after the kit's faces and
// the viewer's first two turns, the chat entry and the live badge load no face.
TEST(WatchScreenWidgets, TheViewersFirstTurnsLoadTheFacesItsFirstBuildDraws)
{
    ensureApplication();
    warmMidnightFonts();
    QDeadlineTimer deadline(30000);
    while (midnightFontWarmStepsDone() < midnightFontWarmSteps() && !deadline.hasExpired()) QCoreApplication::processEvents();
    ASSERT_EQ(midnightFontWarmStepsDone(), midnightFontWarmSteps());
    // The viewer's first two turns, as WatchScreen::warmUp takes them.
    std::vector<std::function<QFont()>> firstTwo;
    for (QFont& font : viewerlook::fonts()) {
        if (firstTwo.size() == 2) break;
        firstTwo.push_back([font] { return font; });
    }
    int turns = 0;
    warmFontsAhead(std::move(firstTwo), {"Message LIVE 0123456789"}, 0ms, 0ms, [&turns] { ++turns; });
    while (turns < 2 && !deadline.hasExpired()) QCoreApplication::processEvents();
    ASSERT_EQ(turns, 2);
    const std::set<std::string> warmed = test::loadedFaces();

    ScreenFixture f;
    ViewerChatEntry entry(f.make());
    (void)entry.sizeHint();
    ViewerLiveWave badge(std::make_shared<CallWaveSignal>(), false);
    (void)badge.sizeHint();

    std::string loaded;
    for (const std::string& face : test::loadedFaces())
        if (!warmed.count(face)) loaded += "\n  " + face;
    EXPECT_TRUE(loaded.empty()) << "faces loaded by the first build:" << loaded;
}

} // namespace
} // namespace velmora
