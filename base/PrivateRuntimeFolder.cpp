/*
 * The runtime folder's path is built from the environment and then passed through
 * ensurePrivateFolder, which creates the folder or accepts an existing one only after checking its
 * type, owner and mode.
 */
#include "base/PrivateRuntimeFolder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

Error folderError(long code, std::string message) {
    return Error{"VelmoraRuntimeFolder", code, std::move(message)};
}

} // namespace

Result<std::filesystem::path> ensurePrivateFolder(const std::filesystem::path& folder) {
    // EEXIST is no failure: whatever already has the name goes through the same checks below as a
    // new folder.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        return folderError(errno, "Could not create " + folder.string() + ": " + std::strerror(errno));
    }
    // lstat, so a link planted in the folder's place is seen as a link and never followed.
    struct stat info{};
    if (::lstat(folder.c_str(), &info) != 0) {
        return folderError(errno, "Could not read " + folder.string() + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(info.st_mode)) {
        return folderError(ENOTDIR, folder.string() + " is not a folder");
    }
    // Ownership is settled before the mode, so a process with the privilege to chmod other users'
    // folders does not alter one it is about to refuse.
    if (info.st_uid != ::geteuid()) {
        return folderError(EPERM, folder.string() + " belongs to another user");
    }
    // The mask covers the set-id and sticky bits too, so 0755 and 01700 are both reset to 0700.
    if ((info.st_mode & 07777) != 0700 && ::chmod(folder.c_str(), 0700) != 0) {
        return folderError(errno, "Could not make " + folder.string() + " private: " + std::strerror(errno));
    }
    return folder;
}

Result<std::filesystem::path> velmoraAVRuntimeFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || runtime[0] != '/') {
        return folderError(ENOENT, "XDG_RUNTIME_DIR is not set to an absolute folder");
    }
    return ensurePrivateFolder(std::filesystem::path(runtime) / velmoraAVRuntimeFolderName);
}

} // namespace velmora
