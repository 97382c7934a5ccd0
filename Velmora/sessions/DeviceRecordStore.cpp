/*
 * Keeps two secrets as keyring items found by account, with a map in memory standing in when no
 * keyring answers. Loads go through read, which tries the current account and then the earlier
 * one, and saves go through write. Both pass a locked or failing keyring up as an error, so that
 * "unknown" is not mistaken for "empty", while a missing service counts as a working store in
 * memory.
 */
#include "Velmora/sessions/DeviceRecordStore.h"

#include "Velmora/platform/keyring/Keyring.h"
#include "Velmora/sessions/SessionRecordCoding.h"
#include "base/Log.h"

#include <algorithm>

namespace velmora {
namespace {

// One row per secret: where it lives now, where it may still lie, and the label handed to the
// keyring with it. A new account needs its own row, because namesOf falls back to the first.
struct AccountNames {
    const char* account;
    const char* earlier;
    const char* label;
};

const AccountNames accountNames[] = {
    {DeviceRecordStore::deviceTokenAccount, DeviceRecordStore::earlierDeviceTokenAccount, "KIVO Camera device session"},
    {DeviceRecordStore::pendingClosuresAccount, DeviceRecordStore::earlierPendingClosuresAccount,
     "KIVO Camera shares to close"},
};

const AccountNames& namesOf(const std::string& account)
{
    for (const auto& names : accountNames)
        if (account == names.account) return names;
    return accountNames[0]; // every caller passes one of the accounts above
}

} // namespace

DeviceRecordStore::DeviceRecordStore(Keyring& keyring) : keyring_(keyring) {}

void DeviceRecordStore::tell(const char* notice)
{
    // The notice is recorded before the callback runs, so a handler that calls back into the store
    // does not get it twice. It also counts as told when no handler is set, so onNotice has to be
    // assigned before the first keyring access.
    if (std::find(told_.begin(), told_.end(), notice) != told_.end()) return;
    told_.emplace_back(notice);
    if (onNotice) onNotice(notice);
}

void DeviceRecordStore::fallBackToMemory()
{
    // The flag is never cleared again, so isMemoryOnly stays true for the life of this object,
    // even if a later write reaches the keyring.
    const bool first = !memoryOnly_;
    memoryOnly_ = true;
    if (first) log::line("[Keyring] no keyring service answers; the session record is kept in memory only");
    tell(memoryOnlyNotice);
}

void DeviceRecordStore::writeRefused(const std::string& account, const std::string& problem)
{
    log::line("[Keyring] " + account + " is kept in memory until the keyring takes it: " + problem);
    tell(unsavedNotice);
}

void DeviceRecordStore::retryKeyring() { keyring_.retry(); }

void DeviceRecordStore::keyringLost(std::map<std::string, std::string> secrets)
{
    // try_emplace leaves existing entries alone, so a secret already held in memory wins over the
    // one handed in.
    for (auto& [account, secret] : secrets) memory_.try_emplace(account, std::move(secret));
    fallBackToMemory();
}

Result<std::optional<std::string>> DeviceRecordStore::read(const std::string& account)
{
    auto current = readAccount(account);
    // An error ends the read here. Going on to the earlier account could return an older secret
    // while the current one is merely locked.
    if (!current.ok() || *current) return current;
    const auto& names = namesOf(account);
    auto earlier = readAccount(names.earlier);
    if (!earlier.ok() || !*earlier) return earlier;
    // Moved over: written under the current account first, so that the earlier item only
    // goes once the secret has a place (a refused write keeps both).
    if (write(account, names.label, **earlier).ok()) {
        auto removed = keyring_.remove(names.earlier);
        if (!removed.ok()) log::line("[Keyring] cannot delete " + std::string(names.earlier) + ": " + removed.error().message);
        log::line(std::string("[Keyring] moved ") + names.earlier + " to " + account);
    }
    // The secret is returned even when the write was refused; the current account is then still
    // empty, so the next read tries the move again.
    return earlier;
}

Result<std::optional<std::string>> DeviceRecordStore::readAccount(const std::string& account)
{
    const auto lookup = keyring_.load(account);
    switch (lookup.status) {
    case Keyring::Status::found:
        loggedProblem_.clear();
        return std::optional<std::string>(lookup.secret);
    case Keyring::Status::unavailable: {
        const auto it = memory_.find(account);
        // With no service answering, a missing memory entry means nothing is stored, not a
        // failure.
        if (it == memory_.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    case Keyring::Status::locked:
    case Keyring::Status::failed:
        // Once while it lasts: the callers ask at every step.
        if (lookup.problem != loggedProblem_) log::line("[Keyring] cannot read " + account + ": " + lookup.problem);
        loggedProblem_ = lookup.problem;
        if (lookup.status == Keyring::Status::locked) tell(lockedNotice);
        return Error{"velmora.keyring",
                     static_cast<long>(lookup.status == Keyring::Status::locked ? KeyringErrorCode::locked
                                                                                : KeyringErrorCode::failed),
                     lookup.problem};
    case Keyring::Status::notFound:
        loggedProblem_.clear();
        return std::optional<std::string>();
    }
    return std::optional<std::string>();
}

Result<void> DeviceRecordStore::write(const std::string& account, const std::string& label, const std::string& secret)
{
    auto stored = keyring_.store(account, label, secret);
    if (stored.ok()) {
        // A copy left in memory would come back as an outdated secret if the service later stopped
        // answering.
        memory_.erase(account);
        return stored;
    }
    // Only a missing service turns into success, with the secret in memory. Other errors go back
    // to the caller and leave memory_ as it was.
    if (stored.error().code == static_cast<long>(KeyringErrorCode::unavailable)) {
        memory_[account] = secret;
        fallBackToMemory();
        return {};
    }
    log::line("[Keyring] cannot store " + account + ": " + stored.error().message);
    return stored;
}

Result<void> DeviceRecordStore::erase(const std::string& account)
{
    // Cleared first, so that the old secret cannot be read back from memory even if the keyring
    // removal below fails.
    memory_.erase(account);
    // An item left under the earlier account would be read back in place of the one removed.
    const char* earlier = namesOf(account).earlier;
    if (auto removedEarlier = keyring_.remove(earlier); !removedEarlier.ok() &&
                                                        removedEarlier.error().code != static_cast<long>(KeyringErrorCode::unavailable))
        log::line("[Keyring] cannot delete " + std::string(earlier) + ": " + removedEarlier.error().message);
    auto removed = keyring_.remove(account);
    // Without a service the memory entry was the copy in use, and it is already gone, so the
    // removal counts as done.
    if (!removed.ok() && removed.error().code == static_cast<long>(KeyringErrorCode::unavailable)) return {};
    if (!removed.ok()) log::line("[Keyring] cannot delete " + account + ": " + removed.error().message);
    return removed;
}

Result<std::optional<RedeemedDeviceRecord>> DeviceRecordStore::readDeviceRecord()
{
    const auto text = read(deviceTokenAccount);
    if (!text.ok()) return text.error();
    if (!*text) return std::optional<RedeemedDeviceRecord>();
    auto record = decodeDeviceRecord(**text);
    // Text that does not decode is reported as no record, unlike a keyring that could not be read,
    // and nothing is erased here.
    if (!record.ok()) return std::optional<RedeemedDeviceRecord>();
    return std::optional<RedeemedDeviceRecord>(record.value());
}

std::optional<RedeemedDeviceRecord> DeviceRecordStore::loadDeviceRecord()
{
    auto record = readDeviceRecord();
    // Errors are flattened to none, so a caller that means to write afterwards needs
    // readDeviceRecord to tell the two apart.
    return record.ok() ? *record : std::nullopt;
}

Result<void> DeviceRecordStore::saveDeviceRecord(const RedeemedDeviceRecord& record)
{
    return write(deviceTokenAccount, namesOf(deviceTokenAccount).label, encodeDeviceRecord(record));
}

Result<void> DeviceRecordStore::deleteDeviceRecord() { return erase(deviceTokenAccount); }

Result<std::map<std::string, RedeemedDeviceRecord>> DeviceRecordStore::loadPendingClosures()
{
    std::map<std::string, RedeemedDeviceRecord> closures;
    const auto text = read(pendingClosuresAccount);
    if (!text.ok()) return text.error();
    if (!*text) return closures;
    auto list = decodeDeviceRecordList(**text);
    if (!list.ok()) {
        log::line("[Keyring] the stored shares to close no longer decode; they are dropped");
        return closures;
    }
    // The key is read before the move assignment empties the record. Entries with the same token
    // collapse and the later one wins: tokens A, B, A give two closures.
    for (auto& record : list.value()) closures[record.deviceToken] = std::move(record);
    return closures;
}

Result<void> DeviceRecordStore::savePendingClosures(const std::map<std::string, RedeemedDeviceRecord>& closures)
{
    if (closures.empty()) return erase(pendingClosuresAccount);
    std::vector<RedeemedDeviceRecord> list;
    // The map keys are not stored. Loading rebuilds them from each record's deviceToken, so an
    // entry filed under another key would come back under its token.
    for (const auto& [token, record] : closures) list.push_back(record);
    return write(pendingClosuresAccount, namesOf(pendingClosuresAccount).label, encodeDeviceRecordList(list));
}

} // namespace velmora
