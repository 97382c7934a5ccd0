// The window's screen swaps on a private Xvfb: the viewer and entry screens fade in and out,
// the camera screen and the cover come and go at once, nothing fades under reduce motion or
// behind the exit fade's black layer. The swaps are driven to a point in time (the transition
// paused and set there), never waited for; each screen is a flat colour, so a picture taken
// mid-swap shows the blend. The pictures go to <build>/tests/app/screenshots/.
#include "Velmora/app/AppWindow.h"
#include "Velmora/app/ScreenSwapVeil.h"
#include "Velmora/app/SessionExitFade.h"
#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/DeviceSession.h"
#include "Velmora/ui/shell/DeviceRedeemView.h"
#include "Velmora/ui/shell/PermissionsView.h"
#include "Velmora/ui/shell/ShellSheet.h"
#include "base/MainQueue.h"
#include "tests/support/clock/TestClock.h"
#include "base/UserDefaults.h"
#include "tests/app/FakeSessionServices.h"
#include "tests/sessions/FakeKeyring.h"
#include "tests/sessions/ScriptedWebSession.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/qt/QtTestLoop.h"
#include "tests/support/qt/ThreadPoolHeld.h"
#include "tests/support/qt/XvfbApplication.h"

#include <QAbstractButton>
#include <QApplication>
#include <QBackingStore>
#include <QCursor>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <QPointer>
#include <QPushButton>
#include <QVariantAnimation>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <signal.h>

#include <map>
#include <set>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Each screen's colour: a picture of the window says which screens it shows, and how much.
const QColor entryColour(20, 40, 230);
const QColor viewerColour(240, 140, 10);
const QColor cameraColour(10, 200, 60);
const QColor permissionsColour(200, 200, 200);

QWidget* flat(const char* name, const QColor& colour, QWidget* parent = nullptr)
{
    auto* w = new QWidget(parent);
    w->setObjectName(name);
    w->setAutoFillBackground(true);
    QPalette p = w->palette();
    p.setColor(QPalette::Window, colour);
    w->setPalette(p);
    return w;
}

// The mean grey level of a picture: a screen half faded in over the dark cover is darker
// than the screen itself.
double meanGrey(const QImage& picture)
{
    const QImage grey = picture.convertToFormat(QImage::Format_Grayscale8);
    double sum = 0;
    for (int y = 0; y < grey.height(); ++y) {
        const uchar* line = grey.constScanLine(y);
        for (int x = 0; x < grey.width(); ++x) sum += line[x];
    }
    return sum / (double(grey.width()) * grey.height());
}

// `a` at opacity `p` over `b`.
QColor blend(const QColor& a, const QColor& b, double p)
{
    return QColor::fromRgbF(float(a.redF() * p + b.redF() * (1 - p)), float(a.greenF() * p + b.greenF() * (1 - p)),
                            float(a.blueF() * p + b.blueF() * (1 - p)));
}

// Runs `seen` when `widget` is painted for the first time (inside that paint).
class FirstPaint : public QObject {
public:
    FirstPaint(QWidget& widget, std::function<void()> seen) : seen_(std::move(seen)) { widget.installEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint && seen_) std::exchange(seen_, nullptr)();
        return false;
    }

private:
    std::function<void()> seen_;
};

bool runUntil(const std::function<bool()>& done, int ms = 10000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < ms) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

RedeemedDeviceRecord shareRecord()
{
    RedeemedDeviceRecord r;
    r.deviceToken = "dt-1";
    r.tenant = "acme";
    r.endpoints.srtUrl = "srt://relay:8890?streamid=publish:kivo-camera/acme/cam-a/live";
    r.endpoints.streamId = "kivo-camera/acme/cam-a/live";
    r.sharing = CameraShareIdentity{CameraSessionMode::openShare, CameraSessionRole::source, "123456", "https://web/s"};
    return r;
}

