// The recovery record of a take, "recovery.json" in its staging folder: which studio and take
// the staged files belong to and where they were being sent. Program deliveries and camera
// takes both write one when they start, so an upload cut short by a crash can be finished
// by CMAFUploadRecovery in a later run.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace velmora {

struct CMAFRecoveryItem {
    enum class Staging { program, camera };

    std::string slug;
    std::string participantId;
    std::string apiBase;
    /// Which staging folder of the take: "program-cmaf-staging" or "cmaf-staging". Written
    /// as "staging"; a record without it is a program delivery's.
    Staging staging = Staging::program;
    /// The take keeps its staged fragments for a local copy, made as soon as its staging is
    /// whole (camera takes). Written as "localCopy"; absent means false.
    bool keepLocalCopy = false;

    bool operator==(const CMAFRecoveryItem&) const = default;

    /// slug + "/" + participant id.
    std::string id() const { return slug + "/" + participantId; }
    std::string encode() const;
    /// "slug", "participantId" and "apiBase" are required strings; other members are ignored.
    static std::optional<CMAFRecoveryItem> decode(const std::string& text);
    /// The staging folder's name for `staging`.
    static std::string folderName(Staging staging);
    /// True when the journal in `stagingDir` lists the end marker as confirmed: the server
    /// has the whole take.
    static bool uploadCompleted(const std::filesystem::path& stagingDir);
    /// True when the camera staging folder `stagingDir` holds no picture fragment and no upload
    /// journal: its take ended (with its process) before its first picture fragment, so it
    /// never became a take and the studio never heard of it. Nothing there is to be sent.
    static bool endedBeforeItsFirstPicture(const std::filesystem::path& stagingDir);
    /// True when a camera take that keeps a local copy has its upload completed but its copy
    /// not yet made: its fragments are still staged and no copy was written from them.
    bool awaitsLocalCopy(const std::filesystem::path& stagingDir) const;
    /// awaitsLocalCopy() of the record in `stagingDir` (false when it has none that reads).
    static bool owesLocalCopy(const std::filesystem::path& stagingDir);
};

} // namespace velmora
