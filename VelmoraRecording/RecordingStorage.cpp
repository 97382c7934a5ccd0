#include "VelmoraRecording/RecordingStorage.h"

#include "Velmora/recording/RecordingFolders.h"
#include "VelmoraRecording/CMAFStagingLayout.h"
#include "base/Log.h"

#include <cstdlib>
#include <mutex>
#include <vector>

namespace velmora {

void RecordingStorage::adoptLegacyFolder(const std::filesystem::path& legacy, const std::filesystem::path& folder)
{
    std::error_code error;
    if (std::filesystem::is_symlink(legacy, error) || !std::filesystem::is_directory(legacy, error)) return;
    std::filesystem::create_directories(folder, error);
    std::vector<std::filesystem::path> entries;
    for (const auto& entry : std::filesystem::directory_iterator(legacy, error)) entries.push_back(entry.path());
    std::size_t moved = 0;
    for (const auto& entry : entries) {
        std::error_code e;
        // A name the new folder already holds stays where it is: nothing is replaced.
        if (std::filesystem::exists(std::filesystem::symlink_status(folder / entry.filename(), e))) continue;
        std::filesystem::rename(entry, folder / entry.filename(), e);
        if (!e) ++moved;
    }
    std::filesystem::remove(legacy, error); // only when it is empty now
    if (moved > 0)
        log::line("[RecordingStorage] moved " + std::to_string(moved) + " item(s) from " + legacy.string() + " to " +
                  folder.string());
}

std::filesystem::path RecordingStorage::root()
{
    const char* overridden = std::getenv("VELMORA_RECORDINGS_ROOT");
    if (overridden && *overridden) {
        std::error_code ignored;
        std::filesystem::create_directories(overridden, ignored);
        return overridden;
    }
    const std::filesystem::path folder = userRecordingsFolder();
    // Takes and copies of earlier versions were kept under another name: they join the one
    // folder once per run, so their copies sit with the rest and interrupted takes resume.
    static std::once_flag adopted;
    std::call_once(adopted, [&] { adoptLegacyFolder(userVideosFolder() / "KIVO Recordings", folder); });
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

std::optional<std::filesystem::path> RecordingStorage::directory(std::string_view slug, std::string_view participantId)
{
    if (!cmaf::isPlainName(slug) || !cmaf::isPlainName(participantId)) return std::nullopt;
    const auto folder = root() / std::string(slug) / std::string(participantId);
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

std::optional<std::filesystem::path> RecordingStorage::recordingFile(std::string_view slug, std::string_view participantId)
{
    auto folder = directory(slug, participantId);
    if (!folder) return std::nullopt;
    return *folder / "recording.mp4";
}

} // namespace velmora
