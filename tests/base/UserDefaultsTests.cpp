#include "base/UserDefaults.h"

#include "base/MainQueue.h"

#include "tests/support/LogCapture.h"
#include "tests/support/SettingsLockHolder.h"
#include "tests/support/TemporaryDirectory.h"

#include <gtest/gtest.h>

#include <optional>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <csignal>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using test::TemporaryDirectory;

nlohmann::json parseFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    return nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
}

// Waits for a child and returns its exit status (-1 when it did not exit normally).
int waitChild(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Reads one byte from `fd`, waiting at most until `deadline`; false on timeout or end of file.
bool readByte(int fd, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        char c;
        return ::read(fd, &c, 1) == 1;
    }
}

// Names and sizes of the temporary files beside the settings file.
std::map<std::string, std::uintmax_t> temporaryFiles(const fs::path& dir)
{
    std::map<std::string, std::uintmax_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("defaults.json.tmp", 0) == 0) out[name] = e.file_size(ec);
    }
    return out;
}

// The typed getters read what other programs may have stored with a different type.
// Without HOME and XDG_CONFIG_HOME the store fell back to /tmp/velmora, where another user's
// planted link turned this user's writes onto a file of theirs.
TEST(UserDefaults, TheStandardStoreLivesOnlyInTheUsersOwnFolder)
{
    struct Case {
        const char* xdg;
        const char* home;
        std::optional<std::string> path; // none: refused
    };
    const Case cases[] = {
        {"/x/config", "/h", "/x/config/velmora/defaults.json"},
        {nullptr, "/h", "/h/.config/velmora/defaults.json"},
        {"relative", "/h", "/h/.config/velmora/defaults.json"},
        {nullptr, nullptr, std::nullopt},
        {"", "", std::nullopt},
        {"relative", "also-relative", std::nullopt},
    };
    auto saved = [](const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    auto put = [](const char* name, const std::optional<std::string>& value) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    };
    const auto file = saved("VELMORA_DEFAULTS_FILE"), xdg = saved("XDG_CONFIG_HOME"), home = saved("HOME");
    ::unsetenv("VELMORA_DEFAULTS_FILE");
    for (const auto& c : cases) {
        put("XDG_CONFIG_HOME", c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
        put("HOME", c.home ? std::optional<std::string>(c.home) : std::nullopt);
        const auto path = UserDefaults::standardPath();
        SCOPED_TRACE(std::string(c.xdg ? c.xdg : "(unset)") + " " + (c.home ? c.home : "(unset)"));
        if (c.path) {
            ASSERT_TRUE(path) << path.error().message;
            EXPECT_EQ(path->string(), *c.path);
        } else {
            ASSERT_FALSE(path) << path->string();
            EXPECT_EQ(path.error().message,
                      "Neither HOME nor XDG_CONFIG_HOME is set: there is no private folder for the settings.");
        }
    }
    put("VELMORA_DEFAULTS_FILE", file);
    put("XDG_CONFIG_HOME", xdg);
    put("HOME", home);
}

TEST(UserDefaults, TypedGettersTolerateOtherTypes)
{
    TemporaryDirectory dir;
    UserDefaults defaults(dir / "defaults.json");
    struct Case {
        const char* key;
        nlohmann::json value; // null: absent
        bool asBool;
        std::int64_t asInteger;
        double asDouble;
        std::optional<std::string> asString;
    };
    const Case cases[] = {
        {"absent", nullptr, false, 0, 0.0, std::nullopt},
        {"true", true, true, 1, 1.0, std::nullopt},
        {"zero", 0, false, 0, 0.0, std::nullopt},
        {"fraction", 2.75, true, 2, 2.75, std::nullopt},
        {"negative", -3, true, -3, -3.0, std::nullopt},
        {"text", "yes", false, 0, 0.0, "yes"},
        {"list", nlohmann::json::array({1}), false, 0, 0.0, std::nullopt},
        // Beyond the integer range: saturated, not undefined (double) or wrapped (unsigned).
        {"huge", 1e300, true, INT64_MAX, 1e300, std::nullopt},
        {"hugeNegative", -1e300, true, INT64_MIN, -1e300, std::nullopt},
        {"unsignedMax", UINT64_MAX, true, INT64_MAX, 0x1p64, std::nullopt},
    };
    for (const auto& c : cases) {
        if (!c.value.is_null()) {
            ASSERT_TRUE(defaults.set(c.key, c.value));
        }
    }
    UserDefaults reader(dir / "defaults.json");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(reader.boolForKey(c.key), c.asBool);
        EXPECT_EQ(reader.integerForKey(c.key), c.asInteger);
        EXPECT_EQ(reader.doubleForKey(c.key), c.asDouble);
        EXPECT_EQ(reader.stringForKey(c.key), c.asString);
    }
}

