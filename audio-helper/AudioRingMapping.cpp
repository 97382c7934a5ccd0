#include "audio-helper/AudioRingMapping.h"

#include "base/PrivateRuntimeFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace velmora {
namespace {

constexpr mode_t ownerOnly = 0600;

Error ringError(long code, const std::filesystem::path& path, const std::string& what) {
    return Error{"VelmoraAudioRing", code, what + " " + path.string() + ": " + std::strerror(static_cast<int>(code))};
}

} // namespace

Result<std::filesystem::path> AudioRingMapping::defaultPath() {
    auto folder = velmoraAVRuntimeFolder();
    if (!folder) return folder.error();
    return *folder / fileName;
}

namespace {

// The ring path may only be a link to "/proc/<pid>/fd/<n>": a descriptor of the process that
// made the ring. Anything else (a plain file from older versions, a link elsewhere) is not a ring.
bool isDescriptorLink(const std::string& target) {
    static constexpr std::string_view prefix = "/proc/";
    if (target.rfind(prefix, 0) != 0) return false;
    std::size_t at = prefix.size();
    auto digits = [&] {
        const std::size_t from = at;
        while (at < target.size() && target[at] >= '0' && target[at] <= '9') ++at;
        return at > from;
    };
    if (!digits() || target.compare(at, 4, "/fd/") != 0) return false;
    at += 4;
    return digits() && at == target.size();
}

// Whether `fd` is a ring nobody can cut short: a sealed shared-memory file of this user and
// exactly the ring's size. A plain file never qualifies, since any process of the user could
// truncate it under a mapping and kill the reader with SIGBUS.
long checkSealedRing(int fd) {
    struct stat info{};
    if (::fstat(fd, &info) != 0) return errno;
    if (!S_ISREG(info.st_mode)) return EINVAL;
    if (info.st_uid != ::geteuid()) return EPERM;
    if (static_cast<std::size_t>(info.st_size) != AudioRingHeader::fileBytes) return EINVAL;
    const int seals = ::fcntl(fd, F_GET_SEALS);
    if (seals < 0 || (seals & F_SEAL_SHRINK) == 0) return EINVAL;
    return 0;
}

} // namespace

int AudioRingMapping::openDescriptor(const std::filesystem::path& path, int flags) {
    char target[64];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof(target) - 1);
    if (length < 0) return -1;
    if (!isDescriptorLink(std::string(target, static_cast<std::size_t>(length)))) {
        errno = EINVAL;
        return -1;
    }
    // Non-blocking and no controlling terminal: the link was checked, but could change before open.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    if (const long code = checkSealedRing(fd); code != 0) {
        ::close(fd);
        errno = static_cast<int>(code);
        return -1;
    }
    return fd;
}

Result<AudioRingMapping> AudioRingMapping::map(int fd, const std::filesystem::path& path) {
    void* base = ::mmap(nullptr, AudioRingHeader::fileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) {
        const int code = errno;
        ::close(fd);
        return ringError(code, path, "Could not map");
    }
    return AudioRingMapping(fd, static_cast<std::byte*>(base));
}

Result<AudioRingMapping> AudioRingMapping::openPublished(const std::filesystem::path& path) {
    const int fd = openDescriptor(path, O_RDWR);
    if (fd < 0) return ringError(errno, path, "Could not open");
    struct stat info{};
    if (::fstat(fd, &info) != 0 || ((info.st_mode & 07777) != ownerOnly && ::fchmod(fd, ownerOnly) != 0)) {
        const int code = errno;
        ::close(fd);
        return ringError(code, path, "Could not protect");
    }
    return map(fd, path);
}

Result<AudioRingMapping> AudioRingMapping::create(const std::filesystem::path& path) {
    const int fd = ::memfd_create("velmora-audio-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return ringError(errno, path, "Could not create");
    auto fail = [&](const char* what) -> Result<AudioRingMapping> {
        const int code = errno;
        ::close(fd);
        return ringError(code, path, what);
    };
    if (::fchmod(fd, ownerOnly) != 0) return fail("Could not protect");
    if (::ftruncate(fd, static_cast<off_t>(AudioRingHeader::fileBytes)) != 0) return fail("Could not size");
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) return fail("Could not seal");
    // Published by a link to our descriptor, put in place whole by a rename (replacing a plain
    // file of older versions or a link whose process has gone).
    const std::string target = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
    auto temporary = path;
    temporary += "." + std::to_string(::getpid()) + ".link";
    ::unlink(temporary.c_str());
    if (::symlink(target.c_str(), temporary.c_str()) != 0) return fail("Could not publish");
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int code = errno;
        ::unlink(temporary.c_str());
        errno = code;
        return fail("Could not publish");
    }
    return map(fd, path);
}

Result<AudioRingMapping> AudioRingMapping::open(const std::filesystem::path& path) {
    // The helper and the app may both find no ring at once. A check after publishing cannot
    // settle who won (the other's rename may still come and orphan the ring just checked), so
    // writers make rings one at a time: an exclusive lock on the folder, held only while they
    // look and publish (the reader never creates and never takes it).
    auto folder = path.parent_path();
    if (folder.empty()) folder = ".";
    const int lock = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (lock < 0) return ringError(errno, path, "Could not open the folder of");
    while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    auto ring = openPublished(path);
    if (!ring) ring = create(path);
    ::close(lock); // releases the lock
    return ring;
}

bool AudioRingMapping::isPublishedAt(int fd, const std::filesystem::path& path) {
    struct stat mine{}, there{};
    if (fd < 0 || ::fstat(fd, &mine) != 0 || ::stat(path.c_str(), &there) != 0) return false;
    return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

AudioRingMapping::~AudioRingMapping() { release(); }

AudioRingMapping::AudioRingMapping(AudioRingMapping&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), base_(std::exchange(other.base_, nullptr)) {}

AudioRingMapping& AudioRingMapping::operator=(AudioRingMapping&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = std::exchange(other.fd_, -1);
        base_ = std::exchange(other.base_, nullptr);
    }
    return *this;
}

void AudioRingMapping::release() {
    if (base_ != nullptr) ::munmap(base_, AudioRingHeader::fileBytes);
    if (fd_ >= 0) ::close(fd_);
    base_ = nullptr;
    fd_ = -1;
}

bool AudioRingMapping::restoreOwnerOnlyMode() const {
    if (fd_ < 0) {
        errno = EBADF;
        return false;
    }
    return ::fchmod(fd_, ownerOnly) == 0;
}

} // namespace velmora
