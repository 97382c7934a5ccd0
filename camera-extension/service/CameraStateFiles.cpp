#include "camera-extension/service/CameraStateFiles.h"

#include "base/PrivateRuntimeFolder.h"
#include "base/WriteAll.h"

#include <fcntl.h>
#include <unistd.h>

namespace velmora {
namespace {

// Replaces `name` in the folder `folder` with `text`: the rename makes the new text appear whole
// or not at all; O_NOFOLLOW refuses a link planted in the temporary file's place.
bool replaceFile(int folder, const std::string& name, const std::string& text)
{
    const std::string temporary = "." + name + ".tmp";
    const int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = writeAll(fd, text);
    ::close(fd);
    if (!written || ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        ::unlinkat(folder, temporary.c_str(), 0);
        return false;
    }
    return true;
}

} // namespace

CameraStateFiles::CameraStateFiles(std::optional<std::filesystem::path> folder)
    : override_(std::move(folder)), writer_("io.velmora.kivo-cmio-probe.state-files")
{
}

CameraStateFiles::~CameraStateFiles()
{
    flush();
    writer_.sync([this] { closeFolder(); });
}

void CameraStateFiles::set(const std::string& key, std::string text)
{
    std::lock_guard lock(mutex_);
    pending_[key] = std::move(text);
    if (writeScheduled_) return;
    writeScheduled_ = true;
    writer_.asyncAfter(writeCoalescing, [this] { writePending(); });
}

void CameraStateFiles::flush()
{
    writer_.sync([this] { writePending(); });
}

void CameraStateFiles::writePending()
{
    std::map<std::string, std::string> files;
    {
        std::lock_guard lock(mutex_);
        files.swap(pending_);
        writeScheduled_ = false;
    }
    for (auto& [key, text] : files) {
        auto it = written_.find(key);
        if (it != written_.end() && it->second == text) continue;
        // A failed write is tried again with the next change, whatever its text.
        if (write(key, text)) {
            written_[key] = std::move(text);
        } else if (it != written_.end()) {
            written_.erase(it);
        }
    }
}

bool CameraStateFiles::write(const std::string& key, const std::string& text)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (folder_ < 0 && !openFolder()) return false;
        if (replaceFile(folder_, key, text)) return true;
        // The folder may have been removed or replaced since it was checked: check it again, once.
        closeFolder();
    }
    return false;
}

bool CameraStateFiles::openFolder()
{
    const auto folder = override_ ? override_ : stateDirectory();
    if (!folder) return false;
    folder_ = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    return folder_ >= 0;
}

void CameraStateFiles::closeFolder()
{
    if (folder_ >= 0) ::close(folder_);
    folder_ = -1;
}

std::optional<std::filesystem::path> CameraStateFiles::stateDirectory()
{
    auto runtime = velmoraAVRuntimeFolder();
    if (!runtime) return std::nullopt;
    auto folder = ensurePrivateFolder(*runtime / "io.velmora.av.state");
    if (!folder) return std::nullopt;
    return *folder;
}

} // namespace velmora
