// Finishes uploads that a crash (or a quit) cut short. Every take keeps in its staging folder
// what is needed: the staged files the server has not confirmed, the uploader's journal and
// the recovery record. pendingItems() finds such takes under the recordings root; resume()
// builds a new uploader for one of them, hands it every staged file, seals the take when it
// was sealed (a program delivery) or when it was a camera take (whose recording process is
// gone, so nothing more will come), starts it, and reports one of three status texts.
//
// A camera take whose record keeps a local copy keeps its staged files as it uploads, and its
// local copy is assembled as soon as its staging is whole (sealed, damaged fragments set
// aside), just as a finished take's, whatever the studio confirmed yet (what a damaged
// fragment lost is said, and then the staging stays). A take whose upload had completed but
// whose copy was never made (the app ended while it was being written) is listed too, and
// resuming it only makes the copy.
//
// Threads: both calls run on the caller's thread and read files there; the uploader's work,
// onStatus, onHealth and the removal of confirmed files run on the uploader's queue; the
// local copy is written on the recovery's own queue, which reports its outcome. The caller
// serialises calls.
#pragma once

#include "VelmoraRecording/CMAFRecoveryItem.h"
#include "VelmoraRecording/FragmentTransport.h"
#include "VelmoraRecording/RecordingHealth.h"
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
    /// `transport` none: the process's Qt Network transport.
    explicit CMAFUploadRecovery(std::shared_ptr<FragmentTransport> transport = nullptr);
    ~CMAFUploadRecovery();

    /// Takes under the recordings root with something left to upload, by id.
    std::vector<CMAFRecoveryItem> pendingItems() const;
    /// Resumes `item` against the studio the app is connected to now. Error "CreatorRecovery"
    /// 1 ("Connect to the original studio to resume this upload.") when `apiBase` or `slug`
    /// differ from the record's; file-system errors as they come.
    Result<void> resume(const CMAFRecoveryItem& item, const std::string& apiBase, const std::string& slug,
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
    std::shared_ptr<FragmentUploader> uploader_;
    // Shared so that an uploader outliving the recovery finds it gone rather than dangling.
    std::shared_ptr<DispatchQueue> localCopy_ = std::make_shared<DispatchQueue>("io.velmora.transport.recovery.localcopy");
};

} // namespace velmora