// A store that cannot be written says so, and keeps the value for this process.
TEST(UserDefaults, UnwritableStoreKeepsValueInMemory)
{
    TemporaryDirectory dir;
    std::ofstream(dir / "blocker") << "";
    test::LogCapture captured;
    UserDefaults defaults(dir / "blocker" / "defaults.json");
    EXPECT_FALSE(defaults.set("k", 5));
    EXPECT_EQ(defaults.integerForKey("k"), 5);
    EXPECT_EQ(captured.lines(log::Stream::err).size(), 1u);
}

// A later change by another instance (another program) is seen by the next read, even when
// writes follow each other within the file system's time-stamp granularity and keep the size.
TEST(UserDefaults, ReadsSeeEveryWriteOfAnotherInstance)
{
    TemporaryDirectory dir;
    UserDefaults writer(dir / "defaults.json");
    UserDefaults reader(dir / "defaults.json");
    // Two writes between reads: file systems hand the freed inode of one write to the next.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(writer.set("n", 9 - i % 10));
        ASSERT_TRUE(writer.set("n", i % 10));
        ASSERT_EQ(reader.integerForKey("n"), i % 10) << "write " << i;
    }
    ASSERT_TRUE(writer.removeObject("n"));
    EXPECT_FALSE(reader.object("n").has_value());
}

// Another process's write is seen by the next read in this one.
TEST(UserDefaults, ReadsSeeAnotherProcesssWrite)
{
    TemporaryDirectory dir;
    UserDefaults defaults(dir / "defaults.json");
    ASSERT_TRUE(defaults.set("mine", "parent"));
    EXPECT_FALSE(defaults.object("theirs").has_value());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        UserDefaults child(dir / "defaults.json");
        ::_exit(child.set("theirs", "child") ? 0 : 1);
    }
    ASSERT_EQ(waitChild(pid), 0);
    EXPECT_EQ(defaults.stringForKey("theirs"), "child");
    EXPECT_EQ(defaults.stringForKey("mine"), "parent");
}

// Programs setting different keys of one file at the same time lose none of them.
TEST(UserDefaults, ConcurrentProcessesLoseNoKey)
{
    TemporaryDirectory dir;
    constexpr int kChildren = 4;
    constexpr int kKeys = 60;
    std::vector<pid_t> children;
    for (int c = 0; c < kChildren; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            UserDefaults mine(dir / "defaults.json");
            bool ok = true;
            for (int k = 0; k < kKeys; ++k) ok = mine.set("c" + std::to_string(c) + "k" + std::to_string(k), k) && ok;
            ::_exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) EXPECT_EQ(waitChild(pid), 0);
    const auto stored = parseFile(dir / "defaults.json");
    ASSERT_TRUE(stored.is_object());
    EXPECT_EQ(stored.size(), static_cast<size_t>(kChildren * kKeys));
    UserDefaults reader(dir / "defaults.json");
    for (int c = 0; c < kChildren; ++c)
        for (int k = 0; k < kKeys; ++k) EXPECT_EQ(reader.integerForKey("c" + std::to_string(c) + "k" + std::to_string(k)), k);
}

