// Each key of the viewer screen clicked as a user clicks it, with the mouse and through
// click(): a key whose action makes the screen rebuild the widget that holds it must still be
// there until its click has returned, and a new one takes its place afterwards.

#include "Velmora/ui/midnight/MidnightKeyButton.h"
#include "Velmora/ui/midnight/MidnightOpenVoiceKey.h"
#include "Velmora/ui/viewer/views/FeedFinderPage.h"
#include "Velmora/ui/viewer/views/ViewerControlCluster.h"
#include "Velmora/ui/viewer/views/WatchPlayerArea.h"
#include "Velmora/ui/viewer/views/WatchPrompt.h"
#include "Velmora/ui/viewer/views/WatchScreen.h"
#include "tests/media/display/OffscreenApplication.h"
#include "tests/ui/midnight/KeysThatMove.h"
#include "tests/ui/midnight/TabRound.h"
#include "tests/ui/viewer/WatchScreenFixture.h"
#include "Velmora/control/CameraViewerMessage.h"
#include "Velmora/ui/viewer/views/ViewerChatColumn.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QPointer>
#include <QTest>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace velmora {
namespace {

enum class Player { dockedLandscape, dockedPortrait, full };
enum class Press { mouse, click };

struct KeyFixture : test::WatchScreenFixture {
    KeyFixture() { test::ensureApplication(); }
    ~KeyFixture() { delete screen; }

