#include "base/UserDefaults.h"

#include "base/Format.h"
#include "base/Log.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

std::filesystem::path defaultPath()
{
    if (const char* file = std::getenv("VELMORA_DEFAULTS_FILE"); file && *file) return file;
    std::filesystem::path config;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg && xdg[0] == '/') {
        config = xdg;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        config = std::filesystem::path(home) / ".config";
    } else {
        config = "/tmp";
    }
    return config / "velmora" / "defaults.json";
}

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

bool writeAll(int fd, const std::string& data)
{
    size_t off = 0;
    while (off < data.size()) {
        const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        off += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : path_(std::move(file)) {}

UserDefaults& UserDefaults::standard()
{
    static auto* defaults = new UserDefaults(defaultPath());
    return *defaults;
}

UserDefaults::FileStamp UserDefaults::stampOf(const std::filesystem::path& p)
{
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return {};
    return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
            static_cast<std::int64_t>(st.st_size)};
}

nlohmann::json UserDefaults::readFile(const std::filesystem::path& p)
{
    std::ifstream in(p, std::ios::binary);
    if (!in) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(in, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        log::error(strprintf("[UserDefaults] %s is not a JSON object; starting from empty settings", p.c_str()));
        return nlohmann::json::object();
    }
    return parsed;
}

void UserDefaults::reloadIfChangedLocked() const
{
    const FileStamp now = stampOf(path_);
    if (now == stamp_) return;
    stamp_ = now;
    if (now.size < 0) return; // no file: keep what this process has set
    values_ = readFile(path_);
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
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number()) return static_cast<std::int64_t>(v->get<double>());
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
    return updateLocked(key, std::move(value));
}

bool UserDefaults::removeObject(const std::string& key)
{
    std::lock_guard lock(mutex_);
    return updateLocked(key, std::nullopt);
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

    static thread_local std::mt19937_64 rng{std::random_device{}()};
    const std::string tmp = strprintf("%s.tmp.%d.%llx", path_.c_str(), static_cast<int>(::getpid()),
                                      static_cast<unsigned long long>(rng()));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0 && writeAll(fd, values.dump(2) + "\n") && ::fsync(fd) == 0;
    const int savedErrno = errno;
    if (fd >= 0) ::close(fd);
    ok = ok && ::rename(tmp.c_str(), path_.c_str()) == 0;
    if (!ok) {
        ::unlink(tmp.c_str());
        log::error(strprintf("[UserDefaults] cannot write %s: %s", path_.c_str(), std::strerror(savedErrno)));
        return false;
    }
    stamp_ = stampOf(path_);
    return true;
}

} // namespace velmora
