// The permission bits of a path itself (a link is not followed), for tests of private files.
#pragma once

#include <filesystem>
#include <sys/stat.h>

namespace velmora::test {

inline mode_t fileMode(const std::filesystem::path& path) {
    struct stat info{};
    ::lstat(path.c_str(), &info);
    return info.st_mode & 07777;
}

/// The permission bits of the audio ring a path leads to (the link a writer published is followed).
inline mode_t ringMode(const std::filesystem::path& path) {
    struct stat info{};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

} // namespace velmora::test
