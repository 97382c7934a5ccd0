/*
 * Pins down how a capture format is judged and chosen. evaluateFormat picks one frame rate range
 * of a format and the rate it would really run at, selectFormat ranks the formats by such results,
 * and lockDuration turns a range and a target into the frame duration to set. The tests are tables
 * of plain values without shared state.
 */
#include "Velmora/capture/CameraFormatSelection.h"
#include "tests/support/capture/FakeCaptureDeviceProvider.h"

#include <gtest/gtest.h>

#include <cmath>

namespace velmora {
namespace {

using testing::FakeCaptureDeviceProvider;
using namespace formatselection;

CaptureDeviceFormat fmt(int w, int h, std::vector<std::pair<double, double>> ranges)
{
    return FakeCaptureDeviceProvider::format(w, h, std::move(ranges));
}

TEST(CameraFormatSelection, RangeChoiceAndActualRate)
{
    // The target is clamped into the chosen range: 24 against 25-30 runs at 25, one frame off,
    // while 10-20 is four off and loses. For 30, the ranges 20-25 and 35-40 are both five away, so
    // the higher maximum decides and the rate is 35. The nominal rate is 30 or 60, with 50 already
    // counting as 60.
    struct Case {
        const char* name;
        std::vector<std::pair<double, double>> ranges;
        double target;
        double wantMin, wantMax, actual;
        bool supports;
        int nominal;
    } cases[] = {
        {"only 1-29.97 for 30", {{1, 29.97}}, 30, 1, 29.97, 29.97, false, 30},
        {"fixed range keeps its own rate", {{25, 25.005}}, 60, 25, 25.005, 25.005, false, 30},
        {"1-60 chosen over 1-30 for 60", {{1, 30}, {1, 60}}, 60, 1, 60, 60, true, 60},
        {"only 1-30 for 60", {{1, 30}}, 60, 1, 30, 30, false, 30},
        {"containing range wins though listed second", {{30, 30}, {15, 25}}, 24, 15, 25, 24, true, 30},
        {"nearer range wins when none contains", {{25, 30}, {10, 20}}, 24, 25, 30, 25, false, 30},
        {"equal distance: higher maximum wins", {{20, 25}, {35, 40}}, 30, 35, 40, 35, false, 30},
        {"exactly 50 is nominal 60", {{1, 50}}, 50, 1, 50, 50, true, 60},
        {"49.9 is nominal 30", {{1, 49.9}}, 60, 1, 49.9, 49.9, false, 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The second argument asks for HLG, which is off here; the last one is the target rate.
        auto v = evaluateFormat(fmt(1920, 1080, c.ranges), false, c.target);
        ASSERT_TRUE(v);
        EXPECT_DOUBLE_EQ(v->selectedRange.minFrameRate, c.wantMin);
        EXPECT_DOUBLE_EQ(v->selectedRange.maxFrameRate, c.wantMax);
        EXPECT_DOUBLE_EQ(v->actualFPS, c.actual);
        EXPECT_EQ(v->supportsTargetFPS, c.supports);
        EXPECT_DOUBLE_EQ(v->fpsDelta, std::fabs(c.actual - c.target));
        EXPECT_EQ(v->profile.fps, c.nominal);
    }
}

TEST(CameraFormatSelection, FormatsWithoutSizeOrRatesOrWithHLGAreRejected)
{
    // A zero width, an empty range list and a request for HLG that the format does not offer each
    // give no result, and selectFormat returns nothing when no candidate is left.
    EXPECT_FALSE(evaluateFormat(fmt(0, 1080, {{1, 30}}), false, 30));
    EXPECT_FALSE(evaluateFormat(fmt(1920, 1080, {}), false, 30));
    EXPECT_FALSE(evaluateFormat(fmt(1920, 1080, {{1, 30}}), true, 30));
    EXPECT_FALSE(selectFormat({fmt(1920, 1080, {{1, 30}})}, 1920, 1080, 30, true));
    EXPECT_FALSE(selectFormat({}, 1920, 1080, 30, false));
}

TEST(CameraFormatSelection, LockDurations)
{
    // 29.97 gives 1000/29970 s; a fixed range uses its own minimum duration whatever the rate.
    auto d = lockDuration(FrameRateRange::make(1, 29.97), 30);
    // The rate times 1000 becomes the timescale over a value of 1000, which keeps 29.97 exact in
    // whole numbers and makes 24 into 24000.
    EXPECT_EQ(d.value, 1000);
    EXPECT_EQ(d.timescale, 29970);
    EXPECT_EQ(lockDuration(FrameRateRange::make(30, 30), 60), (MediaTime{1, 30}));
    EXPECT_EQ(lockDuration(FrameRateRange::make(1, 60), 24).timescale, 24000);
}

TEST(CameraFormatSelection, FormatOrder)
{
    // Rows go from the strongest rule to the weakest: reaching the rate, then size, rate delta,
    // maximum rate, area, and device order. In the area row the request of 1290x730 is 10 off both
    // formats in width and height. Where no format reaches the rate, as with 24 and 25 for 30, the
    // rest still compete.
    struct Case {
        const char* name;
        std::vector<CaptureDeviceFormat> formats;
        int w, h, fps;
        int wantW, wantH;
        int wantFormatIndex; // for ties: which of equal formats
    } cases[] = {
        {"exact size first", {fmt(1280, 720, {{1, 60}}), fmt(1920, 1080, {{1, 30}})}, 1920, 1080, 30, 1920, 1080, 1},
        {"nearest size", {fmt(640, 480, {{1, 30}}), fmt(1280, 720, {{1, 30}})}, 1920, 1080, 30, 1280, 720, 1},
        {"rate filter beats size", {fmt(1920, 1080, {{1, 30}}), fmt(3840, 2160, {{1, 60}})}, 1920, 1080, 60, 3840, 2160, 1},
        {"smaller rate delta", {fmt(1920, 1080, {{1, 24}}), fmt(1920, 1080, {{1, 25}})}, 1920, 1080, 30, 1920, 1080, 1},
        {"larger maximum rate", {fmt(1280, 720, {{1, 30}}), fmt(1280, 720, {{1, 60}})}, 1280, 720, 30, 1280, 720, 1},
        {"larger area at equal distance", {fmt(1280, 720, {{1, 30}}), fmt(1300, 740, {{1, 30}})}, 1290, 730, 30, 1300, 740, 1},
        {"device order breaks full ties", {fmt(1280, 720, {{1, 30}}), fmt(1280, 720, {{1, 30}})}, 1280, 720, 30, 1280, 720, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Marks the expected format before the selection, since width and height cannot tell tied
        // formats apart. This is why the loop variable is not const.
        c.formats[c.wantFormatIndex].nativePixelFormat = "chosen";
        auto v = selectFormat(c.formats, c.w, c.h, c.fps, false);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->format.width, c.wantW);
        EXPECT_EQ(v->format.height, c.wantH);
        EXPECT_EQ(v->format.nativePixelFormat, "chosen");
    }
}

} // namespace
} // namespace velmora
