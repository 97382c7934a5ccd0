// The operator toast queue and the status lines on a test clock: timings, de-duplication, the
// queue's bound and what it logs when it drops.
#include "Velmora/ui/camera/model/OperatorToastQueue.h"
#include "Velmora/ui/camera/model/StatusToastList.h"

#include "tests/support/clock/TestClock.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

// Drives two toast holders by hand: a test puts toasts in, advances the clock and reads what is
// shown or still waiting. The executor runs its work on the spot in the calling thread, so
// whatever a timer does is finished when advance() returns and can be checked on the next line
// without an event loop. In each test the clock is declared before the object built on it and so
// is destroyed after it.
const Timer::Executor inlineExecutor = [](std::function<void()> work) { work(); };

// Sender and initial are fixed; tests vary the id, which is what de-duplication goes by.
CameraViewerMessage chat(const std::string& id, const std::string& text = "hello")
{
    CameraViewerMessage m;
    m.id = id;
    m.senderName = "Ana";
    m.senderInitial = "A";
    m.message = text;
    return m;
}

// A dash stands for an empty screen, so no test may use "-" as an id.
std::string shownId(const OperatorToastQueue& q) { return q.shown() ? q.shown()->id : std::string("-"); }

TEST(OperatorToastQueue, ShowsEachFourSecondsWithAGapBetween)
{
    TestClock clock;
    OperatorToastQueue queue(clock, inlineExecutor);
    queue.enqueue(chat("a"));
    queue.enqueue(chat("b"));
    queue.enqueue(chat("c"));
    // Stream time from the first enqueue, and what is on screen just after it.
    // Milliseconds from the first enqueue, and what is on screen then.
    const std::vector<std::pair<int, std::string>> timeline = {
        {0, "a"}, {3999, "a"}, {4000, "-"}, {4219, "-"}, {4220, "b"}, {8219, "b"}, {8220, "-"}, {8440, "c"}, {12440, "-"}, {20000, "-"},
    };
    int now = 0;
    for (const auto& [at, id] : timeline) {
        // The clock takes steps, not absolute times, so the table must stay in ascending order. A
        // toast ends at 4000 and the next starts 220 ms later, at 4220; the third therefore runs
        // from 8440 to 12440.
        clock.advance(std::chrono::milliseconds(at - now));
        now = at;
        EXPECT_EQ(shownId(queue), id) << "at " << at << " ms";
    }
    EXPECT_FALSE(queue.hasPendingTask()) << "idle once the queue has run out";
}

TEST(OperatorToastQueue, DropsRepeatedIdsOnlyWhileShownOrQueued)
{
    TestClock clock;
    OperatorToastQueue queue(clock, inlineExecutor);
    queue.enqueue(chat("a"));
    queue.enqueue(chat("b"));
    queue.enqueue(chat("a"));
    queue.enqueue(chat("b"));
    EXPECT_EQ(queue.queue().size(), 1u);
    // Long enough for both toasts to run out, the second at 8220, so "a" is neither shown nor
    // queued when it comes again.
    clock.advance(std::chrono::milliseconds(20000));
    queue.enqueue(chat("a"));
    EXPECT_EQ(shownId(queue), "a") << "a delivery after it left is shown again";

    queue.enqueueNotice("Ana joined");
    queue.enqueueNotice("Ana joined");
    EXPECT_EQ(queue.queue().size(), 2u) << "two notices of the same text are two toasts";
}

TEST(OperatorToastQueue, ClickDismissesAndANewArrivalWaitsForTheGap)
{
    TestClock clock;
    OperatorToastQueue queue(clock, inlineExecutor);
    queue.enqueue(chat("a"));
    clock.advance(std::chrono::milliseconds(1000));
    queue.dismiss();
    queue.enqueue(chat("b"));
    EXPECT_EQ(shownId(queue), "-") << "not shown during the gap";
    clock.advance(std::chrono::milliseconds(220));
    EXPECT_EQ(shownId(queue), "b");
    // The clock now stands at 4220, past the 4000 at which the dismissed toast would have expired.
    // "b" came up at 1220 and stays until 5220.
    clock.advance(std::chrono::milliseconds(3000));
    EXPECT_EQ(shownId(queue), "b") << "the first toast's cancelled timer does nothing";
    clock.advance(std::chrono::milliseconds(1000));
    EXPECT_EQ(shownId(queue), "-");
}

