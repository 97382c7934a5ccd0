#include "base/UserDefaults.h"

#include "base/DispatchQueue.h"
#include "base/Format.h"
#include "base/Log.h"
#include "base/MainQueue.h"
#include "base/ProcessEnd.h"
#include "base/WriteAll.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

Result<std::filesystem::path> UserDefaults::standardPath()
{
    if (const char* file = std::getenv("VELMORA_DEFAULTS_FILE"); file && *file) return std::filesystem::path(file);
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home && home[0] == '/') {
        config = std::filesystem::path(home) / ".config";
    } else {
        // A shared folder such as /tmp is no place for them: another user could plant a link
        // there and have this user's writes land on a file of theirs.
        return Error{"VelmoraUserDefaults", 1,
                     "Neither HOME nor XDG_CONFIG_HOME is set: there is no private folder for the settings."};
    }
    return config / "velmora" / "defaults.json";
}

namespace {

// Holds an exclusive flock on "<file>.lock" for the lifetime of the object.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& file)
    {
        const std::string lockPath = file.string() + ".lock";
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FileLock()
    {
        if (fd_ >= 0) ::close(fd_); // closing releases the lock
    }
    bool ok() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};


} // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : path_(std::move(file)) {}

UserDefaults::~UserDefaults()
{
    flush();
    writer_.reset();
    if (heldFd_ >= 0) ::close(heldFd_);
}

UserDefaults& UserDefaults::standard()
{
    static auto* defaults = [] {
        auto path = standardPath();
        if (!path) {
            log::error("[UserDefaults] " + path.error().message);
            std::exit(EXIT_FAILURE);
        }
        return new UserDefaults(*path);
    }();
    return *defaults;
}

namespace {
template <class Stamp>
Stamp stampFromStat(const struct stat& st)
{
    return Stamp{static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<std::int64_t>(st.st_size)};
}
} // namespace

UserDefaults::FileStamp UserDefaults::stampOf(const std::filesystem::path& p)
{
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    return stampFromStat<FileStamp>(st);
}

UserDefaults::FileStamp UserDefaults::stampOf(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) return {};
    return stampFromStat<FileStamp>(st);
}

nlohmann::json UserDefaults::readFd(int fd, const std::filesystem::path& p)
{
    std::string text;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(text.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        log::error(strprintf("[UserDefaults] %s is not a JSON object; starting from empty settings", p.c_str()));
        return nlohmann::json::object();
    }
    return parsed;
}

nlohmann::json UserDefaults::readFile(const std::filesystem::path& p)
{
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nlohmann::json::object();
    auto values = readFd(fd, p);
    ::close(fd);
    return values;
}

void UserDefaults::holdLocked(int fd) const
{
    if (heldFd_ >= 0) ::close(heldFd_);
    heldFd_ = fd;
}

void UserDefaults::reloadIfChangedLocked() const
{
    if (stampOf(path_) == stamp_) return;
    // Stamp and content come from one open file, so a replacement in between cannot pair
    // the new stamp with the old content.
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) { // no file: keep what this process has set
        holdLocked(-1);
        stamp_ = {};
        return;
    }
    stamp_ = stampOf(fd);
    values_ = readFd(fd, path_);
    apply(values_, pending_); // this process's changes not written yet stay what it reads
    holdLocked(fd);
}

void UserDefaults::apply(nlohmann::json& values, const Changes& changes)
{
    for (const auto& [key, value] : changes) {
        if (value) values[key] = *value;
        else values.erase(key);
    }
}

std::optional<nlohmann::json> UserDefaults::object(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    reloadIfChangedLocked();
    const auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return *it;
}

bool UserDefaults::boolForKey(const std::string& key) const
{
    const auto v = object(key);
    if (!v) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0.0;
    return false;
}