class AppWindowSwaps : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!test::startXvfbApplication(why, 1100, 800)) return;
        application = true;
        testing::QtTestLoop::runMainQueue();
    }
    static void TearDownTestSuite() { MainQueue::setExecutor({}); }
    void SetUp() override
    {
        if (!application) GTEST_SKIP() << why;
    }
    /// A fresh app on a first launch: the permissions step not done, no record.
    void makeApp()
    {
        app.reset();
        session.reset();
        defaults.removeObject(CameraApp::permissionsSetupCompleteKey);
        services = std::make_unique<test::FakeSessionServices>();
        keyring = std::make_unique<test::FakeKeyring>();
        store = std::make_unique<DeviceRecordStore>(*keyring);
        DeviceSession::Dependencies d;
        d.store = store.get();
        d.defaults = &defaults;
        d.makeClient = [this] { return CameraShareClient(web, "https://web.example.com", defaults, clock); };
        d.webHost = "web.example.com";
        d.clock = &clock;
        session = std::make_unique<DeviceSession>(d);
        app = std::make_unique<CameraApp>(*session, *services, defaults, clock);
    }
    ScreenFactory factory(bool reduceMotion)
    {
        ScreenFactory f;
        f.permissions = [](std::function<void()>, QWidget* parent) { return flat("permissions", permissionsColour, parent); };
        f.viewer = [](const ScreenFactory::ViewerArguments&, QWidget* parent) { return flat("viewer", viewerColour, parent); };
        f.camera = [](const ScreenFactory::CameraArguments&, QWidget* parent) { return flat("camera", cameraColour, parent); };
        f.entry = [](std::optional<std::string>, std::function<void()>, QWidget* parent) { return flat("entry", entryColour, parent); };
        f.reduceMotion = [reduceMotion] { return reduceMotion; };
        return f;
    }
    /// Entry screens in the entry colour that count their paints in `paints`.
    static ScreenFactory::Entry countedEntry(int& paints)
    {
        class CountedScreen : public QWidget {
        public:
            CountedScreen(int& paints, QWidget* parent) : QWidget(parent), paints_(paints) { setObjectName("entry"); }

        protected:
            void paintEvent(QPaintEvent*) override
            {
                ++paints_;
                QPainter(this).fillRect(rect(), entryColour);
            }

        private:
            int& paints_;
        };
        return [&paints](std::optional<std::string>, std::function<void()>, QWidget* parent) {
            return new CountedScreen(paints, parent);
        };
    }
    /// The app's entry screen, as the app makes it.
    ScreenFactory::Entry realEntry()
    {
        return [this](std::optional<std::string> code, std::function<void()> dismiss, QWidget* parent) -> QWidget* {
            DeviceRedeemView::Dependencies d;
            d.redeem.session = session.get();
            d.redeem.defaults = &defaults;
            d.redeem.createShare = [](const std::string&, std::function<void(ShareResult<RedeemedDeviceRecord>)>) {};
            d.redeem.dismiss = std::move(dismiss);
            d.settings.defaults = &defaults;
            return new DeviceRedeemView(std::move(d), std::move(code), parent);
        };
    }
    void join()
    {
        web.script.push_back(test::ScriptedWebSession::reply(
            200, R"({"ok":true,"mode":"open-share","role":"viewer","code":"654321","streamPath":"kivo-camera/acme/b/live","chatRoom":"acme/b"})"));
        std::optional<std::optional<ShareCallError>> joined;
        session->resolvePendingJoinCode("654321", [&](std::optional<ShareCallError> e) { joined = e; });
        ASSERT_TRUE(runUntil([&] { return joined.has_value(); }));
        ASSERT_FALSE(*joined);
    }
    /// Shows the window and takes the app past its permissions step to the entry screen, its
    /// swap ended.
    void openAtEntry(AppWindow& window)
    {
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        app->start();
        app->completePermissionsSetup();
        ASSERT_EQ(window.screen()->objectName(), "entry");
        if (QVariantAnimation* swap = swapAt(window, AppWindow::swapMilliseconds)) swap->setCurrentTime(AppWindow::swapMilliseconds);
    }
    /// Closes the viewer: the exit fade brings the entry screen back, then reveals it.
    void returnFromViewer(AppWindow& window)
    {
        app->markReturningFromViewer();
        clock.advance(SessionExitFade::fadeDuration + 50ms);
        ASSERT_TRUE(runUntil([&] { return window.screen()->objectName() == "entry"; }));
        ASSERT_TRUE(runUntil([&] {
            clock.advance(50ms);
            return !app->returningFromViewer();
        }));
    }
    /// The swap under way, stopped at `ms` into its transition (none: no swap runs).
    QVariantAnimation* swapAt(AppWindow& window, int ms)
    {
        QVariantAnimation* swap = window.swapAnimation();
        if (!swap) return nullptr;
        swap->pause();
        swap->setCurrentTime(ms);
        // The new screen lays itself out on the event loop, as it does in the app.
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
        return swap;
    }
    /// The window as the display shows it (read back from the X server after a repaint). A
    /// window waiting for the display to take its first frame at its size paints once it has;
    /// a repaint within a refresh of the last pass paints at the next refresh.
    static QImage picture(AppWindow& window)
    {
        bool held = false, shown = false;
        EXPECT_TRUE(runUntil([&] {
            if (shown) return true;
            if (window.waitingForDisplay() || window.paintsAtNextRefresh()) return false;
            if (held) return shown = true; // the held pass has painted what the repaint asked for
            window.repaint();
            if (window.waitingForDisplay()) return false; // asked again once the display has answered
            held = window.paintsAtNextRefresh();
            return shown = !held;
        })) << "the display never took the window's frame";
        return QGuiApplication::primaryScreen()->grabWindow(window.winId()).toImage();
    }
    static QColor middleOf(AppWindow& window)
    {
        return picture(window).pixelColor(window.width() / 2, window.height() / 2);
    }
    static void save(AppWindow& window, const std::string& name)
    {
        const QString dir = QString(VELMORA_BINARY_DIR) + "/tests/app/screenshots";
        QDir().mkpath(dir);
        EXPECT_TRUE(picture(window).save(dir + "/" + QString::fromStdString(name) + ".png")) << name;
    }

    static inline std::string why;
    static inline bool application = false;
    test::TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    std::unique_ptr<test::FakeKeyring> keyring;
    std::unique_ptr<DeviceRecordStore> store;
    TestClock clock;
    test::ScriptedWebSession web;
    std::unique_ptr<test::FakeSessionServices> services;
    std::unique_ptr<DeviceSession> session;
    std::unique_ptr<CameraApp> app;
};