    /// The viewer screen as a user sees it with the picture on and its keys shown.
    WatchScreen& open(Player player)
    {
        WatchScreenModel::Parameters p;
        if (player != Player::full) p.initialStreamPath = "kivo-camera/studio-a/live";
        prepare(p);
        p.reduceMotion = true;
        screen = new WatchScreen(std::move(p), environment());
        screenModel = &screen->model();
        screen->resize(player == Player::dockedLandscape ? QSize(900, 560) : QSize(460, 820));
        screen->show();
        QApplication::processEvents();
        if (player == Player::full) {
            QTest::keyClicks(screen->finder()->field(), "482913");
            QTest::mouseClick(screen->finder()->findKey(), Qt::LeftButton);
            codeWatch->onResolved("kivo-camera/desk/live");
        } else {
            report(this->player(), true);
            screen->model().handleFirstFrame(this->player().get());
            screen->model().revealControls();
        }
        QApplication::processEvents();
        return *screen;
    }
    WatchScreen* screen = nullptr;
};

struct KeyCase {
    const char* name;
    Player player;
    std::function<QAbstractButton*(WatchPlayerArea&)> key;
    std::function<void(KeyFixture&)> acted; // expectations on what the click did
    bool replaced;                          // the click takes the key's container off the screen
};

ViewerControlCluster& shownCluster(WatchPlayerArea& area)
{
    return area.form() == WatchPlayerArea::Form::full ? *area.mediaKeys() : *area.cluster();
}

// Every key is clicked twice over, with the mouse and through click(): each must survive its
// own click whatever the screen rebuilds from it, and go (where it goes) only once the click
// has returned to the event loop.
TEST(WatchScreenKeyClicks, AKeyOutlivesItsOwnClickAndGoesOnlyAfterIt)
{
    // The sender runs and the key (the same widget) says so.
    auto sent = [](KeyFixture& f) {
        EXPECT_EQ(f.avSend->calls, std::vector<std::string>{"start"});
        EXPECT_EQ(shownCluster(*f.screen->playerArea()).sendKey()->accessibleName().toStdString(),
                  "Stop sending to Velmora AV");
    };
    const std::vector<KeyCase> cases = {
        {"send-to-devices, landscape", Player::dockedLandscape, [](WatchPlayerArea& a) { return shownCluster(a).sendKey(); },
         sent, false},
        {"send-to-devices, portrait", Player::dockedPortrait, [](WatchPlayerArea& a) { return shownCluster(a).sendKey(); },
         sent, false},
        {"send-to-devices, full player", Player::full, [](WatchPlayerArea& a) { return shownCluster(a).sendKey(); },
         sent, false},
        {"HDR", Player::dockedLandscape, [](WatchPlayerArea& a) { return shownCluster(a).hdrKey(); },
         [](KeyFixture& f) { EXPECT_EQ(f.avSend->calls, std::vector<std::string>{"hdr on"}); }, false},
        {"mute", Player::dockedPortrait, [](WatchPlayerArea& a) { return shownCluster(a).muteKey(); },
         [](KeyFixture& f) { EXPECT_FALSE(f.current().state().monitorAudioEnabled); }, false},
        {"record", Player::full, [](WatchPlayerArea& a) { return shownCluster(a).recordKey(); },
         [](KeyFixture& f) { EXPECT_EQ(f.recorder->calls, std::vector<std::string>{"start 482913"}); }, false},
        {"fit/fill", Player::dockedLandscape, [](WatchPlayerArea& a) { return shownCluster(a).fitKey(); },
         [](KeyFixture& f) { EXPECT_FALSE(f.current().state().viewerFill); }, false},
        // Back to the finder: the whole player goes, the key with it.
        {"back, full player", Player::full, [](WatchPlayerArea& a) { return a.backKey(); },
         [](KeyFixture& f) {
             EXPECT_FALSE(f.current().state().player);
             EXPECT_EQ(f.screen->playerArea(), nullptr);
             EXPECT_TRUE(f.screen->finder()->isVisible());
         },
         true},
    };
    for (const KeyCase& c : cases)
        for (Press press : {Press::mouse, Press::click}) {
            const std::string label = std::string(c.name) + (press == Press::mouse ? " / mouse" : " / click()");
            SCOPED_TRACE(label);
            KeyFixture f;
            WatchScreen& screen = f.open(c.player);
            ASSERT_TRUE(screen.playerArea());
            QPointer<QAbstractButton> key = c.key(*screen.playerArea());
            ASSERT_TRUE(key);
            ASSERT_TRUE(key->isVisible()) << "the key a user sees";
            ASSERT_TRUE(key->window()->geometry().contains(key->mapTo(key->window(), key->rect().center())));
            // Runs after the screen's own handler: the key is still there when its click ends.
            bool aliveAfterAction = false;
            QObject::connect(key, &QAbstractButton::clicked, [&key, &aliveAfterAction] { aliveAfterAction = !key.isNull(); });
            if (press == Press::mouse) QTest::mouseClick(key, Qt::LeftButton);
            else key->click();
            EXPECT_TRUE(aliveAfterAction) << "the key was deleted inside its own click";
            ASSERT_FALSE(key.isNull()) << "the key was deleted before its click returned";
            c.acted(f);
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            QApplication::processEvents();
            if (c.replaced) {
                EXPECT_TRUE(key.isNull()) << "the replaced key is gone once the click has returned";
            } else {
                ASSERT_FALSE(key.isNull());
                EXPECT_EQ(key.data(), c.key(*screen.playerArea())) << "the key is updated where it is";
                EXPECT_TRUE(key->isVisible());
            }
            if (press == Press::mouse) {
                // What the user sees after the click: <build>/tests/ui/viewer/screenshots/.
                const QString dir = QString(VELMORA_BINARY_DIR) + "/tests/ui/viewer/screenshots";
                QDir().mkpath(dir);
                EXPECT_TRUE(screen.grab().save(dir + QString("/key-click-%1.png").arg(&c - cases.data())));
            }
        }
}

// The open-voice key where the screen shows it: beside the chat entry in a landscape window,
// in the keys' row otherwise.
MidnightOpenVoiceKey* voiceKeyOf(WatchPlayerArea& area)
{
    if (area.cluster() && area.cluster()->voiceKey() && area.cluster()->voiceKey()->isVisible())
        return area.cluster()->voiceKey();
    return area.chatColumn() ? area.chatColumn()->voiceKey() : nullptr;
}

std::function<QAbstractButton*(WatchPlayerArea&)> voiceKey(std::size_t index)
{
    return [index](WatchPlayerArea& a) -> QAbstractButton* {
        MidnightOpenVoiceKey* voice = voiceKeyOf(a);
        return voice && index < voice->keys().size() ? voice->keys()[index] : nullptr;
    };
}

std::size_t count(const std::vector<std::string>& calls, const std::string& call)
{
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

// A key held down while the viewer refreshes under it (a chat line comes in, a letter is typed,
// the open-voice status changes) is still the key the user lets go of: its click acts once, and
// the keyboard focus it had stays on it. Keys made anew at each refresh dropped both: Talk,
// Mute or Leave did nothing when a line arrived during the click.
TEST(WatchScreenKeyClicks, AKeyHeldWhileTheViewerRefreshesClicksOnceAndKeepsTheFocus)
{
    enum class Voice { none, available, joined };
    struct HeldCase {
        const char* name;
        Player player;
        Voice voice;
        std::function<QAbstractButton*(WatchPlayerArea&)> key;
        std::function<void(KeyFixture&)> acted;
    };
    const std::vector<HeldCase> cases = {
        {"mute", Player::dockedPortrait, Voice::none, [](WatchPlayerArea& a) { return shownCluster(a).muteKey(); },
         [](KeyFixture& f) { EXPECT_FALSE(f.current().state().monitorAudioEnabled); }},
        {"send-to-devices", Player::dockedLandscape, Voice::none, [](WatchPlayerArea& a) { return shownCluster(a).sendKey(); },
         [](KeyFixture& f) { EXPECT_EQ(f.avSend->calls, std::vector<std::string>{"start"}); }},
        {"HDR", Player::dockedLandscape, Voice::none, [](WatchPlayerArea& a) { return shownCluster(a).hdrKey(); },
         [](KeyFixture& f) { EXPECT_EQ(f.avSend->calls, std::vector<std::string>{"hdr on"}); }},
        {"record", Player::full, Voice::none, [](WatchPlayerArea& a) { return shownCluster(a).recordKey(); },
         [](KeyFixture& f) { EXPECT_EQ(f.recorder->calls.size(), 1u); }},
        {"fit/fill", Player::dockedLandscape, Voice::none, [](WatchPlayerArea& a) { return shownCluster(a).fitKey(); },
         [](KeyFixture& f) { EXPECT_FALSE(f.current().state().viewerFill); }},
        // Talk joins once under the viewer's name (checked below).
        {"talk, landscape", Player::dockedLandscape, Voice::available, voiceKey(0), nullptr},
        {"talk, portrait", Player::dockedPortrait, Voice::available, voiceKey(0), nullptr},
        {"open-voice mute", Player::dockedPortrait, Voice::joined, voiceKey(0),
         [](KeyFixture& f) { EXPECT_EQ(count(f.voice->calls, "muted"), 1u); }},
        {"open-voice leave", Player::dockedLandscape, Voice::joined, voiceKey(1),
         [](KeyFixture& f) { EXPECT_EQ(count(f.voice->calls, "leave"), 1u); }},
    };
    for (const HeldCase& c : cases) {
        SCOPED_TRACE(c.name);
        KeyFixture f;
        f.voice->s.available = c.voice != Voice::none;
        f.voice->s.joined = c.voice == Voice::joined;
        WatchScreen& screen = f.open(c.player);
        ASSERT_TRUE(screen.playerArea());
        screen.model().setChatText(""); // a refresh: the keys show the voice state set above
        QApplication::processEvents();
        QApplication::setActiveWindow(&screen);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&screen));
        QPointer<QAbstractButton> key = c.key(*screen.playerArea());
        ASSERT_TRUE(key);
        ASSERT_TRUE(key->isVisible()) << "the key a user sees";
        key->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(key->hasFocus());
        const std::size_t voiceCalls = f.voice->calls.size();
        QTest::mousePress(key, Qt::LeftButton, {}, key->rect().center());
        // What comes in while the button is down: a chat line, a letter typed, a status.
        CameraViewerMessage line;
        line.id = "line-1";
        line.senderName = "Ana";
        line.senderInitial = "A";
        line.message = "Hello from the studio";
        screen.model().showViewerToast(line);
        screen.model().setChatText("h");
        f.voice->s.status = "2 listening";
        screen.model().setChatText("hi");
        QApplication::processEvents();
        ASSERT_FALSE(key.isNull()) << "the held key was deleted";
        EXPECT_EQ(key.data(), c.key(*screen.playerArea())) << "the key on show is the one held down";
        EXPECT_TRUE(key->isDown()) << "the press was lost";
        EXPECT_TRUE(key->hasFocus()) << "the focus went elsewhere";
        QTest::mouseRelease(key, Qt::LeftButton, {}, key->rect().center());
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QApplication::processEvents();
        if (c.voice == Voice::available) {
            EXPECT_EQ(std::vector<std::string>(f.voice->calls.begin() + std::ptrdiff_t(voiceCalls), f.voice->calls.end()),
                      std::vector<std::string>{"join " + f.current().state().viewerName});
        }
        if (c.acted) c.acted(f);
    }
}