// A program killed while writing a large value leaves the old or the new object, never a torn
// file, and no litter of temporary files.
TEST(UserDefaults, CrashMidWriteLeavesOldOrNewObject)
{
    TemporaryDirectory dir;
    const fs::path file = dir / "defaults.json";
    constexpr size_t kBig = 1 << 20;
    {
        UserDefaults seed(file);
        ASSERT_TRUE(seed.set("keep", "old"));
        ASSERT_TRUE(seed.set("big", std::string(kBig, 'a')));
    }
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        // Each round has its own bound: a sanitizer build on a busy machine writes slowly.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ready[0]);
            UserDefaults child(file);
            for (int i = 0;; ++i) {
                child.set("big", std::string(kBig, static_cast<char>('b' + i % 20)));
                if (::write(ready[1], "w", 1) != 1) ::_exit(2);
            }
        }
        ::close(ready[1]);
        // Let a few writes complete, then kill it as soon as its next temporary file changes:
        // inside a write.
        for (int w = 0; w <= round % 3; ++w) ASSERT_TRUE(readByte(ready[0], deadline)) << "child made no progress";
        const auto before = temporaryFiles(dir.path());
        while (temporaryFiles(dir.path()) == before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        ::kill(pid, SIGKILL);
        waitChild(pid);
        ::close(ready[0]);

        const auto stored = parseFile(file);
        ASSERT_TRUE(stored.is_object()) << "torn file";
        EXPECT_EQ(stored.value("keep", ""), "old");
        const std::string big = stored.value("big", "");
        ASSERT_EQ(big.size(), kBig);
        EXPECT_EQ(big.find_first_not_of(big[0]), std::string::npos) << "value mixes two writes";
    }
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir.path())) {
        (void)e;
        ++entries;
    }
    EXPECT_LE(entries, 3u) << "the file, its lock and at most one temporary file";
}

// Threads of one process setting different keys through separate instances lose none either.
TEST(UserDefaults, ConcurrentInstancesInOneProcessLoseNoKey)
{
    TemporaryDirectory dir;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            UserDefaults mine(dir / "defaults.json");
            for (int k = 0; k < 40; ++k) mine.set("t" + std::to_string(t) + "k" + std::to_string(k), true);
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(parseFile(dir / "defaults.json").size(), 160u);
}

