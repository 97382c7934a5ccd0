// The files of a take's staging folder. Every CMAF fragment is staged as a file before it is
// uploaded, and its file name is also its upload name, so the names here are shared by the
// recorder, the program delivery, the uploader, the recovery and the local assembler.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::cmaf {

inline constexpr std::string_view cameraStagingFolder = "cmaf-staging";
inline constexpr std::string_view programStagingFolder = "program-cmaf-staging";
inline constexpr std::string_view videoInitName = "video_init.mp4";
inline constexpr std::string_view audioInitName = "audio_init.mp4";
inline constexpr std::string_view endMarkerName = "_ended";
inline constexpr std::string_view journalName = "upload-journal.json";
inline constexpr std::string_view recoveryName = "recovery.json";
/// Left in a staging folder once a local copy was written from it (its fragments stay when
/// the take was damaged): no later run makes the copy again.
inline constexpr std::string_view localCopyWrittenName = "local-copy-written";

/// "video_00012_2000.m4s": kind, the index in at least five digits, the duration in whole
/// milliseconds (halves away from zero, at least 1).
std::string fragmentName(std::string_view kind, std::int64_t index, double durationSeconds);

/// True when `piece` can stand as one folder or file name under the recordings root: not
/// empty, not "." or "..", no "/" and no NUL or other control character. Slugs, participant
/// ids and staged names that fail it are refused before they reach a path or a URL.
bool isPlainName(std::string_view piece);

/// `name` inside `folder`, or nothing when `name` is not a plain name. Everything that turns
/// a staged name (from the journal, from a listing) into a path goes through here.
std::optional<std::filesystem::path> stagedFile(const std::filesystem::path& folder, std::string_view name);

/// Writes `bytes` to `folder`/`name` through a temporary file moved into place, so a reader
/// (or a crash) sees the old file or the whole new one. The file is the owner's alone (0600,
/// whatever the umask; never written through a link). The text of the failure, if any.
/// Makes a take's staging folder `folder` (and the folders above it, as the umask says): the
/// staging is a work folder of the app's, its owner's alone (0700 whatever the umask).
void makeStagingFolder(const std::filesystem::path& folder);

std::optional<std::string> writeAtomically(const std::filesystem::path& folder, std::string_view name,
                                           std::string_view bytes);

} // namespace velmora::cmaf