// One user's way through the screens, with motion and under reduce motion: permissions to
// entry (the entry screen fades in), entry to viewer (both fade, the viewer above), the exit
// fade back to entry (at once, behind the black), entry to the cover (the entry screen fades
// out over it), the cover to the camera screen (at once). Half-way the window shows the blend
// of the screens' colours the transition gives; every swap ends with the new screen alone.
TEST_F(AppWindowSwaps, ViewerAndEntryFadeTheCameraScreenAndCoverDoNot)
{
    const QColor ground = QColor::fromRgbF(0.031f, 0.039f, 0.055f); // the window's dark ground
    const auto expectNear = [](const QColor& got, const QColor& want, const char* what) {
        EXPECT_TRUE(std::abs(got.red() - want.red()) <= 3 && std::abs(got.green() - want.green()) <= 3 &&
                    std::abs(got.blue() - want.blue()) <= 3)
            << what << ": " << got.name().toStdString() << " where " << want.name().toStdString() << " was due";
    };
    for (const bool reduceMotion : {false, true}) {
        SCOPED_TRACE(reduceMotion ? "reduce motion" : "motion");
        makeApp();
        AppWindow window(*app, factory(reduceMotion), clock);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        app->start();
        ASSERT_EQ(window.screen()->objectName(), "permissions");
        const int half = AppWindow::swapMilliseconds / 2;
        EXPECT_TRUE(window.swapVeil().testAttribute(Qt::WA_TransparentForMouseEvents)) << "clicks reach the new screen";

        // Permissions to entry: only the entry screen has a transition, and it fades in.
        app->completePermissionsSetup();
        ASSERT_EQ(window.screen()->objectName(), "entry");
        if (QVariantAnimation* swap = swapAt(window, half)) {
            EXPECT_FALSE(reduceMotion) << "no transition under reduce motion";
            EXPECT_EQ(swap->duration(), AppWindow::swapMilliseconds);
            EXPECT_EQ(swap->easingCurve().type(), QEasingCurve::InOutQuad);
            EXPECT_FALSE(window.swapVeil().hasLeaving()) << "the permissions screen goes at once";
            EXPECT_TRUE(window.swapVeil().entering());
            expectNear(middleOf(window), blend(entryColour, ground, 0.5), "the entry screen half faded in");
            save(window, "swap-permissions-to-entry");
            swap->setCurrentTime(AppWindow::swapMilliseconds);
        } else {
            EXPECT_TRUE(reduceMotion) << "the entry screen fades in";
        }
        EXPECT_FALSE(window.swapAnimation());
        EXPECT_FALSE(window.swapVeil().isVisible()) << "nothing is left of the transition";
        EXPECT_EQ(middleOf(window), entryColour);

        // Entry to viewer: the entry screen fades out below the viewer fading in.
        join();
        ASSERT_EQ(window.screen()->objectName(), "viewer");
        if (QVariantAnimation* swap = swapAt(window, half)) {
            EXPECT_FALSE(reduceMotion);
            EXPECT_TRUE(window.swapVeil().hasLeaving() && window.swapVeil().entering()) << "both fade";
            expectNear(middleOf(window), blend(viewerColour, blend(entryColour, ground, 0.5), 0.5),
                       "the viewer half faded in over the entry screen half faded out");
            save(window, "swap-entry-to-viewer");
            swap->setCurrentTime(AppWindow::swapMilliseconds);
        } else {
            EXPECT_TRUE(reduceMotion) << "the viewer fades in";
        }
        EXPECT_FALSE(window.swapVeil().isVisible());
        EXPECT_EQ(middleOf(window), viewerColour);

        // The viewer closes: the exit fade switches to the entry screen behind its black
        // layer, at once although both screens have transitions.
        app->markReturningFromViewer();
        clock.advance(SessionExitFade::fadeDuration + 50ms);
        ASSERT_TRUE(runUntil([&] { return window.screen()->objectName() == "entry"; }));
        EXPECT_FALSE(window.swapAnimation()) << "the switch behind the black layer does not animate";
        // The pause, then the reveal: each step's timer is set when the one before has run.
        ASSERT_TRUE(runUntil([&] {
            clock.advance(50ms);
            return !app->returningFromViewer();
        }));
        EXPECT_EQ(middleOf(window), entryColour);

        // A share: entry to the cover while the camera starts (the entry screen fades out over
        // it, the cover has no transition), then the camera screen at once.
        session->adoptShareRecord(shareRecord());
        ASSERT_TRUE(runUntil([&] { return window.screen()->objectName() == "cameraCover"; }));
        if (QVariantAnimation* swap = swapAt(window, half)) {
            EXPECT_FALSE(reduceMotion);
            EXPECT_TRUE(window.swapVeil().hasLeaving());
            EXPECT_FALSE(window.swapVeil().entering()) << "the cover comes at once";
            expectNear(middleOf(window), blend(entryColour, ground, 0.5), "the entry screen half faded out over the cover");
            save(window, "swap-entry-to-cover");
            swap->setCurrentTime(AppWindow::swapMilliseconds);
        } else {
            EXPECT_TRUE(reduceMotion) << "the entry screen fades out";
        }
        EXPECT_FALSE(window.swapVeil().isVisible());
        ASSERT_TRUE(runUntil([&] { return !services->permissionRequests.empty(); }));
        services->finishStartup();
        ASSERT_TRUE(runUntil([&] { return window.screen()->objectName() == "camera"; }));
        EXPECT_FALSE(window.swapAnimation()) << "the cover and the camera screen have no transitions";
        EXPECT_EQ(middleOf(window), cameraColour);

        window.hide();
    }
}

// The leaving pictures' memory is on its way from the window's making, not from its first look
// after showing: on a busy machine the first swap came before memory asked for that late, and
// wrote fresh memory on the window's thread.
TEST_F(AppWindowSwaps, TheLeavingMemoryIsMadeReadyBeforeTheWindowShows)
{
    makeApp();
    AppWindow window(*app, factory(false), clock);
    ASSERT_FALSE(window.isVisible());
    ASSERT_TRUE(runUntil([&] { return window.leavingMemoryReady(); })) << "no memory made for a window not shown yet";
    EXPECT_EQ(window.leavingMemory().deviceIndependentSize().toSize(), window.size());
    EXPECT_NE(window.leavingMemoryWriter(), std::this_thread::get_id()) << "written on the window's thread";
}

// The first swap's picture goes into memory made ready for the window's size on a thread of its
// own: writing window-sized memory for the first time held up the turn of the first swap (the one
// that builds the viewer screen), and written on the window's thread a band a turn it was still
// not ready when the swap came soon after the window showed. A resized window has its memory
// made again, off its thread too.
TEST_F(AppWindowSwaps, TheFirstSwapCopiesIntoMemoryMadeReadyOffTheWindowsThread)
{
    makeApp();
    AppWindow window(*app, factory(false), clock);
    openAtEntry(window);
    if (HasFatalFailure()) return;
    const auto readyForTheWindow = [&] {
        return runUntil([&] {
            return window.leavingMemoryReady() && window.leavingMemory().deviceIndependentSize().toSize() == window.size();
        });
    };
    ASSERT_TRUE(readyForTheWindow());
    EXPECT_NE(window.leavingMemoryWriter(), std::this_thread::get_id()) << "written on the window's thread";

    window.resize(window.size() + QSize(60, 40));
    ASSERT_TRUE(readyForTheWindow()) << "at the new size";
    EXPECT_NE(window.leavingMemoryWriter(), std::this_thread::get_id()) << "written on the window's thread";
    const uchar* ready = window.leavingMemory().constBits();

    join(); // the entry screen fades out: the first picture of a leaving screen
    ASSERT_EQ(window.screen()->objectName(), "viewer");
    ASSERT_TRUE(window.swapVeil().hasLeaving());
    EXPECT_EQ(window.swapVeil().leaving().constBits(), ready);
    EXPECT_EQ(window.swapVeil().leaving().pixelColor(window.width() / 2, window.height() / 2), entryColour);
}