TEST(OperatorToastQueue, QueueKeepsTheNewestAndLogsDropsAtABoundedRate)
{
    test::LogCapture logs;
    TestClock clock;
    OperatorToastQueue queue(clock, inlineExecutor);
    // A flood of chat: one shown, the queue bounded.
    for (int i = 0; i < 1000; ++i) queue.enqueue(chat("m" + std::to_string(i)));
    EXPECT_EQ(queue.queue().size(), OperatorToastQueue::queueLimit);
    EXPECT_EQ(queue.queue().back().id, "m999");
    // m0 went straight to the screen, so 999 messages competed for the queue. The oldest fall out
    // first, which leaves an unbroken run of ids ending in m999.
    EXPECT_EQ(queue.queue().front().id, "m" + std::to_string(1000 - OperatorToastQueue::queueLimit));
    EXPECT_EQ(queue.droppedCount(), 1000u - 1 - OperatorToastQueue::queueLimit);
    auto dropLines = [&] {
        int n = 0;
        for (const auto& line : logs.lines()) n += line.find("operator toasts: dropped") != std::string::npos;
        return n;
    };
    EXPECT_EQ(dropLines(), 1) << "one line for the burst";
    clock.advance(std::chrono::milliseconds(10000));
    // Ten seconds let only two queued messages move to the screen, at 4220 and 8440, so ten
    // arrivals overfill the queue again and cause new drops.
    for (int i = 0; i < 10; ++i) queue.enqueue(chat("late" + std::to_string(i)));
    EXPECT_EQ(dropLines(), 2);
    // Every drop is counted in some line: the folded counts add up to the last line's total.
    std::uint64_t folded = 0, lastTotal = 0;
    for (const auto& line : logs.lines()) {
        unsigned long long n = 0, total = 0;
        // A result of 2 means both numbers were read; other captured lines give less and are
        // skipped.
        if (std::sscanf(line.c_str(), "[KIVO UI] operator toasts: dropped %llu older message(s), %llu in all", &n, &total) == 2) {
            folded += n;
            lastTotal = total;
        }
    }
    EXPECT_EQ(folded, lastTotal);
    EXPECT_GT(lastTotal, 1000u - 1 - OperatorToastQueue::queueLimit);
}

TEST(OperatorToastQueue, ClearDropsEverythingForGood)
{
    TestClock clock;
    OperatorToastQueue queue(clock, inlineExecutor);
    queue.enqueue(chat("a"));
    queue.enqueue(chat("b"));
    queue.clear();
    // Well past the time at which either toast could have appeared or expired, so a timer that
    // survived clear() would show itself here.
    clock.advance(std::chrono::milliseconds(30000));
    EXPECT_EQ(shownId(queue), "-");
    EXPECT_TRUE(queue.queue().empty());
    EXPECT_EQ(clock.pendingCount(), 0u);
}

TEST(StatusToastList, KeepsTwoForTwoAndAHalfSecondsEach)
{
    TestClock clock;
    StatusToastList list(clock, inlineExecutor);
    list.show("one");
    clock.advance(std::chrono::milliseconds(1000));
    list.show("two");
    list.show("three");
    ASSERT_EQ(list.toasts().size(), 2u);
    EXPECT_EQ(list.toasts()[0].text, "two");
    EXPECT_EQ(list.pendingTimers(), 2u) << "the pushed-out line took its timer with it";
    // Brings the clock to 3490, 10 ms before "two" and "three" expire at 3500. It also passes
    // 2500, when the removed "one" would have expired.
    clock.advance(std::chrono::milliseconds(2490));
    EXPECT_EQ(list.toasts().size(), 2u);
    clock.advance(std::chrono::milliseconds(10));
    EXPECT_TRUE(list.toasts().empty());
    EXPECT_EQ(clock.pendingCount(), 0u);

    const std::string first = list.show("same");
    clock.advance(std::chrono::milliseconds(1000));
    list.show("same");
    ASSERT_EQ(list.toasts().size(), 2u);
    EXPECT_NE(list.toasts()[0].id, list.toasts()[1].id);
    // The first "same" is now 2500 ms old and gone; the second is 1500 ms old and has another
    // second left.
    clock.advance(std::chrono::milliseconds(1500));
    ASSERT_EQ(list.toasts().size(), 1u);
    EXPECT_NE(list.toasts()[0].id, first) << "each expires 2.5 s after its own call";
}

} // namespace
} // namespace velmora
