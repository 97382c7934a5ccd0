// How the installer runs systemctl: what a program printed and how it ended, and a deadline
// that holds for the program's end as well as for its output.
#include "installer/model/CommandRunner.h"

#include <gtest/gtest.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

TEST(CommandRunner, ProgramsEndAsTheyEndOrAtTheDeadline)
{
    struct Case {
        const char* name;
        const char* script;
        std::optional<int> exitCode;
        bool timedOut;
        const char* out;
    };
    const Case cases[] = {
        {"exits with its code", "echo ready; exit 3", 3, false, "ready\n"},
        {"prints and never ends", "echo started; exec sleep 30", std::nullopt, true, "started\n"},
        // The fault: once its output was closed, the runner waited for the program's end with
        // no deadline at all (a systemctl stuck on its bus held the installer for good).
        {"closes its output and goes on", "exec >/dev/null 2>&1; exec sleep 30", std::nullopt, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = runCommand({"sh", "-c", c.script}, 1s);
        EXPECT_EQ(outcome.exitCode, c.exitCode);
        EXPECT_EQ(outcome.timedOut, c.timedOut);
        EXPECT_EQ(outcome.out, c.out);
        EXPECT_TRUE(outcome.startError.empty()) << outcome.startError;
    }
}

} // namespace
} // namespace velmora
