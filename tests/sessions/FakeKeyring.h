// A keyring in memory for the sessions tests: items by account, and switches for a keyring
// that is missing, locked, or refuses to store.
#pragma once
#include "Velmora/platform/keyring/Keyring.h"

#include <map>
#include <string>

namespace velmora::test {

// Stands in for a real keyring with a plain map, which tests read and change directly to set up or
// check what is stored. The public switches are consulted on each call, so a test can break the
// keyring midway and mend it again; the items stay in the map meanwhile. When several are set,
// missing is checked first, and in a store locked comes before refuseStore. A refused store
// returns before the map is touched, so the old secret stays.
class FakeKeyring final : public Keyring {
public:
    Lookup load(const std::string& account) override
    {
        ++loads;
        if (missing) return {Status::unavailable, {}, "no service"};
        const auto it = items.find(account);
        // Looked up before the lock is checked: a locked keyring still answers notFound for an
        // absent account, and locked only for one that holds an item.
        if (it == items.end()) return {Status::notFound, {}, {}};
        if (locked) return {Status::locked, {}, "locked"};
        return {Status::found, it->second, {}};
    }
    Result<void> store(const std::string& account, const std::string&, const std::string& secret) override
    {
        if (missing) return Error{"velmora.keyring", static_cast<long>(KeyringErrorCode::unavailable), "no service"};
        if (locked) return Error{"velmora.keyring", static_cast<long>(KeyringErrorCode::locked), "locked"};
        if (refuseStore) return Error{"velmora.keyring", static_cast<long>(KeyringErrorCode::failed), "disk full"};
        items[account] = secret;
        return {};
    }
    Result<void> remove(const std::string& account) override
    {
        if (missing) return Error{"velmora.keyring", static_cast<long>(KeyringErrorCode::unavailable), "no service"};
        items.erase(account);
        return {};
    }

    std::map<std::string, std::string> items;
    bool missing = false;
    bool locked = false;
    bool refuseStore = false;
    int loads = 0;
};

} // namespace velmora::test
