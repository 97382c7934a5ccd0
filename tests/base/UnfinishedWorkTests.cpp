#include "base/UnfinishedWork.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace velmora {
namespace {

using namespace std::chrono_literals;

// The tally counts each ticket until it ends, wherever it ends: reset() ends it once, a moved
// ticket counts once, and a wait returns as soon as the last one ends on another thread.
TEST(UnfinishedWork, CountsEachTicketUntilItEndsOnAnyThread)
{
    UnfinishedWork tally;
    EXPECT_TRUE(tally.waitUntilFinished(0ms)) << "nothing begun: finished";
    auto first = tally.begin();
    auto second = tally.begin();
    EXPECT_EQ(tally.unfinished(), 2u);
    EXPECT_FALSE(tally.waitUntilFinished(0ms));

    UnfinishedWork::Ticket moved = std::move(first);
    first.reset(); // moved from: ends nothing
    EXPECT_EQ(tally.unfinished(), 2u);
    moved.reset();
    moved.reset(); // once only
    EXPECT_EQ(tally.unfinished(), 1u);

    std::promise<void> release;
    std::thread worker([ticket = std::move(second), go = release.get_future()]() mutable {
        go.wait();
        ticket.reset();
    });
    EXPECT_EQ(tally.unfinished(), 1u) << "a ticket moved to another thread still counts";
    release.set_value();
    EXPECT_TRUE(tally.waitUntilFinished(std::chrono::minutes(1)));
    EXPECT_EQ(tally.unfinished(), 0u);
    worker.join();
}

// A tally made with an end wait waits for the work under way when it goes, and a ticket that
// outlives a tally whose wait ran out ends safely (the process's end must not crash on it).
TEST(UnfinishedWork, ItsEndWaitsForTheWorkUnderWayAndATicketMayOutliveIt)
{
    std::promise<void> release;
    std::promise<void> ended;
    auto tally = std::make_unique<UnfinishedWork>(std::chrono::minutes(1));
    std::thread worker([ticket = tally->begin(), go = release.get_future(), &ended]() mutable {
        go.wait();
        ended.set_value();
        ticket.reset();
    });
    std::thread destroyer([&] {
        release.set_value();
        tally.reset(); // returns once the worker's ticket has ended
    });
    destroyer.join();
    EXPECT_EQ(ended.get_future().wait_for(0s), std::future_status::ready) << "the tally went before the work ended";
    worker.join();

    UnfinishedWork::Ticket orphan;
    {
        UnfinishedWork shortLived{1ms};
        orphan = shortLived.begin();
    } // waits 1 ms, then goes with the ticket still held
    orphan.reset();
}

// The process's end: a wait beside a tally it does not own waits for the work under way, and
// work that begins once the wait has gone (a decoder let go by a queue the exit was waiting
// for) still counts on the tally, which never goes. A tally that went with its own wait left
// such a late begin() on a destroyed object: the viewer's tests crashed at exit.
TEST(UnfinishedWork, AWaitAtExitLeavesTheTallyForWorkThatBeginsAfterIt)
{
    auto* tally = new UnfinishedWork(); // as the process keeps it: never destroyed
    std::promise<void> release;
    std::promise<void> ended;
    std::thread worker([ticket = tally->begin(), go = release.get_future(), &ended]() mutable {
        go.wait();
        ended.set_value();
        ticket.reset();
    });
    {
        UnfinishedWork::WaitAtExit wait{*tally, std::chrono::minutes(1)};
        release.set_value();
    } // waits for the worker's ticket
    EXPECT_EQ(ended.get_future().wait_for(0s), std::future_status::ready) << "the wait ended before the work";
    worker.join();
    auto late = tally->begin();
    EXPECT_EQ(tally->unfinished(), 1u);
    late.reset();
    EXPECT_EQ(tally->unfinished(), 0u);
    delete tally; // only so the test leaves nothing behind
}

} // namespace
} // namespace velmora
