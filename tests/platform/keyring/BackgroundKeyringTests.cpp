// The keyring the app's main thread talks to: answers at once from what is known, sends the
// service's calls to a thread of its own, and gives up on a service that does not answer
// within the bound, handing over what it knew.
#include "Velmora/platform/keyring/BackgroundKeyring.h"
#include "Velmora/sessions/DeviceRecordStore.h"
#include "Velmora/sessions/DeviceSession.h"
#include "base/MainQueue.h"
#include "base/ProcessEnd.h"
#include "base/ThreadsAtExit.h"
#include "tests/support/ThreadsAtExit.h"
#include "base/UserDefaults.h"
#include "tests/sessions/ScriptedWebSession.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TemporaryDirectory.h"
#include "tests/support/WaitUntil.h"
#include "tests/support/clock/TestClock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>

namespace velmora {
namespace {

using Status = Keyring::Status;
using namespace std::chrono_literals;

// A service whose calls wait while the test holds them (a frozen daemon), with items in
// memory. Shared with the worker thread, which may still be inside a call after the test.
struct HeldService final : Keyring {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool locked = false; // items are there but cannot be read or written
    int calls = 0;
    int loads = 0;
    std::map<std::string, std::string> items;
    std::function<void()> watcher; // told when the service says a keyring changed

    void pass()
    {
        std::unique_lock lock(mutex);
        ++calls;
        changed.notify_all();
        changed.wait(lock, [this] { return !held; });
    }
    void hold(bool on)
    {
        {
            std::lock_guard lock(mutex);
            held = on;
        }
        changed.notify_all();
    }
    Lookup load(const std::string& account) override
    {
        pass();
        std::lock_guard lock(mutex);
        ++loads;
        const auto it = items.find(account);
        if (it == items.end()) return {Status::notFound, {}, {}};
        if (locked) return {Status::locked, {}, "the keyring is locked"};
        return {Status::found, it->second, {}};
    }
    Result<void> store(const std::string& account, const std::string&, const std::string& secret) override
    {
        pass();
        std::lock_guard lock(mutex);
        if (locked) return Error{"velmora.keyring", static_cast<long>(KeyringErrorCode::locked), "the keyring is locked"};
        items[account] = secret;
        return {};
    }
    Result<void> remove(const std::string& account) override
    {
        pass();
        std::lock_guard lock(mutex);
        if (locked) return Error{"velmora.keyring", static_cast<long>(KeyringErrorCode::locked), "the keyring is locked"};
        items.erase(account);
        return {};
    }
    void watch(std::function<void()> callback) override
    {
        std::lock_guard lock(mutex);
        watcher = std::move(callback);
    }
    // The service says a keyring changed; false when nobody watches.
    bool signalChange()
    {
        std::function<void()> callback;
        {
            std::lock_guard lock(mutex);
            callback = watcher;
        }
        if (callback) callback();
        return static_cast<bool>(callback);
    }