// A screen that leaves with a fade goes as the window last showed it, taken from what the
// window already holds: it is not drawn again on its way out (drawing a whole screen again
// held up the frame that started the swap), and each swap's picture goes into the memory the
// last one used (fresh window-sized memory is slow to touch first).
TEST_F(AppWindowSwaps, TheLeavingScreenIsNotDrawnAgainForItsFade)
{
    makeApp();
    int paints = 0;
    ScreenFactory f = factory(false);
    f.entry = countedEntry(paints);
    AppWindow window(*app, f, clock);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    app->start();
    app->completePermissionsSetup();
    ASSERT_EQ(window.screen()->objectName(), "entry");
    const auto finish = [&] {
        if (QVariantAnimation* swap = swapAt(window, AppWindow::swapMilliseconds)) swap->setCurrentTime(AppWindow::swapMilliseconds);
    };
    const auto expectLeavingEntry = [&](int drawn) {
        EXPECT_EQ(paints, drawn) << "the leaving screen was drawn again for its picture";
        ASSERT_TRUE(window.swapVeil().hasLeaving());
        const QImage& leaving = window.swapVeil().leaving();
        EXPECT_EQ(window.swapVeil().leaving().deviceIndependentSize().toSize(), window.size());
        for (const QPoint& at : {QPoint(0, 0), QPoint(leaving.width() / 2, leaving.height() / 2),
                                 QPoint(leaving.width() - 1, leaving.height() - 1)})
            EXPECT_EQ(leaving.pixelColor(at), entryColour) << "the picture is the screen as shown";
    };
    finish();
    ASSERT_EQ(middleOf(window), entryColour);
    ASSERT_GT(paints, 0);

    // Entry to viewer: the entry screen fades out.
    int drawn = paints;
    join();
    ASSERT_EQ(window.screen()->objectName(), "viewer");
    expectLeavingEntry(drawn);
    const uchar* memory = window.swapVeil().leaving().constBits();
    finish();
    EXPECT_EQ(middleOf(window), viewerColour);

    // Back to the entry screen behind the exit fade, then a share: the entry screen fades out
    // over the cover, its picture in the same memory.
    returnFromViewer(window);
    if (HasFatalFailure()) return;
    ASSERT_EQ(middleOf(window), entryColour);
    drawn = paints;
    session->adoptShareRecord(shareRecord());
    ASSERT_TRUE(runUntil([&] { return window.screen()->objectName() == "cameraCover"; }));
    expectLeavingEntry(drawn);
    EXPECT_EQ(window.swapVeil().leaving().constBits(), memory) << "the picture took new memory";
    window.hide();
}

// The X server's first copy of a window's frame at its size is its slowest (it writes that part
// of the screen for the first time), and Qt waits for the server on the window's thread before it
// paints over a frame the server may still be reading: the swap that came right after the
// window's first frame waited there. Now the window asks the server and paints once it has
// answered. With the server stopped right after the first frame, the swap's turns run to its end
// (before, the first of them waited until the server went on), and what they asked for is
// painted once it goes on.
TEST_F(AppWindowSwaps, TheSwapAfterTheWindowsFirstFrameDoesNotWaitForTheDisplay)
{
    makeApp();
    int paints = 0;
    ScreenFactory f = factory(false);
    f.entry = countedEntry(paints);
    AppWindow window(*app, f, clock);
    // The server stands still from the window's first frame on (stopped while it is drawn, it
    // gets the frame but answers nothing more); a watch lets it go on if this thread does not
    // come back.
    const pid_t server = test::xvfbDisplay()->pid();
    std::mutex lock;
    std::condition_variable changed;
    bool stopped = false, back = false, released = false;
    FirstPaint firstFrame(*window.screen(), [&] { // the permissions screen, over the whole window
        stopped = true;
        ::kill(server, SIGSTOP);
    });
    const std::unique_ptr<void, std::function<void(void*)>> resume(&stopped, [&](void*) {
        if (stopped) ::kill(server, SIGCONT); // whatever happens below
    });
    // The pointer away from the window: Qt asks the server where it is when a widget shows
    // under it (a wait of Qt's own at any screen change, not the one this is about).
    QCursor::setPos(QGuiApplication::primaryScreen()->geometry().bottomRight());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(runUntil([&] { return stopped; })) << "no first frame";
    std::thread watch([&] {
        std::unique_lock<std::mutex> held(lock);
        released = !changed.wait_for(held, 30s, [&] { return back; });
        ::kill(server, SIGCONT);
    });
    const auto goOn = [&] {
        {
            std::lock_guard<std::mutex> held(lock);
            back = true;
        }
        changed.notify_all();
        watch.join();
    };

    app->start();
    app->completePermissionsSetup(); // the entry screen fades in over the whole window
    EXPECT_EQ(window.screen()->objectName(), "entry");
    const bool swapRan = runUntil([&] { return !window.swapAnimation(); });
    const bool held = window.waitingForDisplay();
    const int paintedMeanwhile = paints;
    goOn();
    EXPECT_FALSE(released) << "the window's thread waited for the stopped display";
    EXPECT_TRUE(swapRan) << "the swap did not run to its end";
    EXPECT_TRUE(held) << "the window was not waiting for the display's answer";
    EXPECT_EQ(paintedMeanwhile, 0) << "painted before the display took the first frame";

    ASSERT_TRUE(runUntil([&] { return !window.waitingForDisplay() && paints > 0; })) << "the held paints never came";
    EXPECT_EQ(middleOf(window), entryColour);
}

