#include "camera-extension/service/CameraStateFiles.h"

#include "base/PrivateRuntimeFolder.h"
#include "base/WriteAll.h"

#include <fcntl.h>
#include <pthread.h>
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

CameraStateFiles::CameraStateFiles(std::optional<std::filesystem::path> folder, Clock& clock)
    : override_(std::move(folder)), clock_(clock), writer_([this] { run(); })
{
}

CameraStateFiles::~CameraStateFiles()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    writer_.join(); // after a last round of everything pending
    closeFolder();
}

void CameraStateFiles::set(std::string_view key, std::string_view text) { set({{key, text}}); }

void CameraStateFiles::set(std::initializer_list<std::pair<std::string_view, std::string_view>> changes)
{
    bool wakeWriter = false;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [key, text] : changes) setLocked(key, text);
        // Only the first change after the writer fell asleep wakes it; the rest of the round
        // waits for its deadline without a word.
        if (asleep_) {
            asleep_ = false;
            firstChange_ = clock_.now();
            wakeWriter = true;
        }
    }
    if (wakeWriter) wake_.notify_one();
}

void CameraStateFiles::setLocked(std::string_view key, std::string_view text)
{
    // A key seen in this round keeps its string: assigning reuses its memory.
    if (auto it = pending_.find(key); it != pending_.end()) {
        it->second.assign(text);
    } else {
        pending_.emplace(std::string(key), std::string(text));
    }
}

void CameraStateFiles::flush()
{
    std::unique_lock lock(mutex_);
    const std::uint64_t ticket = ++flushesAsked_;
    wake_.notify_one();
    flushed_.wait(lock, [&] { return flushesDone_ >= ticket; });
}

void CameraStateFiles::run()
{
    pthread_setname_np(pthread_self(), "state-files");
    std::unique_lock lock(mutex_);
    std::optional<Clock::TimePoint> deadline; // the end of the current round's period; none while asleep
    for (;;) {
        if (stopping_ || flushesDone_ != flushesAsked_) {
            const bool last = stopping_;
            const std::uint64_t asked = flushesAsked_;
            writeRound(lock);
            flushesDone_ = asked;
            flushed_.notify_all();
            if (last) return;
            continue;
        }
        if (asleep_) {
            deadline.reset();
            wake_.wait(lock);
            continue;
        }
        if (!deadline) deadline = firstChange_ + writePeriod;
        if (clock_.now() < *deadline) {
            clock_.waitUntil(wake_, lock, *deadline);
            continue;
        }
        if (pending_.empty()) {
            // A whole period without a change: no deadline until the next one.
            asleep_ = true;
            continue;
        }
        // Changes made while this round writes go out in the next one.
        writeRound(lock);
        // The next round keeps the phase. After a round so late that the next deadline has gone
        // by too (a suspended machine), the rounds start afresh rather than catch up one by one.
        *deadline += writePeriod;
        if (const auto now = clock_.now(); *deadline < now) deadline = now + writePeriod;
    }
}

void CameraStateFiles::writeRound(std::unique_lock<std::mutex>& lock)
{
    std::map<std::string, std::string, std::less<>> files;
    files.swap(pending_);
    lock.unlock();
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
    files.clear(); // the round's memory goes before the lock is taken again
    lock.lock();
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
