/*
 * Gives each process a clip folder of its own and finds the ones earlier processes left behind.
 * thisRun() claims a folder under root() once and caches the outcome; claim() makes and locks it,
 * and release() runs from a static's destructor at a normal exit. The lock is the sign of life
 * that abandoned() probes from another process, so the descriptor must stay open as long as the
 * folder is in use.
 */
#include "Velmora/capture/CameraClipFolder.h"

#include "base/Log.h"
#include "base/PrivateFiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

constexpr const char* lockName = ".lock";
constexpr const char* runPrefix = "run-";

Error folderError(const std::string& what) { return Error{"VelmoraPrivateFiles", 3, what + ": " + std::strerror(errno)}; }

// A folder of this user's, not a link: made 0700 when missing; an existing one of ours is
// made 0700 (an older build may have left it wider).
Result<void> privateFolder(const std::filesystem::path& folder)
{
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return folderError("Cannot make " + folder.string());
    struct stat info{};
    // lstat does not follow a link, so even a link to a directory fails the S_ISDIR test below.
    if (::lstat(folder.c_str(), &info) != 0) return folderError("Cannot read " + folder.string());
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
        // The lstat above succeeded, so errno says nothing useful here, and folderError() prints
        // whatever it holds.
        errno = EPERM;
        return folderError(folder.string() + " is not a folder of this user's");
    }
    if ((info.st_mode & 0777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) return folderError("Cannot protect " + folder.string());
    return {};
}

// Held until the process ends; its destructor gives the folder back at a normal exit.
struct ThisRun {
    std::mutex mutex;
    bool tried = false;
    Result<std::filesystem::path> folder = Error{"VelmoraPrivateFiles", 1, "not claimed"};
    int lock = -1;
    ~ThisRun()
    {
        if (folder) CameraClipFolder::release(*folder, lock);
    }
};

} // namespace

std::filesystem::path CameraClipFolder::root()
{
    std::filesystem::path cache;
    // A relative value is passed over: XDG_CACHE_HOME=cache with HOME=/home/u gives
    // /home/u/.cache/velmora/camera-clips.
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') cache = xdg;
    else if (const char* home = std::getenv("HOME"); home && home[0] == '/') cache = std::filesystem::path(home) / ".cache";
    else return {};
    return cache / "velmora" / "camera-clips";
}

Result<std::filesystem::path> CameraClipFolder::thisRun()
{
    static ThisRun run;
    std::lock_guard lock(run.mutex);
    if (!run.tried) {
        // Set before the claim, so a failure is kept too and later calls return the same error
        // without another try.
        run.tried = true;
        run.folder = claim(root(), run.lock);
    }
    return run.folder;
}

Result<std::filesystem::path> CameraClipFolder::claim(const std::filesystem::path& root, int& lockDescriptor)
{
    lockDescriptor = -1;
    if (root.empty()) return Error{"VelmoraPrivateFiles", 1, "Neither XDG_CACHE_HOME nor HOME is set: there is no folder for clips."};
    // The outcome is ignored because privateFolder() reports a parent that is still missing; it
    // can make only the last level of a path itself.
    std::error_code ignored;
    std::filesystem::create_directories(root.parent_path(), ignored);
    if (auto made = privateFolder(root.parent_path()); !made) return made.error();
    if (auto made = privateFolder(root); !made) return made.error();
    std::string pattern = (root / (std::string(runPrefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) return folderError("Cannot make a clip folder in " + root.string());
    const std::filesystem::path folder(pattern);
    const int fd = createPrivateFile(folder / lockName);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        // Built before the cleanup, whose calls can overwrite errno.
        const Error error = folderError("Cannot lock " + folder.string());
        if (fd >= 0) ::close(fd);
        std::filesystem::remove_all(folder, ignored);
        return error;
    }
    lockDescriptor = fd;
    return folder;
}

void CameraClipFolder::release(const std::filesystem::path& folder, int lockDescriptor)
{
    ::unlink((folder / lockName).c_str());
    if (lockDescriptor >= 0) ::close(lockDescriptor);
    // rmdir removes only an empty folder, so a clip still in it is not deleted here.
    if (::rmdir(folder.c_str()) != 0 && errno == ENOTEMPTY)
        log::line("[CameraClipFolder] clips left in " + folder.string() + ": the next start offers them");
}

std::vector<std::filesystem::path> CameraClipFolder::abandoned(const std::filesystem::path& root)
{
    std::vector<std::filesystem::path> found;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(root, error)) {
        const auto& path = entry.path();
        if (path.filename().string().rfind(runPrefix, 0) != 0) continue;
        struct stat info{};
        if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
        const int fd = ::open((path / lockName).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
        // No lock file: its run ended, or died before it locked. A lock held: a live run's.
        if (fd >= 0) {
            // A shared lock fails against the owner's exclusive one, yet two scans at the same
            // moment do not take each other for a live run.
            const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
            ::close(fd);
            if (held) continue;
        }
        found.push_back(path);
    }
    // Directory order is unspecified. The suffixes are random, so the result is ordered by name,
    // not by age.
    std::sort(found.begin(), found.end());
    return found;
}

} // namespace velmora
