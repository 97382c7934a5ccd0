/*
 * Names, checks and writes the files of a staging folder. A name becomes a path only after
 * isPlainName accepts it in stagedFile, and writeAtomically takes that route for its target. Its
 * bytes go to a hidden temporary file beside the target, are synced, and then take the final name
 * by a rename. No state is shared between calls except a random generator for each thread.
 */
#include "VelmoraRecording/CMAFStagingLayout.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::cmaf {

std::string fragmentName(std::string_view kind, std::int64_t index, double durationSeconds)
{
    double ms = std::round(durationSeconds * 1000.0);
    // Written as a negation so that NaN, which fails every comparison, becomes 1 along with zero
    // and negative durations.
    if (!(ms >= 1)) ms = 1;
    // Keeps the cast below within the range of long long, infinity included.
    if (ms > 9.0e15) ms = 9.0e15;
    char digits[32];
    std::snprintf(digits, sizeof digits, "_%05lld_%lld.m4s", static_cast<long long>(index), static_cast<long long>(ms));
    return std::string(kind) + digits;
}

bool isPlainName(std::string_view piece)
{
    if (piece.empty() || piece == "." || piece == ".." || piece.size() > 255) return false;
    for (const char ch : piece) {
        // Where char is signed, bytes of 0x80 and above, as in UTF-8 names, would be negative and
        // fail the 0x20 test.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '/' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

std::optional<std::filesystem::path> stagedFile(const std::filesystem::path& folder, std::string_view name)
{
    if (!isPlainName(name)) return std::nullopt;
    return folder / std::string(name);
}

void makeStagingFolder(const std::filesystem::path& folder)
{
    std::error_code ignored;
    std::filesystem::create_directories(folder.parent_path(), ignored);
    // Made 0700, and an existing one (an earlier version's, 0755) narrowed; a link is left alone.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno == EEXIST && !std::filesystem::is_symlink(folder, ignored))
        ::chmod(folder.c_str(), 0700);
}

std::optional<std::string> writeAtomically(const std::filesystem::path& folder, std::string_view name,
                                           std::string_view bytes)
{
    const auto target = stagedFile(folder, name);
    if (!target) return "not a plain file name";
    thread_local std::mt19937_64 random{std::random_device{}()};
    const auto temporary = folder / ("." + std::string(name) + "." + std::to_string(random() % 1000000000) + ".tmp");
    // O_EXCL makes a clash of temporary names an error instead of overwriting another writer's
    // file.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::string(std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes counts as EIO, so the loop cannot spin without progress.
        if (n <= 0) {
            // The text is taken first because close and unlink may change errno.
            const std::string text = std::strerror(n < 0 ? errno : EIO);
            ::close(fd);
            ::unlink(temporary.c_str());
            return text;
        }
        done += std::size_t(n);
    }
    // On disk before the name appears: a crash right after leaves the whole file or none.
    // The descriptor is closed whatever the sync said; the sync's error is the one told.
    const int synced = ::fdatasync(fd) == 0 ? 0 : errno;
    const int closed = ::close(fd) == 0 ? 0 : errno;
    if (synced != 0 || closed != 0) {
        const std::string text = std::strerror(synced != 0 ? synced : closed);
        ::unlink(temporary.c_str());
        return text;
    }
    if (::rename(temporary.c_str(), target->c_str()) != 0) {
        const std::string text = std::strerror(errno);
        ::unlink(temporary.c_str());
        return text;
    }
    return std::nullopt;
}

} // namespace velmora::cmaf
