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

    /// The one recordings folder, userRecordingsFolder() ($VELMORA_RECORDINGS_ROOT overrides
    /// it), created when missing. What an earlier version kept in "KIVO Recordings" beside it
    /// is moved in at the first call of a run (adoptLegacyFolder).
    static std::filesystem::path root();
    /// Moves each entry of `legacy` into `folder` unless `folder` holds that name already, then
    /// removes `legacy` when that left it empty. A link in `legacy`'s place is left alone.
    static void adoptLegacyFolder(const std::filesystem::path& legacy, const std::filesystem::path& folder);
    /// root + slug + participant id, created when missing; nothing when either piece is not a
    /// plain name (a "../cam" would leave the root).
    static std::optional<std::filesystem::path> directory(std::string_view slug, std::string_view participantId);
    /// The take folder + "recording.mp4".
    static std::optional<std::filesystem::path> recordingFile(std::string_view slug, std::string_view participantId);
};

} // namespace velmora
