#include "Velmora/platform/keyring/BackgroundKeyring.h"

#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/ProcessEnd.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <pthread.h>

namespace velmora {

// The worker's queue, shared with the worker thread so that a call stuck in the service
// outlives the keyring without touching freed memory.
struct BackgroundKeyring::State : std::enable_shared_from_this<State> {
    std::shared_ptr<Keyring> service;
    Clock::Duration bound;

    // Guards tasks, closing, running and ended.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool closing = false;
    bool running = false;
    bool ended = false; // the worker has left its loop: joining it waits for nothing

    // Main thread only.
    BackgroundKeyring* owner = nullptr; // null once the keyring is gone
    std::map<std::string, Lookup> known; // by account: the last answer (found, notFound, locked, failed)
    std::map<std::string, std::uint64_t> changes; // by account: writes asked, so older reads are stale
    std::map<std::string, bool> reading;
    // Writes the service refused, by account: the secret to store (none: to remove), sent
    // again when the keyring changes. Dropped by a newer write of the account.
    struct Unwritten {
        std::string label;
        std::optional<std::string> secret;
    };
    std::map<std::string, Unwritten> unwritten;
    std::set<std::string> refusalsTold; // accounts the owner heard of, until one is written
    std::uint64_t asked = 0;    // calls handed to the worker
    std::uint64_t answered = 0; // of those, the ones answered
    bool unavailable = false;

    void post(std::function<void(Keyring&)> call)
    {
        const std::uint64_t number = ++asked;
        {
            std::lock_guard lock(mutex);
            tasks.push_back([self = shared_from_this(), call = std::move(call), number] {
                call(*self->service);
                MainQueue::post([self, number] { self->answered = std::max(self->answered, number); });
            });
        }
        wake.notify_one();
        // The bound counts from the asking: a call queued behind a stuck one is late too.
        std::weak_ptr<State> weak = shared_from_this();
        MainQueue::postAfter(bound, [weak, number] {
            auto self = weak.lock();
            if (self && self->answered < number) self->giveUp("the keyring did not answer in time");
        });
    }

    void run()
    {
        pthread_setname_np(pthread_self(), "velmora.keyring");
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                running = false;
                wake.notify_all();
                wake.wait(lock, [this] { return closing || !tasks.empty(); });
                if (tasks.empty()) {
                    ended = true;
                    wake.notify_all();
                    return;
                }
                task = std::move(tasks.front());
                tasks.pop_front();
                running = true;
            }
            task();
        }
    }

    void giveUp(const std::string& why)
    {
        if (unavailable) return;
        unavailable = true;
        log::line("[Keyring] " + why + "; it is no longer asked in this run");
        std::map<std::string, std::string> secrets;
        for (const auto& [account, lookup] : known)
            if (lookup.status == Status::found) secrets[account] = lookup.secret;
        known.clear();
        if (owner && owner->onUnavailable) owner->onUnavailable(std::move(secrets));
    }

    // Sends a write of `account` (its secret, or a removal) to the service. A refusal keeps it
    // among the unwritten, unless a newer write of the account was asked meanwhile; a missing
    // service gives the keyring up.
    void write(const std::string& account, const std::string& label, std::optional<std::string> secret)
    {
        const std::uint64_t change = changes[account];
        std::weak_ptr<State> weak = shared_from_this();
        post([weak, account, label, secret, change](Keyring& service) {
            const Result<void> result = secret ? service.store(account, label, *secret) : service.remove(account);
            MainQueue::post([weak, account, label, secret, change, result] {
                auto self = weak.lock();
                if (!self || self->unavailable) return;
                const bool current = self->changes[account] == change;
                if (result.ok()) {
                    if (!current) return;
                    self->unwritten.erase(account);
                    if (self->refusalsTold.erase(account) > 0) log::line("[Keyring] " + account + " is written now");
                    return;
                }
                const auto& error = result.error();
                if (error.code == static_cast<long>(KeyringErrorCode::unavailable))
                    return self->giveUp("no keyring service answers");
                log::line("[Keyring] cannot " + std::string(secret ? "store " : "delete ") + account + ": " + error.message);
                if (!current) return; // a newer write of the account follows
                self->unwritten[account] = {label, secret};
                if (self->refusalsTold.insert(account).second && self->owner && self->owner->onWriteFailed)
                    self->owner->onWriteFailed(account, error.message);
            });
        });
    }

    // Starts a read of `account` unless one is running.
    void read(const std::string& account)
    {
        if (reading[account]) return;
        reading[account] = true;
        const std::uint64_t change = changes[account];
        std::weak_ptr<State> weak = shared_from_this();
        post([weak, account, change](Keyring& service) {
            Lookup lookup = service.load(account);
            MainQueue::post([weak, account, change, lookup = std::move(lookup)] {
                auto self = weak.lock();
                if (!self) return;
                self->reading[account] = false;
                if (self->unavailable) return;
                if (lookup.status == Status::unavailable) return self->giveUp("no keyring service answers");
                // A write asked since the read began is newer than what it found.
                if (self->changes[account] == change) self->known[account] = lookup;
                if (self->owner && self->owner->onAnswer) self->owner->onAnswer();
            });
        });
    }

    // The keyring may let us in now: refused writes go again first (so that a read after them
    // finds them), then what was answered locked or failed is read again.
    // False when there was nothing to ask again.
    bool retry()
    {
        if (unavailable) return false;
        for (const auto& [account, write] : unwritten) this->write(account, write.label, write.secret);
        std::vector<std::string> again;
        for (const auto& [account, lookup] : known)
            if (lookup.status == Status::locked || lookup.status == Status::failed) again.push_back(account);
        for (const auto& account : again) read(account);
        return !unwritten.empty() || !again.empty();
    }

    Lookup unavailableLookup() const { return {Status::unavailable, {}, "the keyring does not answer"}; }
};

