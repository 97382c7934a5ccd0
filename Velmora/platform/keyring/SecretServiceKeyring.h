// The keyring of the desktop's Secret Service (GNOME Keyring, KWallet, KeePassXC) through
// libsecret: one generic item per account, found by its "account" attribute alone.
//
// A locked keyring is reported as locked, never unlocked by a prompt from here (a prompt
// would block the caller). Any thread; each call is one or a few D-Bus round trips.
// watch() listens on a thread of its own (its own GLib loop) for the service's signals that a
// keyring changed (unlocked, locked, items added); it returns once they are subscribed, after
// a round trip to the bus at most.
#pragma once
#include "Velmora/platform/keyring/Keyring.h"

#include <memory>

namespace velmora {

class SecretServiceKeyring final : public Keyring {
public:
    /// Talks to the service on the session bus ($DBUS_SESSION_BUS_ADDRESS), opened on first use.
    SecretServiceKeyring();
    ~SecretServiceKeyring() override;

    Lookup load(const std::string& account) override;
    Result<void> store(const std::string& account, const std::string& label, const std::string& secret) override;
    Result<void> remove(const std::string& account) override;
    void watch(std::function<void()> changed) override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace velmora
