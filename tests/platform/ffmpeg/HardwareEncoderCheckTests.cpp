#include "Velmora/platform/ffmpeg/HardwareEncoderCheck.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace velmora;

namespace {

// A probe that stands for a device's start-up: it notes its thread and holds until released.
struct HeldProbe {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> calls = 0;
    std::atomic<std::thread::id> thread{};
    bool answer = true;

    std::function<bool()> probe()
    {
        return [this] {
            ++calls;
            thread = std::this_thread::get_id();
            released.wait();
            return answer;
        };
    }
};

} // namespace

// Starting the check and asking for the answer return while the device is still opening, and
// the device is opened on the check's own thread: the caller (the GUI thread) never waits.
TEST(HardwareEncoderCheck, TheCallerNeverWaitsForTheDevice)
{
    HeldProbe held;
    HardwareEncoderCheck check(held.probe());
    EXPECT_EQ(check.known(), std::nullopt);
    check.start();
    std::promise<std::pair<bool, std::thread::id>> told;
    check.whenKnown([&told](bool hardware) { told.set_value({hardware, std::this_thread::get_id()}); });
    EXPECT_EQ(check.known(), std::nullopt) << "answered before the device opened";
    auto answer = told.get_future();
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    held.release.set_value();
    const auto [hardware, thread] = answer.get();
    EXPECT_TRUE(hardware);
    EXPECT_NE(held.thread.load(), std::this_thread::get_id()) << "the device was opened on the caller's thread";
    EXPECT_EQ(thread, held.thread.load()) << "a waiting caller is told from the check's thread";
    EXPECT_EQ(check.known(), std::optional<bool>(true));
}

// Once known, the answer is kept: asked again it comes at once on the caller's thread and the
// device is not opened again; asking first starts the check when nobody did.
TEST(HardwareEncoderCheck, TheAnswerIsAskedOnceAndKept)
{
    for (const bool answer : {false, true}) {
        SCOPED_TRACE(answer);
        HeldProbe held;
        held.answer = answer;
        held.release.set_value();
        HardwareEncoderCheck check(held.probe());
        EXPECT_EQ(check.wait(), answer);
        check.start();
        std::optional<bool> told;
        std::thread::id thread;
        check.whenKnown([&](bool hardware) {
            told = hardware;
            thread = std::this_thread::get_id();
        });
        EXPECT_EQ(told, std::optional<bool>(answer)) << "a kept answer did not come at once";
        EXPECT_EQ(thread, std::this_thread::get_id());
        EXPECT_EQ(check.known(), std::optional<bool>(answer));
        EXPECT_EQ(held.calls.load(), 1);
    }
    HeldProbe held;
    held.release.set_value();
    HardwareEncoderCheck check(held.probe());
    std::promise<bool> told;
    check.whenKnown([&told](bool hardware) { told.set_value(hardware); });
    EXPECT_TRUE(told.get_future().get()) << "asking did not start the check";
}
