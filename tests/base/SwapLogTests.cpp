#include "base/SwapLog.h"

#include "base/DispatchQueue.h"
#include "tests/support/clock/TestClock.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>

#include <unistd.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TemporaryDirectory;

std::string readAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& p, const std::string& data)
{
    std::ofstream(p, std::ios::binary) << data;
}

// Sets an environment variable (or unsets it, for nullptr) and puts the old value back at the end.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
        else ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// 2025-01-31T09:15:02Z
constexpr auto kWall = std::chrono::sys_days{std::chrono::year{2025} / 1 / 31} + std::chrono::hours(9) +
                       std::chrono::minutes(15) + std::chrono::seconds(2);

class SwapLogTest : public ::testing::Test {
protected:
    SwapLogTest() { clock.setWallNow(Clock::WallTime(kWall) + std::chrono::milliseconds(740)); }

    // A log writing into `folder` with build "42" unless told otherwise.
    std::unique_ptr<SwapLog> makeLog(fs::path folder, std::optional<std::string> build = "42")
    {
        return std::make_unique<SwapLog>(std::move(folder), std::move(build), clock, queue);
    }

    TemporaryDirectory dir;
    TestClock clock;
    LogCapture captured;
    DispatchQueue queue{"velmora.swap.log.test"};
};

// The first line creates the folder (with its parents) and the file; the line is the UTC time in
// whole seconds, the build number and the message exactly as given.
TEST_F(SwapLogTest, FirstCallCreatesFolderAndFile)
{
    const fs::path folder = dir / "home/user/Documents";
    auto swap = makeLog(folder);
    swap->log("[swap] reader connecting host=relay.local path=live/return-cam1");
    swap->waitUntilWritten();
    EXPECT_EQ(readAll(folder / "swap.log"),
              "2025-01-31T09:15:02Z build=42 [swap] reader connecting host=relay.local path=live/return-cam1\n");
    EXPECT_FALSE(fs::exists(folder / "swap.previous.log"));
    EXPECT_EQ(captured.lines(log::Stream::system),
              std::vector<std::string>{"[swap] reader connecting host=relay.local path=live/return-cam1"});
}

