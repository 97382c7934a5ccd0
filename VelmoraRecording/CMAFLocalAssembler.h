// Turns the staged CMAF fragments of one take into one ordinary MP4: the local copy the user
// asked to keep. It joins "video_init.mp4" and the video fragments into one fragmented file,
// does the same for audio when audio was staged, and exports both into a single MP4 without
// re-encoding. The tracks were cut on the take's one timeline, so their own decode times
// line sound and picture up (the later-starting track is delayed). It checks first that the
// disks have room.
//
// Every fragment is checked against its own run tables first (CMAFFragmentCheck): a fragment
// cut inside its data gives only its whole samples, and the result says what was left out.
// The staged files are deleted only when every sample was whole, the written MP4 was read
// back with every sample and the caller says the upload no longer needs them: a damaged take,
// a take still uploading or a failure at any step leaves every staged fragment in place (the
// only local copy of the take, or the files the uploader has yet to send).
//
// Runs on the caller's thread and blocks it; never on the main thread.
#pragma once

#include "base/Error.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

class CMAFLocalAssembler {
public:
    CMAFLocalAssembler() = delete;

    /// Error domain "CMAFLocalAssembler"; the texts are the user-facing descriptions.
    enum Failure { unreadable = 1, exportFailed = 2, insufficientSpace = 3, noVideoFragments = 4 };
    static Error unreadableError(const std::string& detail);
    static Error exportFailedError(const std::string& detail);
    static Error insufficientSpaceError(std::int64_t needed, std::int64_t available, const std::string& volume);
    static Error noVideoFragmentsError();

    /// Whether the take's upload still sends its staged files. The caller knows: the uploader's
    /// journal may not be written yet when a copy is made right at the seal.
    enum class Upload { pending, completed };

    struct LocalCopy {
        std::filesystem::path file;
        /// What was left out ("video: 1 of 75 samples cut off ..."); empty when the take was whole.
        std::string dropped;
        bool whole() const { return dropped.empty(); }
    };

    /// The result's path in `outputDirectory` ("baseName.mp4", else "baseName-2.mp4", ...).
    /// `knownDropped` says what was left out before the fragments were staged as they are (a
    /// fragment cut in a crash, of which only the whole samples were kept): a copy made with
    /// it is never whole, and its staging stays. With `upload` pending the staged files stay
    /// for the uploader, which lets each go as the studio confirms it.
    static Result<LocalCopy> assemble(const std::filesystem::path& stagingDir,
                                      const std::filesystem::path& outputDirectory, const std::string& baseName,
                                      const std::string& knownDropped, Upload upload);

    /// The local copy of a take the server holds whole, its outcome said: `ready` gets the
    /// file of a whole copy, `failed` the reason no copy was written, or the news that the
    /// copy lacks damaged parts (written all the same, the staged fragments kept). Once a copy
    /// is written the staging folder is marked, so no later run writes it again.
    static void makeLocalCopy(const std::filesystem::path& stagingDir, const std::filesystem::path& outputDirectory,
                              const std::string& baseName, const std::string& knownDropped, Upload upload,
                              const std::function<void(const std::filesystem::path&)>& ready,
                              const std::function<void(const std::string&)>& failed);

    /// The names of `kind`'s fragments ("video" or "audio") among `names`, in sequence order
    /// (five or more digits; equal numbers keep their listing order).
    static std::vector<std::string> selectFragments(const std::vector<std::string>& names, const std::string& kind);
};

} // namespace velmora
