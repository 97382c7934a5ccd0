/*
 * Work folders get a random name under the user's cache folder, and files are opened with flags
 * that make the kernel itself refuse links, so no separate check of the path can go stale before
 * the open. Failures come back as an Error for folders and as -1 with errno for descriptors.
 */
#include "base/PrivateFiles.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

// Work files grow with a recording: on disk, never the runtime folder (memory, capped).
std::filesystem::path userFolder()
{
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && cache[0] == '/') return cache;
    if (const char* home = std::getenv("HOME"); home && home[0] == '/') return std::filesystem::path(home) / ".cache";
    return {};
}

} // namespace

Result<std::filesystem::path> makePrivateWorkFolder(const std::string& prefix)
{
    const auto parent = userFolder();
    if (parent.empty()) {
        return Error{"VelmoraPrivateFiles", 1, "Neither XDG_CACHE_HOME nor HOME is set: there is no private folder to work in."};
    }
    // A failure here is not lost: mkdtemp then fails too and reports it.
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
    std::string pattern = (parent / (prefix + "XXXXXX")).string();
    // mkdtemp replaces the six X characters in place, so pattern holds the real path afterwards.
    if (!::mkdtemp(pattern.data())) {
        return Error{"VelmoraPrivateFiles", 2, "Cannot make a work folder in " + parent.string() + ": " + std::strerror(errno)};
    }
    return std::filesystem::path(pattern);
}

int createPrivateFile(const std::filesystem::path& path)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

int openRegularFileNoFollow(const std::filesystem::path& path)
{
    // O_NONBLOCK: a FIFO planted in the file's place must not hold the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat info{};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        // Set after close(), which may change errno itself.
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

} // namespace velmora
