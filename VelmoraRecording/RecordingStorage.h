// The local folders of studio takes: one folder per take under the recordings root in the
// user's videos folder, each holding the take's staging folder. Folder creation failures are
// ignored here; the first write into the folder reports them.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora {

class RecordingStorage {
public:
    RecordingStorage() = delete;

    /// The user's videos folder + "KIVO Recordings" ($VELMORA_RECORDINGS_ROOT overrides it),
    /// created when missing.
    static std::filesystem::path root();
    /// root + slug + participant id, created when missing; nothing when either piece is not a
    /// plain name (a "../cam" would leave the root).
    static std::optional<std::filesystem::path> directory(std::string_view slug, std::string_view participantId);
    /// The take folder + "recording.mp4".
    static std::optional<std::filesystem::path> recordingFile(std::string_view slug, std::string_view participantId);
};

} // namespace velmora
