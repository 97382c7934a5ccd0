// The Midnight look's value rules: tones and colours, the timecode, the share-code text, the
// pickers' labels and the live badge's bar heights.

#include "Velmora/ui/midnight/MidnightChoice.h"
#include "Velmora/ui/midnight/MidnightColor.h"
#include "Velmora/ui/midnight/MidnightLiveBars.h"
#include "Velmora/ui/midnight/MidnightShareCode.h"
#include "Velmora/ui/midnight/MidnightTimecode.h"
#include "Velmora/ui/midnight/MidnightTone.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velmora {
namespace {

// The packed form holds red in the highest of its three bytes, then green, then blue, as the check
// of the program tone's red channel bears out.
TEST(MidnightToneTest, TableOfColours)
{
    struct Row {
        MidnightTone tone;
        std::uint32_t color, glow, edge;
    };
    // Selection and program have three different colours each, so a mix-up between the colour,
    // glow and edge lookups shows in these rows; signal and warning use one colour for all three
    // and would hide it.
    for (const Row& row : {Row{MidnightTone::selection, 0xEDF5FF, 0xA2CAFF, 0xB3CCF2},
                           Row{MidnightTone::program, 0xF0AFB5, 0xDB637C, 0xE39AA3},
                           Row{MidnightTone::signal, 0x9EDBBF, 0x9EDBBF, 0x9EDBBF},
                           Row{MidnightTone::warning, 0xF0D3A3, 0xF0D3A3, 0xF0D3A3}}) {
        SCOPED_TRACE(static_cast<int>(row.tone));
        EXPECT_EQ(color(row.tone).packed(), row.color);
        EXPECT_EQ(glow(row.tone).packed(), row.glow);
        EXPECT_EQ(edge(row.tone).packed(), row.edge);
    }
    // A value outside the enumeration takes the selection row.
    EXPECT_EQ(color(static_cast<MidnightTone>(17)).packed(), 0xEDF5FFu);
    // Below the range as well as above it: a guard with an upper bound alone could let a negative
    // value through.
    EXPECT_EQ(edge(static_cast<MidnightTone>(-1)).packed(), 0xB3CCF2u);
    // Channels are kept as fractions of 255: 0xF0 is 240, so red is 240 / 255, about 0.941.
    EXPECT_DOUBLE_EQ(color(MidnightTone::program).red, 0xF0 / 255.0);
}

TEST(MidnightColorTest, FixedColoursAreMadeOnce)
{
    EXPECT_EQ(MidnightColor::primaryText(), (MidnightRGB{0.83, 0.87, 0.93}));
    EXPECT_EQ(MidnightColor::secondaryText(), (MidnightRGB{0.58, 0.63, 0.71}));
    EXPECT_EQ(MidnightColor::paleBlue(), (MidnightRGB{0.86, 0.92, 1.0}));
    EXPECT_EQ(MidnightColor::softRed(), (MidnightRGB{1.0, 0.56, 0.63}));
    // Comparing addresses shows that both calls return a reference to the same object, so callers
    // may hold on to it without a copy.
    EXPECT_EQ(&MidnightColor::softRed(), &MidnightColor::softRed());
}

// Frames are the fraction of the second times the rate, cut down and never rounded up: 5.999 s at
// 30 gives 29.97, shown as 29, so the frame field never reaches the rate itself.
TEST(MidnightTimecodeTest, Table)
{
    struct Row {
        double seconds;
        int fps;
        const char* want;
    };
    // Negative times show as zero, and a rate of zero or less shows frame 00. Hours and frames are
    // padded to two digits but grow when they need more, as the 100-hour and million-frame rows
    // show.
    for (const Row& row : {
             Row{0, 30, "00:00:00:00"},
             Row{-5.2, 30, "00:00:00:00"},
             Row{61.5, 30, "00:01:01:15"},
             Row{3600 + 120 + 5.999, 30, "01:02:05:29"},
             Row{1.25, 0, "00:00:01:00"},
             Row{1.25, -3, "00:00:01:00"},
             Row{0.999999, 25, "00:00:00:24"},
             Row{100 * 3600.0, 30, "100:00:00:00"},
             Row{59.999999999, 1000000, "00:00:59:999999"},
         }) {
        EXPECT_EQ(midnightTimecode(row.seconds, row.fps), row.want) << row.seconds << " at " << row.fps;
    }
}

// Not-a-number, infinities and times past a 64-bit count of seconds once reached an
// out-of-range float-to-integer conversion; they now give fixed texts.
TEST(MidnightTimecodeTest, NonFiniteAndHugeTimesGiveSaneTexts)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(midnightTimecode(nan, 30), "00:00:00:00");
    EXPECT_EQ(midnightTimecode(-inf, 30), "00:00:00:00");
    // Times too large are held at the biggest double below 2^63, where neighbouring doubles lie
    // 1024 apart. That count is 2562047788015215 hours and 784 seconds, which is 13:04.
    const std::string largest = midnightTimecode(inf, 30);
    EXPECT_EQ(largest, "2562047788015215:13:04:00"); // (2^63 - 1024) s
    EXPECT_EQ(midnightTimecode(1e300, 30), largest);
    EXPECT_EQ(midnightTimecode(9223372036854775808.0, 30), largest); // 2^63
    // This one still fits in 64 bits and is not held: 277777777777777 hours leave 2800 seconds, or
    // 46:40. It has no fraction, so even the largest rate gives frame 00.
    EXPECT_EQ(midnightTimecode(1e18, std::numeric_limits<int>::max()), "277777777777777:46:40:00");
}

