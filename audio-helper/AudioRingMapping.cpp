#include "audio-helper/AudioRingMapping.h"

#include "base/PrivateRuntimeFolder.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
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

Result<AudioRingMapping> AudioRingMapping::open(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, ownerOnly);
    if (fd < 0) return ringError(errno, path, "Could not open");
    auto fail = [&](long code, const char* what) -> Result<AudioRingMapping> {
        ::close(fd);
        return ringError(code, path, what);
    };
    struct stat info{};
    if (::fstat(fd, &info) != 0) return fail(errno, "Could not read");
    if (!S_ISREG(info.st_mode)) return fail(EINVAL, "Not a regular file:");
    if (info.st_uid != ::geteuid()) return fail(EPERM, "Owned by another user:");
    const auto size = static_cast<std::size_t>(info.st_size);
    if (size > AudioRingHeader::fileBytes) return fail(EFBIG, "Larger than an audio ring:");
    if (size < AudioRingHeader::fileBytes) {
        if (::ftruncate(fd, static_cast<off_t>(AudioRingHeader::fileBytes)) != 0) return fail(errno, "Could not size");
        // Checked again: mapping past the end of a file faults on first touch.
        if (::fstat(fd, &info) != 0) return fail(errno, "Could not read");
        if (static_cast<std::size_t>(info.st_size) != AudioRingHeader::fileBytes) return fail(EIO, "Could not size");
    }
    if ((info.st_mode & 07777) != ownerOnly && ::fchmod(fd, ownerOnly) != 0) return fail(errno, "Could not protect");
    void* base = ::mmap(nullptr, AudioRingHeader::fileBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (base == MAP_FAILED) return fail(errno, "Could not map");
    return AudioRingMapping(fd, static_cast<std::byte*>(base));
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