// The join prompt and the chat-name prompt take the keyboard as they open: Tab and Shift+Tab go
// round their own field and buttons, never to the player's keys under them, and Escape cancels.
TEST(WatchScreenKeyClicks, APromptTakesTheKeyboardAndEscapeCancelsIt)
{
    struct PromptCase {
        const char* name;
        std::function<void(WatchScreenModel&)> open;
        std::function<WatchPrompt*(WatchScreen&)> prompt;
        std::function<bool(const WatchScreenState&)> asking;
    };
    const std::vector<PromptCase> cases = {
        {"join", [](WatchScreenModel& m) { m.setChoosingJoin(true); }, [](WatchScreen& s) { return s.joinPrompt(); },
         [](const WatchScreenState& s) { return s.choosingJoin; }},
        {"chat name",
         [](WatchScreenModel& m) {
             m.setChatText("hello");
             m.sendChat(); // no name yet: it is asked for
         },
         [](WatchScreen& s) { return s.namePrompt(); }, [](const WatchScreenState& s) { return s.askName; }},
    };
    for (const PromptCase& c : cases) {
        SCOPED_TRACE(c.name);
        KeyFixture f;
        WatchScreen& screen = f.open(Player::dockedLandscape);
        QApplication::setActiveWindow(&screen);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&screen));
        ASSERT_TRUE(screen.playerArea());
        shownCluster(*screen.playerArea()).muteKey()->setFocus(Qt::TabFocusReason);
        c.open(screen.model());
        QApplication::processEvents();
        WatchPrompt* prompt = c.prompt(screen);
        ASSERT_TRUE(prompt->isVisible());
        ASSERT_TRUE(c.asking(screen.model().state()));
        const auto inPrompt = [prompt](QWidget* w) { return w && (w == prompt || prompt->isAncestorOf(w)); };
        ASSERT_TRUE(inPrompt(QApplication::focusWidget())) << "the prompt took no focus as it opened";
        for (const Qt::Key key : {Qt::Key_Tab, Qt::Key_Backtab}) {
            const auto reached = test::tabRound(*prompt, key, 10);
            ASSERT_TRUE(reached) << "Tab reached a key behind the prompt";
            for (QPushButton* button : prompt->findChildren<QPushButton*>())
                EXPECT_TRUE(reached->count(button)) << button->text().toStdString() << " is not reached with Tab";
        }
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QApplication::processEvents();
        EXPECT_FALSE(c.asking(screen.model().state()));
        EXPECT_FALSE(prompt->isVisible());
    }
}