std::optional<std::string> UserDefaults::stringForKey(const std::string& key) const
{
    const auto v = object(key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::int64_t UserDefaults::integerForKey(const std::string& key) const
{
    const auto v = object(key);
    if (!v) return 0;
    // Numbers beyond the range (another program may store 1e300 or 2^64-1) saturate: a
    // plain conversion would be undefined for the double and wrap the unsigned to negative.
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    if (v->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->get<std::uint64_t>(), max));
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number()) {
        const double d = v->get<double>();
        if (std::isnan(d)) return 0;
        if (d >= 0x1p63) return max;
        if (d < -0x1p63) return min;
        return static_cast<std::int64_t>(d);
    }
    if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
    return 0;
}

double UserDefaults::doubleForKey(const std::string& key) const
{
    const auto v = object(key);
    if (!v) return 0.0;
    if (v->is_number()) return v->get<double>();
    if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
    return 0.0;
}

bool UserDefaults::set(const std::string& key, nlohmann::json value)
{
    std::lock_guard lock(mutex_);
    if (writesBehind_) {
        reloadIfChangedLocked();
        values_[key] = value;
        pending_[key] = std::move(value);
        scheduleWriteLocked();
        ++changesMade_;
        return true;
    }
    const bool written = updateLocked(key, std::move(value));
    ++changesMade_;
    return written;
}

bool UserDefaults::removeObject(const std::string& key)
{
    std::lock_guard lock(mutex_);
    if (writesBehind_) {
        reloadIfChangedLocked();
        values_.erase(key);
        pending_[key] = std::nullopt;
        scheduleWriteLocked();
        ++changesMade_;
        return true;
    }
    const bool written = updateLocked(key, std::nullopt);
    ++changesMade_;
    return written;
}

void UserDefaults::setWritesBehind(bool on)
{
    if (!on) flush();
    {
        std::lock_guard lock(mutex_);
        writesBehind_ = on;
        if (on) writerLocked();
    }
    // The shared store outlives main(): what it holds reaches the file when the program exits.
    // Its writer is one of the process's workers: at their end, what is pending is written and
    // the writer joined, and later changes are written as they are made.
    static std::once_flag atExit;
    if (on && this == &standard()) std::call_once(atExit, [] {
        std::atexit([] { standard().flush(); });
        processEnd::add("velmora.settings.write", [] {
            UserDefaults& store = standard();
            store.setWritesBehind(false);
            DispatchQueue* writer = nullptr;
            {
                std::lock_guard held(store.mutex_);
                writer = store.writer_.get();
            }
            // Without the lock: a write already queued takes it.
            writer->finish();
        });
    });
}

DispatchQueue& UserDefaults::writerLocked()
{
    if (!writer_) writer_ = std::make_unique<DispatchQueue>("velmora.settings.write");
    return *writer_;
}

void UserDefaults::scheduleWriteLocked()
{
    if (writeScheduled_) return;
    writeScheduled_ = true;
    writer_->asyncAfter(writeBehindDelay, [this] { flush(); });
}

bool UserDefaults::flush()
{
    std::lock_guard writing(writeMutex_);
    return writeFileLocked({});
}

bool UserDefaults::writeFileLocked(const std::function<bool(nlohmann::json&)>& edit)
{
    // A copy: the changes stay pending, so that a read meanwhile that reloads the file (changed
    // by another program while this write waits for its lock) still sees them; each leaves
    // pending_ once it is in the file, unless it was set again meanwhile.
    Changes changes;
    {
        std::lock_guard lock(mutex_);
        changes = pending_;
        writeScheduled_ = false;
    }
    if (changes.empty() && !edit) return true;
    // The disk work runs without mutex_, so readers and setters never wait on it.
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    FileLock fileLock(path_);
    if (!fileLock.ok()) {
        log::error(strprintf("[UserDefaults] cannot lock %s: %s", path_.c_str(), std::strerror(errno)));
        return false;
    }
    // Stamp and content from one open file, as a reload takes them.
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    nlohmann::json values = fd >= 0 ? readFd(fd, path_) : nlohmann::json::object();
    apply(values, changes);
    if (const bool edited = edit && edit(values); edited || !changes.empty()) {
        if (fd >= 0) ::close(fd);
        fd = replaceFile(path_, values);
        // Not written: they are still pending for this process; the next change retries.
        if (fd < 0) return false;
    }
    std::lock_guard lock(mutex_);
    for (const auto& [key, value] : changes)
        if (auto it = pending_.find(key); it != pending_.end() && it->second == value) pending_.erase(it);
    // What this process set while the file was being written stays on top of it.
    values_ = std::move(values);
    apply(values_, pending_);
    stamp_ = fd >= 0 ? stampOf(fd) : FileStamp{};
    holdLocked(fd);
    return true;
}