// A screen that leaves before the window's first paint (the display has not exposed the window
// yet) was never seen: it goes at once, without being drawn only to be faded out (a whole
// screen's first paint held up the swap's turn).
TEST_F(AppWindowSwaps, AScreenLeavingBeforeTheWindowsFirstPaintIsNotDrawnForAFade)
{
    makeApp();
    app->completePermissionsSetup();
    int paints = 0;
    ScreenFactory f = factory(false);
    f.entry = countedEntry(paints);
    AppWindow window(*app, f, clock);
    window.show(); // its first paint comes with the display's expose, on the event loop
    app->start();
    ASSERT_EQ(window.screen()->objectName(), "entry");
    session->adoptShareRecord(shareRecord());
    ASSERT_EQ(window.screen()->objectName(), "cameraCover");
    EXPECT_EQ(paints, 0) << "the leaving screen was drawn for its fade";
    EXPECT_FALSE(window.swapVeil().hasLeaving());
}

// The real permissions and entry screens, for a person to look at the swap half-way: the
// entry screen half faded in after "Continue", and half faded out over the cover after a
// share. Half-way pictures are darker than the entry screen shown in full.
// A watch link while this computer shares asks first: "Keep sharing" or Escape keeps the share
// and drops the link; "End share and watch" ends the share as the stop key does, and the
// code's join sheet comes once the share has ended.
TEST_F(AppWindowSwaps, AWatchLinkWhileSharingAsksBeforeEndingTheShare)
{
    makeApp();
    AppWindow window(*app, factory(true), clock);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    app->start();
    app->completePermissionsSetup();
    session->adoptShareRecord(shareRecord());
    runUntil([] { return false; }, 100);
    const auto question = [&] { return window.findChild<QWidget*>("linkQuestion"); };
    const auto key = [&](const char* name) { return window.findChild<QAbstractButton*>(name); };
    const auto gone = [&] {
        return runUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return question() == nullptr;
        });
    };

    app->openURL("velmora-camera://watch/654321");
    ASSERT_TRUE(question());
    runUntil([] { return false; }, 600); // the sheet comes in
    save(window, "link-question");
    QTest::mouseClick(key("linkKeepSharingKey"), Qt::LeftButton);
    EXPECT_TRUE(gone());
    app->openURL("velmora-camera://watch/654321");
    ASSERT_TRUE(key("linkWatchKey"));
    QTest::keyClick(key("linkWatchKey"), Qt::Key_Escape);
    EXPECT_TRUE(gone());
    EXPECT_EQ(services->count("stop sharing"), 0);
    EXPECT_TRUE(session->hasRecord());
    EXPECT_EQ(app->joinSheetCode(), std::nullopt);

    app->openURL("velmora-camera://watch/654321");
    ASSERT_TRUE(key("linkWatchKey"));
    QTest::mouseClick(key("linkWatchKey"), Qt::LeftButton);
    EXPECT_TRUE(gone());
    EXPECT_EQ(services->count("stop sharing"), 1);
    session->reset(); // what the share's end comes to
    EXPECT_TRUE(runUntil([&] { return window.findChild<QWidget*>("joinCodeSheet") != nullptr; })) << "the code's sheet";
    EXPECT_EQ(app->joinSheetCode(), "654321");
}

// The notice about the keyring lies over the screens for a few seconds; the live picture
// beneath repaints 30 times a second, and the notice over it with each frame. Its translucent
// rounded plate, drawn afresh each time, was a blend Qt split over its pool and waited for on
// the GUI thread: the viewer's stalls on a machine without a keyring. Kept as a picture, it is
// laid over each frame on the GUI thread alone, and a new text still shows.
TEST_F(AppWindowSwaps, TheStorageNoticeIsLaidOverEachFrameWithoutThePool)
{
    makeApp();
    AppWindow window(*app, factory(true), clock);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    app->start();
    app->showStorageNotice("The keyring is not available: your sign-in is kept in memory only, and you sign in again"
                           " at the next start.");
    auto* notice = window.findChild<QLabel*>("storageNotice");
    ASSERT_TRUE(notice);
    runUntil([] { return false; }, 100);
    // A frame of the picture beneath: the part under the notice and a key's part beside it.
    const QRect plate = notice->geometry();
    const QRegion frame = QRegion(plate) + QRegion(0, 300, 200, 200);
    QImage picture(window.size(), QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::black);
    window.render(&picture, QPoint(), frame);
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(test::paintsWithoutThePool([&] { window.render(&picture, QPoint(), frame); }))
            << "frame " << i << ": waited for Qt's thread pool";
    save(window, "storage-notice");
    // A new text reaches the kept picture.
    const QImage before = window.grab(plate).toImage();
    app->showStorageNotice("Another notice, not the same length as the first one at all.");
    runUntil([] { return false; }, 100);
    EXPECT_NE(window.grab(plate).toImage(), before) << "the notice still shows its first text";
}

TEST_F(AppWindowSwaps, RealScreensHalfWay)
{
    makeApp();
    defaults.set(DeviceRedeemModel::qualityIntroKey, true);
    ScreenFactory f = factory(false);
    f.permissions = [](std::function<void()> onDone, QWidget* parent) -> QWidget* {
        return new PermissionsView(PermissionsScreenModel::Dependencies{}, std::move(onDone), parent);
    };
    f.entry = realEntry();
    AppWindow window(*app, f, clock);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    app->start();
    QApplication::processEvents();
    save(window, "real-permissions");

    app->completePermissionsSetup();
    QVariantAnimation* in = swapAt(window, AppWindow::swapMilliseconds / 2);
    ASSERT_TRUE(in);
    const QImage halfIn = picture(window);
    save(window, "real-permissions-to-entry-half-way");
    in->setCurrentTime(AppWindow::swapMilliseconds);
    QApplication::processEvents();
    const QImage entry = picture(window);
    save(window, "real-entry");
    EXPECT_LT(meanGrey(halfIn), meanGrey(entry)) << "half-way, the entry screen is half faded in over the dark window";

    session->adoptShareRecord(shareRecord());
    ASSERT_TRUE(runUntil([&] { return window.screen()->objectName() == "cameraCover"; }));
    QVariantAnimation* out = swapAt(window, AppWindow::swapMilliseconds / 2);
    ASSERT_TRUE(out);
    const QImage halfOut = picture(window);
    save(window, "real-entry-to-cover-half-way");
    EXPECT_LT(meanGrey(halfOut), meanGrey(entry)) << "half-way, the entry screen is half faded out over the cover";
    out->setCurrentTime(AppWindow::swapMilliseconds);
    EXPECT_FALSE(window.swapVeil().isVisible());
}