// Under reduce motion every key of the viewer changes at once, whoever made it: the media keys,
// back, join, the chat keys, the open-voice keys, the overlay's and the notice's Back and the
// call keys; the screen's wish is read by each key, none is left out.
TEST(WatchScreenKeyClicks, EveryKeyChangesAtOnceUnderReduceMotion)
{
    for (const Player player : {Player::dockedLandscape, Player::dockedPortrait, Player::full}) {
        SCOPED_TRACE(static_cast<int>(player));
        KeyFixture f;
        f.voice->s.available = true;
        f.voice->s.joined = true;
        WatchScreen& screen = f.open(player);
        ASSERT_TRUE(screen.playerArea());
        (void)screen.overlay(); // the layers made hidden (overlay, notice, prompts) too
        screen.model().setChatText("a");
        QApplication::processEvents();
        ASSERT_GT(test::keyCount(screen), 5);
        EXPECT_EQ(test::keysThatMove(screen), std::vector<std::string>{});
        const QString dir = QString(VELMORA_BINARY_DIR) + "/tests/ui/viewer/screenshots";
        QDir().mkpath(dir);
        EXPECT_TRUE(screen.grab().save(dir + QString("/reduce-motion-%1.png").arg(static_cast<int>(player))));
    }
}

// A LAN feed's row held down while another feed is announced beside it is still the row the
// user lets go of: its feed plays, and the focus stays on it. The finder made every row anew
// when the list changed, and the press was lost.
TEST(WatchScreenKeyClicks, AFeedRowHeldWhileAnotherFeedComesStillPlaysItsFeed)
{
    const auto announced = [](const std::string& device, const std::string& path) {
        return AnnouncedService{
            device + "._velmora-av._udp", 2,
            {{"session", "s-" + device}, {"device", device}, {"name", device}, {"stream", path}, {"host", "192.168.1.20"},
             {"port", "9000"}, {"w", "1920"}, {"h", "1080"}, {"fps", "30"}, {"codec", "h264"}, {"audio", "1"},
             {"plat", "macos"}, {"app", "camera"}}};
    };
    KeyFixture f;
    WatchScreenModel::Parameters p;
    f.prepare(p);
    p.reduceMotion = true;
    f.screen = new WatchScreen(std::move(p), f.environment());
    f.screenModel = &f.screen->model();
    f.screen->resize(900, 700);
    f.screen->show();
    QApplication::setActiveWindow(f.screen);
    ASSERT_TRUE(QTest::qWaitForWindowActive(f.screen));
    f.lan->handleResults({announced("Desk", "kivo-camera/desk/live")});
    QApplication::processEvents();
    FeedFinderPage& finder = *f.screen->finder();
    ASSERT_EQ(finder.lanRows().size(), 1u);
    QPointer<QPushButton> row = finder.lanRows()[0];
    row->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(row->hasFocus());
    QTest::mousePress(row, Qt::LeftButton, {}, row->rect().center());
    f.lan->handleResults({announced("Booth", "kivo-camera/booth/live"), announced("Desk", "kivo-camera/desk/live")});
    QApplication::processEvents();
    ASSERT_EQ(finder.lanRows().size(), 2u);
    ASSERT_FALSE(row.isNull()) << "the held row was deleted";
    EXPECT_TRUE(std::find(finder.lanRows().begin(), finder.lanRows().end(), row.data()) != finder.lanRows().end());
    EXPECT_TRUE(row->isDown()) << "the press was lost";
    EXPECT_TRUE(row->hasFocus()) << "the focus went elsewhere";
    QTest::mouseRelease(row, Qt::LeftButton, {}, row->rect().center());
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QApplication::processEvents();
    ASSERT_FALSE(f.players.empty()) << "the held row's feed did not play";
    EXPECT_EQ(f.players.back().streamIDs.front().find("desk") != std::string::npos, true) << f.players.back().streamIDs.front();
}

} // namespace
} // namespace velmora
