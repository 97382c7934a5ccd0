// The settings store: one JSON object in a file, shared by every program of one user.
//
// Writes are read-modify-write under an advisory lock on a side file, and replace the file
// atomically (temporary file, fsync, rename), so a crash mid-write leaves the old or the new
// file, never a torn one, and two programs setting different keys lose neither. Reads see
// other programs' writes: the file is read again whenever it has changed on disk.
//
// Writes behind (setWritesBehind): set() and removeObject() then return at once with the
// value in memory, and the store's queue "velmora.settings.write" writes the file shortly
// after, the changes of a burst (a name typed key by key) in one write. Reads see the pending
// values. flush() writes what is pending on the calling thread; the destructor flushes, and
// so does the exit of a program that made standard() write behind.
#pragma once

#include "base/Error.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

namespace velmora {

class DispatchQueue;

class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    /// The user's store: $VELMORA_DEFAULTS_FILE when set, else
    /// $XDG_CONFIG_HOME/velmora/defaults.json (~/.config when XDG_CONFIG_HOME is unset).
    /// The process ends with standardPath()'s error when there is no such folder.
    static UserDefaults& standard();
    /// Where standard() keeps its file; an error when neither XDG_CONFIG_HOME nor HOME names
    /// a folder (the store never falls back to a shared one).
    static Result<std::filesystem::path> standardPath();

    const std::filesystem::path& path() const { return path_; }

    std::optional<nlohmann::json> object(const std::string& key) const;
    /// Absent or not a boolean or number: false. Numbers are true when non-zero.
    bool boolForKey(const std::string& key) const;
    /// Absent or not a string: none.
    std::optional<std::string> stringForKey(const std::string& key) const;
    /// Absent or not a number: 0. Booleans count as 0 or 1; numbers beyond the range saturate.
    std::int64_t integerForKey(const std::string& key) const;
    double doubleForKey(const std::string& key) const;

    /// Stores `value` under `key`. Returns false (and logs) when the file cannot be written;
    /// the value then stays in memory for this process.
    bool set(const std::string& key, nlohmann::json value);
    bool removeObject(const std::string& key);

    /// Compare-and-set across programs: under the store's file lock, returns the value stored
    /// under `key` when `keep` accepts it, else stores `make()` and returns that. Two programs
    /// (or threads) racing on a missing key thus agree on one value. When the file cannot be
    /// written the new value stays in memory for this process.
    /// It waits for the file lock (another program may hold it) and writes the file: never on
    /// the GUI thread; there, the form below.
    nlohmann::json valueOrInsert(const std::string& key, const std::function<bool(const nlohmann::json&)>& keep,
                                 const std::function<nlohmann::json()>& make);
    /// The same agreement without waiting: returns at once, and `done` gets the value on the
    /// main queue. A value already in the file that `keep` accepts is answered without the
    /// lock; else the store's queue takes the lock and decides (`keep` and `make` then run
    /// there).
    void valueOrInsert(const std::string& key, std::function<bool(const nlohmann::json&)> keep,
                       std::function<nlohmann::json()> make, std::function<void(nlohmann::json)> done);

    /// From now on set() and removeObject() leave the file to the store's queue (see above).
    /// For programs whose main thread must not wait on the disk; the first form of
    /// valueOrInsert() still writes at once (after what is pending).
    void setWritesBehind(bool on);
    /// Writes the pending changes now, on the calling thread; false when they could not be
    /// written. Nothing pending: true at once.
    bool flush();

    /// Counts the changes this process made through the store (set, removeObject,
    /// valueOrInsert), without taking its lock: one who keeps a value read from the store can
    /// tell that this process changed it since. Other programs' changes are not counted.
    std::uint64_t changesMade() const { return changesMade_.load(); }

    /// How long a change waits for others to join it before the queue writes it.
    static constexpr std::chrono::milliseconds writeBehindDelay{250};

private:
    struct FileStamp {
        std::uint64_t inode = 0;
        std::int64_t mtimeNs = -1;
        std::int64_t size = -1;
        bool operator==(const FileStamp&) const = default;
    };
    void reloadIfChangedLocked() const;
    bool updateLocked(const std::string& key, const std::optional<nlohmann::json>& value);
    /// With writeMutex_ held (not mutex_): under the file lock, reads the file, applies what is
    /// pending and `edit` (true when it changed the values), and writes the file when anything
    /// changed. False when the file could not be locked or written (logged).
    bool writeFileLocked(const std::function<bool(nlohmann::json&)>& edit);
    DispatchQueue& writerLocked();
    void holdLocked(int fd) const;
    static FileStamp stampOf(const std::filesystem::path& p);
    static FileStamp stampOf(int fd);
    static nlohmann::json readFile(const std::filesystem::path& p);
    static nlohmann::json readFd(int fd, const std::filesystem::path& p);

    using Changes = std::map<std::string, std::optional<nlohmann::json>>;
    static void apply(nlohmann::json& values, const Changes& changes);
    /// Writes `values` over the file at `p` (temporary file, fsync, rename) under the file
    /// lock the caller holds; the written file's descriptor, or -1 (logged).
    static int replaceFile(const std::filesystem::path& p, const nlohmann::json& values);
    void scheduleWriteLocked();

    std::filesystem::path path_;
    // Serialises the writers of the file in this process (the queue and flush()); taken
    // before mutex_, and held through the disk work while mutex_ is not.
    std::mutex writeMutex_;
    // Guards values_, stamp_, heldFd_, pending_, writeScheduled_ and writesBehind_.
    mutable std::mutex mutex_;
    std::atomic<std::uint64_t> changesMade_{0}; // counted once a change is in values_
    mutable nlohmann::json values_ = nlohmann::json::object();
    mutable FileStamp stamp_;
    // The file values_ came from, kept open so that its inode cannot be handed to a later
    // version of the file: with coarse time stamps, a reused inode of the same size would
    // make a changed file look unchanged.
    mutable int heldFd_ = -1;
    // Changes set in memory and not yet in the file, by key (none: removed).
    Changes pending_;
    bool writeScheduled_ = false;
    bool writesBehind_ = false;
    // Made with the first write behind or queued valueOrInsert(); declared last, so it ends (running what it holds)
    // before the members it writes go.
    std::unique_ptr<DispatchQueue> writer_;
};

} // namespace velmora
