// The backdrop drawn offscreen: the dot grid's count and places, the glow's colours and its
// dithering (no 8-bit steps), and screenshots at two sizes.

#include "Velmora/ui/midnight/MidnightBackground.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "tests/support/HeldGate.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include "base/MainQueue.h"

#include <QCoreApplication>
#include <QtGlobal>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {
namespace {

class MidnightBackgroundTest : public ::testing::Test {
protected:
    void SetUp() override { test::ensureMidnightApplication(); }
};

int brightness(const QImage& image, int x, int y)
{
    // Past an edge, the pixel as far inside (the glow is smooth, the dots 18 apart).
    x = x < 0 ? -x : (x >= image.width() ? 2 * image.width() - 2 - x : x);
    y = y < 0 ? -y : (y >= image.height() ? 2 * image.height() - 2 - y : y);
    const QRgb p = image.pixel(x, y);
    return qRed(p) + qGreen(p) + qBlue(p);
}

TEST_F(MidnightBackgroundTest, DotGridHas56By38DotsAt1000By680)
{
    const QImage image = MidnightBackgroundPicture::render({1000, 680});
    int dots = 0;
    int misplaced = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            // A dot lifts its pixel clearly above the pixels two to each side.
            const int around = (brightness(image, x - 2, y) + brightness(image, x + 2, y) + brightness(image, x, y - 2) +
                                brightness(image, x, y + 2)) / 4;
            if (brightness(image, x, y) - around < 9)
                continue;
            ++dots;
            if ((x - 8) % 18 != 0 || (y - 8) % 18 != 0)
                ++misplaced;
        }
    }
    EXPECT_EQ(dots, 56 * 38);
    EXPECT_EQ(misplaced, 0);
}

TEST_F(MidnightBackgroundTest, NoDotsAtEightOrLess)
{
    for (QSize size : {QSize(8, 100), QSize(100, 8)}) {
        const QImage image = MidnightBackgroundPicture::render(size);
        EXPECT_LE(brightness(image, 8 < size.width() ? 8 : 7, 8 < size.height() ? 8 : 7),
                  brightness(image, size.width() / 2, size.height() / 2) + 12);
    }
}

TEST_F(MidnightBackgroundTest, GlowFromTheTopOverNearBlack)
{
    const QImage image = MidnightBackgroundPicture::render({1000, 680});
    // Top middle: #070A10 moved 60 % toward #17233D.
    test::expectColor(image, 500, 0, QColor(17, 25, 43), "glow centre", 1);
    // Beyond 650 points from the top middle: the plain backdrop.
    test::expectColor(image, 999, 679, QColor(0x07, 0x0A, 0x10), "corner", 0);
}

// Plain rounding of this glow leaves flat bands a step apart; the dither spreads each band's
// rounding so a small block averages to the exact colour.
TEST_F(MidnightBackgroundTest, GlowIsDitheredNotBanded)
{
    const QImage image = MidnightBackgroundPicture::render({1000, 680});
    double worst = 0;
    for (int by = 20; by + 12 < 640; by += 30) {
        const int bx = 500 + by / 3 + 2; // off the dot rows and columns
        double sum = 0;
        int n = 0;
        for (int y = by; y < by + 8; ++y)
            for (int x = bx; x < bx + 8; ++x) {
                if ((x - 8) % 18 == 0 && (y - 8) % 18 == 0)
                    continue;
                sum += qBlue(image.pixel(x, y));
                ++n;
            }
        const double dx = bx + 4 - 500.0;
        const double dy = by + 4.0;
        const double a = 0.6 * std::max(0.0, 1 - std::sqrt(dx * dx + dy * dy) / 650);
        const double exact = 0x10 + (0x3D - 0x10) * a;
        worst = std::max(worst, std::abs(sum / n - exact));
    }
    EXPECT_LT(worst, 0.3);
}

TEST_F(MidnightBackgroundTest, ScreenshotsAtTwoSizes)
{
    for (QSize size : {QSize(1000, 680), QSize(420, 300)}) {
        MidnightBackgroundPicture::keep(size); // the finished look, not the moment before it
        MidnightBackground background;
        background.resize(size);
        const QImage image = test::renderOver(background);
        test::expectColor(image, size.width() - 1, size.height() - 1, QColor(0x07, 0x0A, 0x10), "corner", 12);
        test::saveScreenshot(image, "background-" + std::to_string(size.width()) + "x" + std::to_string(size.height()));
    }
}