TEST(MidnightShareCodeTest, GroupingMessageAndCaption)
{
    // Of these lengths, six characters are split into two groups of three; shorter, longer and
    // empty codes come back unchanged.
    EXPECT_EQ(midnightDisplayCode("123456"), "123 456");
    EXPECT_EQ(midnightDisplayCode("12345"), "12345");
    EXPECT_EQ(midnightDisplayCode("1234567"), "1234567");
    EXPECT_EQ(midnightDisplayCode(""), "");
    EXPECT_EQ(midnightShareMessage("123456"), "Watch me live on Velmora \u00B7 code 123 456");
    EXPECT_EQ(midnightLiveCodeCaption(true), "YOU\u2019RE LIVE \u00B7 SHARE CODE");
    EXPECT_EQ(midnightLiveCodeCaption(false), "READY \u00B7 SHARE CODE");
}

TEST(MidnightShareCodeTest, CopySettlesToCloseOrBackToCopy)
{
    // The flag decides what settle() does after a copy: with it, settle() returns true to ask for
    // a close and leaves the copied state alone; without it, settle() returns false and clears
    // that state.
    MidnightCopyState withClose(true);
    withClose.copy();
    EXPECT_TRUE(withClose.copied());
    EXPECT_TRUE(withClose.settle()); // closes, "Copied" stays
    EXPECT_TRUE(withClose.copied());

    MidnightCopyState withoutClose(false);
    withoutClose.copy();
    withoutClose.copy(); // a second copy within the 0.9 s: each settle acts when it comes
    EXPECT_FALSE(withoutClose.settle());
    EXPECT_FALSE(withoutClose.copied());
    // The second copy's settle finds the state cleared already and must change nothing.
    EXPECT_FALSE(withoutClose.settle());
    EXPECT_FALSE(withoutClose.copied());
}

TEST(MidnightChoiceTest, LabelsAndPopoverHeights)
{
    // The value 2 appears twice, so that the lookup has a duplicate to choose between.
    const std::vector<MidnightOption<int>> options{{1, "One"}, {2, "Two"}, {2, "Second two"}};
    EXPECT_EQ(midnightChoiceLabel(options, 2), "Two"); // the first match in list order
    EXPECT_EQ(midnightChoiceLabel(options, 9), "Unavailable");
    EXPECT_EQ(midnightChoiceLabel(std::vector<MidnightOption<int>>{}, 1), "Unavailable");
    // The heights fit 40 plus 56 an option, held at 400: six options give 376, and seven would
    // give 432 and are cut to 400.
    EXPECT_EQ(midnightChoicePopoverHeight(0), 40);
    EXPECT_EQ(midnightChoicePopoverHeight(6), 376);
    EXPECT_EQ(midnightChoicePopoverHeight(7), 400);
    EXPECT_EQ(midnightChoicePopoverHeight(40), 400);
    EXPECT_EQ(midnightCaption("Quality"), "QUALITY");
}

TEST(MidnightLiveBarsTest, EveryFifthBandSetsABar)
{
    // Seven bars at five bands each read 35 bands, at indexes 0, 5, 10 and so on.
    std::vector<float> bands(35, 0.0f);
    bands[0] = 1.0f;
    bands[5] = 0.5f;
    bands[10] = 2.0f;                                    // above 1: held at the 20-point row
    bands[15] = -1.0f;                                   // below 0: at the floor
    bands[20] = std::numeric_limits<float>::quiet_NaN(); // not a number: at the floor
    bands[4] = 1.0f;                                     // not read
    const auto h = midnightLiveBarHeights(bands);
    // The heights fit 3 plus 16 times the level: 1.0 gives 19 and 0.5 gives 11, while 2.0 would
    // give 35 and is held at 20.
    EXPECT_EQ(h[0], 19);
    EXPECT_EQ(h[1], 11);
    EXPECT_EQ(h[2], 20);
    EXPECT_EQ(h[3], 3);
    EXPECT_EQ(h[4], 3);
    EXPECT_EQ(h[5], 3);
    // With no bands at all, even the last bar must come back at the floor, with nothing read past
    // the end.
    EXPECT_EQ(midnightLiveBarHeights({})[6], 3);
}

} // namespace
} // namespace velmora

#include "Velmora/ui/midnight/MidnightDisplaySettings.h"

namespace velmora {
namespace {

TEST(MidnightDisplaySettingsTest, ReduceMotionOnlyWhenTheDesktopTurnsAnimationsOff)
{
    // The argument says whether the desktop has animations on, so false is what asks for reduced
    // motion.
    EXPECT_TRUE(MidnightDisplaySettings::fromDesktop(false).reduceMotion);
    EXPECT_FALSE(MidnightDisplaySettings::fromDesktop(true).reduceMotion);
    // A desktop that reports nothing counts as one with animations on.
    EXPECT_FALSE(MidnightDisplaySettings::fromDesktop(std::nullopt).reduceMotion);
    EXPECT_FALSE(MidnightDisplaySettings::fromDesktop(false).reduceTransparency);
}

} // namespace
} // namespace velmora