    void setLocked(bool on)
    {
        std::lock_guard lock(mutex);
        locked = on;
    }
    int loadCount()
    {
        std::lock_guard lock(mutex);
        return loads;
    }
    std::map<std::string, std::string> stored()
    {
        std::lock_guard lock(mutex);
        return items;
    }
};

TEST(BackgroundKeyring, AnswersAtOnceAndReadsInTheBackground)
{
    auto service = std::make_shared<HeldService>();
    service->items["a"] = "stored";
    service->hold(true);
    BackgroundKeyring keyring(service, 60s);
    int answers = 0;
    keyring.onAnswer = [&] { ++answers; };

    // First ask: not known yet, read behind.
    auto first = keyring.load("a");
    EXPECT_EQ(first.status, Status::failed);
    EXPECT_EQ(first.problem, BackgroundKeyring::notAnsweredYet);
    // Written behind while the service is held: known at once.
    ASSERT_TRUE(keyring.store("b", "label", "new").ok());
    EXPECT_EQ(keyring.load("b").secret, "new");
    EXPECT_EQ(answers, 0);

    service->hold(false);
    ASSERT_TRUE(MainQueue::runUntil([&] { return answers == 1; }, 30s));
    const auto found = keyring.load("a");
    EXPECT_EQ(found.status, Status::found);
    EXPECT_EQ(found.secret, "stored");
    ASSERT_TRUE(keyring.remove("a").ok());
    EXPECT_EQ(keyring.load("a").status, Status::notFound);
    ASSERT_TRUE(MainQueue::runUntil(
        [&] {
            std::lock_guard lock(service->mutex);
            return service->items == std::map<std::string, std::string>{{"b", "new"}};
        },
        30s));
    EXPECT_FALSE(keyring.isUnavailable());
}

// A read that began before a write answers with what the service had then: the write wins.
TEST(BackgroundKeyring, AWriteAskedDuringAReadIsNotUndoneByIt)
{
    auto service = std::make_shared<HeldService>();
    service->items["a"] = "old";
    service->hold(true);
    BackgroundKeyring keyring(service, 60s);
    int answers = 0;
    keyring.onAnswer = [&] { ++answers; };
    EXPECT_EQ(keyring.load("a").status, Status::failed);
    ASSERT_TRUE(keyring.store("a", "label", "newer").ok());
    service->hold(false);
    ASSERT_TRUE(MainQueue::runUntil([&] { return answers == 1; }, 30s));
    EXPECT_EQ(keyring.load("a").secret, "newer");
}

// The fault: with the keyring daemon frozen, every call waited on the main thread. Now the
// calls return at once, and once the bound passes the keyring is given up for the run: what
// it knew is handed over, and every call answers unavailable.
TEST(BackgroundKeyring, AFrozenServiceIsGivenUpAfterTheBound)
{
    auto service = std::make_shared<HeldService>();
    service->hold(true);
    std::optional<std::map<std::string, std::string>> handedOver;
    {
        BackgroundKeyring keyring(service, 200ms);
        keyring.onUnavailable = [&](std::map<std::string, std::string> secrets) { handedOver = std::move(secrets); };
        EXPECT_EQ(keyring.load("record").status, Status::failed);
        ASSERT_TRUE(keyring.store("closures", "label", "[1]").ok());
        ASSERT_TRUE(MainQueue::runUntil([&] { return handedOver.has_value(); }, 30s));
        EXPECT_EQ(*handedOver, (std::map<std::string, std::string>{{"closures", "[1]"}}));
        EXPECT_TRUE(keyring.isUnavailable());
        EXPECT_EQ(keyring.load("record").status, Status::unavailable);
        EXPECT_EQ(keyring.load("closures").status, Status::unavailable);
        const auto stored = keyring.store("record", "label", "x");
        ASSERT_FALSE(stored.ok());
        EXPECT_EQ(stored.error().code, static_cast<long>(KeyringErrorCode::unavailable));
    } // the end does not wait on the stuck call beyond the bound
    service->hold(false); // the stuck call returns into a keyring that is gone
    MainQueue::runUntil([] { return false; }, 100ms);
}

bool keyringThreadRuns()
{
    const auto names = otherThreads();
    return std::find(names.begin(), names.end(), "velmora.keyring") != names.end();
}

// The keyring's worker thread is owned, not detached: the keyring's end joins it once the
// service has answered what was queued; a call stuck past the bound is left to the process's
// end, which joins the thread if the call came back by then and otherwise does not wait (the
// quit goes on) but says the thread is left. Each case ends the process's workers in a child.
TEST(BackgroundKeyringDeathTest, ItsWorkerIsJoinedByItsEndOrByTheProcesssEnd)
{
    enum class Call { answered, backBeforeTheProcessEnds, stuckAtTheProcessEnd };
    for (const Call call : {Call::answered, Call::backBeforeTheProcessEnds, Call::stuckAtTheProcessEnd}) {
        SCOPED_TRACE(static_cast<int>(call));
        EXPECT_EXIT(
            {
                const auto check = [](bool holds, const char* what) {
                    if (holds) return;
                    std::fprintf(stderr, "failed: %s\n", what);
                    std::_Exit(1);
                };
                test::LogCapture logs;
                auto service = std::make_shared<HeldService>();
                service->hold(call != Call::answered);
                {
                    BackgroundKeyring keyring(service, 200ms);
                    check(keyring.store("closures", "label", "[1]").ok(), "the write is taken");
                    check(test::waitUntil([&] {
                        std::lock_guard lock(service->mutex);
                        return service->calls > 0;
                    }), "the write reached the service");
                    check(keyringThreadRuns(), "the keyring's worker runs");
                }
                // Answered: joined before the keyring's end returned, so gone at once.
                check(call == Call::answered ? test::threadGone("velmora.keyring") : keyringThreadRuns(),
                      "the worker is joined at the keyring's end");
                if (call == Call::backBeforeTheProcessEnds) {
                    service->hold(false);
                    check(test::waitUntil([] { return !keyringThreadRuns(); }), "the call came back");
                }
                processEnd::runAll();
                check(call == Call::stuckAtTheProcessEnd ? keyringThreadRuns() : test::threadGone("velmora.keyring"),
                      "only a stuck call's thread is left");
                check((logs.count("its thread is left to the exit") == 1) == (call == Call::stuckAtTheProcessEnd),
                      "a thread left is told");
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

// The fault: an item in a locked keyring at start sent the app into an endless loop (each
// locked answer started a new read, and the session answered each by loading again: tens of
// thousands of reads a second). The session over the real background keyring reads the
// locked item once, tells the user once, and reads it again when the keyring is unlocked.
TEST(BackgroundKeyring, ALockedKeyringIsReadOnceThenAgainWhenUnlocked)
{
    auto service = std::make_shared<HeldService>();
    RedeemedDeviceRecord left;
    left.deviceToken = "left-open";
    left.tenant = "acme";
    left.code = "123456";
    left.sharing = CameraShareIdentity{CameraSessionMode::openShare, CameraSessionRole::source, "123456", "https://web/s"};
    {
        test::TemporaryDirectory dir;
        UserDefaults defaults{dir.path() / "defaults.json"};
        BackgroundKeyring keyring(service, 60s);
        DeviceRecordStore store(keyring);
        ASSERT_TRUE(store.saveDeviceRecord(left).ok());
        ASSERT_TRUE(MainQueue::runUntil([&] { return service->stored().size() == 1; }, 30s));
    }
    service->setLocked(true);

    test::TemporaryDirectory dir;
    UserDefaults defaults{dir.path() / "defaults.json"};
    BackgroundKeyring keyring(service, 60s);
    DeviceRecordStore store(keyring);
    std::vector<std::string> notices;
    store.onNotice = [&](const std::string& text) { notices.push_back(text); };
    DeviceSession::Dependencies d;
    d.store = &store;
    d.defaults = &defaults;
    test::ScriptedWebSession web; // the share's end is asked of no real service
    TestClock clock;
    d.makeClient = [&] { return CameraShareClient(web, "https://web.example.com", defaults, clock); };
    d.clock = &clock;
    d.webHost = "web.example.com";
    DeviceSession session(d);
    keyring.onAnswer = [&] { session.keyringAnswered(); };
    ASSERT_TRUE(MainQueue::runUntil([&] { return !notices.empty(); }, 30s));
    // Each item asked once (the list of shares to close, absent, and so its earlier account,
    // absent too; the record, locked); a loop would be asking again and again by now.
    EXPECT_FALSE(MainQueue::runUntil([&] { return service->loadCount() > 3; }, 500ms))
        << service->loadCount() << " reads of a locked keyring";
    EXPECT_EQ(notices, std::vector<std::string>{DeviceRecordStore::lockedNotice});
    EXPECT_TRUE(session.pendingCallClosures().empty());

    // Unlocked: the service says so, the record is read and its open share is to be closed.
    service->setLocked(false);
    ASSERT_TRUE(service->signalChange()) << "the keyring watches the service";
    ASSERT_TRUE(MainQueue::runUntil([&] { return session.pendingCallClosures().count("left-open") == 1; }, 30s));
    EXPECT_EQ(notices.size(), 1u);
    keyring.onAnswer = nullptr;
}

// The fault: a write the keyring refused (locked) was reported as done and only logged, so a
// live share's token believed saved was in no keyring. It stays known, the owner is told once,
// and the newest secret is written when the keyring changes or the user asks again.
TEST(BackgroundKeyring, ARefusedWriteIsKeptToldAndWrittenAgain)
{
    enum class Again { keyringChanged, userAsked };
    for (const Again again : {Again::keyringChanged, Again::userAsked}) {
        SCOPED_TRACE(again == Again::keyringChanged ? "keyring changed" : "user asked");
        auto service = std::make_shared<HeldService>();
        service->setLocked(true);
        BackgroundKeyring keyring(service, 60s);
        std::vector<std::string> refused;
        keyring.onWriteFailed = [&](const std::string& account, const std::string&) { refused.push_back(account); };
        ASSERT_TRUE(keyring.store("token", "label", "first").ok());
        ASSERT_TRUE(MainQueue::runUntil([&] { return !refused.empty(); }, 30s));
        EXPECT_EQ(keyring.load("token").secret, "first") << "kept in memory";
        ASSERT_TRUE(keyring.store("token", "label", "second").ok());
        ASSERT_TRUE(keyring.remove("closures").ok());
        ASSERT_TRUE(MainQueue::runUntil([&] { return refused.size() == 2; }, 30s));
        EXPECT_EQ(refused, (std::vector<std::string>{"token", "closures"})) << "told once per account";

        {
            std::lock_guard lock(service->mutex);
            service->items["closures"] = "[old]";
        }
        service->setLocked(false);
        if (again == Again::keyringChanged) ASSERT_TRUE(service->signalChange());
        else keyring.retry();
        ASSERT_TRUE(MainQueue::runUntil(
            [&] { return service->stored() == std::map<std::string, std::string>{{"token", "second"}}; }, 30s))
            << "the newest secret is written, the removal done";
        EXPECT_EQ(refused.size(), 2u);
    }
}

} // namespace
} // namespace velmora
