#include "base/Log.h"

#include "base/UserDefaults.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;

// Sets VELMORA_VERBOSE_LOGS (or unsets it, for nullptr) for the lifetime of the object.
class VerboseEnv {
public:
    explicit VerboseEnv(const char* value)
    {
        if (const char* old = std::getenv(kName)) old_ = old;
        if (value) ::setenv(kName, value, 1);
        else ::unsetenv(kName);
    }
    ~VerboseEnv()
    {
        if (old_) ::setenv(kName, old_->c_str(), 1);
        else ::unsetenv(kName);
    }

private:
    static constexpr const char* kName = "VELMORA_VERBOSE_LOGS";
    std::optional<std::string> old_;
};

// Each kind of line reaches the sink on its own stream, text unchanged (a sink sees no "%"
// processing); verbose lines only while the switch is on.
TEST(Log, SinkReceivesEachStream)
{
    LogCapture captured;
    {
        VerboseEnv on("1");
        log::line("[A] out 100%s");
        log::error("[A] err");
        log::system("[A] sys %d");
        log::verbose("[A] verbose shown");
    }
    {
        VerboseEnv off("0");
        log::verbose("[A] verbose hidden");
    }
    using S = log::Stream;
    EXPECT_EQ(captured.entries(), (std::vector<LogCapture::Entry>{{S::out, "[A] out 100%s"},
                                                                  {S::err, "[A] err"},
                                                                  {S::system, "[A] sys %d"},
                                                                  {S::out, "[A] verbose shown"}}));
}

// The environment variable decides when it holds a known word (trimmed, any case); otherwise
// the setting does, and an absent setting means off.
// A verbose line is asked for on every thread, the GUI thread among them, and the switch was
// the settings store's: its lock, a look at its file and a read of the file when another
// program changed it, on the asking thread. A store that does not answer (here its file
// replaced by a pipe nobody writes yet: a read of it waits) held up every line. The switch
// answers at once with what it last read; the store is read again off the asking thread, and
// its new answer is taken up.
TEST(Log, TheVerboseSwitchAnswersWithoutWaitingOnTheSettingsStore)
{
    VerboseEnv unset(nullptr);
    test::TemporaryDirectory dir;
    const std::string file = (dir.path() / "defaults.json").string();
    ::setenv("VELMORA_DEFAULTS_FILE", file.c_str(), 1);
    ASSERT_EQ(&UserDefaults::standard(), &UserDefaults::standard());
    ASSERT_EQ(UserDefaults::standard().path(), file) << "the store was made before this test set its file";
    {
        UserDefaults other(file); // another program of the user's
        ASSERT_TRUE(other.set("velmora_verbose_logging", false));
    }
    EXPECT_FALSE(log::verboseEnabled());

    ASSERT_EQ(::unlink(file.c_str()), 0);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool waitedOnTheStore = false;
    // Lets the pipe's reader go once the asking is done, or after a patience that a switch
    // waiting on the store needs to get its answer at all, and puts a file with the switch on
    // in its place.
    std::thread store([&] {
        {
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, 20s, [&] { return asked; })) waitedOnTheStore = true;
        }
        const auto giveUp = std::chrono::steady_clock::now() + 60s;
        int fd = -1;
        while (fd < 0 && std::chrono::steady_clock::now() < giveUp) {
            fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); // ENXIO until a reader opens it
            if (fd < 0) std::this_thread::sleep_for(10ms);
        }
        if (fd < 0) return;
        // The reader that waits gets an empty object; the file it finds next has the switch on.
        const std::string next = (dir.path() / "next.json").string();
        {
            UserDefaults other(next);
            ASSERT_TRUE(other.set("velmora_verbose_logging", true));
        }
        ASSERT_EQ(::rename(next.c_str(), file.c_str()), 0);
        EXPECT_EQ(::write(fd, "{}", 2), 2);
        ::close(fd);
    });
    // Asked on the main thread for two seconds, as lines come: a reread would be due by then.
    const auto until = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < until) {
        EXPECT_FALSE(log::verboseEnabled());
        std::this_thread::sleep_for(20ms);
    }
    {
        std::lock_guard lock(mutex);
        asked = true;
        changed.notify_all();
    }
    // Another thread's ask reads the store again (it may wait for it: it is not the GUI's).
    bool on = false;
    std::thread worker([&] {
        for (const auto deadline = std::chrono::steady_clock::now() + 30s; !on && std::chrono::steady_clock::now() < deadline;) {
            on = log::verboseEnabled();
            if (!on) std::this_thread::sleep_for(20ms);
        }
    });
    worker.join();
    store.join();
    EXPECT_FALSE(waitedOnTheStore) << "the switch waited for the settings store";
    EXPECT_TRUE(on) << "the store's new answer was never taken up";
}