// Lines keep call order, each ends in one line feed, and a message is written without escaping.
TEST_F(SwapLogTest, LinesInCallOrderUnescapedWithTheirOwnTimeAndBuild)
{
    struct Case {
        const char* name;
        std::optional<std::string> build;
        std::vector<std::string> messages;
        std::string expected;
    };
    const Case cases[] = {
        {"two calls in order", "7",
         {"[swap] first", "[swap] second"},
         "2025-01-31T09:15:02Z build=7 [swap] first\n2025-01-31T09:15:03Z build=7 [swap] second\n"},
        {"unknown build", std::nullopt, {"[swap] x"}, "2025-01-31T09:15:02Z build=? [swap] x\n"},
        {"percent signs unchanged", "7", {"[swap] path=live/return-a%20b %s %%"},
         "2025-01-31T09:15:02Z build=7 [swap] path=live/return-a%20b %s %%\n"},
        {"line feed inside a message", "7", {"[swap] a\nb"}, "2025-01-31T09:15:02Z build=7 [swap] a\nb\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestClock caseClock;
        caseClock.setWallNow(Clock::WallTime(kWall) + std::chrono::milliseconds(740));
        const fs::path folder = dir / c.name;
        SwapLog swap(folder, c.build, caseClock, queue);
        for (const auto& m : c.messages) {
            swap.log(m);
            swap.waitUntilWritten();
            caseClock.advance(std::chrono::seconds(1));
        }
        EXPECT_EQ(readAll(folder / "swap.log"), c.expected);
    }
}

// The rotation test runs before each line: above 2,000,000 bytes the file becomes the previous
// one (replacing any earlier) and the line starts a new file; at exactly 2,000,000 it is appended.
TEST_F(SwapLogTest, RotatesOnlyAboveTwoMillionBytes)
{
    const std::string line = "2025-01-31T09:15:02Z build=42 [swap] next\n";
    for (const std::uintmax_t size : {std::uintmax_t{0}, SwapLog::rotationBytes - 1, SwapLog::rotationBytes,
                                      SwapLog::rotationBytes + 1, SwapLog::rotationBytes + 5000}) {
        SCOPED_TRACE(size);
        const fs::path folder = dir / std::to_string(size);
        fs::create_directories(folder);
        const std::string old(size, 'o');
        writeFile(folder / "swap.log", old);
        writeFile(folder / "swap.previous.log", "earlier generation\n");
        auto swap = makeLog(folder);
        swap->log("[swap] next");
        swap->waitUntilWritten();
        if (size > SwapLog::rotationBytes) {
            EXPECT_EQ(readAll(folder / "swap.log"), line);
            EXPECT_EQ(fs::file_size(folder / "swap.previous.log"), size);
        } else {
            EXPECT_EQ(fs::file_size(folder / "swap.log"), size + line.size());
            EXPECT_EQ(readAll(folder / "swap.log").substr(size), line);
            EXPECT_EQ(readAll(folder / "swap.previous.log"), "earlier generation\n");
        }
    }
}

// When the file cannot be written, every message still reaches the system log, followed by one
// failure line naming the kind of error; nothing is half-done.
TEST_F(SwapLogTest, WriteFailuresAreLoggedAfterTheMessage)
{
    struct Case {
        std::string name;
        std::function<fs::path(const fs::path&)> setUp; // makes the trap, returns the folder to log into
        std::string errorName;
        std::function<void(const fs::path&)> check;
    };
    std::vector<Case> cases = {
        {"folder under a regular file",
         [](const fs::path& base) {
             writeFile(base / "blocker", "");
             return base / "blocker" / "Documents";
         },
         "ENOTDIR", [](const fs::path& folder) { EXPECT_FALSE(fs::exists(folder)); }},
        {"swap.log is a folder",
         [](const fs::path& base) {
             fs::create_directories(base / "swap.log");
             return base;
         },
         "EISDIR", [](const fs::path& folder) { EXPECT_TRUE(fs::is_empty(folder / "swap.log")); }},
        {"disk full",
         [](const fs::path& base) {
             fs::create_symlink("/dev/full", base / "swap.log");
             return base;
         },
         "ENOSPC", [](const fs::path& folder) { EXPECT_FALSE(fs::exists(folder / "swap.previous.log")); }},
        {"rotation cannot move the file",
         [](const fs::path& base) {
             writeFile(base / "swap.log", std::string(SwapLog::rotationBytes + 1, 'o'));
             fs::create_directories(base / "swap.previous.log" / "busy");
             return base;
         },
         "EISDIR",
         [](const fs::path& folder) {
             EXPECT_EQ(fs::file_size(folder / "swap.log"), SwapLog::rotationBytes + 1); // left as it was
         }},
    };
    if (::geteuid() != 0) { // permissions do not stop root
        cases.push_back({"folder not writable",
                         [](const fs::path& base) {
                             fs::permissions(base, fs::perms::owner_read | fs::perms::owner_exec);
                             return base;
                         },
                         "EACCES", [](const fs::path& folder) {
                             EXPECT_FALSE(fs::exists(folder / "swap.log"));
                             fs::permissions(folder, fs::perms::owner_all);
                         }});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path base = dir / c.name;
        fs::create_directories(base);
        const fs::path folder = c.setUp(base);
        LogCapture caseLog;
        auto swap = makeLog(folder);
        swap->log("[swap] one 100%");
        swap->waitUntilWritten();
        swap->log("[swap] two");
        swap->waitUntilWritten();
        const std::string failure = "[swap] file log write failed (" + c.errorName + ")";
        EXPECT_EQ(caseLog.lines(log::Stream::system),
                  (std::vector<std::string>{"[swap] one 100%", failure, "[swap] two", failure}));
        c.check(folder);
    }
}

// A log destroyed with lines still queued writes them first: the queued work refers to it.
TEST_F(SwapLogTest, DestructionWaitsForQueuedLines)
{
    {
        auto swap = makeLog(dir.path());
        for (int i = 0; i < 200; ++i) swap->log("[swap] line");
    }
    std::ifstream in(dir / "swap.log");
    int lines = 0;
    for (std::string l; std::getline(in, l);) ++lines;
    EXPECT_EQ(lines, 200);
}

// A disk that cannot keep up does not grow the queue without end: lines beyond the bound reach
// the system log only, and the file says how many it lacks before the next line that fits.
TEST_F(SwapLogTest, QueueIsBoundedAndTheFileNotesWhatWasLeftOut)
{
    auto swap = makeLog(dir.path());
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    queue.async([released] { released.wait(); }); // the disk is stuck
    const std::size_t extra = 5;
    for (std::size_t i = 0; i < SwapLog::maxQueuedLines + extra; ++i) swap->log("[swap] line " + std::to_string(i));
    release.set_value();
    swap->waitUntilWritten();
    swap->log("[swap] after");
    swap->waitUntilWritten();

    std::ifstream in(dir / "swap.log");
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l.substr(l.find("[swap]")));
    ASSERT_EQ(lines.size(), SwapLog::maxQueuedLines + 2) << "the lines that fit, the note and the next line";
    EXPECT_EQ(lines.front(), "[swap] line 0");
    EXPECT_EQ(lines[SwapLog::maxQueuedLines - 1], "[swap] line " + std::to_string(SwapLog::maxQueuedLines - 1));
    EXPECT_EQ(lines[SwapLog::maxQueuedLines], "[swap] 5 lines left out of this file: too many were waiting");
    EXPECT_EQ(lines.back(), "[swap] after");
    EXPECT_EQ(swap->droppedLines(), extra);
    EXPECT_EQ(captured.lines(log::Stream::system).size(), SwapLog::maxQueuedLines + extra + 1)
        << "every line still reaches the system log";
}

