#include "Velmora/platform/keyring/BackgroundKeyring.h"

#include "base/Log.h"
#include "base/MainQueue.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace velmora {

// The worker's queue, shared with the detached worker thread so that a call stuck in the
// service outlives the keyring without touching freed memory.
struct BackgroundKeyring::State : std::enable_shared_from_this<State> {
    std::shared_ptr<Keyring> service;
    Clock::Duration bound;

    // Guards tasks, closing and running.
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> tasks;
    bool closing = false;
    bool running = false;

    // Main thread only.
    BackgroundKeyring* owner = nullptr; // null once the keyring is gone
    std::map<std::string, Lookup> known; // by account: found or notFound, or the last failure
    std::map<std::string, std::uint64_t> changes; // by account: writes asked, so older reads are stale
    std::map<std::string, bool> reading;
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
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex);
                running = false;
                wake.notify_all();
                wake.wait(lock, [this] { return closing || !tasks.empty(); });
                if (tasks.empty()) return;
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

    // A write's outcome, from the worker: a missing service gives the keyring up, another
    // failure is logged (the write was already answered).
    static void written(const std::weak_ptr<State>& weak, const std::string& what, const Result<void>& result)
    {
        if (result.ok()) return;
        MainQueue::post([weak, what, error = result.error()] {
            auto self = weak.lock();
            if (!self) return;
            if (error.code == static_cast<long>(KeyringErrorCode::unavailable)) return self->giveUp("no keyring service answers");
            log::line("[Keyring] cannot " + what + ": " + error.message);
        });
    }

    Lookup unavailableLookup() const { return {Status::unavailable, {}, "the keyring does not answer"}; }
};

BackgroundKeyring::BackgroundKeyring(std::shared_ptr<Keyring> service, Clock::Duration bound)
    : state_(std::make_shared<State>())
{
    state_->service = std::move(service);
    state_->bound = bound;
    state_->owner = this;
    std::thread([state = state_] { state->run(); }).detach();
}

BackgroundKeyring::~BackgroundKeyring()
{
    state_->owner = nullptr;
    std::unique_lock lock(state_->mutex);
    state_->closing = true;
    state_->wake.notify_all();
    // Writes still queued reach the service unless it is stuck; a stuck call is left behind.
    state_->wake.wait_for(lock, state_->bound, [this] { return state_->tasks.empty() && !state_->running; });
}

bool BackgroundKeyring::isUnavailable() const { return state_->unavailable; }

Keyring::Lookup BackgroundKeyring::load(const std::string& account)
{
    State& s = *state_;
    if (s.unavailable) return s.unavailableLookup();
    const auto it = s.known.find(account);
    const bool settled = it != s.known.end() && (it->second.status == Status::found || it->second.status == Status::notFound);
    if (settled) return it->second;
    // Unknown, or last read locked or failed: (re)read in the background.
    if (!s.reading[account]) {
        s.reading[account] = true;
        const std::uint64_t change = s.changes[account];
        std::weak_ptr<State> weak = state_;
        s.post([weak, account, change](Keyring& service) {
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
    if (it != s.known.end()) return it->second; // the last failure, until the new answer
    return {Status::failed, {}, notAnsweredYet};
}

Result<void> BackgroundKeyring::store(const std::string& account, const std::string& label, const std::string& secret)
{
    State& s = *state_;
    if (s.unavailable) return Error{"velmora.keyring", static_cast<long>(KeyringErrorCode::unavailable), "the keyring does not answer"};
    s.known[account] = {Status::found, secret, {}};
    ++s.changes[account];
    std::weak_ptr<State> weak = state_;
    s.post([weak, account, label, secret](Keyring& service) {
        State::written(weak, "store " + account, service.store(account, label, secret));
    });
    return {};
}

Result<void> BackgroundKeyring::remove(const std::string& account)
{
    State& s = *state_;
    if (s.unavailable) return Error{"velmora.keyring", static_cast<long>(KeyringErrorCode::unavailable), "the keyring does not answer"};
    s.known[account] = {Status::notFound, {}, {}};
    ++s.changes[account];
    std::weak_ptr<State> weak = state_;
    s.post([weak, account](Keyring& service) { State::written(weak, "delete " + account, service.remove(account)); });
    return {};
}

} // namespace velmora
