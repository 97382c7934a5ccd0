// The verbose switch read from the user's store: a thread that logs never waits on the store.
// Its own program, because the user's store is made once per process from VELMORA_DEFAULTS_FILE.
#include "base/Log.h"

#include "base/UserDefaults.h"
#include "tests/support/ScopedEnvironment.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;

void writeSwitch(const std::filesystem::path& file, bool on)
{
    const auto next = file.string() + ".next";
    std::ofstream(next) << (on ? R"({"velmora_verbose_logging": true})" : R"({"velmora_verbose_logging": false})");
    std::filesystem::rename(next, file);
}

// True once thread `tid` of this process sleeps in openat (the store opening a FIFO no one writes).
bool sleepsInOpen(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    in >> number;
    return number == SYS_openat;
}

// While another thread holds the store's lock (here: reading a settings file that does not come),
// log::verboseEnabled() answers from what it read before, now and after its value has aged, and
// a change of the file still shows once the store answers again.
TEST(LogSwitch, VerboseSwitchNeverWaitsOnTheStoresLock)
{
    test::TemporaryDirectory dir;
    const auto file = dir / "defaults.json";
    test::ScopedEnvironment store("VELMORA_DEFAULTS_FILE", file.string());
    test::ScopedEnvironment noEnvironment("VELMORA_VERBOSE_LOGS", std::nullopt);
    writeSwitch(file, true);
    ASSERT_TRUE(log::verboseEnabled());

    // The file becomes a FIFO: the store's next read opens it under its lock and waits for a writer.
    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    std::promise<pid_t> readerId;
    std::thread reader([&] {
        readerId.set_value(pid_t(::syscall(SYS_gettid)));
        (void)UserDefaults::standard().boolForKey("anything");
    });
    const pid_t tid = readerId.get_future().get();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!sleepsInOpen(tid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(sleepsInOpen(tid));

    // Calls for longer than the value is kept, so that one finds it stale.
    auto logging = std::async(std::launch::async, [] {
        bool allOn = true;
        const auto until = std::chrono::steady_clock::now() + 700ms;
        while (std::chrono::steady_clock::now() < until) {
            allOn = allOn && log::verboseEnabled();
            std::this_thread::sleep_for(10ms);
        }
        return allOn;
    });
    const bool answered = logging.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "verboseEnabled() waited on the store's lock";

    // Lets the store go on: a writer comes and goes, the FIFO gives way to a file switching off.
    const int writer = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    ::close(writer);
    reader.join();
    if (answered) {
        EXPECT_TRUE(logging.get());
    }
    std::filesystem::remove(file);
    writeSwitch(file, false);
    const auto changeDeadline = std::chrono::steady_clock::now() + 20s;
    while (log::verboseEnabled() && std::chrono::steady_clock::now() < changeDeadline) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(log::verboseEnabled());
}

} // namespace
} // namespace velmora