BackgroundKeyring::BackgroundKeyring(std::shared_ptr<Keyring> service, Clock::Duration bound)
    : state_(std::make_shared<State>())
{
    state_->service = std::move(service);
    state_->bound = bound;
    state_->owner = this;
    worker_ = std::thread([state = state_] { state->run(); });
    // An unlocked keyring is read again, and what it refused is written again. Asked for on
    // the worker: subscribing is a round trip to the bus.
    std::weak_ptr<State> weak = state_;
    state_->post([weak](Keyring& watched) {
        watched.watch([weak] {
            MainQueue::post([weak] {
                auto self = weak.lock();
                if (self && self->retry())
                    log::line("[Keyring] the keyring changed; what it could not give or take is asked again");
            });
        });
    });
}

BackgroundKeyring::~BackgroundKeyring()
{
    state_->owner = nullptr;
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    state_->wake.notify_all();
    // Writes still queued reach the service unless it is stuck.
    state_->wake.wait_for(lock, state_->bound, [this] { return state_->ended; });
    if (state_->ended) {
        lock.unlock();
        worker_.join();
        return;
    }
    lock.unlock();
    // A call stuck in the service holds the worker: the quit does not wait for it any longer.
    // The process's end looks once more (the call may have come back meanwhile) and joins the
    // worker, or leaves it to the exit and says so.
    auto worker = std::make_shared<std::thread>(std::move(worker_));
    processEnd::add("velmora.keyring", [worker, state = state_] {
        bool ended = false;
        {
            std::lock_guard held(state->mutex);
            ended = state->ended;
        }
        if (ended) return worker->join();
        log::line("[Keyring] a call to the keyring still hangs as the app ends: its thread is left to the exit");
        worker->detach();
    });
}

bool BackgroundKeyring::isUnavailable() const { return state_->unavailable; }

Keyring::Lookup BackgroundKeyring::load(const std::string& account)
{
    State& s = *state_;
    if (s.unavailable) return s.unavailableLookup();
    const auto it = s.known.find(account);
    if (it != s.known.end()) return it->second; // a locked or failed answer stands until retry()
    s.read(account);
    return {Status::failed, {}, notAnsweredYet};
}

Result<void> BackgroundKeyring::store(const std::string& account, const std::string& label, const std::string& secret)
{
    State& s = *state_;
    if (s.unavailable) return Error{"velmora.keyring", static_cast<long>(KeyringErrorCode::unavailable), "the keyring does not answer"};
    s.known[account] = {Status::found, secret, {}};
    ++s.changes[account];
    s.unwritten.erase(account); // this write replaces a refused one
    s.write(account, label, secret);
    return {};
}

Result<void> BackgroundKeyring::remove(const std::string& account)
{
    State& s = *state_;
    if (s.unavailable) return Error{"velmora.keyring", static_cast<long>(KeyringErrorCode::unavailable), "the keyring does not answer"};
    s.known[account] = {Status::notFound, {}, {}};
    ++s.changes[account];
    s.unwritten.erase(account); // this write replaces a refused one
    s.write(account, {}, std::nullopt);
    return {};
}

void BackgroundKeyring::retry() { (void)state_->retry(); }

} // namespace velmora
