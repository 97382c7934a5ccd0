// A store of small secrets by account name: the desktop's keyring. The session record with
// the device token lives here, never in a plain file.
//
// Every call is synchronous (a round trip to the keyring service) and may be made from any
// thread; the callers make them on the main thread.
#pragma once
#include "base/Error.h"

#include <functional>
#include <string>

namespace velmora {

class Keyring {
public:
    enum class Status {
        found,
        notFound,
        locked,      // an item exists, but the keyring holding it is locked
        unavailable, // no keyring service answers
        failed,      // the service answered with an error
    };
    struct Lookup {
        Status status = Status::notFound;
        std::string secret; // with found
        std::string problem; // the service's text otherwise
    };

    virtual ~Keyring() = default;
    /// The secret stored for `account`.
    virtual Lookup load(const std::string& account) = 0;
    /// Adds or replaces the item of `account` in one step: the old item stays until the new
    /// secret is stored. An error when nothing was stored.
    virtual Result<void> store(const std::string& account, const std::string& label, const std::string& secret) = 0;
    /// Removes every item of `account`; removing nothing is success.
    virtual Result<void> remove(const std::string& account) = 0;
    /// From now on calls `changed` (on any thread) whenever the service's keyrings change,
    /// as when one is unlocked; a keyring that cannot tell never calls it. Called once.
    virtual void watch(std::function<void()> changed) { (void)changed; }
    /// Answers given while the keyring was locked or failing are forgotten: the next calls
    /// ask the service again (the user asked for it). Nothing to forget by default.
    virtual void retry() {}
};

/// Error codes of the keyring's errors (domain "velmora.keyring").
enum class KeyringErrorCode { unavailable = 1, locked = 2, failed = 3 };

} // namespace velmora