// The Documents folder comes from user-dirs.dirs under the XDG config folder, else ~/Documents.
TEST(SwapLogDocumentsFolder, FollowsUserDirs)
{
    TemporaryDirectory home;
    struct Case {
        const char* name;
        bool xdgConfigSet;
        std::optional<std::string> userDirs; // content of user-dirs.dirs, none: no file
        fs::path expected;                   // relative to home unless absolute
    };
    const Case cases[] = {
        {"no file", true, std::nullopt, "Documents"},
        {"$HOME form", true, "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n", "Dokumente"},
        {"absolute path", true, "XDG_DOCUMENTS_DIR=\"/srv/papers\"\n", "/srv/papers"},
        {"key missing", true, "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "Documents"},
        {"comment ignored", true, "# XDG_DOCUMENTS_DIR=\"$HOME/Old\"\nXDG_DOCUMENTS_DIR=\"$HOME/New\"\n", "New"},
        {"relative path ignored", true, "XDG_DOCUMENTS_DIR=\"Docs\"\n", "Documents"},
        {"XDG_CONFIG_HOME unset: ~/.config", false, "XDG_DOCUMENTS_DIR=\"$HOME/FromDotConfig\"\n", "FromDotConfig"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path config = c.xdgConfigSet ? home / "cfg" : home / ".config";
        fs::remove_all(config);
        fs::create_directories(config);
        if (c.userDirs) writeFile(config / "user-dirs.dirs", *c.userDirs);
        ScopedEnv homeEnv("HOME", home.path().c_str());
        ScopedEnv xdgEnv("XDG_CONFIG_HOME", c.xdgConfigSet ? config.c_str() : nullptr);
        const fs::path expected = c.expected.is_absolute() ? c.expected : home.path() / c.expected;
        EXPECT_EQ(SwapLog::documentsFolder(), expected);
    }
}

// The free function formats printf-style, logs on the caller's thread and writes through the
// process-wide log into the Documents folder. (The only test here that touches the shared log.)
TEST(SwapLogShared, FormatsAndWritesToDocuments)
{
    static TemporaryDirectory home; // the shared log keeps the folder it first found, for the whole process
    ScopedEnv homeEnv("HOME", home.path().c_str());
    ScopedEnv xdgEnv("XDG_CONFIG_HOME", nullptr);
    fs::remove_all(home / "Documents");
    LogCapture captured;
    swapLog("[swap] reader connecting host=%s path=%s n=%d", "relay.local", "live/return-a%20b", 3);
    SwapLog::shared().waitUntilWritten();
    EXPECT_EQ(SwapLog::shared().folder(), home / "Documents");
    EXPECT_EQ(captured.lines(log::Stream::system),
              std::vector<std::string>{"[swap] reader connecting host=relay.local path=live/return-a%20b n=3"});
    const std::string build = SwapLog::compiledBuildNumber().value_or("?");
    const std::string written = readAll(home / "Documents/swap.log");
    ASSERT_GT(written.size(), 20u) << written;
    EXPECT_TRUE(std::regex_match(written.substr(0, 20), std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ")))
        << written;
    EXPECT_EQ(written.substr(20), " build=" + build + " [swap] reader connecting host=relay.local path=live/return-a%20b n=3\n");
    EXPECT_EQ(SwapLog::queue().label(), "velmora.swap.log");
}

} // namespace
} // namespace velmora
