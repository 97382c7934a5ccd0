// Finishes uploads that a crash (or a quit) cut short. Every take keeps in its staging folder
// what is needed: the staged files the server has not confirmed, the uploader's journal and
// the recovery record. pendingItems() finds such takes under the recordings root; check()
// reads and checks one take's staged files (setting cut fragments aside) and seals a camera
// take (whose recording process is gone, so nothing more will come); resume() builds a new
// uploader for the checked take, hands it every staged file, seals it when it was sealed,
// starts it, and reports one of three status texts.
//
// A camera take whose record keeps a local copy keeps its staged files as it uploads, and its
// local copy is assembled as soon as its staging is whole (sealed, damaged fragments set
// aside), just as a finished take's, whatever the studio confirmed yet (what a damaged
// fragment lost is said, and then the staging stays). A take whose upload had completed but
// whose copy was never made (the app ended while it was being written) is listed too, and
// resuming it only makes the copy.
//
// Threads: pendingItems() and check() read the disk on the caller's thread (a staging may
// hold hundreds of megabytes: never the main thread's); resume() reads no fragment and runs
// on the thread that owns the uploader and its network transport (the main thread in the
// app). The uploader's work, onStatus, onHealth and the removal of confirmed files run on the
// uploader's queue; the local copy is written on the recovery's own queue, which reports its
// outcome. The caller serialises calls.
#pragma once

#include "VelmoraRecording/CMAFRecoveryItem.h"
#include "VelmoraRecording/FragmentTransport.h"
#include "VelmoraRecording/RecordingHealth.h"
#include "base/Clock.h"
#include "base/DispatchQueue.h"
#include "base/Error.h"

#include <filesystem>
#include <optional>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace velmora {

class FragmentUploader;

class CMAFUploadRecovery {
public:
    /// `transport` none: the process's Qt Network transport. The uploaders' journal times and
    /// retry delays run on `clock`, which outlives them.
    explicit CMAFUploadRecovery(std::shared_ptr<FragmentTransport> transport = nullptr,
                                Clock& clock = Clock::system());
    ~CMAFUploadRecovery();

    /// Takes under the recordings root with something left to upload, by id.
    std::vector<CMAFRecoveryItem> pendingItems() const;

    /// A take's staging as check() found it: what its uploader is handed.
    struct CheckedTake {
        struct File {
            std::string name;
            std::filesystem::path path;
            bool isInit = false;
            std::optional<std::int64_t> index;
        };
        CMAFRecoveryItem item;
        std::filesystem::path staging;
        /// In name order; none when only the local copy is left to make.
        std::vector<File> files;
        /// The end marker is among `files`.
        bool sealed = false;
        /// Cut fragments set aside, ", "-separated.
        std::string damaged;
        /// The server confirmed the whole take: only its local copy is left to make.
        bool onlyLocalCopy = false;
        /// The journal's entries, when only the local copy is left.
        int confirmed = 0;
        /// The local copy is owed once the staging is whole.
        bool awaitsLocalCopy = false;
    };
    /// Progress of check(): fragments checked so far, of all staged; false stops the check
    /// (error "CreatorRecovery" 3) between two fragments.
    using CheckProgress = std::function<bool(std::size_t checked, std::size_t total)>;
    /// Reads and checks `item`'s staged fragments: a cut one is set aside as "<name>.damaged"
    /// and its whole samples staged under its name; a camera take is sealed. Reads every
    /// fragment: never on the main thread. Error "CreatorRecovery" 2 for a take whose name is
    /// no plain name; file-system errors as they come.
    static Result<CheckedTake> check(const CMAFRecoveryItem& item, const CheckProgress& progress = {});
    /// Resumes the checked take against the studio the app is connected to now. Error
    /// "CreatorRecovery" 1 ("Connect to the original studio to resume this upload.") when
    /// `apiBase` or `slug` differ from the record's.
    Result<void> resume(const CheckedTake& take, const std::string& apiBase, const std::string& slug,
                        std::function<void(const std::string&)> onStatus);

    /// Each report of the resumed upload, `incomplete` when damaged fragments were left out.
    /// Set before resume().
    std::function<void(const RecordingHealth&)> onHealth;
    std::function<void(const std::filesystem::path&)> onLocalCopyReady;
    std::function<void(const std::string&)> onLocalCopyFailed;
    /// Where local copies go; none: RecordingCMAFConfig::localCopyDirectory().
    std::optional<std::filesystem::path> localCopyDirectory;

    static std::string statusText(const RecordingHealth& health);
    /// The uploader of the latest resume.
    const std::shared_ptr<FragmentUploader>& uploader() const { return uploader_; }

private:
    std::shared_ptr<FragmentTransport> transport_;
    Clock& clock_;
    std::shared_ptr<FragmentUploader> uploader_;
    // Shared so that an uploader outliving the recovery finds it gone rather than dangling.
    std::shared_ptr<DispatchQueue> localCopy_ = std::make_shared<DispatchQueue>("io.velmora.transport.recovery.localcopy");
};

} // namespace velmora