nlohmann::json UserDefaults::valueOrInsert(const std::string& key, const std::function<bool(const nlohmann::json&)>& keep,
                                           const std::function<nlohmann::json()>& make)
{
    // The file decides, so it gets this process's changes first, in the same hold of its lock.
    // Like flush(), the wait for the lock and the write hold no lock that readers take.
    std::lock_guard writing(writeMutex_);
    std::optional<nlohmann::json> decided;
    bool made = false;
    const bool written = writeFileLocked([&](nlohmann::json& values) {
        if (const auto it = values.find(key); it != values.end() && keep(*it)) {
            decided = *it;
            return false;
        }
        decided = make();
        made = true;
        values[key] = *decided;
        return true;
    });
    std::lock_guard lock(mutex_);
    if (!written) {
        // The file could not be locked or written: this process keeps its own answer.
        if (!decided) {
            if (const auto it = values_.find(key); it != values_.end() && keep(*it)) decided = *it;
            else decided = make(), made = true;
        }
        if (made) values_[key] = *decided;
        log::error(strprintf("[UserDefaults] %s kept in memory only", key.c_str()));
    }
    ++changesMade_;
    return *decided;
}

void UserDefaults::valueOrInsert(const std::string& key, std::function<bool(const nlohmann::json&)> keep,
                                 std::function<nlohmann::json()> make, std::function<void(nlohmann::json)> done)
{
    DispatchQueue* queue = nullptr;
    {
        std::lock_guard lock(mutex_);
        reloadIfChangedLocked();
        // Already in the file and accepted: the answer every program gets, no lock needed.
        if (const auto it = values_.find(key); !pending_.contains(key) && it != values_.end() && keep(*it)) {
            MainQueue::post([done = std::move(done), value = *it] { done(value); });
            return;
        }
        queue = &writerLocked();
    }
    queue->async([this, key, keep = std::move(keep), make = std::move(make), done = std::move(done)]() mutable {
        auto value = valueOrInsert(key, keep, make);
        MainQueue::post([done = std::move(done), value = std::move(value)] { done(value); });
    });
}

bool UserDefaults::updateLocked(const std::string& key, const std::optional<nlohmann::json>& value)
{
    auto apply = [&](nlohmann::json& values) {
        if (value) values[key] = *value;
        else values.erase(key);
    };
    std::error_code ec;
    std::filesystem::create_directories(path_.parent_path(), ec);
    FileLock fileLock(path_);
    if (!fileLock.ok()) {
        apply(values_);
        log::error(strprintf("[UserDefaults] cannot lock %s: %s", path_.c_str(), std::strerror(errno)));
        return false;
    }
    // Start from what is on disk now, so another program's keys written since our last read survive.
    nlohmann::json values = readFile(path_);
    apply(values);
    values_ = values;

    const int fd = replaceFile(path_, values);
    if (fd < 0) return false;
    stamp_ = stampOf(fd);
    holdLocked(fd);
    return true;
}

int UserDefaults::replaceFile(const std::filesystem::path& p, const nlohmann::json& values)
{
    // Only the holder of the lock writes the temporary file, so one name serves, and a
    // program killed mid-write leaves at most this one file behind.
    const std::string tmp = p.string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const bool ok = fd >= 0 && writeAll(fd, values.dump(2) + "\n") && ::fsync(fd) == 0 &&
                    ::rename(tmp.c_str(), p.c_str()) == 0;
    const int savedErrno = errno;
    if (ok) return fd;
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    log::error(strprintf("[UserDefaults] cannot write %s: %s", p.c_str(), std::strerror(savedErrno)));
    return -1;
}

} // namespace velmora