// The join sheet's entry screen is made inside the sheet, where the window's style sheet reaches
// each widget as it is built, and stays there. Made alone and moved in, every widget its
// building had polished was polished again on the move (a style change to a polished widget),
// on the GUI thread in the turn that opens the sheet.
TEST_F(AppWindowSwaps, TheJoinSheetsEntryIsNotStyledAgainWhenItIsPlaced)
{
    // Every widget that took a style change while polished: restyled after its first polish.
    struct Restyles : QObject {
        std::vector<QPointer<QWidget>> widgets;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (widget && event->type() == QEvent::StyleChange && widget->testAttribute(Qt::WA_WState_Polished))
                widgets.emplace_back(widget);
            return false;
        }
    } restyles;
    makeApp();
    ScreenFactory f = factory(true);
    ScreenFactory::Entry made = realEntry();
    // From the moment the entry screen is built to the sheet on show.
    f.entry = [&](std::optional<std::string> code, std::function<void()> dismiss, QWidget* parent) {
        QWidget* entry = made(std::move(code), std::move(dismiss), parent);
        qApp->installEventFilter(&restyles);
        return entry;
    };
    AppWindow window(*app, f, clock);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    app->start();
    app->completePermissionsSetup();
    QApplication::processEvents();
    qApp->removeEventFilter(&restyles);
    restyles.widgets.clear(); // the entry screen as the window's screen
    app->openURL("velmora-camera://watch/654321");
    auto* sheet = dynamic_cast<ShellSheet*>(window.findChild<QWidget*>("joinCodeSheet"));
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(runUntil([&] { return sheet->content() && sheet->isVisible(); })) << "the sheet is made and shown";
    QApplication::processEvents(); // its first layout and paint
    qApp->removeEventFilter(&restyles);
    const auto polished = sheet->content()->findChildren<QWidget*>();
    EXPECT_GT(polished.size(), 20) << "the whole entry screen";
    for (QWidget* widget : polished) EXPECT_TRUE(widget->testAttribute(Qt::WA_WState_Polished));
    QStringList restyled;
    for (const QPointer<QWidget>& widget : restyles.widgets)
        if (widget && (widget == sheet->content() || sheet->content()->isAncestorOf(widget)))
            restyled << QString(widget->metaObject()->className()) + " " + widget->objectName();
    EXPECT_TRUE(restyled.isEmpty()) << restyled.join(", ").toStdString();
    runUntil([] { return false; }, 600); // the backdrops' pictures come from a worker
    save(window, "join-sheet");
}

// A watch link's join sheet holds a whole entry screen. Made and shown in the link's turn, it held
// the window for a late frame; the screen is made on a turn of its own, and the sheet shows on
// a later one, only once whole. A sheet dismissed or replaced before then makes nothing more.
TEST_F(AppWindowSwaps, TheJoinSheetIsMadeAndShownOnTurnsOfTheirOwn)
{
    makeApp();
    ScreenFactory f = factory(true);
    ScreenFactory::Entry made = realEntry();
    std::vector<std::string> entries; // the codes of the sheets' entry screens made
    // Set by a zero timer armed as an entry screen is made: it fires on the next turn, before
    // any zero timer armed after it.
    bool entryTurnOver = false;
    // The window's screen stays the plain one; the sheets get the app's entry screen.
    f.entry = [&, screen = f.entry](std::optional<std::string> code, std::function<void()> dismiss, QWidget* parent) {
        if (!code) return screen(std::move(code), std::move(dismiss), parent);
        entries.push_back(*code);
        entryTurnOver = false;
        QTimer::singleShot(0, [&] { entryTurnOver = true; });
        return made(std::move(code), std::move(dismiss), parent);
    };
    AppWindow window(*app, f, clock);
    openAtEntry(window);
    if (HasFatalFailure()) return;
    // The sheet's first show: whether its entry screen was whole then, and made on a turn before.
    struct Shows : QObject {
        int count = 0;
        bool whole = false, laterTurn = false;
        const bool* entryTurnOver = nullptr;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            auto* sheet = dynamic_cast<ShellSheet*>(watched);
            if (sheet && event->type() == QEvent::Show && count++ == 0) {
                whole = sheet->content() && sheet->content()->findChild<QWidget*>("codeInput") &&
                        sheet->content()->findChild<QWidget*>("connectKey");
                laterTurn = *entryTurnOver;
            }
            return false;
        }
    };

    struct Case {
        const char* name;
        std::function<void()> meanwhile; // right after the link, before any turn
        bool shows;                      // a sheet shows in the end
        std::vector<std::string> made;   // the entry screens made
    };
    const Case cases[] = {
        {"a link", [] {}, true, {"654321"}},
        {"a link whose sheet is dismissed at once", [&] { app->dismissJoinSheet(); }, false, {}},
        {"a link followed by another", [&] { app->openURL("velmora-camera://watch/271828"); }, true, {"271828"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        entries.clear();
        Shows shows;
        shows.entryTurnOver = &entryTurnOver;
        qApp->installEventFilter(&shows);
        app->openURL("velmora-camera://watch/654321");
        auto* first = dynamic_cast<ShellSheet*>(window.findChild<QWidget*>("joinCodeSheet"));
        ASSERT_TRUE(first);
        EXPECT_FALSE(first->isVisible()) << "shown in the link's turn";
        EXPECT_TRUE(entries.empty()) << "the entry screen was made in the link's turn";
        c.meanwhile();
        // Until the sheets' two turns have run: a zero timer armed now fires after the first
        // (armed before it), and one it arms fires after the second.
        bool turnsRun = false;
        QTimer::singleShot(0, [&] { QTimer::singleShot(0, [&] { turnsRun = true; }); });
        ASSERT_TRUE(runUntil([&] { return turnsRun; }));
        qApp->removeEventFilter(&shows);
        int visible = 0;
        for (auto* sheet : window.findChildren<ShellSheet*>("joinCodeSheet")) visible += sheet->isVisible() ? 1 : 0;
        EXPECT_EQ(visible, c.shows ? 1 : 0);
        EXPECT_EQ(shows.count, c.shows ? 1 : 0) << "sheets shown";
        EXPECT_EQ(entries, c.made);
        if (c.shows) {
            EXPECT_TRUE(shows.whole) << "the sheet showed before its entry screen was whole";
            EXPECT_TRUE(shows.laterTurn) << "the sheet showed in the turn that made its entry screen";
        }
        if (app->joinSheetCode()) app->dismissJoinSheet();
        EXPECT_TRUE(runUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return window.findChildren<ShellSheet*>("joinCodeSheet").isEmpty();
        }));
    }
}

