// Qt's pool threads made ahead and kept: after the set-up, the big fills, conversions and scales
// Qt hands its global pool start no thread on the thread that paints, also after an idle spell.
#include "Velmora/ui/midnight/RasterPoolThreads.h"
#include "base/DispatchQueue.h"
#include "tests/support/ThreadStarts.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QThreadPool>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>

namespace velmora {
namespace {

// Bounds a wait for the pool's threads, so a fault ends the test instead of hanging it.
constexpr auto hangGuard = std::chrono::seconds(60);

void startThreadsAndWait(QThreadPool& pool)
{
    std::promise<void> made;
    auto done = made.get_future();
    startRasterPoolThreads(pool, [&made] { made.set_value(); });
    ASSERT_EQ(done.wait_for(hangGuard), std::future_status::ready) << "the pool's threads were never made";
}

// A window-sized picture of varied pixels, written here (no work of Qt's pool in the making).
QImage picture(QImage::Format format)
{
    QImage image(1920, 1080, format);
    for (int y = 0; y < image.height(); ++y) {
        auto* row = reinterpret_cast<quint32*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) row[x] = qPremultiply(qRgba(x & 0xff, y & 0xff, (x ^ y) & 0xff, 0x80 | (x & 0x7f)));
    }
    return image;
}

struct PoolWork {
    const char* name;
    void (*run)(QImage& picture);
};

void PrintTo(const PoolWork& work, std::ostream* out) { *out << work.name; }

// Work of a window-sized picture that Qt splits over its global pool and waits for.
const PoolWork poolWork[] = {
    {"Conversion", [](QImage& image) { (void)image.convertToFormat(QImage::Format_RGB888); }},
    {"SmoothScale", [](QImage& image) { (void)image.scaled(1280, 720, Qt::IgnoreAspectRatio, Qt::SmoothTransformation); }},
    {"AntialiasedFill", [](QImage& image) {
         QPainter painter(&image);
         painter.setRenderHint(QPainter::Antialiasing);
         QPainterPath panel;
         panel.addRoundedRect(QRectF(10.5, 10.5, 1880, 1040), 40, 40);
         painter.fillPath(panel, QColor(30, 60, 90, 200));
     }},
};

// One process a case: each meets Qt's pool as the app's first paint does.
class RasterPoolWork : public testing::TestWithParam<PoolWork> {};

// The fault: the pool made its threads on the thread that handed it work, here the thread that
// paints (the GUI thread in the app), a clone each at the first big paint and after every idle
// half minute.
TEST_P(RasterPoolWork, StartsNoThreadOnThePaintingThread)
{
    QThreadPool& pool = *QThreadPool::globalInstance();
    ASSERT_GT(pool.maxThreadCount(), 1);
    startThreadsAndWait(pool);
    EXPECT_LT(pool.expiryTimeout(), 0) << "idle threads still expire";
    QImage image = picture(QImage::Format_ARGB32_Premultiplied);
    const int before = test::threadsStartedHere();
    GetParam().run(image);
    GetParam().run(image);
    EXPECT_EQ(test::threadsStartedHere() - before, 0);
}

INSTANTIATE_TEST_SUITE_P(QtsGlobalPool, RasterPoolWork, testing::ValuesIn(poolWork),
                         [](const testing::TestParamInfo<PoolWork>& work) { return std::string(work.param.name); });

TEST(RasterPoolThreads, AreStartedOffTheCallingThread)
{
    { DispatchQueue first("velmora.test.first-queue"); } // the process's queue starter is made once
    QThreadPool pool;
    pool.setMaxThreadCount(4);
    const int before = test::threadsStartedHere();
    startThreadsAndWait(pool);
    EXPECT_EQ(test::threadsStartedHere() - before, 0);
}

// Every thread the pool may run is there and stays through an idle spell longer than the expiry
// the pool had: work for all of them at once, handed over from here, starts none.
TEST(RasterPoolThreads, AllOfThePoolsThreadsAreMadeAndKept)
{
    constexpr int threads = 4;
    QThreadPool pool;
    pool.setMaxThreadCount(threads);
    pool.setExpiryTimeout(1);
    startThreadsAndWait(pool);
    EXPECT_LT(pool.expiryTimeout(), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // idle: fifty times the old expiry

    std::mutex mutex;
    std::condition_variable changed;
    int running = 0;
    bool release = false;
    const int before = test::threadsStartedHere();
    for (int i = 0; i < threads; ++i) {
        pool.start([&] {
            std::unique_lock lock(mutex);
            ++running;
            changed.notify_all();
            changed.wait(lock, [&] { return release; });
        });
    }
    const int started = test::threadsStartedHere() - before;
    {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(changed.wait_for(lock, hangGuard, [&] { return running == threads; }));
        release = true;
        changed.notify_all();
    }
    pool.waitForDone();
    EXPECT_EQ(started, 0);
}

} // namespace
} // namespace velmora
