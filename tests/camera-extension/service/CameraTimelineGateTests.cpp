#include "camera-extension/service/CameraTimelineGate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// A text as the source stream makes it: frame `frame` of a 30 fps producer, seen `late`
// after its steady place on the host's time line (which starts at 1000 s).
std::string text(int frame, std::chrono::milliseconds late = 0ms, int pid = 42)
{
    const double host = 1000.0 + frame / 30.0 + std::chrono::duration<double>(late).count();
    return R"({"version":1,"value":)" + std::to_string(frame) + R"(,"scale":30,"hostSeconds":)" + std::to_string(host) +
           R"(,"producerPID":)" + std::to_string(pid) + "}";
}

struct Step {
    std::string text;
    Clock::Duration sinceStart; // when the text was made
    bool published;
    const char* why;
};

std::vector<Step> gateSteps()
{
    const auto frameAt = [](int frame) { return std::chrono::duration_cast<Clock::Duration>(frame * 1s / 30.0); };
    return {
        {"{}", 0ms, true, "the empty text after a start"},
        {text(3), frameAt(3), true, "the first time stamp"},
        {text(6), frameAt(6), false, "a steady producer: the offset has not moved"},
        {text(9, 4ms), frameAt(9) + 4ms, false, "delivery jitter within the tolerance"},
        {text(12, 15ms), frameAt(12) + 15ms, true, "the producer fell behind by half a frame"},
        {text(15, 15ms), frameAt(15) + 15ms, false, "steady again at the new offset"},
        {text(18, 15ms, 43), frameAt(18) + 15ms, true, "another producer"},
        {text(21, 15ms, 43), frameAt(21) + 15ms, false, "that producer, steady"},
        {text(48, 15ms, 43), frameAt(48) + 15ms, true, "a second after the last one went out: a refresh"},
        {text(51, -20ms, 43), frameAt(51) - 20ms, true, "the producer skipped ahead"},
        {"{}", frameAt(52), true, "the stop's reset"},
        {text(3), frameAt(53), true, "the first time stamp after the reset, whatever its offset"},
        {"not json", frameAt(54), true, "anything that is not a timeline goes out as it is"},
    };
}

TEST(CameraTimelineGate, PublishesOnlyWhatAReaderCouldNotWorkOut)
{
    const auto steps = gateSteps();
    CameraTimelineGate gate;
    const Clock::TimePoint start{1000s};
    for (const auto& step : steps) {
        EXPECT_EQ(gate.shouldPublish(step.text, start + step.sinceStart), step.published) << step.why << ": " << step.text;
    }
}

// The node hands the gate the source stream's numbers instead of its text (and the text only
// when there are none, as after a reset): the same judgement at every step.
TEST(CameraTimelineGate, TheNumbersOfATextAreJudgedAsTheText)
{
    CameraTimelineGate gate;
    const Clock::TimePoint start{1000s};
    for (const auto& step : gateSteps()) {
        int frame = 0, pid = 0;
        double host = 0;
        const bool timeline = std::sscanf(step.text.c_str(), R"({"version":1,"value":%d,"scale":30,"hostSeconds":%lf,"producerPID":%d})",
                                          &frame, &host, &pid) == 3;
        const bool published = timeline ? gate.shouldPublish(CameraTimelineGate::Timeline{host - frame / 30.0, pid},
                                                             start + step.sinceStart)
                                        : gate.shouldPublish(step.text, start + step.sinceStart);
        EXPECT_EQ(published, step.published) << step.why << ": " << step.text;
    }
}

} // namespace
} // namespace velmora