// Every screen the window shows (permissions, entry, viewer, cover, camera) is made inside the
// window and stays there: none is moved in after it was built, and no widget a screen polished
// while it was built is polished again. Made alone and moved in, each widget a screen's building
// had polished took the window's style sheet only on the move, a second styling on the GUI
// thread in the turn of the swap.
TEST_F(AppWindowSwaps, EachScreenIsStyledOnceWhereItIsMade)
{
    static const std::vector<QString> kinds{"permissions", "entry", "viewer", "cameraCover", "camera"};
    // The screen a widget belongs to (empty: none).
    const auto screenOf = [](QWidget* widget) {
        for (QWidget* w = widget; w; w = w->parentWidget())
            if (std::find(kinds.begin(), kinds.end(), w->objectName()) != kinds.end()) return w->objectName();
        return QString();
    };
    // Moves of a screen under the window, and restyles of polished widgets in a screen.
    struct Watch : QObject {
        std::function<QString(QWidget*)> screenOf;
        std::map<QString, QStringList> moved, restyled;
        bool eventFilter(QObject* watched, QEvent* event) override
        {
            auto* widget = qobject_cast<QWidget*>(watched);
            if (!widget) return false;
            const QString screen = screenOf(widget);
            if (screen.isEmpty()) return false;
            if (event->type() == QEvent::ParentChange && screen == widget->objectName()) moved[screen] << "moved";
            if (event->type() == QEvent::StyleChange && widget->testAttribute(Qt::WA_WState_Polished))
                restyled[screen] << QString(widget->metaObject()->className()) + " " + widget->objectName();
            return false;
        }
    } watch;
    watch.screenOf = screenOf;
    // Each stand-in screen polishes its widgets as it builds them, as a real screen's layout does.
    const auto built = [](const char* name, const QColor& colour, QWidget* parent) {
        QWidget* screen = flat(name, colour, parent);
        auto* column = new QVBoxLayout(screen);
        auto* label = new QLabel("Label", screen);
        auto* key = new QPushButton("Key", screen);
        column->addWidget(label);
        column->addWidget(key);
        for (QWidget* w : {screen, static_cast<QWidget*>(label), static_cast<QWidget*>(key)}) w->ensurePolished();
        return screen;
    };
    makeApp();
    ScreenFactory f = factory(true);
    f.permissions = [&](std::function<void()>, QWidget* parent) { return built("permissions", permissionsColour, parent); };
    f.viewer = [&](const ScreenFactory::ViewerArguments&, QWidget* parent) { return built("viewer", viewerColour, parent); };
    f.camera = [&](const ScreenFactory::CameraArguments&, QWidget* parent) { return built("camera", cameraColour, parent); };
    f.entry = [&](std::optional<std::string>, std::function<void()>, QWidget* parent) { return built("entry", entryColour, parent); };
    qApp->installEventFilter(&watch);
    AppWindow window(*app, f, clock);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    std::set<QString> shown;
    const auto note = [&] { shown.insert(window.screen()->objectName()); };
    app->start();
    note();
    app->completePermissionsSetup();
    note();
    join();
    note();
    returnFromViewer(window);
    if (HasFatalFailure()) return;
    session->adoptShareRecord(shareRecord());
    ASSERT_TRUE(runUntil([&] { return window.screen()->objectName() == "cameraCover"; }));
    note();
    ASSERT_TRUE(runUntil([&] { return !services->permissionRequests.empty(); }));
    services->finishStartup();
    ASSERT_TRUE(runUntil([&] { return window.screen()->objectName() == "camera"; }));
    note();
    QApplication::processEvents();
    qApp->removeEventFilter(&watch);
    for (const QString& kind : kinds) {
        SCOPED_TRACE(kind.toStdString());
        EXPECT_TRUE(shown.count(kind)) << "the way through shows it";
        EXPECT_TRUE(watch.moved[kind].isEmpty()) << "moved in after it was made";
        EXPECT_TRUE(watch.restyled[kind].isEmpty()) << watch.restyled[kind].join(", ").toStdString();
    }
}

