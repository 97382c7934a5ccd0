// Two launches of the whole app at the same moment, as a double click on a link can make: one
// app runs, the other hands over to it and ends.
#include "tests/app/AppScenario.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

class SingleInstanceScenario : public test::AppScenario {
protected:
    void SetUp() override { startDisplay({"Xvfb"}, "single-instance"); }
    void TearDown() override
    {
        for (auto* instance : {&first, &second})
            if (*instance) (*instance)->stop(SIGTERM, 30s);
        for (const char* log : {"first.log", "second.log"}) keep(log);
    }
    /// The app's own program (not scripts/run, whose local stack two launches would share).
    std::unique_ptr<test::ChildProcess> start(const std::string& log)
    {
        test::ChildProcess::Options options;
        options.stdoutPath = (home / log).string();
        options.quiet = false;
        options.environment = environment();
        return std::make_unique<test::ChildProcess>(
            std::vector<std::string>{"sh", "-c", "exec \"$0\" 2>&1", std::string(VELMORA_BINARY_DIR) + "/bin/kivo-camera"},
            options);
    }
    std::unique_ptr<test::ChildProcess> first, second;
};

// The fault: the check for a running app came long before the app listened, and its listen
// replaced the other's socket without failing: launches 0.02 s apart both stayed running.
TEST_F(SingleInstanceScenario, OfTwoLaunchesAtTheSameMomentExactlyOneRuns)
{
    first = start("first.log");
    second = start("second.log");
    ASSERT_TRUE(waitUntil([&] { return !first->running() || !second->running(); }, 120s))
        << "both launches stay running";
    const bool firstRuns = first->running();
    const std::string runningLog = firstRuns ? "first.log" : "second.log";
    const std::string endedLog = firstRuns ? "second.log" : "first.log";
    EXPECT_TRUE(waitForLog(endedLog, "[App] handed over to the running app", 5s));
    EXPECT_TRUE(waitForLog(runningLog, "[App] window shown", 120s));
    EXPECT_TRUE(waitForLog(runningLog, "[App] a later launch asked for the window", 60s));
    EXPECT_TRUE((firstRuns ? first : second)->running()) << "the app that took the instance ended";
}

} // namespace
} // namespace velmora