// Holds the store's file lock, as another program in the middle of a write does.
class HeldFileLock {
public:
    explicit HeldFileLock(const fs::path& file) : fd_(::open((file.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600))
    {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~HeldFileLock() { release(); }
    void release()
    {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// The fault: every keystroke in a name field wrote the file on the GUI thread, waiting on the
// file lock and an fsync. Written behind, a burst of changes returns at once even while
// another program holds the lock, reads see them, and the file gets the last of them.
TEST(UserDefaults, WritesBehindReturnAtOnceAndReachTheFile)
{
    TemporaryDirectory dir;
    const fs::path file = dir / "defaults.json";
    std::ofstream(file) << R"({"other": "kept"})";
    UserDefaults defaults(file);
    defaults.setWritesBehind(true);
    HeldFileLock held(file);
    auto typing = std::async(std::launch::async, [&] {
        std::string name;
        for (int i = 0; i < 200; ++i) {
            name += char('a' + i % 26);
            if (!defaults.set("name", name)) return false;
        }
        return defaults.removeObject("gone");
    });
    ASSERT_EQ(typing.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a set waited on the file lock";
    ASSERT_TRUE(typing.get());
    EXPECT_EQ(defaults.stringForKey("name")->size(), 200u);
    EXPECT_EQ(defaults.stringForKey("other"), "kept");
    EXPECT_FALSE(parseFile(file).contains("name")) << "written while another program held the lock";

    held.release();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!parseFile(file).contains("name") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto written = parseFile(file);
    ASSERT_TRUE(written.contains("name"));
    EXPECT_EQ(written["name"].get<std::string>().size(), 200u);
    EXPECT_EQ(written["other"], "kept");
}

// Whether a thread waits for the flock on the store's lock file: /proc/locks lists a waiter
// with "->" and the file's inode.
bool lockHasWaiter(const fs::path& file)
{
    struct stat st {};
    if (::stat((file.string() + ".lock").c_str(), &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);)
        if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos) return true;
    return false;
}

// The fault: valueOrInsert waited for the file lock and wrote the file on the calling thread,
// so a GUI asking for the install id while another program wrote the settings stood still.
// Asked without waiting, the call returns at once, reads and sets go on while the store's
// queue waits for the lock, the answer comes on the main queue, and two programs' stores (a
// with this process's change still pending) still agree on one value. A value already in the
// file is answered while the lock is held.
TEST(UserDefaults, ValueOrInsertWithoutWaitingAgreesOnOneValue)
{
    TemporaryDirectory dir;
    const fs::path file = dir / "defaults.json";
    std::ofstream(file) << R"({"other": "kept"})";
    UserDefaults a(file), b(file);
    a.setWritesBehind(true);
    ASSERT_TRUE(a.set("pending", 1));
    const auto keep = [](const nlohmann::json& v) { return v.is_string(); };
    std::atomic<int> made{0};
    std::optional<nlohmann::json> answerA, answerB;
    {
        test::SettingsLockHolder held(file);
        ASSERT_TRUE(held.locked());
        a.valueOrInsert("id", keep, [&] { ++made; return nlohmann::json("A"); }, [&](nlohmann::json v) { answerA = v; });
        b.valueOrInsert("id", keep, [&] { ++made; return nlohmann::json("B"); }, [&](nlohmann::json v) { answerB = v; });
        ASSERT_FALSE(held.gaveUp()) << "valueOrInsert waited for the file lock";

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!lockHasWaiter(file) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(lockHasWaiter(file)) << "no queue waits for the lock";
        EXPECT_EQ(a.stringForKey("other"), "kept");
        EXPECT_TRUE(a.set("name", "typed"));
        ASSERT_FALSE(held.gaveUp()) << "a read or a set waited while the queue waited for the file lock";
        MainQueue::drain();
        EXPECT_FALSE(answerA || answerB) << "answered before the file decided";
        EXPECT_EQ(made.load(), 0);
    }
    ASSERT_TRUE(MainQueue::runUntil([&] { return answerA && answerB; }, std::chrono::seconds(20)));
    EXPECT_EQ(*answerA, *answerB);
    EXPECT_EQ(made.load(), 1);
    ASSERT_TRUE(a.flush());
    const auto written = parseFile(file);
    EXPECT_EQ(written["id"], *answerA);
    EXPECT_EQ(written["pending"], 1);
    EXPECT_EQ(written["name"], "typed");
    EXPECT_EQ(written["other"], "kept");

    test::SettingsLockHolder heldAgain(file);
    std::optional<nlohmann::json> again;
    b.valueOrInsert("id", keep, [] { return nlohmann::json("C"); }, [&](nlohmann::json v) { again = v; });
    EXPECT_TRUE(MainQueue::runUntil([&] { return again.has_value(); }, std::chrono::seconds(20)));
    EXPECT_FALSE(heldAgain.gaveUp()) << "a value already in the file waited for the lock";
    EXPECT_EQ(again, answerA);
}

// Pending changes survive another program's write (both keys end in the file), a flush, and
// the store's end before its queue got to them.
TEST(UserDefaults, PendingChangesSurviveOtherWritesAndTheEnd)
{
    TemporaryDirectory dir;
    const fs::path file = dir / "defaults.json";
    {
        UserDefaults defaults(file);
        defaults.setWritesBehind(true);
        HeldFileLock held(file); // keeps the queue from writing before the other program
        ASSERT_TRUE(defaults.set("mine", 1));
        held.release();
        UserDefaults other(file);
        ASSERT_TRUE(other.set("theirs", 2));
        EXPECT_EQ(defaults.integerForKey("mine"), 1) << "a reload lost a pending change";
        EXPECT_EQ(defaults.integerForKey("theirs"), 2);
        ASSERT_TRUE(defaults.flush());
        EXPECT_EQ(parseFile(file), (nlohmann::json{{"mine", 1}, {"theirs", 2}}));
        ASSERT_TRUE(defaults.set("last", "at exit")); // the destructor writes it
    }
    EXPECT_EQ(parseFile(file), (nlohmann::json{{"mine", 1}, {"theirs", 2}, {"last", "at exit"}}));
}

// A change written behind stays what this process reads while its write waits for the file's
// lock, even when another program replaced the file meanwhile (the read reloads it). The pause
// only lets the write start: were it not started yet, the test would pass without testing.
TEST(UserDefaults, AChangeOnItsWayToTheFileIsReadWhileTheFileChangesUnderIt)
{
    TemporaryDirectory dir;
    const fs::path file = dir / "defaults.json";
    UserDefaults defaults(file);
    defaults.setWritesBehind(true);
    HeldFileLock held(file); // the write behind waits on it
    ASSERT_TRUE(defaults.set("mine", 1));
    std::this_thread::sleep_for(UserDefaults::writeBehindDelay * 4);
    {
        std::ofstream out(file.string() + ".other");
        out << R"({"theirs": 2})";
    }
    fs::rename(file.string() + ".other", file); // another program, ignoring the lock
    EXPECT_EQ(defaults.integerForKey("mine"), 1) << "a change on its way to the file read as unset";
    EXPECT_EQ(defaults.integerForKey("theirs"), 2);
    held.release();
    ASSERT_TRUE(defaults.flush());
    EXPECT_EQ(parseFile(file), (nlohmann::json{{"mine", 1}, {"theirs", 2}}));
}

// A store that cannot be written keeps changes made behind in memory, says so, and tries again.
TEST(UserDefaults, UnwritableStoreWritingBehindKeepsValueInMemory)
{
    TemporaryDirectory dir;
    std::ofstream(dir / "blocker") << "";
    test::LogCapture captured;
    UserDefaults defaults(dir / "blocker" / "defaults.json");
    defaults.setWritesBehind(true);
    EXPECT_TRUE(defaults.set("k", 5));
    EXPECT_FALSE(defaults.flush());
    EXPECT_EQ(defaults.integerForKey("k"), 5);
    EXPECT_FALSE(captured.lines(log::Stream::err).empty());
}

// The program of the next test: run in a process of its own (the shared store is made once
// per process, and this one's may already be in use), it sets a key and exits at once.
TEST(UserDefaults, SharedStoreWritingBehindChild)
{
    if (!std::getenv("VELMORA_TEST_WRITE_BEHIND_CHILD")) GTEST_SKIP() << "run by SharedStoreWritingBehindIsFlushedAtExit";
    UserDefaults::standard().setWritesBehind(true);
    UserDefaults::standard().set("velmora.typedName", "Studio B");
    std::exit(0);
}

// A program that made the shared store write behind and exits at once (the app quitting
// right after a keystroke) leaves the change in the file.
TEST(UserDefaults, SharedStoreWritingBehindIsFlushedAtExit)
{
    TemporaryDirectory dir;
    const fs::path file = dir / "defaults.json";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("VELMORA_DEFAULTS_FILE", file.c_str(), 1);
        ::setenv("VELMORA_TEST_WRITE_BEHIND_CHILD", "1", 1);
        ::execl("/proc/self/exe", "UserDefaultsTests", "--gtest_filter=UserDefaults.SharedStoreWritingBehindChild", nullptr);
        ::_exit(127);
    }
    ASSERT_EQ(waitChild(child), 0);
    const auto written = parseFile(file);
    ASSERT_TRUE(written.is_object());
    EXPECT_EQ(written.value("velmora.typedName", ""), "Studio B");
}

} // namespace
} // namespace velmora
