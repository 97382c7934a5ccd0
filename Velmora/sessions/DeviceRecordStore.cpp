#include "Velmora/sessions/DeviceRecordStore.h"

#include "Velmora/platform/keyring/Keyring.h"
#include "Velmora/sessions/SessionRecordCoding.h"
#include "base/Log.h"

namespace velmora {

DeviceRecordStore::DeviceRecordStore(Keyring& keyring) : keyring_(keyring) {}

void DeviceRecordStore::fallBackToMemory()
{
    memoryOnly_ = true;
    if (noticeGiven_) return;
    noticeGiven_ = true;
    log::line("[Keyring] no keyring service answers; the session record is kept in memory only");
    if (onMemoryOnly) onMemoryOnly(memoryOnlyNotice);
}

std::optional<std::string> DeviceRecordStore::read(const std::string& account)
{
    const auto lookup = keyring_.load(account);
    switch (lookup.status) {
    case Keyring::Status::found:
        return lookup.secret;
    case Keyring::Status::unavailable: {
        const auto it = memory_.find(account);
        if (it == memory_.end()) return std::nullopt;
        return it->second;
    }
    case Keyring::Status::locked:
    case Keyring::Status::failed:
        log::line("[Keyring] cannot read " + account + ": " + lookup.problem);
        return std::nullopt;
    case Keyring::Status::notFound:
        return std::nullopt;
    }
    return std::nullopt;
}

Result<void> DeviceRecordStore::write(const std::string& account, const std::string& label, const std::string& secret)
{
    auto stored = keyring_.store(account, label, secret);
    if (stored.ok()) {
        memory_.erase(account);
        return stored;
    }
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
    memory_.erase(account);
    auto removed = keyring_.remove(account);
    if (!removed.ok() && removed.error().code == static_cast<long>(KeyringErrorCode::unavailable)) return {};
    if (!removed.ok()) log::line("[Keyring] cannot delete " + account + ": " + removed.error().message);
    return removed;
}

std::optional<RedeemedDeviceRecord> DeviceRecordStore::loadDeviceRecord()
{
    const auto text = read(deviceTokenAccount);
    if (!text) return std::nullopt;
    auto record = decodeDeviceRecord(*text);
    if (!record.ok()) return std::nullopt;
    return record.value();
}

Result<void> DeviceRecordStore::saveDeviceRecord(const RedeemedDeviceRecord& record)
{
    return write(deviceTokenAccount, "KIVO Camera device session", encodeDeviceRecord(record));
}

Result<void> DeviceRecordStore::deleteDeviceRecord() { return erase(deviceTokenAccount); }

std::map<std::string, RedeemedDeviceRecord> DeviceRecordStore::loadPendingClosures()
{
    std::map<std::string, RedeemedDeviceRecord> closures;
    const auto text = read(pendingClosuresAccount);
    if (!text) return closures;
    auto list = decodeDeviceRecordList(*text);
    if (!list.ok()) return closures;
    for (auto& record : list.value()) closures[record.deviceToken] = std::move(record);
    return closures;
}

Result<void> DeviceRecordStore::savePendingClosures(const std::map<std::string, RedeemedDeviceRecord>& closures)
{
    if (closures.empty()) return erase(pendingClosuresAccount);
    std::vector<RedeemedDeviceRecord> list;
    for (const auto& [token, record] : closures) list.push_back(record);
    return write(pendingClosuresAccount, "KIVO Camera shares to close", encodeDeviceRecordList(list));
}

} // namespace velmora
