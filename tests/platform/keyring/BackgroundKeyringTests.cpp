// The keyring the app's main thread talks to: answers at once from what is known, sends the
// service's calls to a thread of its own, and gives up on a service that does not answer
// within the bound, handing over what it knew.
#include "Velmora/platform/keyring/BackgroundKeyring.h"
#include "base/MainQueue.h"

#include <gtest/gtest.h>

#include <condition_variable>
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
    int calls = 0;
    std::map<std::string, std::string> items;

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
        const auto it = items.find(account);
        if (it == items.end()) return {Status::notFound, {}, {}};
        return {Status::found, it->second, {}};
    }
    Result<void> store(const std::string& account, const std::string&, const std::string& secret) override
    {
        pass();
        std::lock_guard lock(mutex);
        items[account] = secret;
        return {};
    }
    Result<void> remove(const std::string& account) override
    {
        pass();
        std::lock_guard lock(mutex);
        items.erase(account);
        return {};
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

} // namespace
} // namespace velmora