TEST(Log, VerboseSwitchRule)
{
    test::TemporaryDirectory dir;
    UserDefaults settingOn(dir / "on.json");
    ASSERT_TRUE(settingOn.set("velmora_verbose_logging", true));
    UserDefaults settingOff(dir / "off.json");
    ASSERT_TRUE(settingOff.set("velmora_verbose_logging", false));
    UserDefaults settingAbsent(dir / "absent.json");

    struct Case {
        const char* env; // nullptr: unset
        bool withSettingOn;
        bool withSettingOff;
        bool withSettingAbsent;
    };
    const Case cases[] = {
        {"1", true, true, true},          {"true", true, true, true},
        {"yes", true, true, true},        {"on", true, true, true},
        {" TRUE\n", true, true, true},    {"\tOn\r\n", true, true, true},
        {"0", false, false, false},       {"false", false, false, false},
        {"no", false, false, false},      {"off", false, false, false},
        {"  OFF \n", false, false, false}, {"No", false, false, false},
        {nullptr, true, false, false},    {"", true, false, false},
        {"maybe", true, false, false},    {"2", true, false, false},
        {"o n", true, false, false},      {"enabled", true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env ? "\"" + std::string(c.env) + "\"" : std::string("unset"));
        VerboseEnv env(c.env);
        EXPECT_EQ(log::verboseEnabled(settingOn), c.withSettingOn);
        EXPECT_EQ(log::verboseEnabled(settingOff), c.withSettingOff);
        EXPECT_EQ(log::verboseEnabled(settingAbsent), c.withSettingAbsent);
    }
}

// One line per interval at most, carrying how many events it stands for.
TEST(LogRateLimiter, FoldsEventsIntoOneLinePerInterval)
{
    log::RateLimiter limiter(1s);
    struct Step {
        std::chrono::milliseconds at;
        std::uint64_t expected;
    };
    const Step steps[] = {
        {0ms, 1},    // the first event is reported at once
        {100ms, 0},  {500ms, 0}, {999ms, 0},
        {1000ms, 4}, // three folded events and this one
        {1500ms, 0},
        {5000ms, 2}, // a quiet gap: the one left over and this one
        {5001ms, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at.count());
        EXPECT_EQ(limiter.tick(step.at), step.expected);
    }
}

// Under concurrent ticks no event is lost or counted twice.
TEST(LogRateLimiter, CountsEveryEventAcrossThreads)
{
    log::RateLimiter limiter(std::chrono::microseconds(50));
    constexpr int kThreads = 8;
    constexpr int kEach = 20000;
    std::atomic<std::int64_t> clock{0};
    std::atomic<std::uint64_t> reported{0};
    std::atomic<int> lines{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                const auto n = limiter.tick(std::chrono::nanoseconds(clock.fetch_add(10)));
                if (n) {
                    reported += n;
                    ++lines;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    reported += limiter.tick(std::chrono::hours(1)) - 1; // collects what is left, minus itself
    EXPECT_EQ(reported, static_cast<std::uint64_t>(kThreads) * kEach);
    // 160000 events 10 ns apart span 1.6 ms: about 32 intervals, never one line per event.
    EXPECT_LE(lines, 40);
}

} // namespace
} // namespace velmora
