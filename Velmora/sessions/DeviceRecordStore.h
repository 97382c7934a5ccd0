// The keyring side of the device session: the one stored session record (the device token's
// home) and the shares whose end the service has not confirmed yet, each an item of the
// desktop's keyring found by its account.
//
// Where no keyring service answers, both are kept in memory for this run only, and the
// owner is told once (onNotice) that they will not survive a restart; they are never
// written to a plain file. A locked keyring, and a write the keyring refused, are told once
// too: the keyring is read and written again once it is unlocked, or when the user asks
// (retryKeyring()). Main thread only.
#pragma once
#include "Velmora/sessions/SessionRecords.h"
#include "base/Error.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class Keyring;

class DeviceRecordStore {
public:
    static constexpr const char* deviceTokenAccount = "io.velmora.kivo-camera.deviceToken";
    static constexpr const char* pendingClosuresAccount = "io.velmora.kivo-camera.pendingShareEnds";
    /// The accounts earlier versions stored them under: read when the current one holds
    /// nothing, moved over to it (written there, then removed), and removed with it.
    static constexpr const char* earlierDeviceTokenAccount = "io.velmora.kivo-camera.macos.deviceToken";
    static constexpr const char* earlierPendingClosuresAccount = "io.velmora.kivo-camera.macos.pendingShareEnds";
    /// Shown once when the keyring is missing.
    static constexpr const char* memoryOnlyNotice =
        "No keyring is available: this session is kept in memory only and will not survive a restart.";
    /// Shown once when the keyring holding the session is locked.
    static constexpr const char* lockedNotice =
        "Your keyring is locked: the saved session is read once you unlock it.";
    /// Shown once when the keyring did not save the session.
    static constexpr const char* unsavedNotice =
        "Your keyring did not save this session: it is kept in memory and saved once the keyring allows.";

    explicit DeviceRecordStore(Keyring& keyring);

    /// The stored record; none when absent, locked, unreadable or no longer decoding (the
    /// item then stays where it is).
    std::optional<RedeemedDeviceRecord> loadDeviceRecord();
    /// As loadDeviceRecord(), but a keyring that could not be read (locked, or the service
    /// failed) is an error, not "nothing stored": whatever it holds must not be written over.
    Result<std::optional<RedeemedDeviceRecord>> readDeviceRecord();
    /// Adds or replaces the stored record; the old one stays until the new one is stored.
    /// An error when it could not be stored (kept in memory when no keyring answers).
    Result<void> saveDeviceRecord(const RedeemedDeviceRecord& record);
    Result<void> deleteDeviceRecord();

    /// Shares still to be closed on the service, by device token. An error when the keyring
    /// could not be read (locked, or the service failed): the list it holds is unknown, not
    /// empty. A list that no longer decodes is logged and counts as empty.
    Result<std::map<std::string, RedeemedDeviceRecord>> loadPendingClosures();
    /// Replaces the list (an empty map removes the item).
    Result<void> savePendingClosures(const std::map<std::string, RedeemedDeviceRecord>& closures);

    /// The keyring stopped answering during the run: `secrets` (by account, what it had been
    /// given or had answered) are kept in memory from now on, and the owner is told.
    void keyringLost(std::map<std::string, std::string> secrets);

    /// The keyring refused to write `account` (locked, or an error); it keeps the secret and
    /// writes it again later. The owner is told.
    void writeRefused(const std::string& account, const std::string& problem);
    /// Asks the keyring again for what it could not give or take (the user's request).
    void retryKeyring();

    /// Called once per notice above: kept in memory only, locked, not saved.
    std::function<void(const std::string& notice)> onNotice;
    bool isMemoryOnly() const { return memoryOnly_; }

private:
    /// The secret of `account`, or of its earlier account when it holds nothing (moved over
    /// then); none when nothing is stored; an error when it could not be read.
    Result<std::optional<std::string>> read(const std::string& account);
    Result<std::optional<std::string>> readAccount(const std::string& account);
    Result<void> write(const std::string& account, const std::string& label, const std::string& secret);
    Result<void> erase(const std::string& account);
    void fallBackToMemory();
    void tell(const char* notice);

    Keyring& keyring_;
    bool memoryOnly_ = false;
    std::vector<std::string> told_; // the notices given
    std::string loggedProblem_; // the last "cannot read" logged, until a read succeeds
    std::map<std::string, std::string> memory_; // by account, while no keyring answers
};

} // namespace velmora
