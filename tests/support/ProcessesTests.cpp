// What the test support starts for a test (a private PipeWire, WirePlumber, a recorder) ends
// with the test, also when the test crashes.
#include "tests/support/Processes.h"

#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace velmora {
namespace {

// Alive and not a zombie waiting for its new parent to reap it.
bool running(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The fault: the services started without a parent-death signal, so a test that crashed left
// its private PipeWire, WirePlumber and pw-record running (40-58 of them after a red run).
// Each row ends a stand-in test process the way a test dies, after it started a service.
TEST(Processes, AServiceATestStartedEndsWhenTheTestDies)
{
    struct Case {
        const char* name;
        int signal; // how the test process dies
    };
    const Case cases[] = {
        {"crash", SIGSEGV},
        {"abort", SIGABRT},
        {"killed", SIGKILL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t testProcess = ::fork();
        ASSERT_GE(testProcess, 0);
        if (testProcess == 0) {
            ::close(fds[0]);
            const pid_t service = test::startProcess({"sleep", "300"});
            (void)!::write(fds[1], &service, sizeof service);
            ::signal(c.signal, SIG_DFL);
            ::raise(c.signal);
            ::_exit(0);
        }
        ::close(fds[1]);
        pid_t service = -1;
        ASSERT_EQ(::read(fds[0], &service, sizeof service), static_cast<ssize_t>(sizeof service));
        ::close(fds[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(testProcess, &status, 0), testProcess);
        ASSERT_TRUE(WIFSIGNALED(status));
        ASSERT_GT(service, 0);
        const bool ended = test::waitUntil([&] { return !running(service); }, std::chrono::seconds(10));
        EXPECT_TRUE(ended) << "the service outlived the test that started it";
        if (!ended) ::kill(service, SIGKILL);
    }
}

} // namespace
} // namespace velmora