// Closing the window while a studio take records asks first: "Cancel" keeps the window and the
// take; "Finish the take" ends the take and closes the window once its last part is staged.
// With no take recording the window closes at once.
TEST_F(AppWindowSwaps, ClosingWhileATakeRecordsAsksAndFinishesTheTakeFirst)
{
    QGuiApplication::setQuitOnLastWindowClosed(false);
    makeApp();
    AppWindow window(*app, factory(true), clock);
    bool recording = true;
    int finishes = 0;
    std::function<void()> staged;
    window.setCloseGuard({[&] { return recording; }, [&](std::function<void()> done) {
                              ++finishes;
                              recording = false;
                              staged = std::move(done);
                          }, {}, {}});
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    const auto question = [&] { return window.findChild<QWidget*>("finishTakeQuestion"); };
    const auto key = [&](const char* name) { return window.findChild<QAbstractButton*>(name); };

    EXPECT_FALSE(window.close()) << "a recording take keeps the window open";
    ASSERT_TRUE(question());
    runUntil([] { return false; }, 600); // the sheet comes in
    save(window, "finish-take-question");
    ASSERT_TRUE(key("finishTakeCancelKey"));
    QTest::mouseClick(key("finishTakeCancelKey"), Qt::LeftButton);
    EXPECT_TRUE(runUntil([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return question() == nullptr;
    }));
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(finishes, 0) << "cancelled: the take goes on";

    EXPECT_FALSE(window.close());
    ASSERT_TRUE(key("finishTakeKey"));
    EXPECT_EQ(window.focusWidget(), key("finishTakeKey")) << "Space finishes the take";
    QTest::mouseClick(key("finishTakeKey"), Qt::LeftButton);
    EXPECT_EQ(finishes, 1);
    EXPECT_TRUE(window.isVisible()) << "open until the take's last part is staged";
    ASSERT_TRUE(staged);
    staged();
    EXPECT_FALSE(window.isVisible()) << "closed once the take is finished";

    window.show();
    EXPECT_TRUE(window.close()) << "no take: the window closes at once";
    EXPECT_EQ(finishes, 1);
    QGuiApplication::setQuitOnLastWindowClosed(true);
}

// Closing the window while the camera records a clip asks too: Escape keeps the window and the
// recording; "Discard" ends it without keeping the clip and closes; "Finish the recording"
// ends it and closes once the clip's save panel was answered. A clip recording along with a
// take is finished with the take, and the window waits for both.
TEST_F(AppWindowSwaps, ClosingWhileTheCameraRecordsAsksFinishOrDiscard)
{
    QGuiApplication::setQuitOnLastWindowClosed(false);
    makeApp();
    struct Row {
        const char* name;
        bool take;
        const char* key; // the answer clicked
        bool keep;
    };
    for (const Row& row : {Row{"finish", false, "finishClipKey", true}, Row{"discard", false, "discardClipKey", false},
                           Row{"with a take", true, "finishTakeKey", true}}) {
        SCOPED_TRACE(row.name);
        AppWindow window(*app, factory(true), clock);
        bool take = row.take, clip = true;
        std::function<void()> takeDone, clipDone;
        std::vector<bool> ends;
        AppWindow::CloseGuard guard;
        guard.takeRunning = [&] { return take; };
        guard.finishTake = [&](std::function<void()> done) {
            take = false;
            takeDone = std::move(done);
        };
        guard.clipRecording = [&] { return clip; };
        guard.endClip = [&](bool keep, std::function<void()> done) {
            ends.push_back(keep);
            clipDone = std::move(done);
        };
        window.setCloseGuard(guard);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        const auto key = [&](const char* name) { return window.findChild<QAbstractButton*>(name); };
        const char* questionName = row.take ? "finishTakeQuestion" : "finishClipQuestion";
        const auto question = [&] { return window.findChild<QWidget*>(questionName); };

        EXPECT_FALSE(window.close()) << "a recording keeps the window open";
        ASSERT_TRUE(question());
        if (!row.take) {
            runUntil([] { return false; }, 600); // the sheet comes in
            save(window, "finish-clip-question");
            EXPECT_EQ(window.focusWidget(), key("finishClipKey")) << "Space keeps what was recorded";
            QTest::keyClick(window.focusWidget(), Qt::Key_Escape);
            EXPECT_TRUE(runUntil([&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return question() == nullptr;
            }));
            EXPECT_TRUE(window.isVisible());
            EXPECT_TRUE(ends.empty()) << "Escape: the recording goes on";
            EXPECT_FALSE(window.close());
        }
        ASSERT_TRUE(key(row.key));
        QTest::mouseClick(key(row.key), Qt::LeftButton);
        ASSERT_EQ(ends, std::vector<bool>{row.keep});
        clip = false;
        EXPECT_TRUE(window.isVisible()) << "open until the clip is dealt with";
        if (row.take) {
            ASSERT_TRUE(takeDone);
            takeDone();
            EXPECT_TRUE(window.isVisible()) << "the clip's save panel is still up";
        }
        ASSERT_TRUE(clipDone);
        clipDone();
        EXPECT_FALSE(window.isVisible()) << "closed once the recording ended";
    }
    QGuiApplication::setQuitOnLastWindowClosed(true);
}

// The screen a swap replaces stays, hidden, until the swap ends (the veil shows what it drew),
// and so does the watch link's join sheet whose join led to the swap (a whole entry screen of
// widgets): their teardown stays out of the turns that build and lay out the new screen. With
// no swap they go at once.
TEST_F(AppWindowSwaps, TheScreenASwapReplacesGoesOnceTheSwapHasEnded)
{
    for (const bool reduceMotion : {false, true}) {
        SCOPED_TRACE(reduceMotion ? "reduce motion" : "motion");
        makeApp();
        AppWindow window(*app, factory(reduceMotion), clock);
        openAtEntry(window);
        if (HasFatalFailure()) return;
        const QPointer<QWidget> entry = window.screen();
        app->openURL("velmora-camera://watch/654321");
        const QPointer<QWidget> sheet = window.findChild<QWidget*>("joinCodeSheet");
        ASSERT_TRUE(sheet);

        join();
        ASSERT_EQ(window.screen()->objectName(), "viewer");
        EXPECT_TRUE(!sheet || !sheet->isVisible()) << "the join sheet leaves with its join";
        QVariantAnimation* swap = swapAt(window, AppWindow::swapMilliseconds / 2); // three turns on
        EXPECT_EQ(swap != nullptr, !reduceMotion);
        if (swap) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            ASSERT_TRUE(entry) << "the entry screen is still there while the swap runs";
            EXPECT_FALSE(entry->isVisible());
            EXPECT_TRUE(sheet) << "the join sheet is still there while the swap runs";
            swap->setCurrentTime(AppWindow::swapMilliseconds);
        }
        // (The test ended the swap itself, outside any event: Qt runs that deletion on request.)
        EXPECT_TRUE(runUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return entry.isNull() && sheet.isNull();
        })) << "and they go once the swap has ended";
        window.hide();
    }
}

} // namespace
} // namespace velmora
