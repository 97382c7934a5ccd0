/*
 * Turns the folders of dead runs into two lists, clips to offer and clips to report, rewriting
 * each readable clip through a temporary copy beside it. find() leaves unreadable clips on disk;
 * the caller passes them to remove() after telling the user. A folder goes once nothing is left in
 * it, either here or with its last clip.
 */
#include "Velmora/recording/CameraClipRecovery.h"

#include "Velmora/capture/CameraClipFolder.h"
#include "Velmora/platform/ffmpeg/LibavMovieWriter.h"
#include "base/Log.h"

#include <algorithm>
#include <system_error>

namespace velmora {
namespace {

constexpr const char* recoveryTag = "[CameraClipRecovery] ";

// The comparison is case-sensitive, which fits the lower-case endings the recorder gives its
// files.
bool isMovie(const std::filesystem::path& path)
{
    const auto extension = path.extension();
    return path.filename().string().front() != '.' && (extension == ".mp4" || extension == ".mov");
}

// Makes `clip` an ordinary movie in place; false when nothing of it can be read.
bool repair(const std::filesystem::path& clip)
{
    std::error_code error;
    // A failed file_size() returns the largest value, not 0, so the error is tested as well.
    if (std::filesystem::file_size(clip, error) == 0 || error) return false;
    auto temporary = clip;
    // "a.mp4" is copied to ".a.mp4.recovering" in the same folder, so the rename stays on one file
    // system. A copy cut short by a crash fails isMovie() and is cleared by the next find().
    temporary.replace_filename("." + clip.filename().string() + ".recovering");
    const auto type = clip.extension() == ".mov" ? MovieWriter::FileType::quickTimeMovie : MovieWriter::FileType::mpeg4;
    auto copied = LibavMovieWriter::remux(clip, temporary, type, true, std::nullopt, true);
    if (copied) {
        std::filesystem::rename(temporary, clip, error);
        if (!error) return true;
    }
    std::filesystem::remove(temporary, error);
    log::line(std::string(recoveryTag) + clip.filename().string() + " cannot be rewritten: " +
              (copied ? std::string("cannot rename") : copied.error().message));
    return false;
}

} // namespace

CameraClipRecovery::Found CameraClipRecovery::find(const std::filesystem::path& root)
{
    Found found;
    for (const auto& folder : CameraClipFolder::abandoned(root)) {
        std::error_code error;
        std::vector<std::filesystem::path> entries;
        // Listed in full before anything changes, since the loop below adds, renames and removes
        // entries in this folder.
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) entries.push_back(entry.path());
        std::sort(entries.begin(), entries.end());
        for (const auto& path : entries) {
            // Links are not followed: one named like a movie is neither rewritten nor removed.
            if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(path, error))) continue;
            if (!isMovie(path)) {
                // The dead run's lock and half-made copies: work files, never the user's clip.
                std::filesystem::remove(path, error);
                continue;
            }
            if (repair(path)) found.clips.push_back(path);
            else found.unreadable.push_back(path);
        }
        // Removes a folder that held only work files. is_empty() gives false on an error, so a
        // folder that cannot be read stays.
        if (std::filesystem::is_empty(folder, error)) std::filesystem::remove(folder, error);
    }
    if (!found.clips.empty() || !found.unreadable.empty())
        log::line(std::string(recoveryTag) + std::to_string(found.clips.size()) + " clip(s) recovered, " +
                  std::to_string(found.unreadable.size()) + " unreadable");
    return found;
}

void CameraClipRecovery::remove(const std::filesystem::path& clip)
{
    std::error_code error;
    // A clip already gone is no error, and the folder is still checked.
    std::filesystem::remove(clip, error);
    // The last clip of a folder takes the folder with it.
    const auto folder = clip.parent_path();
    if (std::filesystem::is_empty(folder, error)) std::filesystem::remove(folder, error);
}

std::string CameraClipRecovery::unreadableNotice(std::size_t count)
{
    return count == 1 ? "A recording from an earlier run could not be read and was removed."
                      : std::to_string(count) + " recordings from an earlier run could not be read and were removed.";
}

} // namespace velmora
