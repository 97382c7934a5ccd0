// The faces' warm-up: what a turn of the GUI thread does with fontconfig and FreeType, and what
// is left for the first screens' paints.

#include "Velmora/ui/midnight/MidnightBrand.h"
#include "Velmora/ui/midnight/MidnightFonts.h"
#include "Velmora/ui/midnight/MidnightPainting.h"
#include "tests/support/ThreadsAtExit.h"
#include "tests/support/qt/FontLibraryCalls.h"
#include "tests/ui/midnight/MidnightTestSupport.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFontMetricsF>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Turns the event loop until `done`, a turn at a time, calling `eachTurn` with what the GUI
// thread called in that turn.
template <class Done, class EachTurn>
void turnUntil(Done done, EachTurn eachTurn)
{
    QDeadlineTimer deadline(30000);
    while (!done() && !deadline.hasExpired()) {
        const test::FontLibraryCalls before = test::fontLibraryCalls(true);
        QCoreApplication::processEvents(); // one turn
        const test::FontLibraryCalls after = test::fontLibraryCalls(true);
        eachTurn(test::FontLibraryCalls{after.lists - before.lists, after.matches - before.matches,
                                        after.glyphLoads - before.glyphLoads});
    }
    ASSERT_TRUE(done()) << "the warm-up did not finish";
}

// Faces no other test loads (sizes of their own), so each is loaded in this test's turns.
std::vector<std::function<QFont()>> freshFaces(int firstSize)
{
    std::vector<std::function<QFont()>> faces;
    for (int size = firstSize; size < firstSize + 3; ++size) {
        faces.push_back([size] { return midnightTextFont(size); });
        faces.push_back([size] { return midnightMonoFont(size); });
    }
    return faces;
}

// Two warm-ups running at once (the look's and the viewer's, at start) take turns: a turn
// matches one face at most with fontconfig, and the turn that loads a face loads none of its
// glyphs (their shaping and drawing come in turns of their own).
TEST(FontWarmUp, ATurnLoadsOneFaceAtMostAndNoGlyphsWithIt)
{
    test::ensureMidnightApplication();
    int firstDone = 0, secondDone = 0;
    warmFontsAhead(freshFaces(41), {"Camera 0123"}, 0ms, 0ms, [&] { ++firstDone; });
    warmFontsAhead(freshFaces(51), {"LIVE 00:00"}, 0ms, 0ms, [&] { ++secondDone; });
    int turnsLoadingAFace = 0;
    turnUntil([&] { return firstDone == 6 && secondDone == 6; },
              [&](const test::FontLibraryCalls& turn) {
                  EXPECT_LE(turn.matches, 1) << "faces loaded in one turn";
                  if (turn.matches > 0) {
                      ++turnsLoadingAFace;
                      EXPECT_EQ(turn.glyphLoads, 0) << "a face loaded and its glyphs in one turn";
                  }
              });
    EXPECT_GE(turnsLoadingAFace, 12) << "the faces were loaded elsewhere";
}

// Qt's font database (fontconfig's whole list) and the fallback families it lists for a family
// it has no face of are shared by every thread: the warm-up has them read on a worker, and
// neither its turns nor the code cells' first paint after it read them on the GUI thread.
TEST(FontWarmUp, FontconfigsListsAreReadOffTheGuiThread)
{
    test::ensureMidnightApplication();
    const test::FontLibraryCalls before = test::fontLibraryCalls(true);
    const int listsElsewhere = test::fontLibraryCalls(false).lists;
    QFont absent("Velmora Absent Face"); // no such family: Qt lists its fallbacks
    absent.setPixelSize(20);
    int done = 0;
    warmFontsAhead({[] {
                        QFont cells(QString::fromUtf8(midnightDigitsFont));
                        cells.setPointSizeF(32);
                        return cells;
                    },
                    [absent] { return absent; }},
                   {"0123456789"}, 0ms, 0ms, [&] { ++done; });
    turnUntil([&] { return done == 2; }, [](const test::FontLibraryCalls&) {});
    // The code cells draw their digits as the entry screen does.
    QFont digits(QString::fromUtf8(midnightDigitsFont));
    digits.setPointSizeF(32);
    test::drawText(digits, "482915");
    EXPECT_EQ(test::fontLibraryCalls(true).lists - before.lists, 0) << "fontconfig's lists read on the GUI thread";
    EXPECT_GT(test::fontLibraryCalls(false).lists, listsElsewhere) << "nothing was read on the worker";
}

// The brand's word is drawn ahead in its face and where the brand draws it: the brand's first
// paint after the look's warm-up loads no glyph.
TEST(FontWarmUp, TheBrandsFirstPaintLoadsNoGlyph)
{
    test::ensureMidnightApplication();
    warmMidnightFonts();
    turnUntil([] { return midnightFontWarmStepsDone() == midnightFontWarmSteps(); }, [](const test::FontLibraryCalls&) {});
    const int loads = test::fontLibraryCalls(true).glyphLoads;
    MidnightBrand brand;
    brand.resize(brand.sizeHint());
    (void)test::renderOver(brand);
    EXPECT_EQ(test::fontLibraryCalls(true).glyphLoads - loads, 0) << "glyphs loaded by the brand's paint";
}

// The fault: the application's end waited for the worker 5 s at most; on a loaded machine its
// first fontconfig listing took longer, the process went on to exit while the worker still
// asked Qt, and crashed after its tests had passed ("velmora.fonts" releasing a batch). The
// child of this test ends its application, as the app does, while the worker sits in a 10 s
// listing: the end joins the worker, and no thread runs when exit begins.
// The child's life: an application that ends while the worker sits in a slow listing, then exit.
void endTheApplicationWhileTheWorkerLists()
{
    {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        int argc = 1;
        char name[] = "velmora-font-exit";
        char* argv[] = {name, nullptr};
        QApplication application(argc, argv);
        // As in the app, the GUI thread has used a face before the warm-up asks for more.
        (void)QFontMetricsF(QFont()).height();
        test::slowNextListOffGui(10s);
        warmFontsAhead({[] {
                           // A family no face has: its fallbacks are listed on the worker.
                           QFont absent(QStringLiteral("Velmora Exit Check"));
                           absent.setPixelSize(23);
                           return absent;
                       }},
                       {"exit"}, 0ms, 0ms);
        QDeadlineTimer deadline(30000);
        while (!test::slowListBegun() && !deadline.hasExpired()) std::this_thread::sleep_for(2ms);
        if (!test::slowListBegun()) {
            std::fprintf(stderr, "the worker never listed\n");
            std::_Exit(2);
        }
    }
    test::failExitWhileThreadsRun();
    std::exit(0);
}

TEST(FontWarmUp, TheApplicationsEndJoinsTheWorkerHoweverLongItsListingTakes)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(endTheApplicationWhileTheWorkerLists(), ::testing::ExitedWithCode(0), "");
}

} // namespace
} // namespace velmora
