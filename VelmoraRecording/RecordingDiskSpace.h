// Free-space and size helpers of the CMAF module: the local copy's space check and the
// staging sweep are built from them. None of them fails: unreadable items count 0 bytes and a
// capacity that cannot be read is absent.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

class RecordingDiskSpace {
public:
    RecordingDiskSpace() = delete;

    /// "512 KB" style text in megabytes or gigabytes (decimal units), as file sizes are shown.
    static std::string formatBytes(std::int64_t bytes);
    /// Bytes an unprivileged writer can still use (statvfs f_bavail × f_frsize) on the volume
    /// of the nearest existing folder at or above `path`; absent when none exists or the volume
    /// cannot tell.
    static std::optional<std::int64_t> availableCapacity(const std::filesystem::path& path);
    /// The sizes of the entries directly in `folder` (no descent; a folder counts its own entry size).
    static std::int64_t directorySize(const std::filesystem::path& folder);
    /// True only when both exist and lie on one file system (equal device numbers).
    static bool isSameVolume(const std::filesystem::path& a, const std::filesystem::path& b);
    /// The mount point holding `path`, else the path itself: the name the space error shows.
    static std::string volumeName(const std::filesystem::path& path);
};

} // namespace velmora
