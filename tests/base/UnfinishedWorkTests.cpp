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

} // namespace
} // namespace velmora
