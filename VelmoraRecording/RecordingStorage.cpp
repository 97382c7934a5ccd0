#include "VelmoraRecording/RecordingStorage.h"

#include "Velmora/recording/RecordingFolders.h"
#include "VelmoraRecording/CMAFStagingLayout.h"

#include <cstdlib>

namespace velmora {

std::filesystem::path RecordingStorage::root()
{
    const char* overridden = std::getenv("VELMORA_RECORDINGS_ROOT");
    const std::filesystem::path folder =
        overridden && *overridden ? std::filesystem::path(overridden) : userVideosFolder() / "KIVO Recordings";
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
