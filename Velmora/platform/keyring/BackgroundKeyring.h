// The desktop's keyring for a caller that must not wait on it (the app's main thread): every
// call to the keyring service runs on a worker thread of its own, and the caller is answered
// at once from what is known.
//
// - load() answers from what an earlier read or write made known; the first load of an
//   account starts a read and answers `failed` ("not answered yet"), and onAnswer tells the
//   owner to read again. A read the service answered locked or failed is an answer too: it
//   is not asked again until the keyring changes (the service says one was unlocked) or
//   retry() is called, so a locked keyring is read once, not in a loop.
// - store() and remove() are written behind: known at once, sent to the service in order.
//   A write the service refuses (locked, or an error) stays known here, onWriteFailed tells
//   the owner, and it is sent again when the keyring changes or on retry().
// - A call the service has not answered within `bound` (a frozen or stuck daemon), or an
//   answer that no service runs, makes the keyring unavailable for the rest of the run: from
//   then on every call answers `unavailable`, and onUnavailable hands over the secrets known
//   so far (written behind or read), so the owner keeps them in memory.
//
// Threads: main thread only (calls and callbacks); the service's calls run on a worker thread
// of the keyring's own. Destruction waits up to `bound` for writes still queued and joins the
// worker; a call stuck past that is left behind rather than hang the quit, and the process's
// end (ProcessEnd.h) joins its thread if it came back by then, else leaves it to the exit.
#pragma once
#include "Velmora/platform/keyring/Keyring.h"
#include "base/Clock.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

namespace velmora {

class BackgroundKeyring final : public Keyring {
public:
    static constexpr std::chrono::seconds defaultBound{5};
    static constexpr const char* notAnsweredYet = "the keyring has not answered yet";

    explicit BackgroundKeyring(std::shared_ptr<Keyring> service, Clock::Duration bound = defaultBound);
    ~BackgroundKeyring() override;
    BackgroundKeyring(const BackgroundKeyring&) = delete;
    BackgroundKeyring& operator=(const BackgroundKeyring&) = delete;

    Lookup load(const std::string& account) override;
    Result<void> store(const std::string& account, const std::string& label, const std::string& secret) override;
    Result<void> remove(const std::string& account) override;
    /// Reads again what was answered locked or failed, and sends the refused writes again.
    void retry() override;

    /// A read started by load() has been answered: a new load() sees the answer.
    std::function<void()> onAnswer;
    /// Once, when the keyring became unavailable: the secrets known by account.
    std::function<void(std::map<std::string, std::string> secrets)> onUnavailable;
    /// A write the service refused (`problem`: its text); the secret stays known here and
    /// is written again later. Once per refusal.
    std::function<void(const std::string& account, const std::string& problem)> onWriteFailed;
    bool isUnavailable() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread worker_;
};

} // namespace velmora