// The backdrop drawn as it is, its picture made or not.
QImage renderAsIs(QWidget& widget, QColor under = QColor(7, 10, 16))
{
    QImage image(widget.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(under);
    widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
    return image;
}

// Runs the main queue and Qt's events until `size`'s picture is kept (the worker hands it over
// on the main queue).
bool waitUntilKept(const QSize& size)
{
    return MainQueue::runUntil(
        [&] {
            QCoreApplication::processEvents();
            return MidnightBackgroundPicture::isKept(size);
        },
        std::chrono::seconds(30));
}

// A backdrop that notes whether it was painted once its picture was there.
class WatchedBackground : public MidnightBackground {
public:
    bool paintedWithPicture = false;

protected:
    void paintEvent(QPaintEvent* event) override
    {
        paintedWithPicture |= MidnightBackgroundPicture::isKept(size());
        MidnightBackground::paintEvent(event);
    }
};

// Every backdrop of a size shares one picture: a second screen or sheet at the window's size
// does not make it again, nor does a repaint; a new size is made once.
TEST_F(MidnightBackgroundTest, APictureIsMadeOncePerSizeForEveryBackdrop)
{
    const QSize window(613, 401); // sizes no other test here draws
    const QSize sheet(397, 251);
    const int before = MidnightBackgroundPicture::made();
    MidnightBackground first;
    first.resize(window);
    renderAsIs(first); // asks for it
    renderAsIs(first); // asks no second time
    ASSERT_TRUE(waitUntilKept(window));
    EXPECT_EQ(MidnightBackgroundPicture::made(), before + 1);
    const QImage drawn = renderAsIs(first);
    MidnightBackground second;
    second.resize(window);
    EXPECT_EQ(renderAsIs(second), drawn) << "the same picture";
    for (int i = 0; i < 3; ++i) renderAsIs(first);
    EXPECT_EQ(MidnightBackgroundPicture::made(), before + 1) << "a second backdrop or a repaint made it again";
    MidnightBackground third;
    third.resize(sheet);
    renderAsIs(third);
    ASSERT_TRUE(waitUntilKept(sheet));
    EXPECT_EQ(MidnightBackgroundPicture::made(), before + 2) << "a new size is made once";
    EXPECT_EQ(drawn.convertToFormat(QImage::Format_RGB32), MidnightBackgroundPicture::render(window));
}

// A paint that comes after the worker finished a picture but before the picture is handed over
// on the main queue does not ask for it again (it was made twice, a second worker's run of tens
// of milliseconds). The hand-over is held in a queue of the test's own until the paint is done.
TEST_F(MidnightBackgroundTest, APaintBeforeTheHandOverDoesNotMakeThePictureAgain)
{
    const QSize window(619, 409);
    const QSize later(311, 203);
    const int before = MidnightBackgroundPicture::made();
    std::mutex heldMutex;
    std::vector<std::function<void()>> held;
    MainQueue::setExecutor([&](std::function<void()> work) {
        std::lock_guard lock(heldMutex);
        held.push_back(std::move(work));
    });
    MidnightBackground backdrop;
    backdrop.resize(window);
    renderAsIs(backdrop); // asks the worker
    const bool handedOver = MainQueue::runUntil(
        [&] {
            std::lock_guard lock(heldMutex);
            return !held.empty();
        },
        std::chrono::seconds(30));
    renderAsIs(backdrop); // the picture is made but not kept yet
    MainQueue::setExecutor({});
    std::vector<std::function<void()>> toRun;
    {
        std::lock_guard lock(heldMutex);
        toRun.swap(held);
    }
    for (auto& work : toRun) work();
    ASSERT_TRUE(handedOver) << "the worker handed nothing over";
    ASSERT_TRUE(waitUntilKept(window));
    // One worker, first come first made: once a later size is kept, a second run for the first
    // size would have been handed over before it.
    MidnightBackgroundPicture::prepare(later);
    ASSERT_TRUE(waitUntilKept(later));
    MainQueue::drain();
    EXPECT_EQ(MidnightBackgroundPicture::made(), before + 2) << "the picture was made again";
}

// A size asked for ahead is made on a worker and handed over on the main queue: the first
// paint at that size finds it, exactly the picture a paint would have waited for.
TEST_F(MidnightBackgroundTest, ASizeAskedForAheadIsMadeOffTheGuiThread)
{
    const QSize window(587, 377);
    ASSERT_FALSE(MidnightBackgroundPicture::isKept(window));
    MidnightBackgroundPicture::prepare(window);
    ASSERT_TRUE(waitUntilKept(window));
    const int before = MidnightBackgroundPicture::made();
    MidnightBackground background;
    background.resize(window);
    const QImage drawn = renderAsIs(background);
    EXPECT_EQ(MidnightBackgroundPicture::made(), before) << "the paint made the picture again";
    EXPECT_EQ(drawn.convertToFormat(QImage::Format_RGB32), MidnightBackgroundPicture::render(window));
}

// A paint that finds no picture of its size does not make it on the GUI thread: it fills with
// the backdrop's base colour, and the backdrop is painted again with the picture once the
// worker hands it over. Two backdrops of different sizes waiting at once both get theirs (a
// newer wish does not drop a size a backdrop is waiting for).
TEST_F(MidnightBackgroundTest, ABackdropNotMadeYetShowsItsBaseColourThenThePicture)
{
    const QSize sizes[] = {QSize(531, 347), QSize(263, 171)};
    std::vector<std::unique_ptr<WatchedBackground>> backdrops;
    for (const QSize& size : sizes) {
        ASSERT_FALSE(MidnightBackgroundPicture::isKept(size));
        auto backdrop = std::make_unique<WatchedBackground>();
        backdrop->resize(size);
        backdrop->show();
        const QImage first = renderAsIs(*backdrop, Qt::red);
        EXPECT_EQ(first.convertToFormat(QImage::Format_RGB32), [&] {
            QImage plain(size, QImage::Format_RGB32);
            plain.fill(QColor(0x07, 0x0A, 0x10));
            return plain;
        }()) << "not the base colour alone at " << size.width() << "x" << size.height();
        backdrops.push_back(std::move(backdrop));
    }
    for (std::size_t i = 0; i < backdrops.size(); ++i) {
        WatchedBackground& backdrop = *backdrops[i];
        ASSERT_TRUE(waitUntilKept(sizes[i]));
        ASSERT_TRUE(MainQueue::runUntil(
            [&] {
                QCoreApplication::processEvents();
                return backdrop.paintedWithPicture;
            },
            std::chrono::seconds(30)))
            << "the backdrop was not painted again when its picture came";
        EXPECT_EQ(renderAsIs(backdrop).convertToFormat(QImage::Format_RGB32), MidnightBackgroundPicture::render(sizes[i]));
    }
}


// The worker held in the middle of a picture; let go only once the process has begun to end.
test::HeldGate* midwayGate = nullptr; // never destroyed: the worker may still wait on it at exit

// A 1600 x 1000 picture passes 32 bands of glow (32 rows each) and then opens its painter for
// the dots: the 33rd band is just before the painter opens, where the end crashed.
void holdBeforeTheDots()
{
    static std::atomic<int> bands{0};
    if (++bands == 33) midwayGate->task()();
}

void letTheWorkerGoOn() { midwayGate->release(); }

// The process ending while the worker makes a picture: the picture stops at its next band and
// the end waits for it, so nothing paints on the worker while the application and Qt's own
// statics go (it crashed in Qt's painter). The worker is held mid-way and let go only from the
// ending itself. Each case runs in a child process of its own: an application of its own and
// the process's end right after.
TEST(MidnightBackgroundAtExit, EndingWhileAPictureIsMadeIsClean)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool destroyApplication : {true, false}) {
        auto endMidway = [destroyApplication] {
            test::ensureMidnightApplication();
            midwayGate = new test::HeldGate;
            MidnightBackgroundPicture::setBetweenBands(holdBeforeTheDots);
            MidnightBackgroundPicture::prepare({1600, 1000});
            midwayGate->waitUntilHeld();
            // Set after the backdrop's own ending hooks, so run before them.
            if (destroyApplication) qAddPostRoutine(letTheWorkerGoOn);
            else std::atexit(letTheWorkerGoOn);
            if (destroyApplication) delete QCoreApplication::instance();
            std::exit(0);
        };
        EXPECT_EXIT(endMidway(), ::testing::ExitedWithCode(0), "")
            << (destroyApplication ? "the application destroyed, then exit" : "exit with the application still there");
    }
}

} // namespace
} // namespace velmora
