// The return camera's sender: its camera starts and stops on the sender's queue, the main
// thread never waits for it, and a start a stop or a newer start has overtaken neither runs
// nor reports.
#include "Velmora/calls/ReturnVideoSender.h"

#include "Velmora/calls/TalkbackError.h"
#include "base/MainQueue.h"
#include "tests/support/calls/FakeReturnCamera.h"
#include "tests/support/calls/FakeRoomClient.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velmora {
namespace {

using test::FakeReturnCamera;
using test::HeldGate;
using test::ReturnCameraLog;

class ReturnVideoSenderTest : public ::testing::Test {
public:
    void SetUp() override { MainQueue::drain(); }
    void TearDown() override
    {
        gate->release();
        sender.reset();
        MainQueue::runUntil([&] { return log->alive() == 0; }, std::chrono::seconds(30));
        MainQueue::drain();
    }
    /// Starts; the report, when one comes, lands in reports[n].
    void start(std::size_t n)
    {
        if (reports.size() <= n) reports.resize(n + 1);
        sender->startCapture([this, n](Result<void> r) { reports[n] = r.ok(); });
    }

    std::shared_ptr<test::FakeRoomClient> room = std::make_shared<test::FakeRoomClient>();
    std::shared_ptr<ReturnCameraLog> log = std::make_shared<ReturnCameraLog>();
    std::shared_ptr<HeldGate> gate = std::make_shared<HeldGate>();
    std::shared_ptr<ReturnVideoSender> sender =
        ReturnVideoSender::create(*room, std::make_unique<FakeReturnCamera>(log, gate));
    std::vector<std::optional<bool>> reports;
};

TEST_F(ReturnVideoSenderTest, OrderingsEndInTheLastCallsState)
{
    // Each script starts with a start held in the camera (the main thread has gone on), does
    // the rest while it is held, then lets the camera go.
    enum class Call { start, stop };
    struct Case {
        const char* name;
        std::vector<Call> whileHeld;
        bool running;                             // the camera at the end
        int starts;                               // camera starts that ran
        std::vector<std::optional<bool>> reports; // per start: none (dropped) or its result
    };
    const Case cases[] = {
        {"nothing more", {}, true, 1, {true}},
        {"stop during start", {Call::stop}, false, 1, {std::nullopt}},
        {"start after stop", {Call::stop, Call::start}, true, 2, {std::nullopt, true}},
        {"stop before the queued start", {Call::stop, Call::start, Call::stop}, false, 1, {std::nullopt, std::nullopt}},
        {"two starts", {Call::start}, true, 1, {std::nullopt, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        log = std::make_shared<ReturnCameraLog>();
        gate = std::make_shared<HeldGate>();
        sender = ReturnVideoSender::create(*room, std::make_unique<FakeReturnCamera>(log, gate));
        reports.clear();

        start(0);
        gate->waitUntilHeld();
        std::size_t next = 1;
        for (Call call : c.whileHeld) {
            if (call == Call::start) start(next++);
            else sender->stopCapture();
        }
        EXPECT_TRUE(gate->held()) << "the main thread waited for the camera";
        gate->release();
        // The last call's report, or (when it is a stop) the stop itself, ends the script.
        ASSERT_TRUE(MainQueue::runUntil(
            [&] { return c.running ? reports.back().has_value() : log->starts == c.starts && log->running == 0; },
            std::chrono::seconds(30)));
        MainQueue::drain();
        EXPECT_EQ(log->running.load(), c.running ? 1 : 0);
        EXPECT_EQ(log->starts.load(), c.starts);
        EXPECT_EQ(reports, c.reports);
        EXPECT_EQ(log->alive(), 1);
    }
}

TEST_F(ReturnVideoSenderTest, LetGoWhileStartingStopsTheCameraOnItsQueue)
{
    start(0);
    gate->waitUntilHeld();
    sender.reset();
    EXPECT_TRUE(gate->held()) << "letting the sender go waited for its camera";
    gate->release();
    ASSERT_TRUE(MainQueue::runUntil([&] { return log->alive() == 0; }, std::chrono::seconds(30)));
    EXPECT_EQ(log->running.load(), 0);
    MainQueue::drain();
    EXPECT_FALSE(reports[0]) << "no report after the sender is gone";
}

TEST_F(ReturnVideoSenderTest, WithoutACameraTheStartReportsItsError)
{
    auto bare = ReturnVideoSender::create(*room, nullptr);
    std::optional<Result<void>> result;
    bare->startCapture([&](Result<void> r) { result = r; });
    MainQueue::drain();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->error(), makeError(TalkbackError::audioUnavailable));
    bare->stopCapture();
}

} // namespace
} // namespace velmora
