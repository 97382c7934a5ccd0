/*
 * Asks the file system afresh on each call and keeps no state, so an answer can be out of date as
 * soon as other writers touch the volume.
 */
#include "VelmoraRecording/RecordingDiskSpace.h"

#include <cstdio>
#include <sys/stat.h>
#include <sys/statvfs.h>

namespace velmora {

std::string RecordingDiskSpace::formatBytes(std::int64_t bytes)
{
    char text[64];
    const double value = double(bytes);
    // Digits shrink as sizes grow: 52,300,000 gives "52.3 MB", 250,000,000 gives "250 MB" and
    // 1,500,000,000 gives "1.50 GB".
    if (bytes < 0) std::snprintf(text, sizeof text, "%lld bytes", static_cast<long long>(bytes));
    else if (value >= 1e9) std::snprintf(text, sizeof text, "%.2f GB", value / 1e9);
    else if (value >= 1e8) std::snprintf(text, sizeof text, "%.0f MB", value / 1e6);
    else std::snprintf(text, sizeof text, "%.1f MB", value / 1e6);
    return text;
}

std::optional<std::int64_t> RecordingDiskSpace::availableCapacity(const std::filesystem::path& path)
{
    std::filesystem::path current = path.empty() ? std::filesystem::path(".") : path;
    std::error_code error;
    // Lets a folder be measured before it is created: with only /data present, /data/takes/new
    // climbs twice. The root is its own parent, which ends the climb.
    while (!std::filesystem::exists(current, error)) {
        const auto parent = current.parent_path();
        if (parent == current || parent.empty()) return std::nullopt;
        current = parent;
    }
    struct statvfs info {};
    if (::statvfs(current.c_str(), &info) != 0) return std::nullopt;
    return std::int64_t(info.f_bavail) * std::int64_t(info.f_frsize);
}

std::int64_t RecordingDiskSpace::directorySize(const std::filesystem::path& folder)
{
    std::int64_t total = 0;
    std::error_code error;
    std::filesystem::directory_iterator it(folder, error);
    if (error) return 0;
    for (const auto& entry : it) {
        struct stat info {};
        // lstat counts a symbolic link itself, not its target; an entry that vanished since the
        // listing adds nothing.
        if (::lstat(entry.path().c_str(), &info) == 0) total += std::int64_t(info.st_size);
    }
    return total;
}

bool RecordingDiskSpace::isSameVolume(const std::filesystem::path& a, const std::filesystem::path& b)
{
    struct stat first {}, second {};
    // stat follows links, so the devices compared are those of the targets.
    if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
    return first.st_dev == second.st_dev;
}

std::string RecordingDiskSpace::volumeName(const std::filesystem::path& path)
{
    std::error_code error;
    auto current = std::filesystem::absolute(path, error);
    struct stat here {};
    // With a card mounted at /media/card, /media/card/takes climbs one step and stops, because
    // /media has another device number. A path that does not exist is returned as given.
    if (error || ::stat(current.c_str(), &here) != 0) return path.string();
    // Walk up while the parent is on the same device: the last such folder is the mount point.
    while (current.has_parent_path() && current.parent_path() != current) {
        struct stat parent {};
        if (::stat(current.parent_path().c_str(), &parent) != 0 || parent.st_dev != here.st_dev) break;
        current = current.parent_path();
    }
    return current.string();
}

} // namespace velmora
